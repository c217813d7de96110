/*
 * Implements building and inspecting a directory's lexical index, and declares the "index" command
 * with its "build" and "status" actions. Both handlers first validate the directory and the
 * configured backend. Building then takes the writer lock, opens or creates the store, indexes,
 * closes the store and releases the lock before printing. Status opens an existing store, reads
 * its statistics and drift, closes it, and only then works out health and output. Building returns
 * normally on success, while status leaves by throwing an exit request, even when all is well.
 */
#include "kavri/cli/index/index.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kavri/cli/common.h"
#include "kavri/cli/parser/parser.h"
#include "kavri/core/errors.h"
#include "kavri/core/exit_codes.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "kavri/scan/bm25_index/builder.h"
#include "kavri/scan/bm25_index/owner.h"
#include "kavri/scan/bm25_index/types.h"

namespace kavri::cli::index {

namespace {

namespace fs = std::filesystem;
namespace resolve = bm25_index::resolve;
using bm25_index::types::IndexStats;
using bm25_index::types::IndexUnavailable;
using nlohmann::ordered_json;

// Wall-clock seconds with a fraction; the build subtracts two readings to get its elapsed time.
double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Python's round(x, 3) for the magnitudes an elapsed time takes.
double round3(double x) { return std::nearbyint(x * 1000.0) / 1000.0; }

// Shared by the build and status JSON, which add their own keys to the result. Each entry of
// largest_files becomes a two-element array such as ["a.txt", 120].
ordered_json stats_fields(const IndexStats& s) {
  ordered_json largest = ordered_json::array();
  for (const auto& [path, size] : s.largest_files) largest.push_back(ordered_json::array({path, size}));
  return ordered_json{{"root", s.root},
                      {"backend", s.backend},
                      {"files", s.files},
                      {"bytes_indexed", s.bytes_indexed},
                      {"reindexed_bytes", s.reindexed_bytes},
                      {"added", s.added},
                      {"updated", s.updated},
                      {"removed", s.removed},
                      {"skipped_binary", s.skipped_binary},
                      {"read_errors", s.read_errors},
                      {"build_complete", s.build_complete},
                      {"schema_version", s.schema_version},
                      {"built_at", s.built_at},
                      {"store_bytes", s.store_bytes},
                      {"largest_files", std::move(largest)}};
}

// One line, keys sorted at every level, UTF-8 written as is.
std::string sorted_json(const ordered_json& doc) {
  // Sorting makes the order in which callers add keys irrelevant to the output.
  rt::json_text::DumpOptions options;
  options.sort_keys = true;
  options.ensure_ascii = false;
  return rt::json_text::dumps(doc, options);
}

// A missing key throws, because at() on a const document never inserts, so a misspelt field name
// shows up at once.
std::int64_t integer_of(const ordered_json& doc, const char* key) { return doc.at(key).get<std::int64_t>(); }

// The local time of a build stamp, to whole seconds and without zone.
std::string local_iso(double built_at) {
  // The negated test also catches NaN, so zero, negative and NaN stamps all give "never".
  if (!(built_at > 0)) return "never";
  // The fraction is dropped, not rounded: 1700000000.9 is shown as the second 1700000000.
  const std::time_t t = static_cast<std::time_t>(std::floor(built_at));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Being noreturn, it lets the code after a call rely on that path having ended; the status handler
// depends on this after its catch block.
[[noreturn]] void finish(int status) { throw rt::SystemExit(status); }

}  // namespace

namespace detail {

fs::path resolve_root(const std::string& raw_path) {
  const fs::path resolved = resolve::detail::normalize_target(raw_path);
  // The error_code overload does not throw, so a missing path, a path that can't be read and a
  // plain file all end in the same argument error, which quotes the path as typed.
  std::error_code ec;
  if (!fs::is_directory(resolved, ec))
    throw errors::InvalidArgumentsError("Index root is not an existing directory: " + raw_path);
  return resolved;
}

resolve::IndexConfig store_config() {
  // Lower-casing makes "SQLite" and "sqlite" equal, and an empty value counts as "none".
  std::string backend = rt::text::lower(resolve::detail::env("KAVRI_BM25_INDEX_BACKEND", "none"));
  if (backend.empty()) backend = "none";
  if (backend != "sqlite" && backend != "none")
    throw errors::ConfigurationError(bm25_index::types::unknown_backend_reason(backend));
  // The backend is "sqlite" even when the setting says "none", so an index can be built and
  // inspected while searches do not use it. The setting is only checked for a known name here; the
  // status handler asks separately whether searches are enabled.
  return resolve::IndexConfig{.backend = "sqlite", .db_path = resolve::load_config().db_path};
}

// Divides by 1024 * 1024, so 1572864 bytes print as "1.5 MB".
std::string mb(std::int64_t num_bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(num_bytes) / 1048576.0);
}

// An empty corpus gives "n/a", which avoids a division by zero. A 3 MB store over a 2 MB corpus
// gives "1.50x".
std::string ratio(std::int64_t store_bytes, std::int64_t corpus_bytes) {
  if (corpus_bytes <= 0) return "n/a";
  return fmt::format("{:.2f}x", static_cast<double>(store_bytes) / static_cast<double>(corpus_bytes));
}

// The stricter test comes first: "serve" needs a maintained generation for this root and this
// configuration. A root that is maintained but has no such generation is "serve_reconciling",
// which the status handler does not count as searchable.
std::string maintainer(const fs::path& root, const resolve::IndexConfig& config) {
  if (bm25_index::owner::maintained_generation(root, config)) return "serve";
  return bm25_index::owner::is_maintained(root) ? "serve_reconciling" : "none";
}

// The lock is taken before the store is opened and released only after it is closed, on success
// and on failure alike. Keep that nesting, or another writer could get the lock while this store
// is still open.
ordered_json build_lexical_store(const fs::path& root, const resolve::IndexConfig& config, bool rebuild) {
  auto lock = bm25_index::owner::take_writer_lock(root);
  // Read after the lock is held, so the time spent acquiring it is not part of elapsed_sec.
  const double started = wall_seconds();
  IndexStats stats;
  try {
    // The optional lets the store be opened inside its own try block and still be used after it.
    std::optional<resolve::SqliteBm25Backend> store;
    try {
      store.emplace(resolve::open_backend(root, config, /*create=*/true));
    } catch (const IndexUnavailable& e) {
      // Thrown inside the outer try block, so the handler below still releases the lock. There is
      // no store to close at this point.
      throw errors::ConfigurationError(e.reason());
    }
    try {
      stats = bm25_index::builder::build_index(
          *store, root,
          {.rebuild = rebuild, .progress = [](std::int64_t done, std::int64_t total) {
             common::logger().info("bm25 build: {}/{} files", done, total);
           }});
    } catch (const IndexUnavailable& e) {
      // The store is closed here because the outer handler only knows about the lock.
      store->close();
      throw errors::ConfigurationError(e.reason());
    } catch (...) {
      store->close();
      throw;
    }
    // If this close throws, the outer handler still releases the lock, and the error reaches the
    // caller.
    store->close();
  } catch (...) {
    try {
      lock.release();
    } catch (const rt::Error&) {
      // The build's own failure is the one to report.
    }
    // The nested handler has finished by now, so the bare throw passes on the build's exception
    // even if the release failed as well.
    throw;
  }
  // After a successful build a failing release is not swallowed; it reaches the caller instead of
  // the statistics.
  lock.release();
  ordered_json out = stats_fields(stats);
  out["elapsed_sec"] = round3(wall_seconds() - started);
  return out;
}

}  // namespace detail

// The directory and the backend name are checked before any lock or store is touched, so a bad
// argument leaves the index as it was.
void cmd_bm25_build(rt::argparse::Namespace& args) {
  const fs::path root = detail::resolve_root(common::text_of(args, "path", "."));
  const bool force = common::flag_of(args, "force");
  const bool json_output = common::flag_of(args, "json_output");
  const resolve::IndexConfig config = detail::store_config();
  // `--full` asks the preparation pipeline to describe images; without that
  // pipeline there is nothing for it to change yet.
  (void)common::flag_of(args, "full");

  const ordered_json lexical = detail::build_lexical_store(root, config, /*rebuild=*/force);

  if (json_output) {
    // The statistics sit under a "lexical" key, not at the top level.
    common::write_stdout(sorted_json(ordered_json{{"lexical", lexical}}) + "\n");
    return;
  }
  const auto row = [](std::string_view label, const std::string& value) {
    // Labels are padded to 11 columns. A longer label would not be cut but would push its value
    // out of line.
    return fmt::format("{:<11}{}\n", label, value);
  };
  std::string out;
  out += row("backend", lexical.at("backend").get<std::string>());
  out += row("files", std::to_string(integer_of(lexical, "files")));
  out += row("corpus", detail::mb(integer_of(lexical, "bytes_indexed")));
  out += row("store", detail::mb(integer_of(lexical, "store_bytes")));
  out += row("ratio", detail::ratio(integer_of(lexical, "store_bytes"), integer_of(lexical, "bytes_indexed")));
  out += row("reindexed", detail::mb(integer_of(lexical, "reindexed_bytes")) + " this run");
  out += row("added", std::to_string(integer_of(lexical, "added")));
  out += row("updated", std::to_string(integer_of(lexical, "updated")));
  out += row("removed", std::to_string(integer_of(lexical, "removed")));
  // Shown only when something was skipped; the JSON form carries the count even when it is zero.
  if (const std::int64_t binary = integer_of(lexical, "skipped_binary"); binary != 0)
    out += row("binary", std::to_string(binary) + " (excluded from token statistics)");
  out += row("elapsed", fmt::format("{:.1f}s", lexical.at("elapsed_sec").get<double>()));
  common::write_stdout(out);
}

void cmd_bm25_status(rt::argparse::Namespace& args) {
  const fs::path asked = detail::resolve_root(common::text_of(args, "path", "."));
  const resolve::IndexConfig config = detail::store_config();
  // Kept apart from config, whose backend is "sqlite" whatever the setting says.
  const bool search_enabled = resolve::load_config().enabled();
  const bool json_output = common::flag_of(args, "json_output");
  const bool strict = common::flag_of(args, "strict");
  // From here on root is used, which may differ from the directory asked for; when no indexed root
  // is discovered, the two are the same.
  const fs::path root = resolve::discover_root({asked.string()}, config).value_or(asked);

  std::optional<resolve::SqliteBm25Backend> store;
  try {
    // Passing false for create keeps a status report from asking for a new store.
    store.emplace(resolve::open_backend(root, config, /*create=*/false));
  } catch (const IndexUnavailable& e) {
    if (json_output) {
      const ordered_json doc{{"root", root.string()},   {"backend", config.backend},
                             {"indexed", false},        {"searchable", false},
                             {"maintainer", detail::maintainer(root, config)}, {"reason", e.reason()}};
      common::write_stdout(rt::json_text::dumps_default(doc) + "\n");
    } else {
      common::write_stdout("no usable bm25 index for " + root.string() + ": " + e.reason() +
                           "\nBuild one with: kavri index build " + root.string() + "\n");
    }
    // A missing index is a result to report, not an error, so it fails only under --strict. The
    // call throws, which guarantees that the store holds a value below.
    finish(strict ? exit_codes::EXIT_NO_RESULTS : exit_codes::EXIT_OK);
  }

  // Empty means that freshness could not be determined, which is different from a drift of 0,
  // meaning up to date.
  std::optional<std::int64_t> drift;
  std::string drift_reason;
  IndexStats stats;
  try {
    stats = store->stats();
    try {
      // The inner handler covers only this drift check, so its failure leaves the statistics
      // usable. The same exception from stats() closes the store and propagates.
      drift = static_cast<std::int64_t>(bm25_index::builder::drifted_paths(*store, root).total());
    } catch (const IndexUnavailable& e) {
      drift_reason = e.reason();
    }
  } catch (...) {
    store->close();
    throw;
  }
  store->close();

  const std::string built_at = local_iso(stats.built_at);
  const std::string owner = detail::maintainer(root, config);
  // Both conditions are needed: a maintained root does not count while the backend is disabled,
  // nor does an enabled backend whose owner is still "serve_reconciling".
  const bool searchable = search_enabled && owner == "serve";
  // The test for an empty drift must come before the dereference. An index with drift 0, no read
  // errors and a complete build is still unhealthy when searches can't use it.
  const bool unhealthy =
      !drift || *drift > 0 || stats.read_errors > 0 || !stats.build_complete || !searchable;
  const int status = strict && unhealthy ? exit_codes::EXIT_NO_RESULTS : exit_codes::EXIT_OK;

  if (json_output) {
    ordered_json doc = stats_fields(stats);
    doc["indexed"] = true;
    doc["searchable"] = searchable;
    doc["maintainer"] = owner;
    doc["built_at_local"] = built_at;
    // Unknown drift becomes null, so a consumer can tell it from 0; drift_unknown_reason then
    // holds the cause and is empty otherwise.
    doc["drifted_files"] = drift ? ordered_json(*drift) : ordered_json(nullptr);
    doc["drift_unknown_reason"] = drift_reason;
    common::write_stdout(sorted_json(doc) + "\n");
    // Throws, so the text report below is not printed after the JSON.
    finish(status);
  }

  const auto row = [](std::string_view label, const std::string& value) {
    return fmt::format("{:<16}{}\n", label, value);
  };
  std::string out;
  out += row("backend", stats.backend);
  // Falls back to the resolved root when the store recorded none.
  out += row("root", stats.root.empty() ? root.string() : stats.root);
  out += row("schema_version", stats.schema_version);
  out += row("files", std::to_string(stats.files));
  out += row("corpus_bytes", fmt::format("{} ({})", stats.bytes_indexed, detail::mb(stats.bytes_indexed)));
  out += row("store_bytes", fmt::format("{} ({})", stats.store_bytes, detail::mb(stats.store_bytes)));
  out += row("ratio", detail::ratio(stats.store_bytes, stats.bytes_indexed));
  out += row("built_at", built_at);
  if (!drift) {
    out += row("freshness", "unknown (" + drift_reason + ")");
  } else if (*drift > 0) {
    out += row("freshness",
               fmt::format("STALE \u2014 {} file(s) differ from the live ripgrep universe", *drift));
    // The empty label still fills 16 columns, which lines the command up under the freshness
    // value.
    out += row("", "run: kavri index build " + root.string());
  } else {
    out += row("freshness", "up to date");
  }
  // The disabled setting is tested first, because who maintains the root makes no difference to
  // searches that do not use the index.
  if (!search_enabled) {
    out += row("search_backend", "disabled (KAVRI_BM25_INDEX_BACKEND=none)");
  } else if (owner == "serve") {
    out += row("maintained_by", "kavri serve (searches use this index)");
  } else if (owner == "serve_reconciling") {
    out += row("maintained_by",
               "kavri serve, re-reconciling after the store changed under it \u2014 searches fall back to ripgrep "
               "until it re-vouches");
  } else {
    out += row("maintained_by", "nobody \u2014 searches fall back to ripgrep until `kavri serve` watches this root");
  }
  if (stats.read_errors > 0)
    out += row("read_errors",
               fmt::format("{} file(s) unreadable at build time \u2014 retrieval is incomplete", stats.read_errors));
  common::write_stdout(out);
  finish(status);
}

}  // namespace kavri::cli::index

namespace kavri::cli::parser {

namespace {

// A mistyped subcommand is most often a directory given where `build` belongs.
std::string with_build_hint(std::string message) {
  // Matches on the wording of the parser's message, so changing that wording would silently drop
  // the hint. Other usage errors pass through unchanged.
  if (message.find("invalid choice") != std::string::npos)
    message += "; to index a directory, run `kavri index build [path]`";
  return message;
}

}  // namespace

// The handler passed in serves only the "build" action; "status" gets its own below.
argparse::ArgumentParser& add_index_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  using argparse::ActionKind;
  using argparse::Value;
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "index", "prepare",
      {.help = "Convert documents, build the lexical index and token statistics",
       .description =
           "`kavri index build` makes a directory searchable: it converts PDF/Office/HTML documents into derived "
           "Markdown in the project's .kavri/derived/ (searchable at once), hands their images to `kavri serve` for "
           "VLM/OCR description in the background (--full describes them here), and builds the lexical store with "
           "token TF/DF/IDF by default. Searches use it when KAVRI_BM25_INDEX_BACKEND=sqlite and `kavri serve` "
           "maintains the root. terms inspects token TF/DF/IDF; status/drop/verify manage the store. `kavri "
           "prepare` runs single preparation stages. See docs/NOMINATION_INDEX_DESIGN.md."});
  // The action is required, so a bare "kavri index" is a usage error and never reaches a handler.
  argparse::SubParsersAction& actions =
      p.add_subparsers({.dest = "index_action", .required = true, .parser_class = parser_class()});
  // Stored on the "index" parser itself, whose choices are the action names that the hint is
  // about.
  p.attributes()[std::string(USAGE_ERROR_HINT_ATTR)] = UsageErrorHint(&with_build_hint);

  argparse::ArgumentParser& build = actions.add_parser(
      "build", {.help = "Prepare a directory for search and update its lexical store",
                .description = "Convert every document search can see under the directory (the same files\n"
                               "`kavri search` lists, ignore rules included) so its text is searchable at once,\n"
                               "then build or incrementally update the lexical store and all token statistics\n"
                               "(TF/DF/IDF). Image description (VLM/OCR) is slow, so by\n"
                               "default it is handed to `kavri serve` when the directory is in a registered\n"
                               "project (`kavri project add`); --full describes the images here before\n"
                               "returning. Unchanged documents are reused; a document whose parse failed is not\n"
                               "retried until it changes or --force is given.\n"
                               "\n"
                               "Exit status: 0 ready (images handed to serve included); 1 preparation degraded\n"
                               "or cancelled, or another prepare holds the directory; 2 bad arguments;\n"
                               "4 configuration.\n"
                               "\n"
                               "Examples:\n"
                               "  kavri index build ./docs           convert (+ store); images to kavri serve\n"
                               "  kavri index build ./docs --full    also describe images now (VLM/OCR calls)\n"
                               "  kavri prepare ./docs --only augment --vlm-model M   redo one stage",
                .formatter_class = argparse::formatter_of<argparse::RawDescriptionHelpFormatter>()});
  build.add_argument({"path"}, {.nargs = argparse::Nargs('?'), .default_value = Value("."),
                                .help = "Directory to index (default: .)"});
  build.add_argument({"--full"},
                     {.action = ActionKind::store_true,
                      .help = "Also describe images with VLM/OCR before returning, instead of handing them to kavri serve",
                      .dest = "full"});
  build.add_argument(
      {"--force"},
      {.action = ActionKind::store_true,
       .help = "Redo everything even when current: reconvert, retry known parse failures, re-index every file",
       .dest = "force"});
  build.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"});
  // Set on the action's parser and not on "index", so that each action selects its own handler.
  build.set_defaults({{"func", common::handler_value(handler)}});

  argparse::ArgumentParser& status = actions.add_parser(
      "status", {.help = "Show what the index currently holds",
                 .description = "Show size, freshness and maintainer of a root's lexical index, and whether searches "
                                "use it. A report: exits 0 unless --strict."});
  status.add_argument({"path"}, {.nargs = argparse::Nargs('?'), .default_value = Value("."),
                                 .help = "Indexed directory (default: .)"});
  status.add_argument({"--strict"},
                      {.action = ActionKind::store_true,
                       .help = "Exit 1 when there is no usable index, freshness is unknown, the index is stale, files "
                               "are unreadable, or no live `kavri serve` lease lets searches use it",
                       .dest = "strict"});
  status.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"});
  // This handler is made here and not looked up through the handler table, so a handler registered
  // under the same name does not replace it.
  status.set_defaults(
      {{"func", common::handler_value(common::make_handler("cmd_bm25_status", &index::cmd_bm25_status))}});
  return p;
}

}  // namespace kavri::cli::parser
