/*
 * Decodes the text one code point at a time, sorts each into ASCII, CJK or other, and turns the
 * three tallies into one token count using integer arithmetic.
 */
#include "kavri/core/token_estimate.h"

#include <array>
#include <utility>

#include "kavri/rt/text.h"

namespace kavri::token_estimate {
namespace {

constexpr std::array<std::pair<char32_t, char32_t>, 5> CJK_RANGES{{
    {0x2E80, 0x9FFF},
    {0xAC00, 0xD7AF},
    {0xF900, 0xFAFF},
    {0xFF00, 0xFFEF},
    {0x20000, 0x2FA1F},
}};

bool is_cjk(char32_t cp) {
  for (const auto& [low, high] : CJK_RANGES)
    if (low <= cp && cp <= high) return true;
  return false;
}

}  // namespace

std::int64_t estimate_tokens(std::string_view text) {
  std::int64_t ascii_chars = 0;
  std::int64_t cjk_chars = 0;
  std::int64_t other_bytes = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t before = pos;
    const char32_t cp = rt::text::next_cp(text, pos);
    if (cp < 128) {
      ++ascii_chars;
    } else if (is_cjk(cp)) {
      ++cjk_chars;
    } else {
      // An ill-formed byte sequence counts as the bytes it spans.
      other_bytes += static_cast<std::int64_t>(pos - before);
    }
  }
  // Adding 3 before dividing rounds up: five ASCII letters, one CJK character and a four-byte
  // emoji give 8 / 4 + 2 + 4 = 8, while empty text gives 0.
  return (ascii_chars + 3) / 4 + cjk_chars * CJK_TOKENS_PER_CHAR + other_bytes;
}

}  // namespace kavri::token_estimate
