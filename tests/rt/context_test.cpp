/*
 * Checks context variables whose binding lasts as long as the Scope that set returns. The tests
 * nest scopes, unwind them by exception, and capture the live bindings with current() so that
 * run_with_context can install them again, also on another thread. A snapshot stays as it was when
 * taken, and leaving a scope brings back the binding it covered, or the unset state.
 */
#include "kavri/rt/context.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "kavri/rt/errors.h"

namespace kavri::rt::context {
namespace {

TEST(ContextTest, NestedScopesRestoreInOrder) {
  const ContextVar<std::string> env("request_env");
  const ContextVar<int> depth("depth", 0);
  EXPECT_FALSE(env.is_set());
  EXPECT_THROW(env.get(), LookupError);
  EXPECT_EQ(env.get_ptr(), nullptr);
  // A default lets get succeed without a binding, so is_set still answers false.
  EXPECT_EQ(depth.get(), 0);
  EXPECT_FALSE(depth.is_set());
  {
    auto a = env.set("outer");
    auto b = depth.set(1);
    EXPECT_EQ(env.get(), "outer");
    {
      auto c = env.set("inner");
      // Locals die in reverse order, d before c, so the inner bindings are undone last-in,
      // first-out before the outer values are read again.
      auto d = depth.set(2);
      EXPECT_EQ(env.get(), "inner");
      EXPECT_EQ(depth.get(), 2);
    }
    EXPECT_EQ(env.get(), "outer");
    EXPECT_EQ(depth.get(), 1);
  }
  EXPECT_FALSE(env.is_set());
  EXPECT_EQ(depth.get(), 0);
  EXPECT_TRUE(current().empty());
}

TEST(ContextTest, ScopeCanBeHeldConditionallyAndRestoresOnThrow) {
  const ContextVar<int> v("v");
  {
    std::optional<Scope> maybe;
    // The Scope is moved into the optional, so the binding has to survive that move and end when
    // the optional is destroyed.
    maybe.emplace(v.set(5));
    EXPECT_EQ(v.get(), 5);
  }
  EXPECT_FALSE(v.is_set());
  try {
    auto s = v.set(1);
    throw ValueError("x");
  } catch (const ValueError&) {
  }
  EXPECT_FALSE(v.is_set());
}

TEST(ContextTest, SnapshotsAreImmutableAndRunWithContextInstallsOne) {
  const ContextVar<std::string> trace("trace");
  const ContextVar<int> n("n");
  Context snap;
  {
    auto s = trace.set("t1");
    // Taken while t1 is bound and before t2, so code run under the snapshot reads t1 although t2
    // is the live binding.
    snap = current();
    auto s2 = trace.set("t2");
    EXPECT_EQ(run_with_context(snap, [&] { return trace.get(); }), "t1");
    EXPECT_EQ(trace.get(), "t2");
  }
  EXPECT_EQ(snap.size(), 1u);
  // A binding made inside run_with_context ends with it; a throw also restores.
  run_with_context(snap, [&] {
    auto s = n.set(3);
    EXPECT_EQ(n.get(), 3);
  });
  EXPECT_FALSE(n.is_set());
  EXPECT_THROW(run_with_context(snap, [&]() -> int { throw ValueError("boom"); }), ValueError);
  EXPECT_FALSE(trace.is_set());
  EXPECT_EQ(snap.size(), 1u);
}

TEST(ContextTest, CopiedIntoAThreadAndNeverLeaksBack) {
  const ContextVar<std::map<std::string, std::string>> env("env");
  const ContextVar<int> memo("memo");
  auto s = env.set({{"KAVRI_MODE", "fast"}});
  const Context snap = current();
  std::string seen;
  bool memo_in_thread = false;
  bool empty_without_copy = false;
  std::thread t([&] {
    // A new thread starts without the parent's bindings; env is unset here although s is still
    // alive there.
    empty_without_copy = !env.is_set();
    run_with_context(snap, [&] {
      seen = env.get().at("KAVRI_MODE");
      auto m = memo.set(9);
      auto e = env.set({{"KAVRI_MODE", "slow"}});
      memo_in_thread = memo.get() == 9;
    });
  });
  t.join();
  EXPECT_TRUE(empty_without_copy);
  EXPECT_EQ(seen, "fast");
  EXPECT_TRUE(memo_in_thread);
  EXPECT_FALSE(memo.is_set());
  EXPECT_EQ(env.get().at("KAVRI_MODE"), "fast");
}

TEST(ContextTest, VariablesWithTheSameNameStayDistinct) {
  // Identity comes from the object, not the name: binding a to 1 leaves b at its default 7.
  const ContextVar<int> a("same");
  const ContextVar<int> b("same", 7);
  auto s = a.set(1);
  EXPECT_EQ(a.get(), 1);
  EXPECT_EQ(b.get(), 7);
  EXPECT_FALSE(b.is_set());
}

}  // namespace
}  // namespace kavri::rt::context
