/*
 * Counts keyword hits in lowercased text and removes duplicates from keyword lists. The counter
 * picks one of two scans by the keyword's own characters: a plain substring search, or the same
 * search with a check of the whole code point on either side of each hit. Nothing is kept between
 * calls.
 */
#include "kavri/nlp.h"

#include <unordered_set>

#include "kavri/rt/text.h"

namespace kavri::nlp {
namespace {

bool is_ascii_word_byte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ascii_word_keyword(std::string_view kw) noexcept {
  if (kw.empty()) return false;
  for (unsigned char c : kw) {
    if (!is_ascii_word_byte(c)) return false;
  }
  return true;
}

bool is_word_char(char32_t c) noexcept {
  if (c < 0x80) return is_ascii_word_byte(static_cast<unsigned char>(c));
  return rt::text::isalpha(c) || rt::text::isnumeric(c);
}

// The character that ends just before byte `pos` (pos > 0).
char32_t char_before(std::string_view s, std::size_t pos) noexcept {
  // Steps back over at most three continuation bytes (10xxxxxx) to the lead byte, since a UTF-8
  // character has at most four bytes. With "é" ending at pos 2 it moves from byte 1 to byte 0.
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t p = start;
  return rt::text::next_cp(s, p);
}

}  // namespace

std::size_t count_keyword_occurrences(std::string_view kw_lower, std::string_view content_lower) {
  if (kw_lower.empty()) return 0;
  std::size_t count = 0;
  if (!is_ascii_word_keyword(kw_lower)) {
    for (std::size_t pos = content_lower.find(kw_lower); pos != std::string_view::npos;
         pos = content_lower.find(kw_lower, pos + kw_lower.size())) {
      ++count;
    }
    return count;
  }
  for (std::size_t pos = content_lower.find(kw_lower); pos != std::string_view::npos;
       pos = content_lower.find(kw_lower, pos + kw_lower.size())) {
    // In "foofoo" the keyword "foo" is found at 0 and at 3, but each hit has a letter beside it,
    // so the count is 0.
    const std::size_t end = pos + kw_lower.size();
    const bool left = pos == 0 || !is_word_char(char_before(content_lower, pos));
    bool right = end == content_lower.size();
    if (!right) {
      std::size_t p = end;
      right = !is_word_char(rt::text::next_cp(content_lower, p));
    }
    if (left && right) ++count;
  }
  return count;
}

std::vector<std::string> dedupe_keywords(const std::vector<std::string>& keywords, std::size_t limit) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& kw : keywords) {
    std::string key = rt::text::strip(rt::text::lower(kw));
    if (!key.empty() && seen.insert(std::move(key)).second) out.push_back(rt::text::strip(kw));
    if (limit != 0 && out.size() >= limit) break;
  }
  return out;
}

}  // namespace kavri::nlp
