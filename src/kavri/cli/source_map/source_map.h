// `kavri source-map [query] [path] [--node-id ID] [--cursor C] [--max-nodes N]
// [--max-depth N] [--max-files-scanned N] [--json]`: prints one page of the source
// map of a directory, a file or a section, as Markdown for people and models or as
// the page's JSON form for programs.
//
// The command only adapts the parsed record to one build_source_map call: what may
// be mapped, and every refusal, belongs to the source map. A page that carries only
// a diagnostic (not found, outside the root, an invalid section id) is an answer
// and exits 0; a refused cursor is the one failure, and the entry turns it into
// exit status 2. The command tree registers it through parser::add_source_map_parser.
#pragma once

#include <string>
#include <utility>

#include "kavri/rt/argparse.h"

namespace kavri::cli::source_map {

// The handler; prints the page and ends with status 0 by an exit request.
void cmd_source_map(rt::argparse::Namespace& args);

namespace detail {
// (root, query) after a lone query that names an existing file or directory (with
// "~" expanded, relative to the working directory) was taken as the root: only
// when the root is exactly ".".
std::pair<std::string, std::string> root_and_query(std::string root, std::string query);
}  // namespace detail

}  // namespace kavri::cli::source_map
