// Same-directory symbol relations: siblings that define a name the source names
// without importing it.
#include <algorithm>
#include <system_error>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::code_relation_helpers {

namespace fs = std::filesystem;

namespace {

using SharedIndex = std::shared_ptr<const SymbolDirIndex>;

// Tells a CamelCase name from an all-capitals constant: "PageRow" passes, "MAX_ROWS" does not.
bool has_ascii_lower(std::string_view token) {
  return std::any_of(token.begin(), token.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

// A capital followed by at least three more word characters: "Page" matches, "Row" is too short.
const rt::re::Pattern& code_relation_symbol_ref_re() {
  static const rt::re::Pattern re = rt::re::compile(R"(\b[A-Z][A-Za-z0-9_]{3,}\b)");
  return re;
}

// The whole pattern sits in a lookahead, so a match consumes nothing and the name is read from
// group 1. The optional parenthesized part skips a Go receiver: "func (s *Store) Load" yields
// "Load". Because \s* can cross line ends, a blank line above a definition may report the same
// name again; collecting into a set absorbs that.
const rt::re::Pattern& code_relation_symbol_def_name_re() {
  static const rt::re::Pattern re = rt::re::compile(
      R"((?m)^(?=\s*(?:(?:class|def|function|interface|type|struct|enum|trait)\s+|func\s+(?:\([^)]*\)\s*)?)(\w+)))");
  return re;
}

std::set<std::string> code_relation_defined_names(std::string_view text) {
  std::set<std::string> names;
  for (const auto& m : code_relation_symbol_def_name_re().finditer(text))
    if (auto name = m.group(1)) names.insert(*name);
  return names;
}

// Keeps just the imported names that have the shape of a symbol reference, since others could
// never cancel a token in the caller's scan.
std::set<std::string> code_relation_imported_symbol_names(std::string_view text) {
  std::set<std::string> names;
  for (const auto& m : code_relation_from_import_re().finditer(text))
    for (auto& name : code_relation_import_names(m.group(2).value_or("")))
      if (code_relation_symbol_ref_re().fullmatch(name)) names.insert(std::move(name));
  return names;
}

// Returns nullopt for a directory with too many files, an empty list when the listing fails, and
// otherwise one entry per readable, eligible file. A file that defines nothing still gets an
// entry, with an empty name set.
SymbolDirIndex code_relation_symbol_dir_index(const fs::path& directory, const fs::path& query_root,
                                              const std::optional<std::string>& file_type) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_regular_file(kind_ec)) files.push_back(it->path().filename().string());
  }
  // Tested before the size, so a listing that broke off midway is dropped rather than indexed in
  // part.
  if (ec) return std::vector<SymbolDirEntry>{};
  if (files.size() > CODE_FILE_RESCUE_NEIGHBOR_MAX_DIR_ENTRIES) return std::nullopt;
  // Directory iteration order is unspecified; sorting makes the order of the index, and so of the
  // related paths, repeatable.
  std::sort(files.begin(), files.end());
  std::vector<SymbolDirEntry> index;
  for (const auto& name : files) {
    fs::path child = paths::resolve_nonstrict(directory / name);
    auto display = code_relation_display_path(child, query_root);
    if (!display) continue;
    // Both path tests run before the read, so files of the wrong kind are never opened.
    if (!code_paths::is_rescuable_code_source_path(*display) || !code_paths::path_matches_file_type(*display, file_type))
      continue;
    auto text = read_code_relation_text(child);
    if (!text) continue;
    index.push_back(SymbolDirEntry{child, code_relation_defined_names(*text)});
  }
  return index;
}

// Collects the capitalized names the source mentions but does not import, then returns the
// siblings that define at least one of them, in file name order.
std::vector<fs::path> code_relation_symbol_paths_from_source(const fs::path& source_abs, const fs::path& query_root,
                                                             const std::optional<std::string>& file_type) {
  auto text = read_code_relation_text(source_abs);
  if (!text) return {};
  const std::set<std::string> imported = code_relation_imported_symbol_names(*text);
  std::set<std::string> refs;
  for (const auto& m : code_relation_symbol_ref_re().finditer(*text)) {
    std::string token = m.group(0).value_or("");
    if (!has_ascii_lower(token) || imported.contains(token)) continue;
    refs.insert(std::move(token));
  }
  if (refs.empty()) return {};  // the directory is not even listed

  const fs::path directory = source_abs.parent_path();
  // The index depends on the directory, root and file type but not on the source file, so sources
  // in one directory can share it. The S and N tags keep a missing file type apart from a given
  // one: a type "N" becomes "SN".
  const std::string key = detail::posix(directory) + '\x1f' + detail::posix(query_root) + '\x1f' +
                          (file_type ? "S" + *file_type : std::string("N"));
  SharedIndex index = code_paths::code_rescue_memoized<SharedIndex>("symbol_dir_index", key, [&] {
    return std::make_shared<const SymbolDirIndex>(code_relation_symbol_dir_index(directory, query_root, file_type));
  });
  if (!*index || (*index)->empty()) return {};

  // Seeded with the source itself, which often defines names it also mentions. Both sides are
  // resolved the same way before comparison, and two entries that resolve to one path are returned
  // once.
  std::set<std::string> seen{detail::posix(paths::resolve_nonstrict(source_abs))};
  std::vector<fs::path> resolved;
  for (const auto& entry : **index) {
    std::string child_key = detail::posix(entry.child);
    if (seen.contains(child_key)) continue;
    bool shares = std::any_of(entry.defined_names.begin(), entry.defined_names.end(),
                              [&](const std::string& name) { return refs.contains(name); });
    if (!shares) continue;
    seen.insert(std::move(child_key));
    resolved.push_back(entry.child);
  }
  return resolved;
}

}  // namespace kavri::local_search::code_relation_helpers
