// Skill records: the scope includes, aliases, headers and the roots' normalisation.
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "kavri/config/search_root.h"
#include "kavri/rt/fsio.h"
#include "kavri/text/skill_manifest/skill_manifest.h"

namespace kavri::skill_manifest {

// Keeps just the exclude patterns that end in '/', so "x/" is taken and "x" is not. The list is
// built on the first call and shared by reference afterwards.
const std::vector<std::string>& SKILL_SCOPE_INCLUDES() {
  static const std::vector<std::string> includes = [] {
    std::vector<std::string> out;
    for (const auto& pattern : config::BUILTIN_EXCLUDES()) {
      if (!pattern.empty() && pattern.back() == '/') out.push_back(pattern);
    }
    // UTF-8 byte order is code-point order.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return includes;
}

// A top-level "aliases" wins over the one under "extra" by its mere presence: if it is a number or
// null, the result is empty and "extra" is not consulted. A single string counts as a list of one,
// and array items that are not strings are skipped.
std::vector<std::string> skill_aliases(const SkillRecord& record) {
  nlohmann::ordered_json value = nlohmann::ordered_json::array();
  const auto& metadata = record.metadata;
  if (metadata.is_object() && metadata.contains("aliases")) {
    value = metadata.at("aliases");
  } else if (metadata.is_object() && metadata.contains("extra") && metadata.at("extra").is_object() &&
             metadata.at("extra").contains("aliases")) {
    value = metadata.at("extra").at("aliases");
  }
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

// With "all", a record named "a" with alias "b" gives the lines "Name: a", "Alias: b" and then the
// description line. A selector other than "all", "name" or "metadata" gives an empty string.
std::string skill_header(const SkillRecord& record, std::string_view fields) {
  std::vector<std::string> parts;
  if (fields == "all" || fields == "name") {
    std::string identity = "Name: " + record.name;
    for (const auto& alias : skill_aliases(record)) identity += "\nAlias: " + alias;
    parts.push_back(std::move(identity));
  }
  if (fields == "all" || fields == "metadata") parts.push_back("Description: " + record.description);
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

namespace detail {

std::string resolve_loose(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string absolute = rt::fsio::abspath(rt::fsio::expand_user(path));
  std::error_code ec;
  // Resolves links in the part of the path that exists and normalises the rest lexically, so a
  // missing file is no error. A real failure, reported through `ec`, falls back to the merely
  // absolute path instead of throwing.
  fs::path resolved = fs::weakly_canonical(fs::path(absolute), ec);
  if (ec) return absolute;
  std::string text = resolved.string();
  // weakly_canonical keeps a trailing separator of a missing remainder.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Duplicates are judged after resolving, so two spellings of one directory, or a link and its
// target, collapse into one root.
std::vector<std::string> normalize_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& root : roots) {
    std::string resolved = resolve_loose(root);
    // The set takes its own copy, so the string can still be moved into the result.
    if (seen.insert(resolved).second) out.push_back(std::move(resolved));
  }
  // POSIX paths compare without case folding: the order is that of the texts.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace detail

}  // namespace kavri::skill_manifest
