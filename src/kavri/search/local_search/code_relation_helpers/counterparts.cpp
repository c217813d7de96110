// Support-file counterparts: the source file a test or spec name points at, and the
// query-term evidence of a candidate file's whole text.
#include <sys/stat.h>

#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_relation_helpers {

namespace fs = std::filesystem;

namespace {

// The prefix is tried before the suffixes and only one marker is removed, so a stem of
// test_parser_test becomes parser_test.
constexpr std::string_view COUNTERPART_STEM_PREFIX = "test_";
constexpr std::array<std::string_view, 6> COUNTERPART_STEM_SUFFIXES{".spec", ".test", ".tests",
                                                                    "_spec", "_test", "_tests"};

// Only a forward slash separates components; a path without one is returned whole, and one that
// ends in a slash gives an empty name.
std::string last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// The stem comes back without its extension and in its original case, while the extension is
// looked up in lower case. A marked name yields a stem wherever the file lies, so callers that
// need a support file must test the path themselves.
std::optional<std::string> code_support_counterpart_stem(std::string_view file_path) {
  const std::string name = last_component(file_path);
  const std::string suffix = detail::path_extension(fs::path(name));
  if (suffix.empty() || code_paths::CODE_SOURCE_FILE_EXTENSIONS().count(rt::text::lower(suffix)) == 0) {
    return std::nullopt;
  }
  const std::string stem = name.substr(0, name.size() - suffix.size());
  // The strict size test keeps a stem that is nothing but the marker from becoming empty.
  if (stem.size() > COUNTERPART_STEM_PREFIX.size() && stem.rfind(COUNTERPART_STEM_PREFIX, 0) == 0) {
    return stem.substr(COUNTERPART_STEM_PREFIX.size());
  }
  // No suffix in the list ends with another, so their order does not affect the result.
  for (std::string_view tail : COUNTERPART_STEM_SUFFIXES) {
    if (stem.size() > tail.size() && stem.compare(stem.size() - tail.size(), tail.size(), tail) == 0) {
      return stem.substr(0, stem.size() - tail.size());
    }
  }
  // An unmarked name counts only when the path as a whole marks a support file, and then the stem
  // is used unchanged.
  if (code_paths::is_code_support_path(file_path)) return stem;
  return std::nullopt;
}

// Results are ordered by candidate directory, then plain stem before underscored stem, then
// extension.
std::vector<fs::path> code_support_counterpart_paths(std::string_view support_path, const fs::path& query_root,
                                                     const std::optional<std::string>& file_type) {
  if (!code_paths::is_code_support_path(support_path)) return {};
  const std::optional<std::string> stem = code_support_counterpart_stem(support_path);
  if (!stem || stem->empty()) return {};

  std::vector<std::string> extensions;
  if (std::optional<std::string> only = code_paths::normalized_file_type_ext(file_type)) {
    extensions.push_back(*only);
  } else {
    const std::string own = rt::text::lower(detail::path_extension(fs::path(last_component(support_path))));
    // The support file's own extension goes first, so a counterpart in the same language precedes
    // the others within each stem.
    extensions.push_back(own);
    for (const std::string& ext : code_paths::CODE_SOURCE_FILE_EXTENSIONS()) {
      if (ext != own) extensions.push_back(ext);
    }
  }

  std::vector<fs::path> found;
  for (const std::vector<std::string>& parts : code_paths::code_counterpart_candidate_dirs(support_path)) {
    const std::optional<fs::path> directory = code_paths::exact_descendant(query_root, parts);
    if (!directory) continue;
    std::error_code ec;
    if (!fs::is_directory(*directory, ec)) continue;
    // For test_parser.py this probes parser and then _parser, which also finds modules with a
    // leading underscore.
    for (const std::string& name_stem : {*stem, "_" + *stem}) {
      for (const std::string& ext : extensions) {
        const std::optional<fs::path> child = code_paths::exact_child(*directory, name_stem + ext);
        if (!child || !code_paths::listed_is_file(*child)) continue;
        if (!fs::is_regular_file(*child, ec)) continue;
        const std::optional<std::string> display = paths::display_path_from_abs(*child, query_root);
        if (!display || !code_paths::is_rescuable_code_source_path(*display)) continue;
        if (!code_paths::path_matches_file_type(*display, file_type)) continue;
        // The linear search drops repeats while keeping the position of the first find.
        if (std::find(found.begin(), found.end(), *child) == found.end()) found.push_back(*child);
      }
    }
  }
  return found;
}

// A failed stat, a file that is not regular, an oversized file and a read that throws all give
// default evidence, so callers cannot tell them apart.
types::CodeFileRescueEvidence read_code_file_term_evidence(const fs::path& file_abs, const std::string& display_path,
                                                           const std::vector<std::string>& query_terms) {
  struct stat st {};
  // Only regular files are read, so a named pipe cannot stall the search.
  if (::stat(file_abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // The size is checked before reading to bound the memory used; a file exactly at the limit is
  // still read.
  if (st.st_size > CODE_FILE_RESCUE_NEIGHBOR_MAX_BYTES) return {};
  std::string text;
  try {
    text = detail::decode_utf8_dropping_errors(rt::fsio::read_file(file_abs));
  } catch (const std::exception&) {
    return {};
  }
  // The display path is put before the text, so terms that occur only in the path are in the
  // scanned text too.
  return code_paths::code_file_rescue_text_evidence(query_terms, display_path + "\n" + text);
}

types::CodeFileRescueEvidence code_neighbor_file_evidence(const fs::path& file_abs, const std::string& display_path,
                                                          const std::vector<std::string>& query_terms) {
  // The separator keeps the terms ab, c distinct from a, bc. Term order is part of the key, but
  // file size and modification time are not, so editing a file leaves its key unchanged.
  std::string key = file_abs.generic_string() + '\x1f' + display_path;
  for (const std::string& term : query_terms) key += '\x1f' + term;
  return code_paths::code_rescue_memoized<types::CodeFileRescueEvidence>(
      "file_term_evidence", key, [&] { return read_code_file_term_evidence(file_abs, display_path, query_terms); });
}

}  // namespace kavri::local_search::code_relation_helpers
