/*
 * Tests lookups that go either to an installed snapshot or, when none is active, to the live
 * process environment. A use_request_env guard installs a map for its scope, and its destruction
 * brings back whatever was in force before, so guards nest like a stack. The tests set real
 * process variables next to the guards to show which source answered. They also cover copying in
 * and out, odd names, exceptions and the hand-over to worker threads.
 */
#include "kavri/core/request_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "kavri/rt/errors.h"
#include "kavri/rt/workers.h"

namespace kavri::request_env {
namespace {

constexpr const char* kA = "KAVRI_REQENV_TEST_A";
constexpr const char* kB = "KAVRI_REQENV_TEST_B";

// Sets process variables for one test and removes them afterwards.
class RequestEnvTest : public ::testing::Test {
 protected:
  // Clearing before as well as after keeps a value inherited from the calling shell from upsetting
  // tests that expect these names to be unset.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    ::unsetenv(kA);
    ::unsetenv(kB);
  }
};

TEST_F(RequestEnvTest, SnapshotAnswersAloneAndKeepsEmptyValues) {
  ::setenv(kB, "from-process", 1);
  {
    use_request_env guard(EnvMap{{kA, "1"}, {"EMPTY", ""}});
    EXPECT_TRUE(request_env_is_active());
    EXPECT_EQ(request_env_get(kA), "1");
    // kB is set in the process, yet the default is returned: a name missing from the snapshot does
    // not fall through to the process.
    EXPECT_EQ(request_env_get(kB, "x"), "x");
    EXPECT_EQ(request_env_get(kB), std::nullopt);
    EXPECT_EQ(request_env_get("EMPTY", "x"), "");
    // Names are exact.
    EXPECT_EQ(request_env_get("kavri_reqenv_test_a"), std::nullopt);
  }
  EXPECT_EQ(request_env_get(kB), "from-process");
}

TEST_F(RequestEnvTest, WithoutSnapshotReadsTheProcessEnvironmentAsItIsNow) {
  EXPECT_FALSE(request_env_is_active());
  EXPECT_EQ(request_env_get(kA), std::nullopt);
  EXPECT_EQ(request_env_get(kA, "d"), "d");
  ::setenv(kA, "later", 1);
  EXPECT_EQ(request_env_get(kA, "d"), "later");
  ::setenv(kA, "", 1);
  // A variable set to an empty string counts as present, so the default is not used.
  EXPECT_EQ(request_env_get(kA, "d"), "");
  ::unsetenv(kA);
  EXPECT_EQ(request_env_get(kA), std::nullopt);
}

TEST_F(RequestEnvTest, NamesNoVariableCanHaveAreNeverFoundInTheProcess) {
  // getenv would match "A=B" against the variable A whose value starts with "B=",
  // and stop a name at its NUL.
  ::setenv(kA, "B=c", 1);
  const std::string with_eq = std::string(kA) + "=B";
  // The NUL is added as a counted one-character string, because appending a literal such as "\0X"
  // would stop at the NUL and add nothing.
  const std::string with_nul = std::string(kA) + std::string(1, '\0') + "X";
  EXPECT_EQ(request_env_get(with_eq, "d"), "d");
  EXPECT_EQ(request_env_get(with_nul, "d"), "d");
  EXPECT_EQ(request_env_get("", "d"), "d");
  EXPECT_EQ(request_env_get(kA), "B=c");
  // A snapshot holds whatever names it was given.
  use_request_env guard(EnvMap{{with_eq, "v"}, {"", "empty-name"}});
  EXPECT_EQ(request_env_get(with_eq), "v");
  EXPECT_EQ(request_env_get(""), "empty-name");
}

TEST_F(RequestEnvTest, NestedGuardsRestoreInOrderAlsoOnErrors) {
  ::setenv(kA, "process", 1);
  {
    use_request_env outer(EnvMap{{kA, "outer"}});
    {
      use_request_env inner(EnvMap{{kA, "inner"}});
      EXPECT_EQ(request_env_get(kA), "inner");
    }
    EXPECT_EQ(request_env_get(kA), "outer");
    try {
      // Unwinding destroys this guard before the handler body runs, which is why the handler can
      // already read "outer".
      use_request_env inner(EnvMap{{kA, "inner"}});
      throw rt::KeyError("boom");
    } catch (const rt::KeyError& e) {
      // The error arrives unchanged, with the outer snapshot already back.
      EXPECT_STREQ(e.what(), "boom");
      EXPECT_EQ(request_env_get(kA), "outer");
    }
  }
  EXPECT_FALSE(request_env_is_active());
  EXPECT_EQ(request_env_get(kA), "process");
  // Here no outer guard exists, so unwinding must lead back to no snapshot at all, not to an empty
  // one that would still hide the process value.
  EXPECT_THROW(
      {
        use_request_env only(EnvMap{});
        throw rt::ValueError("x");
      },
      rt::ValueError);
  EXPECT_FALSE(request_env_is_active());
  EXPECT_EQ(request_env_get(kA), "process");
}

TEST_F(RequestEnvTest, EmptySnapshotIsActiveAndShadowsTheWholeProcess) {
  ::setenv(kA, "process", 1);
  use_request_env guard(EnvMap{});
  EXPECT_TRUE(request_env_is_active());
  EXPECT_EQ(request_env_get(kA), std::nullopt);
  EXPECT_EQ(request_env_get("PATH"), std::nullopt);
  EXPECT_TRUE(request_env_snapshot().empty());
}

TEST_F(RequestEnvTest, InstalledAndReturnedMapsAreCopies) {
  EnvMap given{{kA, "1"}};
  use_request_env guard(given);
  // Edits the caller's map after installation; neither the changed value nor the added name may
  // show up in lookups.
  given[kA] = "changed";
  given[kB] = "added";
  EXPECT_EQ(request_env_get(kA), "1");
  EXPECT_EQ(request_env_get(kB), std::nullopt);

  EnvMap copy = request_env_snapshot();
  EXPECT_EQ(copy, (EnvMap{{kA, "1"}}));
  copy[kA] = "edited";
  EXPECT_EQ(request_env_get(kA), "1");
  // An edited copy installed with a nested guard is seen only inside it.
  {
    use_request_env adjusted(std::move(copy));
    EXPECT_EQ(request_env_get(kA), "edited");
  }
  EXPECT_EQ(request_env_snapshot(), (EnvMap{{kA, "1"}}));
}

TEST_F(RequestEnvTest, SnapshotWithoutGuardCopiesTheProcessEnvironment) {
  ::setenv(kA, "x=y", 1);
  ::setenv(kB, "", 1);
  EnvMap copy = request_env_snapshot();
  EXPECT_EQ(copy.at(kA), "x=y");
  EXPECT_EQ(copy.at(kB), "");
  // PATH may be unset where the test runs, so it is compared only when present.
  if (const char* path = std::getenv("PATH")) {
    EXPECT_EQ(copy.at("PATH"), path);
  }
  copy[kA] = "edited";
  copy.erase(kB);
  // Reads through getenv, not request_env_get, to prove that editing the map left the real
  // environment alone.
  EXPECT_STREQ(std::getenv(kA), "x=y");
  EXPECT_STREQ(std::getenv(kB), "");
  // Taken at the time of the call.
  ::unsetenv(kA);
  EXPECT_EQ(request_env_snapshot().count(kA), 0u);
}

TEST_F(RequestEnvTest, WorkersSeeTheSnapshotOnlyThroughACopiedContext) {
  ::setenv(kA, "process", 1);
  use_request_env guard(EnvMap{{kA, "request"}});

  std::optional<std::string> plain;
  // Starts as true so that the later false can only have been written by the thread.
  bool plain_active = true;
  // Joining at once makes both captured locals safe to read afterwards. A plain thread does not
  // inherit the snapshot, so it sees "process".
  std::thread([&] {
    plain = request_env_get(kA);
    plain_active = request_env_is_active();
  }).join();
  EXPECT_EQ(plain, "process");
  EXPECT_FALSE(plain_active);

  // This call carries the submitter's snapshot to the worker, which therefore reads "request"
  // first and "worker" under its own guard.
  auto cell = rt::workers::submit_with_context([] {
    std::pair<std::string, std::string> seen;
    seen.first = request_env_get(kA).value_or("<none>");
    {
      // Installing in the worker changes nothing for the submitter.
      use_request_env inner(EnvMap{{kA, "worker"}});
      seen.second = request_env_get(kA).value_or("<none>");
    }
    return seen;
  });
  const auto seen = cell->get();
  EXPECT_EQ(seen.first, "request");
  EXPECT_EQ(seen.second, "worker");
  EXPECT_EQ(request_env_get(kA), "request");
}

TEST_F(RequestEnvTest, GuardCanBeHeldConditionally) {
  std::optional<use_request_env> maybe;
  // The optional builds the guard in place, and reset() ends it before the scope closes. No
  // snapshot is active at this point, so the branch is taken.
  if (!request_env_is_active()) maybe.emplace(EnvMap{{kA, "1"}});
  EXPECT_EQ(request_env_get(kA), "1");
  maybe.reset();
  EXPECT_FALSE(request_env_is_active());
}

}  // namespace
}  // namespace kavri::request_env
