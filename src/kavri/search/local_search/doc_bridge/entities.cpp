// Bridge entities drawn from the protected head of a document page.
#include <algorithm>
#include <array>
#include <tuple>

#include "kavri/search/local_search/doc_bridge/doc_bridge.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::doc_bridge::detail {

namespace re = rt::re;
namespace text = rt::text;

namespace {

// Draws an ordered list of at most twelve bridge entity strings from the first three page rows.
// Each row becomes one text, and the patterns run over it while focus spans mark the stretches
// that fit the question's relation. doc_bridge_entities scores the phrases and acronyms it finds,
// then puts the focused entities ahead of them. The order matters downstream: rescue selection
// treats an entity's index as its rank and rejects a document whose best entity stands at index 5
// or later. Match offsets and spans count code points, not bytes.
const re::Pattern& entity_re() {
  static const re::Pattern p = re::compile(DOC_BRIDGE_ENTITY_RE);
  return p;
}
const re::Pattern& acronym_re() {
  static const re::Pattern p = re::compile(DOC_BRIDGE_ACRONYM_RE);
  return p;
}
const re::Pattern& title_phrase_re() {
  static const re::Pattern p = re::compile(DOC_BRIDGE_QUERY_TITLE_PHRASE_RE);
  return p;
}
const re::Pattern& produced_by_re() {
  static const re::Pattern p = re::compile(DOC_BRIDGE_PRODUCED_BY_RE);
  return p;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

bool in_spans(std::int64_t offset, const std::vector<Span>& spans) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const Span& s) { return s.first <= offset && offset <= s.second; });
}

// The pointers refer into the caller's vector, so they hold only while that vector lives
// unchanged.
std::vector<const SearchResult*> head_rows(const std::vector<SearchResult>& results) {
  std::vector<const SearchResult*> out;
  for (std::size_t i = 0; i < results.size() && i < DOC_BRIDGE_RESCUE_TOP_RESULTS; ++i) out.push_back(&results[i]);
  return out;
}

// The code-point offset of the last occurrence of `c` in `s`, or -1.
std::int64_t last_cp_offset(std::string_view s, char c) {
  // The callers pass ASCII delimiters, so the byte search cannot land inside a multi-byte UTF-8
  // character. The conversion is needed because the result is added to code-point offsets.
  const std::size_t pos = s.rfind(c);
  return pos == std::string_view::npos ? -1 : static_cast<std::int64_t>(text::byte_to_cp(s, pos));
}

}  // namespace

// Display content wins over raw content, and empty parts are left out. The line break between
// parts also serves as a delimiter when a role span is cut.
std::string doc_bridge_haystack(const SearchResult& row) {
  std::vector<std::string> parts;
  if (row.title && !row.title->empty()) parts.push_back(*row.title);
  if (row.header && !row.header->empty()) parts.push_back(*row.header);
  if (row.display_content && !row.display_content->empty()) {
    parts.push_back(*row.display_content);
  } else if (!row.content.empty()) {
    parts.push_back(row.content);
  }
  return text::join("\n", parts);
}

WordList doc_bridge_query_role_names(std::string_view query) {
  const std::string lowered = text::lower(query);
  // Without a role term in the question, capitalised names are not taken as performers, and the
  // role focus stays empty.
  if (std::none_of(DOC_BRIDGE_ROLE_QUERY_TERMS().begin(), DOC_BRIDGE_ROLE_QUERY_TERMS().end(),
                   [&](const std::string& t) { return contains(lowered, t); })) {
    return {};
  }
  static const std::array<std::string_view, 6> question_openings{"who ", "what ", "when ", "where ", "which ", "how "};
  WordList names;
  for (const re::Match& m : title_phrase_re().finditer(query)) {
    std::string name = text::strip(*m.group());
    const std::string name_lower = text::lower(name);
    // A phrase that starts with a question word is dropped whole, not trimmed, so "Which Ann Lee"
    // yields no name.
    if (std::any_of(question_openings.begin(), question_openings.end(),
                    [&](std::string_view w) { return text::startswith(name_lower, w); })) {
      continue;
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<Span> doc_bridge_role_focus_spans(std::string_view query, std::string_view haystack) {
  std::vector<Span> spans;
  for (const std::string& name : doc_bridge_query_role_names(query)) {
    // The name is escaped because the title pattern admits dots and hyphens, which must match
    // literally here.
    const re::Pattern credit = re::compile(R"(\(\s*)" + re::escape(name) + R"(\s*\))", re::Flags::IGNORECASE);
    for (const re::Match& m : credit.finditer(haystack)) {
      const std::int64_t c = m.start();
      // The span covers up to 80 characters before the bracketed name, cut after the last comma,
      // semicolon or line break. In "Mr. Fox (Bob Ray), Red Hen (Ann Lee)" the bracket of Ann Lee
      // is at 27 and the comma at 17, so the span is 18 to 27: Red Hen at 19 is inside, Mr. Fox at
      // 0 is not.
      std::int64_t s = std::max<std::int64_t>(0, c - 80);
      const std::string prefix = text::cp_slice(haystack, s, c);
      const std::int64_t delimiter =
          std::max({last_cp_offset(prefix, ','), last_cp_offset(prefix, ';'), last_cp_offset(prefix, '\n')});
      if (delimiter >= 0) s = s + delimiter + 1;
      spans.emplace_back(s, c);
    }
  }
  return spans;
}

// The question must hold both a production term and a media term. The pattern is lower-case and
// case-sensitive, so the haystack must arrive lower-cased.
std::vector<Span> doc_bridge_production_focus_spans(std::string_view query_lower, std::string_view haystack_lower) {
  const WordList& production = DOC_BRIDGE_PRODUCTION_QUERY_TERMS();
  if (std::none_of(production.begin(), production.end(), [&](const std::string& t) { return contains(query_lower, t); })) {
    return {};
  }
  WordList media;
  for (const std::string& term : DOC_BRIDGE_MEDIA_QUERY_TERMS()) {
    if (contains(query_lower, term)) media.push_back(term);
  }
  if (media.empty()) return {};
  std::vector<Span> spans;
  for (const re::Match& m : produced_by_re().finditer(haystack_lower)) {
    const std::ptrdiff_t start = m.start();
    // A "produced by" counts only when a media term from the question stands in the 160 characters
    // before it; otherwise the credit may belong to another kind of work.
    const std::string before = text::cp_slice(haystack_lower, std::max<std::ptrdiff_t>(0, start - 160), start);
    if (std::any_of(media.begin(), media.end(), [&](const std::string& t) { return contains(before, t); })) {
      // Only the captured text after "produced by" forms the span, so entities starting before the
      // credit gain no focus.
      spans.emplace_back(m.start(1), m.end(1));
    }
  }
  return spans;
}

WordList doc_bridge_source_focus_entities(std::string_view query, const std::vector<SearchResult>& results) {
  const std::string query_lower = text::lower(query);
  WordList focused;
  for (const SearchResult* row : head_rows(results)) {
    const std::string haystack = doc_bridge_haystack(*row);
    std::vector<Span> spans = doc_bridge_role_focus_spans(query, haystack);
    for (const Span& s : doc_bridge_production_focus_spans(query_lower, text::lower(haystack))) spans.push_back(s);
    if (spans.empty()) continue;
    for (const re::Match& m : entity_re().finditer(haystack)) {
      std::optional<std::string> entity = normalize_doc_bridge_entity(*m.group(), query_lower);
      // Only accepted entities are remembered, so one seen first outside a span can still be
      // accepted at a later occurrence inside one.
      if (!entity || std::find(focused.begin(), focused.end(), *entity) != focused.end()) continue;
      if (in_spans(m.start(), spans)) focused.push_back(std::move(*entity));
    }
  }
  return focused;
}

WordList doc_bridge_entities(std::string_view query, const std::vector<SearchResult>& results) {
  using Score = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  const std::string query_lower = text::lower(query);
  const bool wants_abbreviation = doc_bridge_query_wants_abbreviation(query_lower);
  const WordList focused = doc_bridge_source_focus_entities(query, results);

  // Insertion-ordered: a better score replaces the value without moving the entity.
  std::vector<std::pair<std::string, Score>> scored;
  const auto store = [&](std::string entity, const Score& score) {
    for (auto& [known, best] : scored) {
      if (known == entity) {
        if (score > best) best = score;
        return;
      }
    }
    scored.emplace_back(std::move(entity), score);
  };

  const std::vector<const SearchResult*> rows = head_rows(results);
  for (std::size_t p = 0; p < rows.size(); ++p) {
    // The first row gives rank 3, the second 2 and the third 1.
    const auto rank = static_cast<std::int64_t>(DOC_BRIDGE_RESCUE_TOP_RESULTS - p);
    const std::string haystack = doc_bridge_haystack(*rows[p]);
    const std::vector<Span> spans = doc_bridge_relation_focus_spans(query_lower, text::lower(haystack));
    for (const re::Match& m : entity_re().finditer(haystack)) {
      std::optional<std::string> entity = normalize_doc_bridge_entity(*m.group(), query_lower);
      if (!entity) continue;
      // The bonus of 8 exceeds the whole row range: a focused entity in the third row scores 1 + 8
      // = 9 and beats an unfocused one in the first row at 3.
      const std::int64_t bonus = in_spans(m.start(), spans) ? 8 : 0;
      // Both lengths are taken before the string is moved into store, since it may be empty
      // afterwards.
      const auto words = static_cast<std::int64_t>(text::split(*entity).size());
      const auto chars = static_cast<std::int64_t>(text::cp_len(*entity));
      store(std::move(*entity), Score{rank + bonus, words, chars});
    }
    if (!wants_abbreviation) continue;
    for (const re::Match& m : acronym_re().finditer(haystack)) {
      std::optional<std::string> acronym = normalize_doc_bridge_acronym(*m.group(), query_lower);
      if (!acronym) continue;
      const auto chars = static_cast<std::int64_t>(text::cp_len(*acronym));
      // The fixed 10 stands in the word-count slot. The phrase pattern yields at most six words,
      // so an acronym beats every phrase with the same first score.
      store(std::move(*acronym), Score{rank, 10, chars});
    }
  }
  // Scores compare by rank first, then words, then characters. Full ties keep the order of first
  // appearance.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  WordList taken;
  for (std::size_t i = 0; i < scored.size() && i < DOC_BRIDGE_RESCUE_MAX_ENTITIES; ++i) taken.push_back(scored[i].first);
  if (focused.empty()) return taken;
  WordList out = focused;
  // Focused entities lead in the order they were found, and the scored ones follow without
  // repeats. With 3 focused, 2 of them among 12 taken, the list reaches 3 + 10 = 13 and the final
  // cut drops the weakest.
  for (auto& entity : taken) {
    if (std::find(focused.begin(), focused.end(), entity) == focused.end()) out.push_back(std::move(entity));
  }
  if (out.size() > DOC_BRIDGE_RESCUE_MAX_ENTITIES) out.resize(DOC_BRIDGE_RESCUE_MAX_ENTITIES);
  return out;
}

}  // namespace kavri::local_search::doc_bridge::detail
