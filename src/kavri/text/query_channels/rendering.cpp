// Channel user messages and the parsers of the model's plain-text answers.
#include <string>
#include <vector>

#include "kavri/llm/clients/provider_policy.h"
#include "kavri/config/file_types.h"
#include "kavri/llm/prompt_safety.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::query_channels::detail {

namespace {

bool is_blank(std::string_view text) { return rt::text::strip(text).empty(); }

// The cleaned answer of a channel, all its lines kept.
std::string cleaned(std::string_view text) { return clients::sanitize_query_transform_text(text, true); }

}  // namespace

// An absent intent and one of only white space both give "", so a message never carries an empty
// intent element. Otherwise the block ends in a newline, which puts the section tag that follows
// on its own line.
std::string intent_block(const std::optional<std::string>& intent) {
  if (!intent || is_blank(*intent)) return "";
  // The name passed to the sanitizer is the tag that wraps the text; the two must change together.
  return "<intent>" + prompt_safety::sanitize_untrusted_for_section(rt::text::strip(*intent), {"intent"}) +
         "</intent>\n";
}

std::string prepend_context(const std::string& prompt, const std::optional<std::string>& project_context,
                            bool skip_context) {
  // Only an empty context is dropped here. Unlike an intent, a context of blanks alone still gets
  // its element, because nothing strips it.
  if (skip_context || !project_context || project_context->empty()) return prompt;
  return "<domain-context>" + prompt_safety::sanitize_untrusted_for_section(*project_context, {"domain-context"}) +
         "</domain-context>\n" + prompt;
}

// With tag "query", output tag "output", content "a" and intent "b", the message is the intent
// element, a newline, the query element, a newline and an opening output tag. That last tag stays
// unclosed as the cue where the model's answer starts. A context, when used, goes in front of all
// of it.
std::string section_user_prompt(std::string_view tag, std::string_view content, std::string_view output_tag,
                                const std::optional<std::string>& intent,
                                const std::optional<std::string>& project_context, bool skip_context) {
  // "intent" is listed beside the section's own tag because an intent element can stand in the
  // same message.
  const std::string safe = prompt_safety::sanitize_untrusted_for_section(content, {tag, "intent"});
  std::string message = intent_block(intent);
  message += "<" + std::string(tag) + ">" + safe + "</" + std::string(tag) + ">\n<" + std::string(output_tag) + ">";
  return prepend_context(message, project_context, skip_context);
}

std::string query_user_prompt(std::string_view query, std::string_view output_tag,
                              const std::optional<std::string>& intent,
                              const std::optional<std::string>& project_context, bool skip_context) {
  return section_user_prompt("query", query, output_tag, intent, project_context, skip_context);
}

// Works in two exact, case-sensitive lookups: alias to language, then language to display name. A
// name that is no alias goes straight to the second lookup, so canonical names work too.
std::string code_language_hint(std::string_view code_lang) {
  std::string_view name = code_lang;
  for (const auto& [alias, lang] : config::CODE_LANG_ALIASES()) {
    if (alias == code_lang) {
      // An alias mapped to an empty language keeps the name as given.
      if (!lang.empty()) name = lang;
      break;
    }
  }
  for (const auto& [lang, display] : config::LANG_DISPLAY_NAMES) {
    if (lang == name) return "- Focus on " + std::string(display) + " identifiers, libraries, and idioms\n";
  }
  // A language without a display name yields no hint, so fill_language_hint replaces the
  // placeholder with nothing. A found hint brings its own newline.
  return "";
}

std::string fill_language_hint(std::string_view prompt, std::string_view code_lang) {
  return rt::text::replace(prompt, "{language_hint}", code_language_hint(code_lang));
}

// Takes off one leading marker: "2) foo" and "- foo" become "foo", while "3 retries" stays, as
// digits need a dot or parenthesis after them. The pattern is anchored at the start, so a marker
// behind leading blanks is not seen.
std::string strip_list_marker(const std::string& line) {
  static const rt::re::Pattern marker = rt::re::compile(R"(^[\d]+[.)]\s*|^[-•]\s*)");
  return marker.sub("", line, 1);
}

std::string first_line(std::string_view text) {
  const std::string clean = cleaned(text);
  if (clean.empty()) return "";
  for (const auto& line : rt::text::splitlines(clean)) {
    // A line that held only a marker is empty by now and is passed over, so "1." followed by "foo"
    // gives "foo".
    std::string item = rt::text::strip(strip_list_marker(line));
    if (!item.empty()) return item;
  }
  return "";
}

std::vector<std::string> parse_lines(std::string_view text, std::size_t max_items) {
  std::vector<std::string> out;
  const std::string clean = cleaned(text);
  if (clean.empty()) return out;
  for (const auto& line : rt::text::splitlines(rt::text::strip(clean))) {
    // The inner strip lets the anchored marker pattern match an indented line; the outer one trims
    // what is left.
    std::string item = rt::text::strip(strip_list_marker(rt::text::strip(line)));
    if (!item.empty()) out.push_back(std::move(item));
  }
  // The limit counts kept items, not raw lines. The size test matters, since resize on a shorter
  // list would pad it with empty strings.
  if (out.size() > max_items) out.resize(max_items);
  return out;
}

std::vector<std::string> parse_lex_lines(std::string_view text, std::size_t max_items) {
  std::vector<std::string> out;
  const std::string clean = cleaned(text);
  if (clean.empty()) return out;
  for (const auto& line : rt::text::splitlines(clean)) {
    std::string item = rt::text::strip(strip_list_marker(rt::text::strip(line)));
    if (item.empty()) continue;
    // Five code points are enough for the longest prefix, "hyde:". Only this copy is lower-cased,
    // so the item keeps its case: "1. LEX: Token Cache" ends as "Token Cache".
    const std::string head = rt::text::lower(rt::text::cp_prefix(item, 5));
    if (rt::text::startswith(head, "vec:") || rt::text::startswith(head, "hyde:")) continue;
    if (rt::text::startswith(head, "lex:")) item = rt::text::strip(rt::text::cp_slice(item, 4, rt::text::cp_len(item)));
    // A bare "lex:" has become empty after the slice, hence a second test.
    if (!item.empty()) out.push_back(std::move(item));
  }
  if (out.size() > max_items) out.resize(max_items);
  return out;
}

// Accepts the whole envelope or returns "", which translate_to_english turns into an error.
// "Translation: fix: build" followed by "END" gives "fix: build", since the split is at the first
// colon.
std::string parse_translation_output(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& line : rt::text::splitlines(rt::text::strip(text))) {
    std::string item = rt::text::strip(line);
    if (!item.empty()) lines.push_back(std::move(item));
  }
  const std::string first = lines.empty() ? std::string() : lines.front();
  const auto parts = rt::text::partition(first, ":");
  // The head is compared without stripping: any letter case passes, but "Translation :" does not.
  if (parts.sep.empty() || rt::text::casefold(parts.head) != "translation") return "";
  if (lines.size() != 1 && lines.size() != 2) return "";
  // Blank lines were dropped above, so the second line here is the second one with text. END may
  // be missing, but anything else in its place rejects the answer.
  if (lines.size() == 2 && lines[1] != "END") return "";
  return rt::text::strip(parts.tail);
}

}  // namespace kavri::query_channels::detail
