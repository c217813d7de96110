// cmd_search: one parsed record in, one page and one exit status out.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kavri/cli/handlers.h"
#include "kavri/cli/parser/parser.h"
#include "kavri/cli/search/search.h"
#include "kavri/cli/search_roots.h"
#include "kavri/config/code_mode.h"
#include "kavri/config/search_root.h"
#include "kavri/config/settings.h"
#include "kavri/core/errors.h"
#include "kavri/core/exit_codes.h"
#include "kavri/core/perf.h"
#include "kavri/core/quality_artifacts.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/search/phase1_capture.h"
#include "kavri/store/derived_store/derived_store.h"

namespace kavri::cli::search {

using nlohmann::ordered_json;

namespace {

using detail::exit_with;
using detail::optional_text;
using detail::print_line;

bool is_record_format(std::string_view format) {
  for (std::string_view f : RECORD_FORMATS) {
    if (f == format) return true;
  }
  return false;
}

// Keeps "not given" apart from "given but empty": the first returns nothing, the second an empty
// list. A single value becomes a list of one.
std::optional<std::vector<std::string>> optional_list(const argparse::Namespace& args, std::string_view dest) {
  const argparse::Value* v = args.find(dest);
  if (v == nullptr || v->is_none()) return std::nullopt;
  if (v->is_list()) return v->as_list();
  return std::vector<std::string>{v->is_string() ? v->as_string() : v->str()};
}

// A value of another type counts as absent rather than as an error.
std::optional<std::int64_t> optional_int(const argparse::Namespace& args, std::string_view dest) {
  const argparse::Value* v = args.find(dest);
  if (v == nullptr || v->is_none() || !v->is_int()) return std::nullopt;
  return v->as_int();
}

// The result holds at least one path. cmd_search takes its front element without a check, so the
// fallback to the current directory has to stay for the absent, empty list and empty text cases.
std::vector<std::string> raw_paths_of(const argparse::Namespace& args) {
  const argparse::Value* v = args.find("path");
  if (v == nullptr || v->is_none()) return {"."};
  if (v->is_list()) return v->as_list().empty() ? std::vector<std::string>{"."} : v->as_list();
  const std::string one = v->is_string() ? v->as_string() : v->str();
  return {one.empty() ? std::string(".") : one};
}

// The verdict of a published report: none, a non-map or a map without "complete"
// is complete; reasons are the non-empty texts of "degrade_reasons" when it is a list.
PageState report_state(const std::optional<ordered_json>& report) {
  PageState state;
  // Fills two fields only; coverage keeps its default, as a report gives no value for it here.
  std::tie(state.complete, state.degrade_reasons) = ::kavri::search::trace_report_completeness(report);
  return state;
}

// Callers look up keys right away, so a missing report is turned into an empty object.
ordered_json last_report_or_empty() {
  std::optional<ordered_json> report = perf::get_last_trace_report();
  return report ? std::move(*report) : ordered_json::object();
}

// The trace goes only to a file the user named: never over a directory, and never
// into a derived store, whose files the search itself reads back as evidence.
void check_trace_target(const std::string& raw) {
  const std::string path = rt::text::strip(raw);
  if (path.empty()) return;
  std::error_code ec;
  // A trailing slash is refused even if nothing exists at that path. The error-code form of
  // is_directory reports a failed lookup as false instead of throwing.
  if (path.ends_with('/') || std::filesystem::is_directory(path, ec))
    throw errors::InvalidArgumentsError("--trace-out names a directory: '" + formatter::visible_controls(path) +
                                        "'; give the path of a file");
  const std::filesystem::path absolute = rt::fsio::abspath(path);
  std::string resolved = absolute.string();
  // Only the parent is resolved, so links and ".." in it are followed while the file itself need
  // not exist.
  const std::filesystem::path parent = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
  if (!ec) resolved = (parent / absolute.filename()).string();
  // Both forms are tested: a link elsewhere that leads into a store is caught by the resolved
  // path. If resolving failed, the two are equal.
  if (derived_store::in_derived_store(absolute.string()) || derived_store::in_derived_store(resolved))
    throw errors::InvalidArgumentsError("--trace-out points inside a derived store: '" +
                                        formatter::visible_controls(path) + "'; write the trace elsewhere");
}

// What one command run holds after its request is prepared.
struct Run {
  // Holds references, so a Run must not outlive the namespace and services passed to cmd_search.
  Run(const argparse::Namespace& a, const SearchServices& s) : args(a), services(s) {}

  const argparse::Namespace& args;
  const SearchServices& services;
  std::string query;
  std::string mode;
  std::int64_t top_k = 10;
  std::vector<std::string> roots;
  std::string output_format;
  bool machine = false;
  bool explain = false;
  bool include_context = false;
  bool verbose = false;
  // Set only when a replay directory was given; its presence is what turns capturing on.
  std::optional<::kavri::search::SearchCaseRequest> replay;

  void write_trace_artifact(const std::vector<SearchResult>& results) const {
    const std::string path = rt::text::strip(common::text_of(args, "trace_out"));
    if (path.empty()) return;
    // A missing writer costs only a warning, and the search still prints its page. An exception
    // from a writer that is present does pass on to the caller.
    if (!services.write_trace) {
      common::logger().warning("The trace artifact writer is not available; nothing was written to {}", path);
      return;
    }
    TraceArtifact artifact;
    artifact.path = path;
    artifact.run_id = quality_artifacts::new_run_id();
    artifact.query = query;
    artifact.mode = mode;
    artifact.top_k = top_k;
    artifact.results = results;
    artifact.trace_report = last_report_or_empty();
    const std::string level = common::text_of(args, "trace_level");
    // An empty level falls back to summary.
    artifact.trace_level = level.empty() ? "summary" : level;
    artifact.source_roots = roots;
    services.write_trace(artifact);
  }

  void write_explain() const {
    // Written to the error stream so that it does not mix with a page read from standard output.
    formatter::format_explain(perf::get_last_trace_report(), std::cerr);
  }

  // The debug choice is a parameter because the formats differ: json follows --explain, while
  // jsonl rows leave it out.
  ordered_json rows_json(const std::vector<SearchResult>& results, bool debug) const {
    ordered_json rows = ordered_json::array();
    formatter::JsonRecordOptions options;
    options.include_debug = debug;
    options.include_context = include_context;
    for (const auto& r : results) rows.push_back(formatter::result_to_json_dict(r, mode, options));
    return rows;
  }
};

void print_page(const Run& run, const std::vector<SearchResult>& rows, const PageState& state,
                const formatter::FormatOptions& options) {
  if (run.output_format == "json") {
    const ordered_json payload = run.rows_json(rows, run.explain);
    std::optional<ordered_json> meta;
    // The rows are built first because the explain data is computed from them.
    if (run.explain) meta = explain_meta(last_report_or_empty(), payload, run.mode);
    print_line(formatter::json_line(search_document(payload, state, meta)));
  } else if (run.output_format == "jsonl") {
    for (const auto& row : run.rows_json(rows, false)) print_line(formatter::json_line(row));
  } else if (run.output_format == "summary") {
    formatter::format_summary_cli(rows, options, std::cout);
  } else {
    formatter::format_results(rows, run.query, options, std::cout);
  }
  // Pushes the page out before diagnostics and explain text follow on another stream.
  std::cout.flush();
}

// Speaks up only if more matches exist and the page is full. With top_k 10 and 37 matches, 10 rows
// shown give the line; 7 rows do not, since asking for more would not have filled the page either.
// Record formats skip it to keep their output parseable.
void print_more_results_line(const Run& run, std::size_t shown) {
  if (is_record_format(run.output_format)) return;
  const ordered_json report = last_report_or_empty();
  const auto total = report.find("total_matches");
  if (total == report.end() || !total->is_number()) return;
  const std::int64_t shown_count = static_cast<std::int64_t>(shown);
  const std::int64_t requested = run.top_k > 0 ? run.top_k : shown_count;
  if (total->get<double>() > static_cast<double>(shown_count) && shown_count >= requested)
    print_line("\n-- Showing top " + std::to_string(shown_count) + " results (use -m N to request more) --");
}

// Steps after the request is prepared: search, report, print, exit.
[[noreturn]] void search_and_print(Run& run, const std::string* stdin_text,
                                   const SearchRequest& request, const request_env::EnvMap& env,
                                   const formatter::FormatOptions& options) {
  // The page is all this command still makes: the search's pools and caches are left
  // to the process exit, not torn down on the way to the page.
  const local_search::kernel::KeepRequestStateUntilExit keep_request_state;
  // Each kind of input fills rows and state in its own way; everything after the branches works on
  // these two alone.
  std::vector<SearchResult> rows;
  PageState state;
  if (stdin_text) {
    // Blank piped input runs no search at all. It leaves rows empty and falls through to the
    // common handling below.
    if (!stdin_text->empty() && !rt::text::isspace(*stdin_text)) {
      const std::string format = common::text_of(run.args, "stdin_format", "text");
      stdin_records::StdinParseResult parsed;
      try {
        // Parsing stops one record past the limit, so input of any size is refused as
        // soon as it is known to be too much.
        parsed = stdin_records::parse_stdin_records(*stdin_text, format.empty() ? "text" : format,
                                                    stdin_records::MAX_SEARCHED_RECORDS);
      } catch (const stdin_records::StructuredStdinError& e) {
        // The parse error is kept as the nested cause, while the outer type stays catchable as
        // InvalidArgumentsError.
        std::throw_with_nested(errors::InvalidArgumentsError(e.message()));
      }
      if (parsed.detection.format == "text") {
        // The request's environment is in force only while this object lives, so it covers the
        // search and ends with the block.
        const request_env::use_request_env scope(env);
        SearchPage page = search_stdin_text_via_pipeline(run.services.search, *stdin_text, run.roots.front(), request);
        rows = std::move(page.results);
        state.complete = page.complete;
        state.degrade_reasons = std::move(page.degrade_reasons);
      } else {
        if (run.verbose) {
          const auto& d = parsed.detection;
          const std::string subtype = d.subtype && !d.subtype->empty() ? " subtype=" + *d.subtype : "";
          common::logger().info("detected stdin format: {}{} confidence={:.2f} records={}", d.format, subtype,
                                d.confidence, d.records);
        }
        // Works together with the parser's limit: exactly the limit passes, and the one extra
        // record that may be parsed is what shows there were too many.
        if (parsed.records.size() > stdin_records::MAX_SEARCHED_RECORDS)
          throw errors::InvalidArgumentsError(fmt::format(
              "piped input holds more than {0} records; at most {0} can be searched at once (split the input or "
              "filter it first)",
              stdin_records::MAX_SEARCHED_RECORDS));
        if (!run.services.record_search)
          throw rt::RuntimeError("the structured stdin record search is not available");
        stdin_records::RecordSearchOptions record_options;
        record_options.mode = run.mode;
        record_options.top_k = run.top_k;
        record_options.intent = request.intent;
        record_options.no_cache = request.no_cache;
        // The request's own configuration carries the flags (-C among them).
        record_options.config = request.config;
        {
          // The inner block ends the environment's scope before the report is read.
          const request_env::use_request_env scope(env);
          rows = stdin_records::search_stdin_records(run.query, parsed.records, record_options,
                                                     run.services.record_search);
        }
        // The record search returns rows only, so whether it was complete has to be taken from the
        // report it published. The other two paths get this from their page.
        state = report_state(perf::get_last_trace_report());
      }
    }
  } else {
    SearchPage page;
    {
      const request_env::use_request_env scope(env);
      if (run.replay) {
        ::kavri::search::capture_search_case(*run.replay, [&] { page = run.services.search(request); });
      } else {
        page = run.services.search(request);
      }
    }
    rows = std::move(page.results);
    // With several roots the shown paths have to tell the roots apart; this must happen before any
    // row is traced or printed.
    if (run.roots.size() > 1) formatter::assign_multi_root_display_paths(rows);
    state.complete = page.complete;
    state.degrade_reasons = std::move(page.degrade_reasons);
    // Anything but an object becomes an empty object, so the output code can rely on the type.
    state.coverage = page.coverage.is_object() ? std::move(page.coverage) : ordered_json::object();
  }

  if (!state.complete) {
    const std::string reason_text = incomplete_reason_text(state.degrade_reasons);
    // An incomplete search without rows is an error, because "nothing found" would claim more than
    // is known. With rows it is only a warning, and the command can still end with EXIT_OK.
    if (rows.empty()) {
      const std::string message = "Search did not complete: " + reason_text;
      run.write_trace_artifact({});
      if (run.output_format == "json") {
        print_line(formatter::json_line(incomplete_empty_document(state)));
      } else if (run.output_format == "jsonl") {
        print_line(formatter::format_error_json("INCOMPLETE_SEARCH", message,
                                                incomplete_search_action(state.degrade_reasons)));
      } else {
        common::logger().error("{}", message);
      }
      exit_with(exit_codes::EXIT_RUNTIME_ERROR);
    }
    common::logger().warning("Search did not complete ({}); results may be missing.", reason_text);
  }

  if (rows.empty()) {
    run.write_trace_artifact({});
    // JSON readers get a full document with an empty list. In the other formats no row is printed,
    // and the exit status tells that nothing was found.
    if (run.output_format == "json") {
      std::optional<ordered_json> meta;
      if (run.explain) meta = explain_meta(last_report_or_empty(), ordered_json::array(), run.mode);
      print_line(formatter::json_line(search_document(ordered_json::array(), state, meta)));
    } else {
      common::logger().warning("No results found.");
    }
    // Machine formats skip the separate explain text; json carries that data in its meta part.
    if (run.explain && !run.machine) run.write_explain();
    exit_with(exit_codes::EXIT_NO_RESULTS);
  }

  // The trace is written before the page, so a trace that cannot be written fails
  // the command instead of following a page already printed.
  run.write_trace_artifact(rows);
  print_page(run, rows, state, options);
  print_more_results_line(run, rows.size());
  if (run.verbose && !run.machine) print_search_diagnostics();
  if (run.explain && !run.machine) {
    const std::optional<ordered_json> report = perf::get_last_trace_report();
    if (report && !report->empty()) run.write_explain();
  }
  // Every path through this function ends in exit_with or an exception, as the noreturn mark
  // demands.
  exit_with(exit_codes::EXIT_OK);
}

}  // namespace

// Values below 1 are raised without a word; values above the maximum are lowered with a warning.
// So 0 becomes 1 silently, because the test only notices a lowered number.
std::int64_t clamp_entry_top_k(std::int64_t top_k) {
  const std::int64_t clamped = std::min(SEMANTIC_SEARCH_TOP_K_MAX, std::max<std::int64_t>(1, top_k));
  if (clamped < top_k) common::logger().warning("--max-count {} clamped to {}", top_k, clamped);
  return clamped;
}

// With --json, a format that is empty or json gives json, and anything else, jsonl included, is a
// conflict. Without it the format is returned as given, possibly empty.
std::string resolve_output_format(const argparse::Namespace& args, bool json_mode) {
  const std::string format = common::text_of(args, "output_format");
  if (!json_mode) return format;
  if (format.empty() || format == "json") return "json";
  throw errors::InvalidArgumentsError("--json conflicts with --format " + format + "; pass only one");
}

// Checks the options first, then resolves roots, environment and mode, and only then builds the
// request and searches. The try block covers the search step alone, so errors thrown during
// preparation go straight to the caller.
void cmd_search(argparse::Namespace& args, const SearchServices& services) {
  if (!services.search) throw rt::RuntimeError("the search entry is not available");
  // Written back into the namespace so that every later reader, including the root resolution that
  // receives args, sees the clamped number.
  if (const auto top_k = optional_int(args, "top_k")) args.set("top_k", clamp_entry_top_k(*top_k));

  Run run(args, services);
  run.query = common::text_of(args, "query");
  // Every stage reads the query as text; bytes that are not UTF-8 are the caller's
  // mistake, not a fault of the search.
  if (!rt::text::is_valid_utf8(run.query))
    throw errors::InvalidArgumentsError("query is not valid UTF-8: '" + formatter::visible_controls(run.query) +
                                        "'; pass the query as UTF-8 text");
  const argparse::Value* stdin_value = args.find("stdin_text");
  // Null means nothing was piped, while a pointer to empty text means the pipe held nothing. It
  // points into args, so that value must not be replaced before the search ends.
  const std::string* stdin_text = nullptr;
  if (stdin_value != nullptr && stdin_value->is_string()) stdin_text = &stdin_value->as_string();
  const std::vector<std::string> raw_paths = raw_paths_of(args);
  const std::optional<std::string> file_type = optional_text(args, "file_type");
  const std::optional<std::string> code_lang = optional_text(args, "code_lang");
  std::optional<parser::PathFilters> path_filters = parser::path_filters_of(args);
  // An empty filter list is treated like none given, so later stages see one form of "no filter".
  if (path_filters && path_filters->empty()) path_filters.reset();
  const std::optional<std::vector<std::string>> include_patterns = optional_list(args, "include_patterns");
  const std::optional<std::string> intent = optional_text(args, "intent");
  const bool no_cache = common::flag_of(args, "no_cache");
  const bool json_mode = common::flag_of(args, "json_output");
  run.verbose = common::flag_of(args, "verbose");
  run.explain = common::flag_of(args, "explain");
  run.include_context = common::flag_of(args, "include_context");
  run.top_k = optional_int(args, "top_k").value_or(10);

  run.output_format = resolve_output_format(args, json_mode);
  run.machine = run.output_format == "json" || run.output_format == "jsonl";
  // A jsonl page consists of rows only and has no place for the explain data.
  if (run.output_format == "jsonl" && run.explain)
    throw errors::InvalidArgumentsError("--explain requires --format json");
  if (run.include_context && !run.machine)
    throw errors::InvalidArgumentsError("--include-context requires --format json or jsonl");

  // Runs before roots are resolved and anything is searched, so a bad target fails early.
  check_trace_target(common::text_of(args, "trace_out"));
  run.roots = search_roots::resolve_search_roots(args, raw_paths, run.output_format);
  if (const std::string replay_dir = rt::text::strip(common::text_of(args, "phase1_replay_dir")); !replay_dir.empty()) {
    if (run.roots.size() != 1)
      throw errors::InvalidArgumentsError("--phase1-replay-dir captures the search of one root; pass a single path");
    if (stdin_text)
      throw errors::InvalidArgumentsError("--phase1-replay-dir captures a search of files, not of piped input");
    // Filled in two steps: directory and root here, query, mode and code settings further down
    // once they are resolved.
    run.replay.emplace();
    run.replay->replay_dir = replay_dir;
    run.replay->root = run.roots.front();
  }

  // One frozen environment for the whole request, read once.
  const std::optional<std::filesystem::path> config_root = config::resolve_search_config_root(run.roots);
  const config::EnvMap env = config::resolve_search_request_env(run.roots);
  const config::Settings settings = config::Settings::from_env(config_root, &env);
  const std::string mode_field = common::text_of(args, "mode");
  // A mode on the command line wins; the configured default is looked up only when the field is
  // empty.
  run.mode = !mode_field.empty() ? mode_field : config::resolve_default_recall_mode(config_root, &settings);

  const std::optional<std::string> search_path =
      config_root ? std::optional<std::string>(config_root->string()) : std::nullopt;
  const auto [code_mode, code_language] =
      config::resolve_code_mode(code_lang, file_type, search_path, path_filters, &env);
  if (run.replay) {
    run.replay->query = run.query;
    run.replay->mode = run.mode;
    run.replay->code_mode = code_mode;
    run.replay->code_language = code_language;
    run.replay->top_k = run.top_k;
  }

  const std::optional<std::int64_t> context_lines = optional_int(args, "context_lines");
  std::optional<config::Config> config_override;
  // The override exists only if an option needs it; otherwise request.config stays unset.
  if (code_mode || context_lines) {
    config_override.emplace();
    if (code_mode) {
      config_override->search.code_mode = true;
      config_override->search.code_lang = code_language;
    }
    if (context_lines) {
      config_override->search.noindex_window_lines = *context_lines;
      // Records that the window size came from the command line. With a context of 5 lines, the
      // size is 5 and the set names the field.
      config_override->search.cli_explicit.insert("noindex_window_lines");
    }
  }

  formatter::FormatOptions options;
  const argparse::Value* color = args.find("color");
  // Only a real boolean overrides detection; an absent or none value leaves the choice to
  // detect_color.
  options.color = color != nullptr && color->is_bool() ? color->as_bool() : formatter::detect_color();
  options.verbose = run.verbose;
  options.output_format = run.output_format;
  options.search_mode = run.mode;
  options.search_path = rt::fsio::abspath(!run.roots.empty() ? run.roots.front() : raw_paths.front());

  SearchRequest request;
  request.query = run.query;
  request.paths = run.roots;
  request.mode = run.mode;
  request.top_k = run.top_k;
  request.config = config_override;
  request.file_type = file_type;
  request.path_filters = path_filters;
  request.intent = intent;
  request.include_patterns = include_patterns;
  request.no_cache = no_cache;

  try {
    search_and_print(run, stdin_text, request, env, options);
  } catch (const errors::ConfigurationError& e) {
    // A caller reading json or jsonl gets the failure as a JSON line too, so its parser does not
    // meet free text.
    if (run.machine) {
      print_line(formatter::format_error_json("CONFIG_ERROR", e.message(), "check_config"));
    } else {
      common::logger().error("{}", e.message());
    }
    exit_with(exit_codes::EXIT_CONFIG_ERROR);
  } catch (const rt::RuntimeError& e) {
    if (run.machine) {
      print_line(formatter::format_error_json("RUNTIME_ERROR", e.message(), "report"));
    } else {
      common::logger().error("Search error: {}", e.message());
    }
    exit_with(exit_codes::EXIT_RUNTIME_ERROR);
  }
}

// The services are moved into shared storage that the lambda keeps alive. That is needed because
// cmd_search and Run hold only references to them.
common::Handler search_handler(SearchServices services) {
  auto shared = std::make_shared<const SearchServices>(std::move(services));
  return common::make_handler("cmd_search", [shared](argparse::Namespace& args) { cmd_search(args, *shared); });
}

// Register before building the tree with the registered handlers: a lookup that finds no
// cmd_search leaves the search command out.
void register_search_command(SearchServices services) { handlers::register_handler(search_handler(std::move(services))); }

}  // namespace kavri::cli::search
