// Compact entity anchors of Chinese lookup questions ("where is the address of
// X"): the run of ideographs before a lookup word, or a possessive pair joined by
// 的, searched as one string without spaces, punctuation or lookup words.
#include <algorithm>

#include "kavri/search/local_search/plans/plans.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans::detail {

namespace {

// Turns a query into at most CJK_QUERY_ANCHOR_LIMIT anchor strings and adds them to the plan list
// as one keyword plan. The query is split into clauses, and a clause holding a CJK character gives
// the text before its boundary match first, then its possessive pairs. Candidates are compacted
// and length-checked, and empty or repeated results are dropped. The list keeps the order of
// discovery, so earlier candidates win once the limit is reached.
const rt::re::Pattern& char_filter_re() {
  static const rt::re::Pattern re = rt::re::compile(R"([^A-Za-z0-9_\-\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]+)");
  return re;
}

const rt::re::Pattern& locative_re() {
  // The lazy first group splits at the earliest 中 that has text on both sides: 数据库中索引 gives 数据库
  // and 索引, while a leading 中 cannot be the split point.
  static const rt::re::Pattern re = rt::re::compile("(.+?)中(.+)");
  return re;
}

void add_anchor(std::vector<std::string>& anchors, std::string_view raw) {
  auto compact = compact_cjk_query_anchor(raw);
  if (compact.empty()) return;
  if (std::find(anchors.begin(), anchors.end(), compact) == anchors.end()) anchors.push_back(std::move(compact));
}

}  // namespace

std::string compact_cjk_query_anchor(std::string_view raw) {
  auto text = CJK_QUERY_ANCHOR_DROP_RE().sub("", raw);
  text = char_filter_re().sub("", text);
  // Length is counted in code points after both removals, so the limits apply to the anchor as
  // searched and not to its UTF-8 bytes.
  const auto len = rt::text::cp_len(text);
  if (len < CJK_QUERY_ANCHOR_MIN_LEN || len > CJK_QUERY_ANCHOR_MAX_LEN) return {};
  if (!CJK_QUERY_ANCHOR_CJK_RE().search(text)) return {};
  return text;
}

std::vector<std::string> extract_cjk_query_anchors(std::string_view query) {
  std::vector<std::string> anchors;
  // The limit is tested after a group of additions, so the list can briefly overshoot; first_four
  // trims it.
  auto full = [&] { return anchors.size() >= CJK_QUERY_ANCHOR_LIMIT; };
  auto first_four = [&] {
    anchors.resize(std::min(anchors.size(), CJK_QUERY_ANCHOR_LIMIT));
    return anchors;
  };
  for (const auto& piece : CJK_QUERY_ANCHOR_SPLIT_RE().split(query)) {
    if (!piece) continue;
    const std::string& clause = *piece;
    if (!CJK_QUERY_ANCHOR_CJK_RE().search(clause)) continue;
    if (auto boundary = CJK_QUERY_ANCHOR_BOUNDARY_RE().search(clause)) {
      // The boundary offset is in bytes, as substr needs; a code point offset would cut the UTF-8
      // text in the wrong place.
      const std::string prefix = clause.substr(0, static_cast<std::size_t>(boundary->start_byte()));
      if (auto loc = locative_re().fullmatch(prefix)) {
        add_anchor(anchors, loc->group(1).value_or(""));
        add_anchor(anchors, loc->group(2).value_or(""));
      }
      add_anchor(anchors, prefix);
      if (full()) return first_four();
    }
    auto it = CJK_QUERY_ANCHOR_POSSESSIVE_RE().finditer(clause);
    while (auto m = it.next()) {
      // The two groups are joined directly, leaving out whatever stood between them, and the
      // second is then also tried alone.
      add_anchor(anchors, m->group(1).value_or("") + m->group(2).value_or(""));
      add_anchor(anchors, m->group(2).value_or(""));
      if (full()) return first_four();
    }
  }
  return first_four();
}

void append_cjk_query_anchor_plan(std::string_view query, std::vector<NoIndexQueryPlan>& plans, PathMeta& path_meta) {
  auto anchors = extract_cjk_query_anchors(query);
  if (anchors.empty()) {
    if (meta_get(path_meta, path_meta_keys::QUERY_ANCHOR_KEYWORDS))
      meta_set(path_meta, path_meta_keys::QUERY_ANCHOR_KEYWORDS, 0);
    return;
  }
  meta_set(path_meta, path_meta_keys::QUERY_ANCHOR_KEYWORDS, static_cast<std::int64_t>(anchors.size()));
  NoIndexQueryPlan plan;
  plan.name = std::string(plan_names::QUERY_ANCHORS);
  plan.query_text = rt::text::join(" ", anchors);
  ScoreMap scores;
  // Score keys are lower-cased while the keywords keep their case; this loop must run before
  // anchors is moved into the plan.
  for (const auto& a : anchors) scores[rt::text::lower(a)] = 1.0;
  plan.kw_scores = std::move(scores);
  plan.keywords = std::move(anchors);
  plan.semantic_weight = 0.12;
  plans.push_back(std::move(plan));
}

}  // namespace kavri::local_search::plans::detail
