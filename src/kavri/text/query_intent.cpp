// Intent normalization and the legacy keyword categories.
#include "kavri/text/query_intent.h"

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::query_intent {

namespace {

using Matchers = std::vector<std::pair<IntentClass, std::vector<rt::re::Pattern>>>;

// Tests bytes, not characters: in UTF-8 each byte of a non-ASCII character is 0x80 or above. The
// cast is needed because plain char may be signed, and such bytes would then be negative.
bool is_single_ascii_word(std::string_view keyword) {
  for (const char c : keyword) {
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// One pattern per keyword. A phrase or a CJK keyword matches anywhere, across
// word edges too; a single ASCII word only whole, with Unicode word characters,
// so "debug" misses "debugging" and "fix" misses "fix_bug". Case is removed from
// the text, never from the patterns.
Matchers build_matchers() {
  Matchers matchers;
  for (const auto& [cls, keywords] : intent_patterns()) {
    std::vector<rt::re::Pattern> compiled;
    for (const std::string_view keyword : keywords) {
      const std::string escaped = rt::re::escape(keyword);
      // Without the word edges a short keyword would hit inside others: "ini" is part of
      // "definition". Escaping keeps a keyword literal, whatever characters it has.
      compiled.push_back(rt::re::compile(is_single_ascii_word(keyword) ? R"(\b)" + escaped + R"(\b)" : escaped));
    }
    // Appending keeps the order of intent_patterns, on which the tie rule of classify_intent
    // rests.
    matchers.emplace_back(cls, std::move(compiled));
  }
  return matchers;
}

const Matchers& intent_matchers() {
  static const Matchers matchers = build_matchers();
  return matchers;
}

}  // namespace

std::string_view intent_class_value(IntentClass cls) {
  switch (cls) {
    case IntentClass::DEBUGGING:
      return "debugging";
    case IntentClass::ARCHITECTURE:
      return "architecture";
    case IntentClass::CODE_SEARCH:
      return "code_search";
    case IntentClass::CONFIG:
      return "config";
    case IntentClass::LEARNING:
      return "learning";
    case IntentClass::GENERAL:
      // GENERAL shares the return after the switch. With no default label, a compiler can warn
      // when a new enumerator has no case.
      break;
  }
  return "general";
}

// Keywords must be written in lower case, because classify_intent lowers only the text. The views
// point at string literals and the table is static, so the returned reference and the views stay
// valid for the whole program. The order of the rows is part of the result, as it settles ties.
const std::vector<std::pair<IntentClass, std::vector<std::string_view>>>& intent_patterns() {
  static const std::vector<std::pair<IntentClass, std::vector<std::string_view>>> patterns = {
      {IntentClass::DEBUGGING,
       {"debug", "error", "bug", "fix", "crash", "fail", "exception", "traceback", "stack trace", "root cause",
        "调试", "报错", "异常", "崩溃", "故障", "排查", "定位", "修复", "问题", "broken", "issue", "troubleshoot",
        "diagnose"}},
      {IntentClass::ARCHITECTURE,
       {"architecture", "design", "structure", "pattern", "overview", "diagram", "how does", "how it works", "flow",
        "pipeline", "module", "layer", "架构", "设计", "结构", "流程", "模块", "原理", "整体", "全局",
        "relationship", "dependency", "组件"}},
      {IntentClass::CODE_SEARCH,
       {"function", "class", "method", "definition", "implementation", "where is", "find the", "locate", "symbol",
        "signature", "interface", "api", "函数", "类", "方法", "定义", "实现", "接口", "调用"}},
      {IntentClass::CONFIG,
       {"config", "configuration", "setting", "environment", "deploy", "setup", "install", "dockerfile", "docker",
        "yaml", "toml", "ini", "配置", "环境", "部署", "安装", "运维"}},
      {IntentClass::LEARNING,
       {"explain", "understand", "learn", "tutorial", "guide", "documentation", "example", "usage", "how to",
        "what is", "why", "理解", "学习", "教程", "文档", "示例", "用法"}},
  };
  return patterns;
}

// "fix the error in the config" scores 2 for DEBUGGING ("fix", "error") and 1 for CONFIG, so
// DEBUGGING is returned. "why does it crash" scores 1 for DEBUGGING and 1 for LEARNING, and
// DEBUGGING wins as the earlier row.
IntentClass classify_intent(const std::optional<std::string>& intent) {
  if (!intent || intent->empty()) return IntentClass::GENERAL;
  const std::string text = rt::text::lower(*intent);
  IntentClass best = IntentClass::GENERAL;
  // Starting at zero with a strict comparison means a class without a match cannot displace
  // GENERAL. An intent of blanks alone passes the first test and ends here too.
  std::size_t best_score = 0;
  for (const auto& [cls, patterns] : intent_matchers()) {
    std::size_t score = 0;
    for (const rt::re::Pattern& pattern : patterns) {
      // Asks only whether the keyword occurs, so "error error" adds one point, not two.
      if (pattern.search(text)) ++score;
    }
    // Strictly greater: on a tie the class declared first keeps the lead.
    if (score > best_score) {
      best = cls;
      best_score = score;
    }
  }
  return best;
}

std::optional<std::string> normalize_intent(const std::optional<std::string>& intent) {
  if (!intent) return std::nullopt;
  std::string stripped = rt::text::strip(*intent);
  // Blank text becomes none rather than "", so callers need to test only for presence. Inner white
  // space and letter case are kept.
  if (stripped.empty()) return std::nullopt;
  return stripped;
}

std::string compose_query_with_intent(const std::string& query, const std::optional<std::string>& intent) {
  const std::optional<std::string> normalized = normalize_intent(intent);
  if (!normalized) return query;
  // Query "q" with intent " speed " gives "q", a blank line, "[INTENT]" and "speed". Only the
  // intent is stripped; the query goes in as it is.
  return query + "\n\n[INTENT]\n" + *normalized;
}

}  // namespace kavri::query_intent
