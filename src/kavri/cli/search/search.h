// The `search`, `web-search` and `web-dig` commands: one invocation, one page, one
// exit status that tells an agent what happened.
//
// cmd_search turns the parsed record into one request (roots from cli/search_roots,
// or the piped text the entry attached), freezes the request environment once, runs
// the request through the search entry it was given, and prints exactly one page in
// the chosen format: the text blocks, Markdown, CSV, files, Obsidian, the one-line
// JSON document or JSON lines. Rows exit 0; a complete scan that found nothing
// exits 1 with "No results found."; a scan that did not finish and holds nothing
// exits 5 with INCOMPLETE_SEARCH, never as an ordinary empty page. The JSON
// document, its `_meta` explain member, the "[diag]" lines and the piped-text
// search live beside it in this folder.
//
// The command reaches the search itself, the structured record search and the trace
// artifact writer through SearchServices, so it is wired
// to whatever the program has built: register_search_command installs the handler
// in the command tree with the services it is given. The web commands are wired
// the same way through WebServices and register_web_commands.
//
// `kavri project add|list|remove` (cmd_project, project.cpp) manages the project
// registry that --project and --all read, through web_db's registration and
// removal; it answers every failure itself (a logged line, or one JSON error
// document with --json) with its own exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/cli/common.h"
#include "kavri/config/sections.h"
#include "kavri/search/formatter/formatter.h"
#include "kavri/core/models/models.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/rt/argparse.h"
#include "kavri/search/entry.h"
#include "kavri/search/search.h"
#include "kavri/search/stdin_records/stdin_records.h"

namespace kavri::cli::search {

namespace argparse = kavri::rt::argparse;
using models::SearchResult;

// The largest page a search request may ask for. The parser accepts up to 50 (the
// HTTP route forwards its own bound as -m); the command clamps to this.
inline constexpr std::int64_t SEMANTIC_SEARCH_TOP_K_MAX = 20;

// The output formats that are record streams or documents: never followed by the
// "more results" line.
inline constexpr std::string_view RECORD_FORMATS[] = {"files", "jsonl", "json", "csv", "obsidian"};

// ---- The seams ---------------------------------------------------------------------

// One resolved search request. `paths` holds one root (a directory or a file) or
// several, which are searched as one merged page.
struct SearchRequest {
  std::string query;
  std::vector<std::string> paths;
  std::string mode;
  std::int64_t top_k = 10;
  // Absent: the search builds its own configuration from the root.
  std::optional<config::Config> config;
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::string> intent;
  std::optional<std::vector<std::string>> include_patterns;
  bool no_cache = false;
  // False for the piped-text search, whose temporary tree has no coverage to report.
  bool report_coverage = true;
};

// The page one search returns.
struct SearchPage {
  std::vector<SearchResult> results;
  // The verdict of the request's published trace report: a report without a
  // "complete" member is complete.
  bool complete = true;
  std::vector<std::string> degrade_reasons;
  // {} or {"derived_coverage": {...}}: converted documents in scope that the search
  // could not read through their derived text (empty when report_coverage is false).
  nlohmann::ordered_json coverage = nlohmann::ordered_json::object();
};

// The search entry. Called on the command's thread inside the request's frozen
// environment (use_request_env); runs to completion; one path searches one root,
// several paths search them concurrently under one configuration snapshot and
// return one merged page (the command then gives every row a display path naming
// its root). Before it returns it publishes the request's trace report
// (perf::get_last_trace_report), which the explain member, the "[diag]" lines and
// the more-results line read. Raises InvalidArgumentsError for a refused target,
// ConfigurationError for unusable configuration, a runtime error for a fault.
using SearchEntry = std::function<SearchPage(const SearchRequest&)>;

// Everything the trace artifact of --trace-out is made of.
struct TraceArtifact {
  std::string path;
  std::string run_id;
  std::string query;
  std::string mode;
  std::int64_t top_k = 0;
  std::vector<SearchResult> results;
  nlohmann::ordered_json trace_report = nlohmann::ordered_json::object();
  std::string trace_level = "summary";
  std::vector<std::string> source_roots;
};
// Writes the kavri.trace/1 events of one run to artifact.path, replacing the file
// and creating missing parent directories; file errors propagate.
using TraceWriter = std::function<void(const TraceArtifact& artifact)>;

struct SearchServices {
  SearchEntry search;
  // The structured-record search of piped JSON lines, Markdown, git or logs.
  stdin_records::LocalSearch record_search;
  // Absent: --trace-out writes nothing and says so on standard error.
  TraceWriter write_trace;
};

// ---- The search command ------------------------------------------------------------

// Runs one search command; always ends by throwing rt::SystemExit with 0, 1, 4 or
// 5. Argument errors, and failures while the request is prepared, propagate to the
// entry's error boundary.
void cmd_search(argparse::Namespace& args, const SearchServices& services);

// The `cmd_search` handler over these services.
common::Handler search_handler(SearchServices services);
// Installs search_handler(services) in the command tree's handler table.
void register_search_command(SearchServices services);

// The smaller of SEMANTIC_SEARCH_TOP_K_MAX and max(1, top_k), with the warning
// "--max-count N clamped to M" when that lowers the request.
std::int64_t clamp_entry_top_k(std::int64_t top_k);

// The one output shape of --format and --json: "--json conflicts with --format F;
// pass only one" (InvalidArgumentsError) when they disagree.
std::string resolve_output_format(const argparse::Namespace& args, bool json_mode);

// ---- JSON document, explain metadata, trace artifact -----------------------------

// The completeness and coverage members of a page, as the JSON document and the
// incomplete error read them.
struct PageState {
  bool complete = true;
  std::vector<std::string> degrade_reasons;
  nlohmann::ordered_json coverage = nlohmann::ordered_json::object();
};

// "check_permissions" when every reason is "unreadable_paths" (and there is one),
// else "retry": the search module's answer.
using ::kavri::search::incomplete_search_action;
// The reasons joined by ", ", or "search pipeline did not complete" for none.
std::string incomplete_reason_text(const std::vector<std::string>& degrade_reasons);

// The `_meta` member: the mode that ran (`mode` of the report, else `resolved_mode`),
// stage timings, route, each printed row's channels, the per-root traces and the
// bounded recency summary.
nlohmann::ordered_json explain_meta(const nlohmann::ordered_json& trace_report,
                                    const nlohmann::ordered_json& payload_results, std::string_view resolved_mode);

// The search JSON document of a page with rows or a complete empty page: results,
// then complete/degrade_reasons when incomplete, the coverage member, and `_meta`
// when `meta` is given.
nlohmann::ordered_json search_document(const nlohmann::ordered_json& rows, const PageState& state,
                                       const std::optional<nlohmann::ordered_json>& meta);
// The document of an incomplete empty page: results [], complete false, the
// reasons, the coverage member and the INCOMPLETE_SEARCH error.
nlohmann::ordered_json incomplete_empty_document(const PageState& state);

// ---- Piped input ---------------------------------------------------------------

// The extension, dot included, of the temporary file that holds piped plain text.
std::string stdin_temp_suffix(const std::optional<std::string>& file_type);

// Searches piped plain text as a private one-file tree ("kavri-stdin-*/stdin.EXT",
// removed afterwards whatever happens) through `search`, and returns its page with
// every row relabelled as "<stdin>" of the root `path` (line numbers count lines of
// the piped text). The request's `paths` is replaced; no coverage is asked for.
SearchPage search_stdin_text_via_pipeline(const SearchEntry& search, std::string_view text, std::string_view path,
                                          SearchRequest request);

// ---- Diagnostics -----------------------------------------------------------------

// The "[diag]" lines of a trace report: route and time, index context, local
// candidates, remote dispatch, funnel and rerank; nothing for an absent or empty
// report. Each line ends with a newline.
std::string search_diagnostics_text(const std::optional<nlohmann::ordered_json>& report);
// Writes the "[diag]" lines of the last published trace report to standard error.
void print_search_diagnostics();

// ---- Project command ---------------------------------------------------------------

// The handler of `project`: reads project_action ("add", "remove", anything else
// lists), json_output and, for add and remove, path. Returns after add and list
// (exit 0); remove ends with exit 0 when a registration was deleted and 1 when there
// was none. Every failure of an action is printed as a RUNTIME_ERROR document (with
// --json) or logged as "Project command error: <text>", and exits 5.
void cmd_project(argparse::Namespace& args);

namespace detail {
// The text line of `project add`: "registered", the name and the path, tab-separated.
std::string format_project_add_result(const std::string& name, const std::string& path);
}  // namespace detail

// ---- Web search and web dig ------------------------------------------------------

struct WebSearchRequest {
  std::string query;
  std::string mode;
  std::int64_t top_k = 10;
  std::optional<std::string> web_provider;
  std::optional<std::string> intent;
  std::optional<std::string> site;
  std::optional<std::string> freshness;
};
// The web search entry: the ranked provider rows (possibly none) with the verdict
// of the trace report it published before returning. Raises InvalidArgumentsError
// for a bad top-k, freshness or site, ConfigurationError when no provider is
// configured, an error whose type_name() is "WebSearchTimeoutError" when the budget
// expired before an empty result was known, "RemoteSourceUnavailableError" when the
// plans failed upstream.
using WebSearchEntry = std::function<SearchPage(const WebSearchRequest&)>;

struct WebDigRequest {
  std::string question;
  std::string settings_root;
  std::string mode;
  std::optional<std::string> web_provider;
  bool allow_cache = true;
};
// What the command prints of one web dig: the answer's text with its numbered
// sources, its JSON document (indented by two, with "source_type" and "web_run"),
// and how many sources the answer cites.
struct WebDigAnswer {
  std::string text;
  std::string json;
  std::int64_t source_count = 0;
};
// Runs one web dig to completion; raises as the web dig service does ("question
// must be non-empty", "LLM not configured", a runtime error for a run that gave no
// answer from the web).
using WebDigEntry = std::function<WebDigAnswer(const WebDigRequest&)>;

struct WebServices {
  WebSearchEntry web_search;
  WebDigEntry web_dig;
};

// Each ends by throwing rt::SystemExit (web-search: 0, 1, 4 or 5; web-dig: 0 or 1);
// bad arguments and the failures they do not answer propagate to the entry.
void cmd_web_search(argparse::Namespace& args, const WebServices& services);
void cmd_web_dig(argparse::Namespace& args, const WebServices& services);
// Installs `cmd_web_search` when services.web_search is set and `cmd_web_dig` when
// services.web_dig is set.
void register_web_commands(WebServices services);

namespace detail {
// Shared by the command handlers: one line on standard output, flushed; the
// command's exit (standard output flushed first); an optional text argument.
void print_line(const std::string& line);
[[noreturn]] void exit_with(int code);
std::optional<std::string> optional_text(const argparse::Namespace& args, std::string_view dest);
}  // namespace detail

// ---- The local search entry ------------------------------------------------------

// The coverage member of a page from the request's published report and its paths.
using CoverageDocument =
    std::function<nlohmann::ordered_json(const std::optional<nlohmann::ordered_json>& report,
                                         const std::vector<std::string>& paths)>;

// The command's SearchEntry over the single-root search entry: one path runs
// search::async_search with the request's arguments and `deps`; the page's verdict
// is the one the search published on its trace report. Several paths go to
// `multi_root` (absent: a runtime error, never a page of only the first root).
// Coverage is asked of `coverage` when the request reports it (absent: none).
SearchEntry local_search_entry(::kavri::search::SearchDependencies deps, SearchEntry multi_root = {},
                               CoverageDocument coverage = {});
// The command's SearchEntry for several paths: one multi-root search over the
// single-root entry with `deps`; the verdict is the one it published.
SearchEntry local_multi_root_entry(::kavri::search::SearchDependencies deps, CoverageDocument coverage = {});
// The structured piped-record search: one single-root search of the records'
// temporary tree with their declared headers and annotator.
stdin_records::LocalSearch local_record_search(::kavri::search::SearchDependencies deps);
// The services `kavri search` runs with: the local entries above over the real
// pipeline, and the kavri.trace/1 writer for --trace-out.
SearchServices local_search_services();

}  // namespace kavri::cli::search
