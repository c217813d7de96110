// Range-for over a pull source: a class with `std::optional<T> next()` derives from
// PullRange<Self, T> and can be walked once with range-for, each step pulling the
// next value. The source must outlive its iterators.
#pragma once

#include <cstddef>
#include <optional>

namespace kavri::rt {

template <class Source, class T>
class PullRange {
 public:
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const T& operator*() const { return *cur_; }
    const T* operator->() const { return &*cur_; }
    iterator& operator++() {
      cur_ = owner_->next();
      return *this;
    }
    // Only exhausted iterators compare equal: the end of a single pass.
    bool operator==(const iterator& o) const { return !cur_.has_value() && !o.cur_.has_value(); }

   private:
    friend class PullRange;
    Source* owner_ = nullptr;
    std::optional<T> cur_;
  };

  iterator begin() {
    iterator it;
    it.owner_ = static_cast<Source*>(this);
    it.cur_ = it.owner_->next();
    return it;
  }
  iterator end() { return {}; }
};

}  // namespace kavri::rt
