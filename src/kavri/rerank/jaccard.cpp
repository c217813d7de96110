#include <cstdint>
#include <unordered_set>

#include "kavri/rerank/rerank.h"
#include "kavri/rt/text.h"

namespace kavri::rerank {

namespace {

// Each 2-gram packed into one integer; a one-character text gets a second half no
// code point can take, so it never equals a real 2-gram.
std::unordered_set<std::uint64_t> bigram_set(std::string_view text) {
  const std::u32string chars = rt::text::to_u32(rt::text::lower(text));
  std::unordered_set<std::uint64_t> grams;
  if (chars.size() < 2) {
    if (!chars.empty()) grams.insert((static_cast<std::uint64_t>(chars[0]) << 32) | 0xFFFFFFFFu);
    return grams;
  }
  grams.reserve(chars.size());
  for (std::size_t i = 0; i + 1 < chars.size(); ++i)
    grams.insert((static_cast<std::uint64_t>(chars[i]) << 32) | static_cast<std::uint64_t>(chars[i + 1]));
  return grams;
}

}  // namespace

double jaccard_2gram(std::string_view text1, std::string_view text2) {
  if (text1.empty() || text2.empty()) return 0.0;
  const auto a = bigram_set(text1);
  const auto b = bigram_set(text2);
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  std::size_t shared = 0;
  for (auto g : small) shared += large.count(g);
  const std::size_t united = a.size() + b.size() - shared;
  return united == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(united);
}

}  // namespace kavri::rerank
