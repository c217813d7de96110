// Path tests of the diversity rescue: whether the query names a path component,
// which tail rows may be given up, display keys, and the metadata drop.
#include <algorithm>
#include <array>

#include "kavri/local_search/code_paths.h"
#include "kavri/local_search/code_rescue/diversity.h"
#include "kavri/local_search/paths.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;

namespace {

// Components in this list never count as named by the query. The lookup compares them with an
// already lower-cased name, so new entries must be lower case.
constexpr std::array<std::string_view, 8> CODE_RANK10_PARENT_ANCHOR_STOPWORDS{
    "models", "utils", "core", "common", "fields", "base", "internal", "parsing"};

// Covers lower-case ASCII only, so the text under test must be lower-cased first. A hyphen, a dot
// or a non-ASCII byte ends a token, while an underscore continues it.
bool token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Accepts a hit only when no token character touches it on either side. The search resumes one
// character after a rejected hit: for "parser" in "parsers parser", the hit at 0 fails because of
// the "s" after it and the hit at 8 succeeds. An empty variant would be found at every position,
// so it is refused first.
bool contains_token(const std::string& text, const std::string& variant) {
  if (variant.empty()) return false;
  for (std::size_t at = text.find(variant); at != std::string::npos; at = text.find(variant, at + 1)) {
    const std::size_t end = at + variant.size();
    if ((at == 0 || !token_char(text[at - 1])) && (end >= text.size() || !token_char(text[end]))) return true;
  }
  return false;
}

std::string file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Builds several spellings of the component and returns true when one of them stands in the query
// as a whole token. Both sides are lower-cased, so letter case does not matter.
bool query_mentions_path_component(std::string_view query, std::string_view component) {
  const std::string name = rt::text::lower(rt::text::strip(component));
  if (name.empty()) return false;
  if (std::find(CODE_RANK10_PARENT_ANCHOR_STOPWORDS.begin(), CODE_RANK10_PARENT_ANCHOR_STOPWORDS.end(), name) !=
      CODE_RANK10_PARENT_ANCHOR_STOPWORDS.end()) {
    return false;
  }
  std::vector<std::string> variants{name};
  const std::string undigited = rt::text::rstrip(name, "0123456789");
  // The name without its trailing digits must keep four characters: "lexer2" also matches "lexer",
  // but "utf8" does not match "utf". A name without trailing digits is only added a second time,
  // which changes nothing.
  if (rt::text::cp_len(undigited) >= 4) variants.push_back(undigited);
  // Drops a plural "s" from names of five or more characters, so "views" also matches "view" while
  // "apis" stays as it is.
  if (rt::text::cp_len(name) >= 5 && name.back() == 's') variants.push_back(name.substr(0, name.size() - 1));
  // Since an underscore is a token character, "data_loaders" would not be found in "data loaders"
  // without these spellings. They are made from the full name only, so the singular "data loader"
  // is not covered.
  if (name.find('_') != std::string::npos) {
    variants.push_back(rt::text::replace(name, "_", " "));
    variants.push_back(rt::text::replace(name, "_", "-"));
  }
  const std::string text = rt::text::lower(query);
  return std::any_of(variants.begin(), variants.end(),
                     [&](const std::string& variant) { return contains_token(text, variant); });
}

// ---- victim slots -------------------------------------------------------------------

std::vector<std::size_t> code_file_rescue_fallback_victim_indices(const std::vector<SearchResult>& results,
                                                                  std::int64_t count) {
  // The candidates are the last count rows in ascending order, never reaching into the protected
  // head. With 10 rows and a count of 3 they are 7, 8 and 9, or fewer when the protected head is
  // longer than 7. A list no longer than the protected head offers none.
  const auto rows = static_cast<std::int64_t>(results.size());
  if (count <= 0 || rows <= code_relation_helpers::CODE_FILE_RESCUE_PROTECTED) return {};
  std::vector<std::size_t> indices;
  for (std::int64_t i = std::max(code_relation_helpers::CODE_FILE_RESCUE_PROTECTED, rows - count); i < rows; ++i) {
    indices.push_back(static_cast<std::size_t>(i));
  }
  return indices;
}

// Either the file's stem or its direct parent directory may be the named component. For
// src/lexer/core.py the stem is a stopword, yet a query with the word "lexer" still matches
// through the directory. A file without a parent directory gives an empty component, which never
// matches.
bool is_query_named_source(std::string_view query_text, std::string_view file_path) {
  if (query_text.empty()) return false;
  if (!code_paths::is_rescuable_code_source_path(file_path)) return false;
  const fs::path path{std::string(file_path)};
  return query_mentions_path_component(query_text, code_relation_helpers::detail::path_stem(path)) ||
         query_mentions_path_component(query_text, path.parent_path().filename().generic_string());
}

// Removes the slots whose file the query names or the caller protects, keeping the order of the
// rest. Indices are used without a bounds check, so they must have been computed for this same
// rescued list. The result can be empty, which leaves no row to give up.
std::vector<std::size_t> filter_protected_victims(const std::vector<std::size_t>& indices,
                                                  const std::vector<SearchResult>& rescued,
                                                  const std::set<std::string>& protected_files,
                                                  std::string_view query_text) {
  std::vector<std::size_t> kept;
  for (std::size_t index : indices) {
    const std::string& file = rescued[index].file_path;
    if (is_query_named_source(query_text, file)) continue;
    if (protected_files.count(file) != 0) continue;
    kept.push_back(index);
  }
  return kept;
}

// ---- display keys and the metadata drop -------------------------------------------------

std::string display_key(const std::string& file_path, const std::optional<fs::path>& query_root) {
  if (!query_root) return file_path;
  const std::optional<fs::path> resolved = paths::resolve_match_file(file_path, *query_root);
  if (!resolved) return file_path;
  const std::optional<std::string> display = paths::display_path_from_abs(*resolved, *query_root);
  // An empty display path is treated like a failed lookup, so the key is empty only when file_path
  // itself is.
  return display && !display->empty() ? *display : file_path;
}

std::vector<CodeFileRescueHit> drop_metadata_rescue_hits(const std::vector<CodeFileRescueHit>& hits,
                                                         const std::optional<fs::path>& query_root,
                                                         std::vector<std::string>& blocked_files) {
  const auto& names = code_relation_helpers::CODE_METADATA_FILE_NAMES;
  std::vector<CodeFileRescueHit> kept;
  // One verdict per display path, so several hits in the same file cause a single read and are all
  // kept or all dropped together.
  std::map<std::string, bool> verdicts;
  for (const CodeFileRescueHit& hit : hits) {
    const std::string& display_path = hit.result.file_path;
    // The name test comes first because it needs no file access: hits whose file name is not in
    // the metadata table are kept unread.
    if (std::find(names.begin(), names.end(), file_name_of(display_path)) == names.end()) {
      kept.push_back(hit);
      continue;
    }
    auto verdict = verdicts.find(display_path);
    if (verdict == verdicts.end()) {
      std::optional<std::string> text;
      // Without a query root no text can be read, so the verdict is false and the hit is kept.
      if (query_root) {
        if (std::optional<fs::path> file_abs = paths::resolve_match_file(display_path, *query_root)) {
          text = code_relation_helpers::read_code_relation_text(*file_abs);
        }
      }
      // Only a file whose text was read can prove to be constants only.
      const bool metadata = text && code_relation_helpers::code_file_role(display_path, text) == "metadata";
      verdict = verdicts.emplace(display_path, metadata).first;
    }
    if (!verdict->second) {
      kept.push_back(hit);
    } else if (std::find(blocked_files.begin(), blocked_files.end(), display_path) == blocked_files.end()) {
      blocked_files.push_back(display_path);
    }
  }
  return kept;
}

}  // namespace kavri::local_search::code_rescue
