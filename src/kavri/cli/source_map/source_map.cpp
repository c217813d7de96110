/*
 * Turns a parsed command record into one source map request and prints the resulting page. The
 * positional arguments are sorted out first, since a lone one may be a directory rather than a
 * search text. Optional fields then fall back to the map's own defaults, and the page is written
 * as JSON or Markdown before an exit request ends the command.
 */
#include "kavri/cli/source_map/source_map.h"

#include <sys/stat.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "kavri/cli/common.h"
#include "kavri/core/exit_codes.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/search/source_map/builder.h"
#include "kavri/search/source_map/source_map.h"

namespace kavri::cli::source_map {

namespace {

namespace sm = kavri::source_map;

// A field missing from the record and one stored as none both count as not given; an empty string
// is still returned as a value.
std::optional<std::string> optional_text(const rt::argparse::Namespace& args, std::string_view dest) {
  const rt::argparse::Value* value = args.find(dest);
  if (value == nullptr || value->is_none()) return std::nullopt;
  return value->as_string();
}

std::int64_t int_or(const rt::argparse::Namespace& args, std::string_view dest, std::int64_t fallback) {
  const rt::argparse::Value* value = args.find(dest);
  if (value == nullptr || value->is_none()) return fallback;
  return value->as_int();
}

}  // namespace

namespace detail {

// With root "." and query "src", an existing src gives ("src", ""); otherwise the pair stays (".",
// "src"). Any stat failure, not just a missing path, leaves the word as a query.
std::pair<std::string, std::string> root_and_query(std::string root, std::string query) {
  if (root != "." || query.empty()) return {std::move(root), std::move(query)};
  struct stat st {};
  const std::string expanded = rt::fsio::expand_user(query);
  // The root returned is the text as typed; the expanded form serves only this check.
  if (::stat(expanded.c_str(), &st) == 0) return {std::move(query), std::string()};
  return {std::move(root), std::move(query)};
}

}  // namespace detail

void cmd_source_map(rt::argparse::Namespace& args) {
  std::string path = common::text_of(args, "path");
  auto [map_root, query] =
      detail::root_and_query(path.empty() ? std::string(".") : std::move(path), common::text_of(args, "query"));

  sm::BuildSourceMapOptions options;
  options.query = std::move(query);
  options.node_id = optional_text(args, "node_id");
  // An empty node id is treated as not given, while an empty cursor is passed on unchanged.
  if (options.node_id && options.node_id->empty()) options.node_id.reset();
  options.cursor = optional_text(args, "cursor");
  options.max_nodes = int_or(args, "max_nodes", sm::DEFAULT_MAX_NODES);
  options.max_depth = int_or(args, "max_depth", sm::DEFAULT_MAX_DEPTH);
  options.max_files_scanned = int_or(args, "max_files_scanned", sm::DEFAULT_MAX_FILES_SCANNED);

  const sm::SourceMapResult page = sm::build_source_map(map_root, options);
  if (common::flag_of(args, "json_output")) {
    common::write_stdout(rt::json_text::dumps_indent(page.to_dict(), 2, false) + "\n");
  } else {
    common::write_stdout(sm::source_map_to_markdown(page) + "\n");
  }
  throw rt::SystemExit(exit_codes::EXIT_OK);
}

}  // namespace kavri::cli::source_map
