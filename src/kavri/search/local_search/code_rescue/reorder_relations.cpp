// Query-named path components and owners, the direct import edges of focused
// owners, and the direct-caller cards that show why an imported file matters.
#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;

namespace {

// Components too common to anchor a query mention.
constexpr std::array<std::string_view, 8> RANK10_PARENT_ANCHOR_STOPWORDS{"models", "utils",  "core",     "common",
                                                                         "fields", "base",   "internal", "parsing"};

// Upper case is left out because the text and the variant are both lowered before they get here.
bool is_token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Whether `variant` occurs in `text` with no [a-z0-9_] directly around it. A
// non-ASCII neighbour is a multi-byte sequence, whose bytes are never token bytes.
bool occurs_as_token(std::string_view text, std::string_view variant) {
  // A hit inside a longer word does not end the search, which goes on one byte later: in "memcache
  // cache" the first "cache" fails and the second one counts.
  for (std::size_t at = text.find(variant); at != std::string_view::npos; at = text.find(variant, at + 1)) {
    const bool clear_before = at == 0 || !is_token_char(text[at - 1]);
    const std::size_t end = at + variant.size();
    const bool clear_after = end >= text.size() || !is_token_char(text[end]);
    if (clear_before && clear_after) return true;
  }
  return false;
}

// The last component of a POSIX path without its last suffix ("a/b.test.js" gives
// "b.test"; a name whose only dot leads or ends it is its own stem).
std::string path_stem(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return std::string(name);
  return std::string(name.substr(0, dot));
}

// The list is compared with the lowered stem, so the case of a file name makes no difference.
bool is_generic_stem(std::string_view stem) {
  const std::string lowered = rt::text::lower(stem);
  return std::find(CODE_PAGE_RELATION_CARD_GENERIC_STEMS.begin(), CODE_PAGE_RELATION_CARD_GENERIC_STEMS.end(),
                   lowered) != CODE_PAGE_RELATION_CARD_GENERIC_STEMS.end();
}

const rt::re::Pattern& compound_owner_re() {
  // Matches a capital or digit right after a lower-case letter, or any underscore or hyphen.
  // "userStore", "http2" and "user_store" count as compound, while "Router" and "HTTP" do not.
  static const rt::re::Pattern pattern = rt::re::compile(R"((?<=[a-z])(?:[A-Z]|\d)|[_-])");
  return pattern;
}

}  // namespace

// Compares spelling variants of the component with the lowered query as whole tokens. For
// "user_caches" these are "user_caches", "user_cache", "user caches" and "user-caches".
bool query_mentions_path_component(std::string_view query, std::string_view component) {
  const std::string normalized = rt::text::lower(rt::text::strip(component));
  if (normalized.empty()) return false;
  // Only a component that equals a stopword is refused: "utils" can never match, but "text_utils"
  // still can.
  if (std::find(RANK10_PARENT_ANCHOR_STOPWORDS.begin(), RANK10_PARENT_ANCHOR_STOPWORDS.end(), normalized) !=
      RANK10_PARENT_ANCHOR_STOPWORDS.end()) {
    return false;
  }
  std::vector<std::string> variants{normalized};
  std::string undigited = normalized;
  while (!undigited.empty() && undigited.back() >= '0' && undigited.back() <= '9') undigited.pop_back();
  // Trailing digits may be missing from the query: "module12" also matches "module", but "utf8"
  // gets no variant because "utf" is under four characters.
  if (undigited != normalized && rt::text::cp_len(undigited) >= 4) variants.push_back(undigited);
  // A length of five leaves at least four characters once the plural "s" is cut, as in "nodes" and
  // "node".
  if (rt::text::cp_len(normalized) >= 5 && normalized.back() == 's') {
    variants.push_back(normalized.substr(0, normalized.size() - 1));
  }
  if (normalized.find('_') != std::string::npos) {
    variants.push_back(rt::text::replace(normalized, "_", " "));
    variants.push_back(rt::text::replace(normalized, "_", "-"));
  }
  const std::string lowered_query = rt::text::lower(query);
  // The length test applies to the component itself too, so a short name such as "api" does not
  // match even if the query contains it.
  return std::any_of(variants.begin(), variants.end(), [&](const std::string& variant) {
    return rt::text::cp_len(variant) >= 4 && occurs_as_token(lowered_query, variant);
  });
}

// True if the file stem starts with an ASCII letter, is not generic, is made of several parts, and
// occurs in the query. "src/userStore.ts" is named by "userStore" or "userstore", but not by "user
// store".
bool query_names_compound_code_owner(std::string_view query, std::string_view source_file) {
  const std::string stem = path_stem(source_file);
  if (stem.empty()) return false;
  const char first = stem.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return false;
  if (is_generic_stem(stem)) return false;
  // This needs the stem in its original case, because lowering it would remove the capitals that
  // mark a compound name.
  if (!compound_owner_re().search(stem)) return false;
  return query_mentions_path_component(query, stem);
}

namespace detail {

// The returned pointer refers into cards and holds only until that list changes.
const RelationCard* find_card(const RelationCards& cards, const std::string& candidate) {
  for (const RelationCard& card : cards) {
    if (card.candidate == candidate) return &card;
  }
  return nullptr;
}

// Picks the leading page files that the query names as owners, collects their relation hits, and
// drops those of owners with too many. Without a query root or a named owner the result is empty.
std::vector<CodeFileRescueHit> code_page_query_owner_relation_hits(
    const std::vector<std::string>& page_files, const std::map<std::string, SearchResult>& page_result_by_file,
    const std::optional<fs::path>& query_root, std::string_view query) {
  if (!query_root) return {};
  std::vector<SearchResult> owner_rows;
  const auto owner_window = static_cast<std::size_t>(code_relation_helpers::CODE_FILE_RESCUE_PROTECTED);
  // Only the first files of the page can act as owners; a named file further down is not
  // considered.
  for (std::size_t i = 0; i < std::min(owner_window, page_files.size()); ++i) {
    const auto found = page_result_by_file.find(page_files[i]);
    if (found == page_result_by_file.end()) continue;
    if (query_names_compound_code_owner(query, page_files[i])) owner_rows.push_back(found->second);
  }
  if (owner_rows.empty()) return {};
  const std::set<std::string> present(page_files.begin(), page_files.end());
  const std::vector<CodeFileRescueHit> hits =
      code_relation_helpers::code_relation_source_hits(owner_rows, query_root, present, std::nullopt);
  std::vector<CodeFileRescueHit> kept;
  std::map<std::string, std::size_t> degree;
  for (const CodeFileRescueHit& hit : hits) {
    // Only plain relation hits are kept; one that carries a companion file is left out.
    if (hit.source != "relation" || !hit.companion_file.empty()) continue;
    if (!code_paths::is_rescuable_code_source_path(hit.result.file_path)) continue;
    if (is_generic_stem(path_stem(hit.result.file_path))) continue;
    // The degree counts only hits that passed the filters above, so generic or non-source targets
    // do not push an owner over the limit.
    ++degree[hit.source_file];
    kept.push_back(hit);
  }
  std::vector<CodeFileRescueHit> out;
  // A second pass is needed because the total of an owner is known only after all hits are read.
  // An owner above the limit loses all its hits, not just the surplus.
  for (CodeFileRescueHit& hit : kept) {
    if (degree[hit.source_file] <= CODE_PAGE_RELATION_OWNER_MAX_DEGREE) out.push_back(std::move(hit));
  }
  return out;
}

// Builds at most one card per annex file, from the lines of a caller that contain the file's stem.
// Cards follow the order of the hits, and files without usable evidence get none.
RelationCards code_page_annex_relation_docs(const std::vector<CodeFileRescueHit>& relation_hits,
                                            const std::vector<std::string>& annex_files,
                                            const std::optional<fs::path>& query_root) {
  RelationCards cards;
  if (!query_root || annex_files.empty()) return cards;
  const std::set<std::string> candidates(annex_files.begin(), annex_files.end());
  for (const CodeFileRescueHit& hit : relation_hits) {
    const std::string& candidate = hit.result.file_path;
    // A candidate is closed only once it has a card. If one caller cannot be read or gives no
    // evidence, a later hit for the same file is still tried.
    if (candidates.count(candidate) == 0 || find_card(cards, candidate) != nullptr) continue;
    const std::string stem = path_stem(candidate);
    if (is_generic_stem(stem)) continue;
    const std::optional<fs::path> caller = paths::resolve_match_file(hit.source_file, *query_root);
    if (!caller) continue;
    const std::optional<std::string> text = code_relation_helpers::read_code_relation_text(*caller);
    if (!text) continue;
    const std::vector<std::string> lines = rt::text::splitlines(*text);
    const std::string needle = rt::text::lower(stem);
    // The ordered set merges overlapping windows and keeps lines in file order. With a context of
    // 1, matches at indexes 4 and 5 select 3, 4, 5 and 6 once each.
    std::set<std::size_t> selected;
    for (std::size_t i = 0; i < lines.size() && selected.size() < CODE_PAGE_RELATION_CARD_MAX_LINES; ++i) {
      // This is a plain substring test without token borders, so the stem "cache" also selects a
      // line with "memcache".
      if (rt::text::lower(lines[i]).find(needle) == std::string::npos) continue;
      // The index is unsigned, so near the top of the file the window is cut at 0 instead of
      // wrapping around.
      const std::size_t from = i >= CODE_PAGE_RELATION_CARD_CONTEXT ? i - CODE_PAGE_RELATION_CARD_CONTEXT : 0;
      const std::size_t to = std::min(lines.size(), i + CODE_PAGE_RELATION_CARD_CONTEXT + 1);
      for (std::size_t j = from; j < to && selected.size() < CODE_PAGE_RELATION_CARD_MAX_LINES; ++j) {
        selected.insert(j);
      }
    }
    // The views point into lines, which must live until the text is joined below.
    std::vector<std::string_view> chosen;
    for (const std::size_t j : selected) chosen.emplace_back(lines[j]);
    const std::string evidence =
        rt::text::cp_prefix(rt::text::strip(rt::text::join("\n", chosen)), CODE_PAGE_RELATION_CARD_MAX_CHARS);
    // Empty when no line contains the stem or the chosen lines are blank; a card without evidence
    // would show nothing about the relation.
    if (evidence.empty()) continue;
    cards.push_back({candidate, hit.source_file,
                     "[candidate: " + candidate + "]\n[direct caller: " + hit.source_file + "]\n" + evidence});
  }
  return cards;
}

}  // namespace detail

}  // namespace kavri::local_search::code_rescue
