#include <cstdint>
#include <string>
#include <vector>

#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/text.h"

namespace kavri::rerank {

namespace {

// A 2-gram packed into one integer: two code points. A one-character text gets a
// second half no code point can take, so it never equals a real 2-gram, and no
// packed value is ever EMPTY.
constexpr std::uint64_t EMPTY = ~std::uint64_t{0};

std::uint64_t pack(char32_t a, char32_t b) { return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint64_t>(b); }

// A set of packed 2-grams in one open-addressed table, sized once for the text:
// the chunk scorer takes this for every candidate of a pool.
class GramSet {
 public:
  explicit GramSet(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity <<= 1;
    slots_.assign(capacity, EMPTY);
    mask_ = capacity - 1;
  }
  // True when the gram was not there yet.
  bool insert(std::uint64_t gram) {
    for (std::size_t i = hash(gram) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == gram) return false;
      if (slots_[i] == EMPTY) {
        slots_[i] = gram;
        ++size_;
        return true;
      }
    }
  }
  bool contains(std::uint64_t gram) const {
    for (std::size_t i = hash(gram) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == gram) return true;
      if (slots_[i] == EMPTY) return false;
    }
  }
  std::size_t size() const { return size_; }

 private:
  static std::size_t hash(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  }
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// Calls add(gram) for every 2-gram of the lower-cased text, or once for a
// one-character text.
template <class Add>
void for_each_gram(std::string_view text, Add&& add) {
  const std::string lowered = rt::text::lower(text);
  std::size_t pos = 0;
  if (lowered.empty()) return;
  char32_t prev = rt::text::next_cp(lowered, pos);
  if (pos >= lowered.size()) {
    add(pack(prev, 0xFFFFFFFFu));
    return;
  }
  while (pos < lowered.size()) {
    const char32_t cur = rt::text::next_cp(lowered, pos);
    add(pack(prev, cur));
    prev = cur;
  }
}

}  // namespace

double jaccard_2gram(std::string_view text1, std::string_view text2) {
  if (text1.empty() || text2.empty()) return 0.0;
  GramSet a(text1.size());
  for_each_gram(text1, [&](std::uint64_t g) { a.insert(g); });
  GramSet b(text2.size());
  std::size_t shared = 0;
  for_each_gram(text2, [&](std::uint64_t g) {
    if (b.insert(g) && a.contains(g)) ++shared;
  });
  const std::size_t united = a.size() + b.size() - shared;
  return united == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(united);
}

}  // namespace kavri::rerank
