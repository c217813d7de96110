/*
 * Holds the shared vocabulary of the query plans: metadata access, text-splitting patterns,
 * stopwords and weight rules. Patterns, the frame word set, the semaphore and the logger are
 * function-local statics, built on first use and then shared by the whole process. The weight
 * functions work in sequence: a weight set is chosen by mode, and the NLP plan's weight is then
 * adjusted to the plans that are present.
 */
#include "kavri/search/local_search/plans/plans.h"

#include <algorithm>

namespace kavri::local_search::plans {

std::string indexed_plan_name(std::string_view prefix, std::size_t index) {
  return std::string(prefix) + std::to_string(index);
}

// Returns nullopt for a missing key, so callers can tell it from a stored 0.
std::optional<std::int64_t> meta_get(const PathMeta& meta, std::string_view key) {
  for (const auto& [k, v] : meta)
    if (k == key) return v;
  return std::nullopt;
}

// Overwrites in place or appends, so entries keep their insertion order and a key set only through
// here occurs once.
void meta_set(PathMeta& meta, std::string_view key, std::int64_t value) {
  for (auto& [k, v] : meta) {
    if (k == key) {
      v = value;
      return;
    }
  }
  meta.emplace_back(std::string(key), value);
}

}  // namespace kavri::local_search::plans

namespace kavri::local_search::plans::detail {

const rt::re::Pattern& CJK_QUERY_ANCHOR_SPLIT_RE() {
  static const rt::re::Pattern re = rt::re::compile(R"([\s,;:!?，。；：！？、]+)");
  return re;
}

// Longer alternatives come before their own prefixes: with 在哪 ahead of 在哪里, a match would stop
// early and leave 里 behind in the text.
const rt::re::Pattern& CJK_QUERY_ANCHOR_BOUNDARY_RE() {
  static const rt::re::Pattern re =
      rt::re::compile("(页面|链接|地址|入口|配置|在哪里|在哪|哪里|哪儿|是什么|当前|最新|返回|答案|验证|线索)");
  return re;
}

// Captures the owner and the thing owned around 的. Both groups are lazy and the lookahead demands
// a marker word or the end of the text, so the second group stops before the marker: 项目的文档地址 gives
// 项目 and 文档.
const rt::re::Pattern& CJK_QUERY_ANCHOR_POSSESSIVE_RE() {
  static const rt::re::Pattern re = rt::re::compile(
      R"(([A-Za-z0-9_\-\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]{2,12}?)的([\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]{2,12}?))"
      "(?=页面|链接|地址|入口|配置|外网|内网|在哪里|在哪|哪里|哪儿|是什么|当前|最新|返回|答案|验证|线索|$)");
  return re;
}

const rt::re::Pattern& CJK_QUERY_ANCHOR_DROP_RE() {
  static const rt::re::Pattern re = rt::re::compile(
      "(页面|链接|地址|入口|配置|外网|内网|当前|最新|返回|答案|验证|线索|在哪里|在哪|哪里|哪儿|是什么|怎么|如何|的)");
  return re;
}

const rt::re::Pattern& CJK_QUERY_ANCHOR_CJK_RE() {
  static const rt::re::Pattern re = rt::re::compile(R"([\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff])");
  return re;
}

// ASCII punctuation breaks only after two lowercase letters or digits and before whitespace, so
// "done. Next" splits but "e.g. this" does not. Full-width marks need no whitespace after them,
// and a newline breaks by itself.
const rt::re::Pattern& QUERY_SENTENCE_BREAK_RE() {
  static const rt::re::Pattern re = rt::re::compile(R"((?<=[a-z0-9][a-z0-9][.!?;])\s+|(?<=[。！？；])\s*|\n+)");
  return re;
}

// The dot is a separator but hyphen, underscore and slash are not: "a-b.c" splits into "a-b" and
// "c".
const rt::re::Pattern& LEX_SPLIT_RE() {
  static const rt::re::Pattern re = rt::re::compile(R"([\s,;|.:!?()\[\]，、；：。！？·]+)");
  return re;
}

// Inflected forms are listed one by one and merged as plain strings, so a new word needs its
// variants added as well.
const nlp::StopwordSet& REASONING_FRAME_STOPWORDS() {
  static const nlp::StopwordSet words = {
      "address",     "addresses",    "addressing", "answer",      "answers",       "applicable",  "appropriate",
      "article",     "articles",     "confirm",    "confirming",  "confirms",      "contain",     "containing",
      "contains",    "content",      "contents",   "corresponding", "cover",       "covering",    "covers",
      "data",        "define",       "defines",    "defining",    "describe",      "describes",   "describing",
      "description", "descriptions", "detail",     "detailing",   "details",       "discuss",     "discusses",
      "discussing",  "document",     "documenting", "documents",  "entries",       "entry",       "establish",
      "establishes", "establishing", "evidence",   "exact",       "excerpt",       "excerpts",    "explain",
      "explaining",  "explains",     "identifies", "identify",    "identifying",   "indicate",    "indicates",
      "indicating",  "information",  "list",       "listing",     "lists",         "material",    "materials",
      "mention",     "mentioning",   "mentions",   "name",        "names",         "naming",      "necessary",
      "needed",      "note",         "notes",      "noting",      "outline",       "outlines",    "outlining",
      "page",        "pages",        "paragraph",  "paragraphs",  "particular",    "passage",     "passages",
      "precise",     "present",      "presenting", "presents",    "provide",       "provides",    "providing",
      "query",       "question",     "record",     "recording",   "records",       "reference",   "references",
      "related",     "relevant",     "report",     "reporting",   "reports",       "required",    "respective",
      "section",     "sections",     "show",       "showing",     "shows",         "snippet",     "snippets",
      "source",      "sources",      "specific",   "specifies",   "specify",       "specifying",  "state",
      "statement",   "statements",   "states",     "stating",     "text",          "texts",
  };
  return words;
}

// One semaphore for the process: every caller draws on the same slots, so the limit holds across
// concurrent requests and not per request.
rt::workers::Semaphore& PLANNING_TIMED_STAGE_SLOTS() {
  static rt::workers::Semaphore slots(PLANNING_TIMED_STAGE_SLOT_COUNT);
  return slots;
}

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search");
  return log;
}

// The values are positional and have to follow the field order of PlanWeights. The English flag
// changes only the last one, the expansion weight.
PlanWeights select_code_mode_weights(bool code_mode, bool english_enabled) {
  if (code_mode) {
    return {NOINDEX_CODE_NLP_W,   NOINDEX_CODE_REASONING_W, NOINDEX_CODE_PHRASES_W,
            NOINDEX_CODE_HYDE_W,  NOINDEX_CODE_ENGLISH_W,
            english_enabled ? NOINDEX_CODE_CJK_EXPAND_W : NOINDEX_CODE_EXPAND_W};
  }
  return {NOINDEX_NORMAL_NLP_W,  NOINDEX_NORMAL_REASONING_W, NOINDEX_NORMAL_PHRASES_W,
          NOINDEX_NORMAL_HYDE_W, NOINDEX_NORMAL_ENGLISH_W,
          english_enabled ? NOINDEX_NORMAL_CJK_EXPAND_W : NOINDEX_NORMAL_EXPAND_W};
}

std::vector<NoIndexQueryPlan> reweight_nlp_plan(std::vector<NoIndexQueryPlan> plans,
                                                std::size_t deterministic_plan_count, const PlanWeights& weights) {
  // With no plans beyond the deterministic ones, the weights stay as they are.
  if (plans.size() <= deterministic_plan_count) return plans;
  const bool has_reasoning =
      std::any_of(plans.begin(), plans.end(), [](const NoIndexQueryPlan& p) { return p.name == "reasoning"; });
  // Without a reasoning plan its share goes to the NLP plan, so that the weight is not lost:
  // shares of 0.5 and 0.3 would give 0.8.
  const double weight = has_reasoning ? weights.nlp : weights.nlp + weights.reasoning;
  for (auto& plan : plans)
    if (plan.name == "nlp") plan.semantic_weight = weight;
  return plans;
}

// Code mode returns the caller's set itself, which may be null. Otherwise the frame words go into
// a fresh copy, because the caller's set is shared and must not grow; a null set starts from the
// default stopwords.
StopwordSetRef reasoning_keyword_stopwords(const StopwordSetRef& raw_stopwords, bool code_mode) {
  if (code_mode) return raw_stopwords;
  auto merged = std::make_shared<nlp::StopwordSet>(raw_stopwords ? *raw_stopwords : nlp::ALL_STOPWORDS());
  const auto& frame = REASONING_FRAME_STOPWORDS();
  merged->insert(frame.begin(), frame.end());
  return merged;
}

}  // namespace kavri::local_search::plans::detail
