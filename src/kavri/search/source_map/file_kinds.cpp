/*
 * Classifies paths by extension, splits a query into tokens and scores text against them.
 * Extension checks compare with fixed lower-case tables, so is_textlike lower-cases through
 * lower_extension first, while the two checks that take an extension expect that form already.
 * Tokens from query_tokens are lower-case too, which score_text relies on: it lowers only the
 * text.
 */
#include "kavri/search/source_map/file_kinds.h"

#include <algorithm>

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::source_map {

namespace text = rt::text;

namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

}  // namespace

std::string lower_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Cutting to the name first keeps a dot in a directory out of it: "conf.d/README" has no
  // extension, and "conf.d/a.MD" gives ".md".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return text::lower(name.substr(dot));
}

bool is_markdown_ext(std::string_view ext) { return contains(MARKDOWN_EXTS, ext); }

bool is_code_ext(std::string_view ext) { return contains(CODE_EXTS, ext); }

bool is_textlike(std::string_view path) { return contains(TEXTLIKE_EXTS, lower_extension(path)); }

std::vector<std::string> query_tokens(std::string_view query) {
  static const rt::re::Pattern token_re = rt::re::compile(QUERY_TOKEN_RE);
  std::vector<std::string> tokens;
  const std::string subject = text::decode_utf8(query);  // argv may hold any bytes
  for (const rt::re::Match& m : token_re.finditer(subject)) {
    std::string token = text::lower(*m.group(0));
    if (text::strip(token).empty()) continue;
    // A linear search instead of a set keeps first-seen order, which becomes the order of the
    // reasons.
    if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(std::move(token));
  }
  return tokens;
}

TextScore score_text(std::string_view subject, const std::vector<std::string>& tokens) {
  TextScore out{0.0, {}};
  if (tokens.empty()) return out;
  const std::string lowered = text::lower(subject);
  for (const std::string& token : tokens) {
    if (lowered.find(token) == std::string::npos) continue;
    // Length is in code points, not bytes. Tokens "map" and "id" against "Mapping ID" score 1.0 +
    // 0.5 = 1.5.
    out.first += text::cp_len(token) > 2 ? 1.0 : 0.5;
    out.second.push_back("match:" + token);
  }
  return out;
}

}  // namespace kavri::source_map
