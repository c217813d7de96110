// cmd_web_search and cmd_web_dig: the public web as its own product surface.

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "kavri/cli/handlers.h"
#include "kavri/cli/search/search.h"
#include "kavri/core/errors.h"
#include "kavri/core/exit_codes.h"
#include "kavri/core/perf.h"
#include "kavri/rt/errors.h"

namespace kavri::cli::search {

using nlohmann::ordered_json;

namespace {

using detail::exit_with;
using detail::optional_text;
using detail::print_line;

// A failure the web search answers itself: its code, action, the words of the
// logged line and its exit status.
[[noreturn]] void answer_failure(bool machine, std::string_view code, std::string_view action,
                                 const std::string& message, const std::string& logged, int status) {
  // A failure goes out one way only: as a JSON document on standard output for json and jsonl, or
  // else as a logged line.
  if (machine) {
    print_line(formatter::format_error_json(code, message, action));
  } else {
    common::logger().error("{}", logged);
  }
  // The status leaves as a thrown SystemExit, so callers can rely on control never coming back.
  exit_with(status);
}

ordered_json trace_member() {
  // With no published report the member is an empty object, so a requested trace still appears in
  // the document.
  std::optional<ordered_json> report = perf::get_last_trace_report();
  return report ? std::move(*report) : ordered_json::object();
}

[[noreturn]] void run_web_search(const WebServices& services, const WebSearchRequest& request,
                                 const std::string& output_format, bool want_trace,
                                 const formatter::FormatOptions& options, bool verbose) {
  // The entry publishes its trace report before it returns; the diagnostics and trace_member read
  // that report, so both must come after this call.
  SearchPage page = services.web_search(request);
  if (verbose) print_search_diagnostics();
  const std::vector<SearchResult>& results = page.results;
  // Partial rows are still printed and still exit 0. The warning is logged for every format, and
  // it matters most where the output has no "complete" member. Reasons "a" and "b" read as "a, b".
  if (!results.empty() && !page.complete) {
    std::string reasons;
    for (const auto& r : page.degrade_reasons) reasons += (reasons.empty() ? "" : ", ") + r;
    common::logger().warning("Web search did not complete ({}); results may be missing.",
                             reasons.empty() ? std::string("request budget exceeded") : reasons);
  }
  if (results.empty()) {
    // Only json has a document to hold an empty list. For jsonl and the text formats nothing is
    // written to standard output, and the log tells the reader.
    if (output_format == "json") {
      ordered_json doc = ordered_json::object();
      doc["results"] = ordered_json::array();
      if (want_trace) doc["trace"] = trace_member();
      print_line(formatter::json_line(doc));
    } else {
      common::logger().warning("No results found.");
    }
    // This throws, so everything below can count on at least one row.
    exit_with(exit_codes::EXIT_NO_RESULTS);
  }
  if (output_format == "json" || output_format == "jsonl") {
    // Every row is projected before anything is printed: a row without a web source
    // fails the whole page, never half of it.
    std::vector<ordered_json> rows;
    rows.reserve(results.size());
    for (const auto& r : results) rows.push_back(formatter::web_search_result_to_json_dict(r, request.mode));
    if (output_format == "json") {
      ordered_json doc = ordered_json::object();
      doc["results"] = ordered_json(rows);
      // These members are added only to an incomplete page; a reader takes their absence as
      // complete.
      if (!page.complete) {
        doc["complete"] = false;
        doc["degrade_reasons"] = ordered_json(page.degrade_reasons);
      }
      if (want_trace) doc["trace"] = trace_member();
      print_line(formatter::json_line(doc));
    } else {
      for (const auto& row : rows) print_line(formatter::json_line(row));
    }
  } else if (output_format == "summary") {
    formatter::format_summary_cli(results, options, std::cout);
  } else {
    formatter::format_results(results, request.query, options, std::cout);
  }
  // The formatters above write straight to std::cout; exit_with flushes standard output before it
  // throws.
  exit_with(exit_codes::EXIT_OK);
}

}  // namespace

void cmd_web_search(argparse::Namespace& args, const WebServices& services) {
  // register_web_commands installs no handler for an unset entry, so this guards direct callers.
  if (!services.web_search) throw rt::RuntimeError("the web search entry is not available");
  WebSearchRequest request;
  request.query = common::text_of(args, "query");
  const std::string mode = common::text_of(args, "mode");
  request.mode = mode.empty() ? "ultra" : mode;
  request.web_provider = optional_text(args, "web_provider");
  // An empty provider counts as not given.
  if (request.web_provider && request.web_provider->empty()) request.web_provider.reset();
  const argparse::Value* top_k = args.find("top_k");
  // A missing or non-integer value falls back to 10. The number is passed on without a range
  // check, since the entry itself refuses a bad one.
  request.top_k = top_k != nullptr && top_k->is_int() ? top_k->as_int() : 10;
  request.intent = optional_text(args, "intent");
  request.site = optional_text(args, "site");
  request.freshness = optional_text(args, "freshness");

  // The format is settled before the try block, so a conflict between --format and --json
  // propagates as an argument error instead of being answered as a search failure.
  const std::string output_format = resolve_output_format(args, common::flag_of(args, "json_output"));
  const bool machine = output_format == "json" || output_format == "jsonl";
  const bool want_trace = common::flag_of(args, "include_trace");
  // The trace is a member of the single JSON document, and jsonl prints bare rows with no place
  // for it. The check comes before the request, so a refused combination runs no search.
  if (want_trace && output_format != "json")
    throw errors::InvalidArgumentsError("--include-trace requires --format json");

  formatter::FormatOptions options;
  const argparse::Value* color = args.find("color");
  // An explicit boolean wins; detection runs only when the option is absent or not a boolean.
  options.color = color != nullptr && color->is_bool() ? color->as_bool() : formatter::detect_color();
  options.verbose = common::flag_of(args, "verbose");
  options.output_format = output_format;
  options.search_mode = request.mode;
  options.search_path = ".";

  try {
    // Success also leaves by exception: run_web_search ends in SystemExit, which must match
    // neither catch clause below, or a finished page would be answered as a failure.
    run_web_search(services, request, output_format, want_trace, options, options.verbose);
  } catch (const errors::ConfigurationError& e) {
    answer_failure(machine, "CONFIG_ERROR", "check_config", e.message(), e.message(),
                   exit_codes::EXIT_CONFIG_ERROR);
  } catch (const rt::RuntimeError& e) {
    // The two upstream conditions are runtime errors too; they are told apart by
    // their type names, which the web search pipeline owns.
    const std::string_view type = e.type_name();
    // answer_failure does not return, so these tests need no else, and a type that matches neither
    // name reaches the general answer at the end. Both upstream conditions share its exit status
    // and differ in code and in the action "retry".
    if (type == "WebSearchTimeoutError")
      answer_failure(machine, "WEB_SEARCH_TIMEOUT", "retry", e.message(), "Web search timeout: " + e.message(),
                     exit_codes::EXIT_RUNTIME_ERROR);
    if (type == "RemoteSourceUnavailableError")
      answer_failure(machine, "WEB_PROVIDER_UNAVAILABLE", "retry", e.message(),
                     "Web search provider unavailable: " + e.message(), exit_codes::EXIT_RUNTIME_ERROR);
    answer_failure(machine, "RUNTIME_ERROR", "report", e.message(), "Web search error: " + e.message(),
                   exit_codes::EXIT_RUNTIME_ERROR);
  }
}

void cmd_web_dig(argparse::Namespace& args, const WebServices& services) {
  if (!services.web_dig) throw rt::RuntimeError("the web dig service is not available");
  WebDigRequest request;
  request.question = common::text_of(args, "query");
  // Settings are looked up from the folder the command was started in.
  request.settings_root = std::filesystem::current_path().string();
  const std::string mode = common::text_of(args, "mode");
  request.mode = mode.empty() ? "ultra" : mode;
  request.web_provider = optional_text(args, "web_provider");
  request.allow_cache = common::flag_of(args, "allow_cache", true);
  // There is no try block here: a failed run propagates to the entry before anything is printed.
  const WebDigAnswer answer = services.web_dig(request);
  print_line(common::flag_of(args, "json_output") ? answer.json : answer.text);
  // The answer is printed either way; one that cites no source still exits 1, so a script can tell
  // it from a sourced answer.
  exit_with(answer.source_count == 0 ? exit_codes::EXIT_NO_RESULTS : exit_codes::EXIT_OK);
}

void register_web_commands(WebServices services) {
  // Both handlers outlive this call, so each closure holds a share of one constant copy of the
  // services, which lives as long as either handler does.
  auto shared = std::make_shared<const WebServices>(std::move(services));
  if (shared->web_search)
    handlers::register_handler(common::make_handler(
        "cmd_web_search", [shared](argparse::Namespace& args) { cmd_web_search(args, *shared); }));
  if (shared->web_dig)
    handlers::register_handler(
        common::make_handler("cmd_web_dig", [shared](argparse::Namespace& args) { cmd_web_dig(args, *shared); }));
}

}  // namespace kavri::cli::search
