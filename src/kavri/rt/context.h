// Request context: per-request state held in context variables.
//
// The request environment, the trace session and the request's memos are bound
// in context variables rather than globals, so that two requests served at once
// never see each other's state. The bindings form one immutable Context per
// thread; a binding is made by ContextVar::set, whose Scope puts the previous
// binding back when it ends. Every hand-off to a worker thread goes through
// workers::submit_with_context, which copies the caller's Context in with
// run_with_context: the worker sees the caller's values, and whatever it binds
// stays on its own thread.
//
// A copy of a Context is one shared_ptr copy; a lookup scans a small sorted
// vector. Values are shared read-only between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavri/rt/errors.h"

namespace kavri::rt::context {

template <class T>
class ContextVar;
class Scope;

// An immutable snapshot of every binding.
class Context {
 public:
  Context() = default;

  std::size_t size() const noexcept { return entries_ ? entries_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }

 private:
  template <class>
  friend class ContextVar;
  friend class Scope;

  using Entry = std::pair<std::uint64_t, std::shared_ptr<const void>>;

  const std::shared_ptr<const void>* find(std::uint64_t key) const noexcept;
  Context with(std::uint64_t key, std::shared_ptr<const void> value) const;

  std::shared_ptr<const std::vector<Entry>> entries_;  // sorted by key
};

namespace detail {
const Context& current_ref() noexcept;
// Installs `next` on this thread and returns what was there.
Context exchange_current(Context next) noexcept;
std::uint64_t next_key() noexcept;
}  // namespace detail

// A snapshot of this thread's bindings.
Context current();

// Runs fn with `ctx` installed on this thread, then puts the previous bindings back
// (also when fn throws).
template <class F>
decltype(auto) run_with_context(const Context& ctx, F&& fn) {
  struct Restore {
    Context saved;
    ~Restore() { detail::exchange_current(std::move(saved)); }
  } restore{detail::exchange_current(ctx)};
  return std::forward<F>(fn)();
}

// The binding made by ContextVar::set; ending it restores the bindings that were
// current when it began. Scopes end in the reverse order of their creation, on
// the thread that made them.
class [[nodiscard]] Scope {
 public:
  Scope(Scope&& other) noexcept : saved_(std::move(other.saved_)), active_(std::exchange(other.active_, false)) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  Scope& operator=(Scope&&) = delete;
  ~Scope() {
    if (active_) detail::exchange_current(std::move(saved_));
  }

 private:
  template <class>
  friend class ContextVar;
  Scope(std::uint64_t key, std::shared_ptr<const void> value)
      : saved_(detail::exchange_current(detail::current_ref().with(key, std::move(value)))) {}

  Context saved_;
  bool active_ = true;
};

template <class T>
class ContextVar {
  static_assert(!std::is_reference_v<T> && !std::is_const_v<T>, "ContextVar holds plain values");

 public:
  explicit ContextVar(std::string name) : key_(detail::next_key()), name_(std::move(name)) {}
  ContextVar(std::string name, T default_value)
      : key_(detail::next_key()),
        name_(std::move(name)),
        default_(std::make_shared<const T>(std::move(default_value))) {}

  const std::string& name() const noexcept { return name_; }

  // The bound value, or the default; null when neither exists.
  std::shared_ptr<const T> get_ptr() const {
    if (const auto* bound = detail::current_ref().find(key_)) return std::static_pointer_cast<const T>(*bound);
    return default_;
  }

  // The bound value, or the default; LookupError(name) when neither exists.
  T get() const {
    if (auto p = get_ptr()) return *p;
    throw LookupError(name_);
  }

  // Whether this thread's context binds the variable (a default does not count).
  bool is_set() const noexcept { return detail::current_ref().find(key_) != nullptr; }

  Scope set(T value) const { return Scope(key_, std::make_shared<const T>(std::move(value))); }

  // Binds value with no scope of its own: it stays bound until the enclosing Scope
  // or run_with_context ends and puts its earlier bindings back.
  void assign(T value) const {
    Scope scope = set(std::move(value));
    scope.active_ = false;
  }

 private:
  std::uint64_t key_;
  std::string name_;
  std::shared_ptr<const T> default_;
};

}  // namespace kavri::rt::context
