/*
 * Keeps each thread's bindings in a thread-local Context that points at a shared vector sorted by
 * key. A lookup binary-searches that vector. A new binding builds a changed copy, which Scope
 * swaps in through exchange_current and swaps back out when it ends.
 */
#include "kavri/rt/context.h"

#include <algorithm>
#include <atomic>

namespace kavri::rt::context {
namespace {

thread_local Context tl_current;
std::atomic<std::uint64_t> g_next_key{1};

}  // namespace

const std::shared_ptr<const void>* Context::find(std::uint64_t key) const noexcept {
  if (!entries_) return nullptr;
  const auto it = std::lower_bound(entries_->begin(), entries_->end(), key,
                                   [](const Entry& e, std::uint64_t k) { return e.first < k; });
  if (it == entries_->end() || it->first != key) return nullptr;
  return &it->second;
}

Context Context::with(std::uint64_t key, std::shared_ptr<const void> value) const {
  // Copy-on-write: snapshots already handed out keep the vector they saw.
  auto next = entries_ ? std::make_shared<std::vector<Entry>>(*entries_) : std::make_shared<std::vector<Entry>>();
  const auto it = std::lower_bound(next->begin(), next->end(), key,
                                   [](const Entry& e, std::uint64_t k) { return e.first < k; });
  if (it != next->end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // lower_bound stopped at the first larger key, so inserting here keeps the order find relies
    // on: 5 goes into {2, 9} before 9.
    next->emplace(it, key, std::move(value));
  }
  Context out;
  out.entries_ = std::move(next);
  return out;
}

namespace detail {

const Context& current_ref() noexcept { return tl_current; }

Context exchange_current(Context next) noexcept { return std::exchange(tl_current, std::move(next)); }

// Relaxed order is enough, since fetch_add alone makes the numbers distinct and no other data is
// published through them.
std::uint64_t next_key() noexcept { return g_next_key.fetch_add(1, std::memory_order_relaxed); }

}  // namespace detail

Context current() { return tl_current; }

}  // namespace kavri::rt::context
