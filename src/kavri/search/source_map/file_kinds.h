// Which files the source map may open for sections, how a query becomes tokens,
// and how a path, heading or symbol name scores against them. Every mapping mode
// (sections, directory and file maps, query mode, the paging entry) uses these, so
// they agree on what counts as text and what a match is worth.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri::source_map {

// Extensions, lower-cased with their dot. Markdown-like files give heading
// sections, code files give symbol sections, and every text-like file may be read.
inline constexpr std::array<std::string_view, 6> MARKDOWN_EXTS{".adoc", ".markdown", ".md", ".mdx", ".org", ".rst"};
inline constexpr std::array<std::string_view, 10> CODE_EXTS{".go", ".java", ".js", ".jsx", ".kt",
                                                            ".py", ".rs", ".swift", ".ts", ".tsx"};
inline constexpr std::array<std::string_view, 21> TEXTLIKE_EXTS{
    ".adoc", ".markdown", ".md", ".mdx", ".org", ".rst", ".go", ".java", ".js", ".jsx", ".kt",
    ".py", ".rs", ".swift", ".ts", ".tsx", ".json", ".toml", ".txt", ".yaml", ".yml"};

// Word runs of a query: Unicode letters and numbers, the underscore, and the CJK
// unified ideographs.
inline constexpr std::string_view QUERY_TOKEN_RE = R"([\w\u4e00-\u9fff]+)";

// A score and the reasons ("match:<token>") that make it up.
using TextScore = std::pair<double, std::vector<std::string>>;

// The lower-cased extension of the path's last name component, from its last dot
// on; "" when the name has no dot, ends in one, or its only dot is its first
// character (".md" has none).
std::string lower_extension(std::string_view path);

bool is_markdown_ext(std::string_view ext);
bool is_code_ext(std::string_view ext);

// Whether the name's lower-cased extension is text-like. Only the name is looked
// at: the file may not exist.
bool is_textlike(std::string_view path);

// The distinct lower-cased word runs of the query, in first-seen order; empty when
// the query holds no word character. Any number and length of tokens, one
// character included.
std::vector<std::string> query_tokens(std::string_view query);

// The sum over the tokens found anywhere in the lower-cased text (inside words too)
// of 1.0 for a token longer than two characters and 0.5 otherwise, with one
// "match:<token>" reason each, in token order. No tokens: 0.0 and no reasons.
TextScore score_text(std::string_view text, const std::vector<std::string>& tokens);

}  // namespace kavri::source_map
