// The module's shared vocabulary: constants, noise sets, plan classes and fielded
// query terms.
#include <algorithm>

#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::lexical {

// Matched exactly by is_primary_keyword_plan, which also accepts query operand plans. Like the
// other sets here it is a function-local static: built on the first call, then shared by reference
// until the program ends, so callers may keep the reference.
const std::set<std::string>& PRIMARY_KEYWORD_PLAN_NAMES() {
  static const std::set<std::string> names{"code_literals", "grep_literal",      "grep_regex",    "nlp",
                                           "normal_bridge", "ultra_chain_probe", "ultra_feedback"};
  return names;
}

const std::set<std::string>& DOMAIN_RG_FANOUT_NOISE_KEYWORDS() {
  static const std::set<std::string> words{
      "api",          "apirouter",  "base",   "basemodel", "client",        "data",   "delete",
      "exception",    "fastapi",    "get",    "http",      "httpexception", "https",  "id",
      "list",         "model",      "name",   "patch",     "post",          "put",    "pydantic",
      "request",      "response",   "router", "server",    "service",       "typing", "ui",
      "列表",         "客户端",     "数据",   "数据解析",  "服务层",        "模块",   "类中",
      "资源管理模块", "远程服务器", "逻辑",   "配置表"};
  return words;
}

const std::set<std::string>& LANGUAGE_RG_FANOUT_NOISE_KEYWORDS() {
  static const std::set<std::string> words{
      "abstract", "async",      "await",  "case",      "catch",   "class",   "const",     "def",      "else",
      "enum",     "except",     "export", "extends",   "false",   "finally", "from",      "func",     "function",
      "if",       "implements", "import", "interface", "let",     "module",  "namespace", "new",      "nil",
      "none",     "null",       "object", "override",  "package", "private", "protected", "protocol", "public",
      "raise",    "return",     "self",   "static",    "struct",  "super",   "switch",    "this",     "throw",
      "throws",   "trait",      "true",   "try",       "type",    "using",   "var",       "while",    "with"};
  return words;
}

// Union of the domain and language sets, built once. A word added to either source set arrives
// here without a second edit, and a word present in both collapses to one entry.
const std::set<std::string>& RG_FANOUT_NOISE_KEYWORDS() {
  static const std::set<std::string> words = [] {
    // Works on a copy, because the domain set is also served alone and must not gain the language
    // words.
    std::set<std::string> all = DOMAIN_RG_FANOUT_NOISE_KEYWORDS();
    all.insert(LANGUAGE_RG_FANOUT_NOISE_KEYWORDS().begin(), LANGUAGE_RG_FANOUT_NOISE_KEYWORDS().end());
    return all;
  }();
  return words;
}

// Kept out of the union above, so is_overgeneric_rg_keyword does not report "json" as noise.
const std::set<std::string>& GENERATED_RG_FANOUT_NOISE_KEYWORDS() {
  static const std::set<std::string> words{"json"};
  return words;
}

// Entries must be lower case, since fielded_query_terms lowers the field name before looking it up
// here.
const std::set<std::string>& FIELD_QUERY_LITERAL_FIELDS() {
  static const std::set<std::string> fields{"endpoint", "path", "route", "uri", "url"};
  return fields;
}

const std::set<std::string>& DISPATCH_AUTOCUT_BRIDGE_PLANS() {
  static const std::set<std::string> plans{"normal_bridge", "reasoning", "ultra_chain_probe", "ultra_feedback"};
  return plans;
}

// A vector rather than a set, so iteration follows the order written here.
const std::vector<std::string>& SATURATION_RETRY_PROTECTED_CODE_PLANS() {
  static const std::vector<std::string> plans{"grep_literal", "grep_regex", "code_literals", "phrases"};
  return plans;
}

const std::set<std::string>& CODE_DF_RESELECT_LANGS() {
  static const std::set<std::string> langs{"javascript", "js", "jsx", "ts", "tsx", "typescript"};
  return langs;
}

// Entries are lower case and carry no leading dot, the form to which is_code_dispatch_file_type
// reduces its input.
const std::set<std::string>& CODE_DISPATCH_FILE_TYPES() {
  static const std::set<std::string> types{"c",  "cc",  "cpp", "cs", "cxx", "go", "h",  "hpp",   "java",  "js", "jsx",
                                           "kt", "kts", "php", "py", "pyi", "rb", "rs", "scala", "swift", "ts", "tsx"};
  return types;
}

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search");
  return log;
}

// The set has no lookup for string views, hence the temporary string.
bool is_primary_keyword_plan(std::string_view name) {
  return PRIMARY_KEYWORD_PLAN_NAMES().count(std::string(name)) != 0 || types::is_query_operand_plan(name);
}

// The comparison is exact, so the key must already be lower case: "return" is noise, while
// "Return" would pass as a useful keyword.
bool is_overgeneric_rg_keyword(const std::string& key) { return RG_FANOUT_NOISE_KEYWORDS().count(key) != 0; }

// White space, letter case and leading dots are ignored, so " .TSX " is tested as "tsx". A missing
// or empty type is not code.
bool is_code_dispatch_file_type(const std::optional<std::string>& file_type) {
  if (!file_type || file_type->empty()) return false;
  std::string value = rt::text::lower(rt::text::strip(*file_type));
  // A value made of dots alone has no other character to find, so the whole text is erased; the
  // empty rest is in no set and the answer is false.
  value.erase(0, value.find_first_not_of('.') == std::string::npos ? value.size() : value.find_first_not_of('.'));
  return CODE_DISPATCH_FILE_TYPES().count(value) != 0;
}

std::int64_t rg_probe_match_event_limit() { return detail::rg_probe_match_event_limit(RG_MAX_MATCH_EVENTS); }

// Yields field and value pairs in the order they stand in the query, repeats included;
// fielded_query_context removes the repeats.
std::vector<std::pair<std::string, std::string>> fielded_query_terms(std::string_view query) {
  static const rt::re::Pattern field_query_re = rt::re::compile(FIELD_QUERY_RE);
  std::vector<std::pair<std::string, std::string>> terms;
  for (const rt::re::Match& m : field_query_re.finditer(query)) {
    std::string field = rt::text::lower(m.group(1).value_or(""));
    if (FIELD_QUERY_LITERAL_FIELDS().count(field) == 0) continue;
    std::optional<std::string> raw;
    // Takes the first of groups 2 to 4 that took part in the match. A group that matched empty
    // text also ends the search, because the loop goes on only while the optional is unset.
    for (int g = 2; g <= 4 && !raw; ++g) raw = m.group(g);
    std::string value = rg_contract::normalize_rg_keyword(rt::text::strip(raw.value_or("")));
    // Normalisation can leave nothing, and an empty literal would be useless to search for.
    if (value.empty()) continue;
    terms.emplace_back(std::move(field), std::move(value));
  }
  return terms;
}

// Collects fields and literals from the "nlp" plans alone; text in other plans is ignored.
FieldedQueryContext fielded_query_context(const std::vector<NoIndexQueryPlan>& plans) {
  FieldedQueryContext context;
  for (const NoIndexQueryPlan& plan : plans) {
    if (plan.name != "nlp") continue;
    for (auto& [field, value] : fielded_query_terms(plan.query_text)) {
      context.fields.insert(field);
      std::string key = rt::text::lower(value);
      // Literals are keyed by lower-cased value whatever their field, and the first spelling wins:
      // path "/Api/Users" followed by url "/api/users" leaves two fields but the single literal
      // "/Api/Users".
      if (!context.literals.contains(key)) context.literals[key] = value;
    }
  }
  return context;
}

bool any_regex_plan(const std::vector<NoIndexQueryPlan>& plans) {
  return std::any_of(plans.begin(), plans.end(), [](const NoIndexQueryPlan& p) { return p.match_mode == "regex"; });
}

namespace detail {

// One fifth of the scan limit, cut to a whole number and held at 1 or more: 1000 gives 200, while
// 4 gives 0.8, cut to 0 and raised to 1.
std::int64_t rg_probe_match_event_limit(std::int64_t scan_limit) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(scan_limit) / 5.0));
}

// Gives keywords that differ just in letter case the same key, in the lower-case form the noise
// sets use.
std::string keyword_key(std::string_view keyword) {
  return rt::text::lower(rg_contract::normalize_rg_keyword(keyword));
}

// Returns a pointer into the selection, so it is valid only while the selection lives and its list
// is unchanged. Null means the plan is absent, which differs from a plan present with no keywords.
const std::vector<std::string>* plan_keywords_of(const MergedKeywordSelection& selection, const std::string& name) {
  for (const auto& [plan, keywords] : selection.plan_keywords)
    if (plan == name) return &keywords;
  return nullptr;
}

}  // namespace detail
}  // namespace kavri::local_search::lexical
