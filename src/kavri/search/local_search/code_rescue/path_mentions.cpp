// Pure path tests of the code rescue passes: how specifically a query names a
// file, whether a file sits in a demo, vendor or dependency tree the query never
// names, and whether a file is a product document the final backfill may take.
#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/code_rescue.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue {

namespace {

// The position of the dot that starts a name's suffix, or npos: a dot that leads or
// ends the name starts none.
std::size_t suffix_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return std::string_view::npos;
  return dot;
}

bool contains(const std::set<std::string>& set, const std::string& value) { return set.count(value) != 0; }

}  // namespace

const std::set<std::string>& CODE_QUERY_PACKAGE_COUNTERPART_BLOCKLIST_DIRS() {
  static const std::set<std::string> dirs{"experimental", "contrib", "example", "examples"};
  return dirs;
}

const std::set<std::string>& CODE_QUERY_PACKAGE_COUNTERPART_BLOCKED_DIR_PARTS() {
  static const std::set<std::string> parts = [] {
    std::set<std::string> all = CODE_QUERY_PACKAGE_COUNTERPART_BLOCKLIST_DIRS();
    all.insert(code_paths::CODE_DEPENDENCY_DIR_PARTS().begin(), code_paths::CODE_DEPENDENCY_DIR_PARTS().end());
    return all;
  }();
  return parts;
}

bool counterpart_blocked_dir_unmentioned(std::string_view query, std::string_view file_path) {
  const std::set<std::string>& blocked = CODE_QUERY_PACKAGE_COUNTERPART_BLOCKED_DIR_PARTS();
  const std::vector<std::string> parts = code_paths::path_components(file_path);
  return std::any_of(parts.begin(), parts.end(), [&](const std::string& part) {
    return contains(blocked, rt::text::lower(part)) && !query_mentions_path_component(query, part);
  });
}

bool is_final_backfill_doc_path(std::string_view file_path) {
  const std::vector<std::string> parts = code_paths::path_components(file_path);
  for (const std::string& part : parts) {
    if (contains(code_paths::CODE_DEPENDENCY_DIR_PARTS(), rt::text::lower(part))) return false;
  }
  if (parts.empty() || parts.back() == "/") return false;
  const std::string& name = parts.back();
  const std::size_t dot = suffix_dot(name);
  if (dot == std::string::npos) return false;
  const std::string suffix = rt::text::lower(std::string_view(name).substr(dot));
  return std::find(FINAL_DOC_EVIDENCE_BACKFILL_SUFFIXES.begin(), FINAL_DOC_EVIDENCE_BACKFILL_SUFFIXES.end(), suffix) !=
         FINAL_DOC_EVIDENCE_BACKFILL_SUFFIXES.end();
}

std::pair<bool, bool> path_specific_query_mentions(std::string_view query, std::string_view file_path) {
  const std::vector<std::string> parts = code_paths::path_components(file_path);
  if (parts.empty()) return {false, false};
  const std::string& root_component = parts.front();
  const std::string name = parts.back() == "/" ? std::string() : parts.back();
  const std::size_t dot = suffix_dot(name);
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const bool stem_named = query_mentions_path_component(query, stem);
  // The top-level directory of a relative path is too broad to count as named.
  const std::string parent_name = parts.size() >= 2 ? parts[parts.size() - 2] : std::string();
  const bool parent_named = !parent_name.empty() && parent_name != "/" && parent_name != root_component &&
                            query_mentions_path_component(query, parent_name);
  return {stem_named, parent_named};
}

}  // namespace kavri::local_search::code_rescue
