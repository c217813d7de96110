// Lookup boilerplate: request phrasing such as "帮我找一下 … 的文档" or "please find
// the docs for …" becomes phrase boundaries and never a keyword.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::nlp::detail {
namespace {

// Entries are lower case, so callers must lower-case a word before looking it up. The views point
// at string literals and stay valid.
const std::unordered_set<std::string_view>& ascii_fillers() {
  static const std::unordered_set<std::string_view> fillers = {
      "about", "api",    "doc",    "docs",   "documentation", "endpoint", "find", "for", "help",
      "lookup", "me",    "please", "route",  "search",        "show",     "this", "up"};
  return fillers;
}

constexpr std::string_view CJK_FILLERS[] = {
    "帮我找一下", "帮忙找一下", "帮我查一下", "帮忙查一下", "帮我搜一下", "帮忙搜一下", "帮我找找", "帮我查找", "查找",
    "找一下",     "查一下",     "搜一下",     "搜索一下",   "看一下",     "看下",       "搜索",     "找",       "查",
    "搜",         "帮",         "帮我",       "帮忙",       "麻烦",       "请",         "给我",     "一下",     "这个",
    "那个",       "这些",       "接口文档",   "接口说明",   "文档",       "说明",       "接口",     "路径",     "地址"};

// The fillers longest first, ties in table order.
const std::vector<std::string_view>& fillers_by_length() {
  // Length order matters because the first match is cut. Taking "帮" from "帮我找一下" would leave
  // "我找一下", which no filler begins, while the longest entry removes the whole phrase.
  static const std::vector<std::string_view> ordered = [] {
    std::vector<std::string_view> v(std::begin(CJK_FILLERS), std::end(CJK_FILLERS));
    std::stable_sort(v.begin(), v.end(), [](std::string_view a, std::string_view b) {
      return rt::text::cp_len(a) > rt::text::cp_len(b);
    });
    return v;
  }();
  return ordered;
}

bool is_cjk_filler(std::string_view s) {
  return std::find(std::begin(CJK_FILLERS), std::end(CJK_FILLERS), s) != std::end(CJK_FILLERS);
}

// These characters count as letters but carry no content alone, so has_content_char ignores them.
bool is_cjk_particle(char32_t c) {
  static const std::u32string particles = U"里的你在中他她它了和们与我";
  return particles.find(c) != std::u32string::npos;
}

const std::string& trim_set() {
  static const std::string chars = std::string(query_literal_edge_chars()) + " \t\r\n";
  return chars;
}

// True at the first letter or digit that is not a particle; punctuation, spaces and an empty text
// give false.
bool has_content_char(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = rt::text::next_cp(text, pos);
    if (rt::text::isalnum(c) && !is_cjk_particle(c)) return true;
  }
  return false;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Returns either an empty string, when nothing but request phrasing is left, or the whole trimmed
// input; the peeled text only decides which. "帮我找文档" loses "帮我", "找" and "文档" and gives an empty
// result, while "支付文档" peels to "支付" and so comes back unchanged as "支付文档".
std::string strip_query_lookup_boilerplate_text(std::string_view text) {
  const std::string stripped = rt::text::strip(text);
  if (stripped.empty()) return {};
  std::string cleaned = stripped;
  bool changed = true;
  // Each pass that sets changed removes at least one filler, so the text shrinks and the loop
  // ends.
  while (changed && !cleaned.empty()) {
    changed = false;
    cleaned = rt::text::strip(cleaned, trim_set());
    for (std::string_view filler : fillers_by_length()) {
      if (cleaned.starts_with(filler)) {
        cleaned = rt::text::strip(std::string_view(cleaned).substr(filler.size()), trim_set());
        changed = true;
        break;
      }
    }
    // Prefixes are used up before a suffix is tried, and each removed suffix starts the prefix
    // search again.
    if (changed) continue;
    for (std::string_view filler : fillers_by_length()) {
      if (cleaned.ends_with(filler)) {
        cleaned = rt::text::strip(std::string_view(cleaned).substr(0, cleaned.size() - filler.size()), trim_set());
        changed = true;
        break;
      }
    }
  }
  std::string lowered = rt::text::strip(rt::text::lower(cleaned));
  if (lowered.empty()) return {};
  static const rt::re::Pattern ascii_word = rt::re::compile("[a-z0-9_]+");
  const std::vector<std::string> words = ascii_word.findall(lowered);
  if (!words.empty() && std::all_of(words.begin(), words.end(),
                                    [](const std::string& w) { return ascii_fillers().count(w) != 0; })) {
    // "docs for api" leaves only spaces once its words are removed and is dropped. "docs 支付" still
    // has content after the removal and is kept.
    if (!has_content_char(ascii_word.sub("", lowered))) return {};
  }
  if (!has_content_char(lowered)) return {};
  return stripped;
}

// Retags fillers as PUNCT instead of deleting them, so token indexes, and the positions derived
// from them, do not shift. extract_query_candidates ends its run at such a token, which keeps
// phrases from spanning it.
TaggedTokens mask_query_lookup_boilerplate_tokens(const TaggedTokens& tagged) {
  TaggedTokens out;
  out.reserve(tagged.size());
  for (const auto& [token, tag] : tagged) {
    const std::string clean = rt::text::strip(token, trim_set());
    const bool boilerplate = is_cjk_filler(clean) || (is_ascii(clean) && ascii_fillers().count(rt::text::lower(clean)));
    out.emplace_back(token, boilerplate ? "PUNCT" : tag);
  }
  return out;
}

// A candidate whose key matches a literal span is kept even when it consists of fillers alone.
// Without literal spans the list is returned unfiltered. The dropped log may be null.
std::vector<QueryKeywordCandidate> filter_query_literal_lookup_candidates(
    const std::vector<QueryKeywordCandidate>& candidates, const std::vector<QueryLiteralSpan>& literal_spans,
    DropLog* dropped) {
  if (literal_spans.empty()) return candidates;
  std::unordered_set<std::string> literal_keys;
  for (const auto& span : literal_spans) literal_keys.insert(keyword_key(span.text));
  std::vector<QueryKeywordCandidate> kept;
  for (const auto& candidate : candidates) {
    if (literal_keys.count(keyword_key(candidate.text)) == 0 &&
        strip_query_lookup_boilerplate_text(candidate.text).empty()) {
      if (dropped != nullptr) dropped->emplace_back(candidate, "lookup_boilerplate");
      continue;
    }
    kept.push_back(candidate);
  }
  return kept;
}

}  // namespace kavri::nlp::detail
