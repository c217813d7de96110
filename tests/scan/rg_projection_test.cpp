/*
 * Checks that the current projection follows nested scopes on one thread and a copied context on
 * another. Scopes are entered and left by block lifetime, and the value is read again after each
 * change. Named serves purely as an identity: the checks compare pointers and never run its
 * compile.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "kavri/scan/rg_projection.h"

namespace kavri::rg_projection {
namespace {

class Named : public RgTextProjection {
 public:
  bool applies_to(const std::string&) const override { return true; }
  RgProjectedQuery compile(const std::vector<std::string>& keywords) const override { return {keywords, {}, {}}; }
};

TEST(RgProjectionScope, ScopesNestSwitchOffAndRestoreOnFailure) {
  const auto a = std::make_shared<Named>();
  const auto b = std::make_shared<Named>();
  EXPECT_EQ(current_rg_projection(), nullptr);
  {
    const auto outer = rg_projection_scope(a);
    EXPECT_EQ(current_rg_projection(), a);
    {
      const auto inner = rg_projection_scope(b);
      EXPECT_EQ(current_rg_projection(), b);
    }
    EXPECT_EQ(current_rg_projection(), a);
    {
      // Null is a scope of its own: it hides a until the block ends, when a is current again.
      const auto off = rg_projection_scope(nullptr);
      EXPECT_EQ(current_rg_projection(), nullptr);
    }
    EXPECT_EQ(current_rg_projection(), a);
    // The scope object is destroyed during unwinding, so the check after the throw sees a and not
    // b.
    EXPECT_THROW(
        {
          const auto failing = rg_projection_scope(b);
          throw std::runtime_error("block failed");
        },
        std::runtime_error);
    EXPECT_EQ(current_rg_projection(), a);
  }
  EXPECT_EQ(current_rg_projection(), nullptr);
}

TEST(RgProjectionScope, WorkersSeeTheCopiedProjectionAndKeepTheirOwnScopes) {
  const auto a = std::make_shared<Named>();
  const auto b = std::make_shared<Named>();
  const auto scope = rg_projection_scope(a);
  // Taken while scope is alive, so the copy holds a.
  const rt::context::Context copied = rt::context::current();
  std::shared_ptr<const RgTextProjection> seen, inside, bare;
  std::thread worker([&] {
    bare = current_rg_projection();  // a thread without a copy sees none
    rt::context::run_with_context(copied, [&] {
      seen = current_rg_projection();
      const auto own = rg_projection_scope(b);
      inside = current_rg_projection();
    });
  });
  // The worker writes the captured pointers without a lock, so they may be read only after the
  // join.
  worker.join();
  EXPECT_EQ(bare, nullptr);
  EXPECT_EQ(seen, a);
  EXPECT_EQ(inside, b);
  EXPECT_EQ(current_rg_projection(), a);  // the worker's scope changed only its copy
}

}  // namespace
}  // namespace kavri::rg_projection
