/*
 * Checks how a held lease on a root's lock file turns into answers about whether that root is
 * maintained and under which generation token. A HeldLease plays the live owner; the tests then
 * change its token, the lock file or the store beneath it and ask again. Two answers are kept
 * apart: whether a lease is held at all, and whether its token is well formed and fits the store
 * identity asked about. A lease with an unusable token therefore still counts as maintained but
 * yields no generation.
 */
#include "kavri/scan/bm25_index/owner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lease_fixture.h"

namespace kavri::bm25_index::owner {
namespace {

namespace fs = std::filesystem;
using test_support::HeldLease;
using test_support::token;
using test_support::write_file;
using Probe = std::pair<bool, std::optional<std::string>>;

// root_ sits one level below dir_, which leaves room for siblings such as another root, a link or
// a loose token file, and removing dir_ clears them all.
class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_temp_dir("kavri-owner");
    root_ = dir_ / "root";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  fs::path root_;
};

TEST_F(OwnerTest, NoOwnerAndNothingCreated) {
  EXPECT_EQ(detail::owner_probe(root_), (Probe{false, std::nullopt}));
  EXPECT_FALSE(is_maintained(root_));
  EXPECT_EQ(maintained_generation(root_), std::nullopt);
  // Asking must leave no trace: a probe that created the lock file would have created this
  // directory too.
  EXPECT_FALSE(fs::exists(root_ / ".kavri"));
  // A token left behind by an earlier holder counts for nothing.
  write_file((root_ / ".kavri" / "bm25.owner.lock").string(), token('a', std::string(32, 'i')));
  EXPECT_EQ(detail::owner_probe(root_), (Probe{false, std::nullopt}));
}

TEST_F(OwnerTest, BoundAndUnboundTokens) {
  const std::string id(32, 'i');
  const std::string bound = token('g', id);
  HeldLease lease(root_, bound);
  EXPECT_EQ(detail::owner_probe(root_), (Probe{true, bound}));
  EXPECT_EQ(maintained_generation(root_), bound);
  EXPECT_EQ(maintained_generation(root_, std::nullopt, id), bound);
  EXPECT_EQ(maintained_generation(root_, std::nullopt, std::string(32, 'x')), std::nullopt);

  const std::string unbound = token('u');
  lease.publish(unbound);
  EXPECT_TRUE(is_maintained(root_));
  EXPECT_EQ(maintained_generation(root_), unbound);
  // An unbound token has no identity to compare, so it satisfies a caller that names none but not
  // one that names an identity.
  EXPECT_EQ(maintained_generation(root_, std::nullopt, id), std::nullopt);

  // These lengths are neither 16 nor 48 bytes. The lock is still held, so the first value stays
  // true while the token is dropped.
  for (std::size_t size : {0u, 20u, 49u}) {
    lease.publish(std::string(size, 'z'));
    EXPECT_EQ(detail::owner_probe(root_), (Probe{true, std::nullopt})) << size;
    EXPECT_TRUE(is_maintained(root_));
    EXPECT_EQ(maintained_generation(root_), std::nullopt);
  }
  lease.release();
  EXPECT_FALSE(is_maintained(root_));
}

TEST_F(OwnerTest, LockFileThatIsNotTheHeldOne) {
  // Unlinked and re-created while the old holder keeps its lock on the old file.
  HeldLease lease(root_, token('g'));
  // The holder's lock stays with the unlinked file. The one written next is a different file that
  // nobody has locked, so its token must not be believed.
  fs::remove(lease.path());
  write_file(lease.path().string(), token('h'));
  EXPECT_EQ(detail::owner_probe(root_), (Probe{false, std::nullopt}));

  // A symbolic link to a held lock file is never followed.
  const fs::path other = dir_ / "other";
  HeldLease held(other, token('o'));
  fs::remove(lease.path());
  fs::create_symlink(held.path(), lease.path());
  EXPECT_EQ(detail::owner_probe(root_), (Probe{false, std::nullopt}));
  EXPECT_TRUE(is_maintained(other));
}

TEST_F(OwnerTest, ReadGenerationKeepsTheOffset) {
  const std::string path = (dir_ / "tok").string();
  for (auto [size, ok] : {std::pair{16u, true}, {48u, true}, {0u, false}, {20u, false}, {49u, false}}) {
    write_file(path, std::string(size, 'q'));
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 5, SEEK_SET);
    auto got = detail::read_generation(fd);
    EXPECT_EQ(got.has_value(), ok) << size;
    if (ok) {
      EXPECT_EQ(*got, std::string(size, 'q'));
    }
    // The whole content came back although the position stood at 5, and the position is still 5
    // afterwards.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
    ::close(fd);
  }
}

TEST_F(OwnerTest, OwnerLockPathResolvesTheRoot) {
  const fs::path link = dir_ / "link";
  fs::create_directory_symlink(root_, link);
  // proj does not exist, so the link before it must be resolved without needing the full path to
  // be present.
  EXPECT_EQ(detail::owner_lock_path(link / "proj"), root_ / "proj" / ".kavri" / "bm25.owner.lock");
}

TEST_F(OwnerTest, ConfiguredStoreIdentity) {
  const resolve::IndexConfig sqlite{"sqlite", ""};
  const resolve::IndexConfig none{"none", ""};
  try {
    configured_store_identity(root_, none);
    FAIL() << "no exception";
  } catch (const types::IndexUnavailable& e) {
    EXPECT_EQ(e.reason(), "bm25 backend 'none' is not available");
  }
  EXPECT_THROW(configured_store_identity(root_, sqlite), types::IndexUnavailable);  // no store

  test_support::build_store(root_, {{"a.txt", "hello"}});
  const std::string id = configured_store_identity(root_, sqlite);
  EXPECT_EQ(id.size(), IDENTITY_BYTES);
  EXPECT_EQ(id, test_support::store_identity(root_));

  HeldLease lease(root_, token('g', id));
  EXPECT_EQ(maintained_generation(root_, sqlite), token('g', id));
  // The configuration's identity replaces a given one.
  EXPECT_EQ(maintained_generation(root_, sqlite, std::string(32, 'x')), token('g', id));
  // No identity can be had for this backend, and here that means no generation rather than the
  // exception configured_store_identity throws.
  EXPECT_EQ(maintained_generation(root_, none), std::nullopt);
  lease.publish(token('g'));
  // A configuration makes the identity a requirement, so an unbound token no longer suffices.
  EXPECT_EQ(maintained_generation(root_, sqlite), std::nullopt);
  // A rebuilt store has a new identity the old lease does not cover.
  lease.publish(token('g', id));
  test_support::build_store(root_, {{"a.txt", "hello"}, {"b.txt", "more"}});
  EXPECT_EQ(maintained_generation(root_, sqlite), std::nullopt);
  EXPECT_TRUE(is_maintained(root_));
}

}  // namespace
}  // namespace kavri::bm25_index::owner
