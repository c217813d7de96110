/*
 * Checks how a store's paths are split and composed as plain text, how chains of real directories
 * are made, checked and pruned, and how a key file turns two digests into a vouch. The path tests
 * pass strings and touch no files. The others run in a fixture that gives each test its own
 * temporary tree and points the user config directory into it, so keys are created and replaced
 * there. Order matters in the key tests: a key is written, used, then removed or altered before
 * the next call.
 */
#include "kavri/derived_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "kavri/config/settings.h"
#include "kavri/rt/errors.h"

namespace kavri::derived_store {
namespace {

namespace fs = std::filesystem;

class DerivedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-ds-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The system's temporary directory may itself be reached through a symbolic link. The resolved
    // form keeps such a link out of the path comparisons and real-directory checks in the tests.
    root_ = fs::canonical(tmpl).string();
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    // The directory is named but not created, so the vouch test can watch it appear on first use
    // with its own mode.
    config::detail::set_user_config_dir_for_testing(root_ + "/home/.kavrirc");
  }
  void TearDown() override {
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string key_path() const { return root_ + "/home/.kavrirc/store.key"; }
  // Sets the mode with chmod after the file is closed, so the process umask has no say in it. A
  // key left at 0400 could not be opened for writing again by an ordinary user, which is why
  // callers remove the old key first.
  void write_key(std::string_view bytes, mode_t mode) const {
    fs::create_directories(root_ + "/home/.kavrirc");
    { std::ofstream(key_path(), std::ios::binary) << bytes; }
    ::chmod(key_path().c_str(), mode);
    // A distinct modification time per write, so a replaced file never looks like
    // the one the key memo saw (timestamps are coarser than the test).
    static long tick = 1000;
    // The tick is static and keeps rising across tests in one process: 1000 seconds for the first
    // key written, 1001 for the next.
    const struct timespec times[2] = {{tick, 0}, {tick, 0}};
    ++tick;
    ::utimensat(AT_FDCWD, key_path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  std::string root_;
  fs::path saved_config_dir_;
};

TEST(EntryOwner, SplitsMemberPathsLexically) {
  using Owner = std::optional<std::pair<std::string, std::string>>;
  // Pairs a path with the owner and member it must split into, or nullopt if it names no member.
  // In /p/.kavri/derived/docs/a.pdf/text.md the part before the store pair, /p, is joined to
  // docs/a.pdf. A trailing slash, a change of case, a ".." or an empty component gives nullopt,
  // and so does a member name with no owner before it.
  const std::vector<std::pair<std::string, Owner>> cases{
      {"docs/.kavri/derived/a.pdf/text.md", Owner{{"docs/a.pdf", "text.md"}}},
      {"/p/.kavri/derived/docs/a.pdf/text.md", Owner{{"/p/docs/a.pdf", "text.md"}}},
      {".kavri/derived/a.pdf/meta.json", Owner{{"a.pdf", "meta.json"}}},
      {"/.kavri/derived/x.pdf/orphaned", Owner{{"/x.pdf", "orphaned"}}},
      // the first pair names the store; a deeper pair belongs to the owner path
      {"/p/.kavri/derived/a/.kavri/derived/x.pdf/text.md", Owner{{"/p/a/.kavri/derived/x.pdf", "text.md"}}},
      {"/p/.kavri/derived/docs/a.pdf/text.md/", std::nullopt},
      {"/p/.kavri/derived/docs/a.pdf/images", std::nullopt},
      {"/p/.kavri/derived/docs/a.pdf/TEXT.MD", std::nullopt},
      {"/p/.KAVRI/derived/docs/a.pdf/text.md", std::nullopt},
      {"/p/.kavri/derived/docs/../a.pdf/text.md", std::nullopt},
      {"/p/.kavri/derived//a.pdf/text.md", std::nullopt},
      {"/p/.kavri/derived/text.md", std::nullopt},
      {".kavri/derived/text.md", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(entry_owner(path), want) << path;
}

// The two names must be adjacent and in exact case, so .kavri/x/derived holds no pair. A path that
// ends at the pair is its own derived root.
TEST(DerivedRootOf, FindsFirstExactPair) {
  EXPECT_EQ(derived_root_of("/p/.kavri/derived/a/b"), "/p/.kavri/derived");
  EXPECT_EQ(derived_root_of("rel/.kavri/derived"), "rel/.kavri/derived");
  EXPECT_EQ(derived_root_of("/p/.KAVRI/derived/a"), std::nullopt);
  EXPECT_EQ(derived_root_of("/p/.kavri/x/derived"), std::nullopt);
}

TEST(StoreRecord, ComposesPathsLexically) {
  const Store store{"/p"};
  EXPECT_EQ(store.state_dir(), "/p/.kavri");
  EXPECT_EQ(store.derived(), "/p/.kavri/derived");
  EXPECT_EQ(store.rel("/p"), "");
  EXPECT_EQ(store.rel("/p/docs/a.pdf"), "docs/a.pdf");
  EXPECT_EQ(store.entry_dir("/p/docs/a.pdf"), "/p/.kavri/derived/docs/a.pdf");
  // For a store at "/" a plain join of root and name would begin with two slashes; the result must
  // have one.
  EXPECT_EQ(Store{"/"}.entry_dir("/x.pdf"), "/.kavri/derived/x.pdf");
}

// POSIX treats exactly two leading slashes as special, so "//a" keeps both while "///a//b/" falls
// to one. A ".." is dropped at the root but kept at the front of a relative path, and an empty
// path becomes ".".
TEST(Normpath, MatchesPosixRules) {
  EXPECT_EQ(detail::normpath("/p/docs/../docs/./a.pdf"), "/p/docs/a.pdf");
  EXPECT_EQ(detail::normpath("a/../b.pdf"), "b.pdf");
  EXPECT_EQ(detail::normpath("///a//b/"), "/a/b");
  EXPECT_EQ(detail::normpath("//a"), "//a");
  EXPECT_EQ(detail::normpath("/.."), "/");
  EXPECT_EQ(detail::normpath("../x"), "../x");
  EXPECT_EQ(detail::normpath(""), ".");
}

TEST_F(DerivedStoreTest, RealDirectoryChainRefusesLinksAndFiles) {
  fs::create_directories(root_ + "/s/a/b");
  EXPECT_TRUE(real_directory_chain(root_ + "/s", root_ + "/s"));
  EXPECT_TRUE(real_directory_chain(root_ + "/s", root_ + "/s/a/b"));
  EXPECT_FALSE(real_directory_chain(root_ + "/s", root_ + "/s/a/c"));  // missing
  EXPECT_FALSE(real_directory_chain(root_ + "/s/a", root_ + "/s"));    // not below
  // "/sx" begins with the text "/s" but is a sibling, so the comparison has to end at a component
  // boundary.
  EXPECT_FALSE(real_directory_chain(root_ + "/s", root_ + "/sx"));
  fs::create_directory_symlink(root_ + "/s/a", root_ + "/s/link");
  // link/b resolves to a real directory; the link one level above it is what makes the chain fail.
  EXPECT_FALSE(real_directory_chain(root_ + "/s", root_ + "/s/link/b"));
  { std::ofstream(root_ + "/s/file"); }
  EXPECT_FALSE(real_directory_chain(root_ + "/s", root_ + "/s/file"));
}

TEST_F(DerivedStoreTest, MakeRealDirectoriesCreatesPrivateLevels) {
  fs::create_directories(root_ + "/base");
  make_real_directories(root_ + "/base", root_ + "/base/a/b/c");
  struct stat st {};
  ASSERT_EQ(::lstat((root_ + "/base/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  make_real_directories(root_ + "/base", root_ + "/base/a/b/c");  // existing levels are fine
}

TEST_F(DerivedStoreTest, MakeRealDirectoriesRefusesWhatItCannotTrust) {
  fs::create_directories(root_ + "/base/real");
  fs::create_directory_symlink(root_ + "/base/real", root_ + "/base/link");
  { std::ofstream(root_ + "/base/file"); }
  try {
    make_real_directories(root_ + "/base", root_ + "/other/x");
    FAIL();
  } catch (const rt::OSError& e) {
    // A target outside the base is refused as a bad argument, and the message names both paths.
    EXPECT_EQ(e.error_number(), EINVAL);
    EXPECT_NE(std::string(e.what()).find(root_ + "/other/x is not under " + root_ + "/base"), std::string::npos);
  }
  // Both levels exist without being real directories. The message must name the level that blocks
  // the way, not the full target below it.
  for (const std::string& level : {root_ + "/base/link", root_ + "/base/file"}) {
    try {
      make_real_directories(root_ + "/base", level + "/x");
      FAIL() << level;
    } catch (const rt::OSError& e) {
      EXPECT_EQ(e.error_number(), ENOTDIR);
      EXPECT_NE(std::string(e.what()).find("not a real directory: " + level), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(root_ + "/base/real/x"));  // nothing created through the link
  // A base that does not exist fails as not found after its attempts.
  EXPECT_THROW(make_real_directories(root_ + "/missing", root_ + "/missing/x"), rt::FileNotFoundError);
}

TEST_F(DerivedStoreTest, PruneEmptyDirectoriesStopsAtBaseAndAtContent) {
  fs::create_directories(root_ + "/base/a/b/c");
  { std::ofstream(root_ + "/base/a/keep"); }
  // Removes c and then b, and stops at a because keep is in it. Once keep is gone, the next call
  // removes a as well but leaves base, although base is then empty.
  prune_empty_directories(root_ + "/base", root_ + "/base/a/b/c");
  EXPECT_FALSE(fs::exists(root_ + "/base/a/b"));
  EXPECT_TRUE(fs::exists(root_ + "/base/a/keep"));
  fs::remove(root_ + "/base/a/keep");
  prune_empty_directories(root_ + "/base", root_ + "/base/a");
  EXPECT_FALSE(fs::exists(root_ + "/base/a"));
  EXPECT_TRUE(fs::exists(root_ + "/base"));
  prune_empty_directories(root_ + "/base", root_ + "/base/gone");  // quietly nothing
}

TEST_F(DerivedStoreTest, VouchCreatesKeyOnFirstUseAndIsStable) {
  const std::string body(64, 'a');
  const std::string source(64, 'b');
  const std::string v1 = entry_vouch(body, source);
  EXPECT_EQ(v1.size(), 64u);
  EXPECT_EQ(v1.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat(key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat((root_ + "/home/.kavrirc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(entry_vouch(body, source), v1);
  // The two arguments are not interchangeable: swapping body and source digest gives another
  // vouch.
  EXPECT_NE(entry_vouch(source, body), v1);
  // One "?" per character outside ASCII, whatever its byte length.
  EXPECT_EQ(entry_vouch("\xc3\xa9", source), entry_vouch("?", source));
  EXPECT_EQ(entry_vouch("\xe4\xb8\xad", source), entry_vouch("?", source));
  fs::remove(key_path());
  EXPECT_NE(entry_vouch(body, source), v1);  // a new key changes every vouch
}

TEST_F(DerivedStoreTest, VouchRejectsUnsafeOrShortKeys) {
  struct Case {
    std::string bytes;
    mode_t mode;
    int err;  // 0: accepted
  };
  // A read bit for group or others gives EPERM, and fewer than 32 bytes gives EINVAL. Owner-only
  // modes pass even without the write bit, and a key longer than 32 bytes is accepted.
  const std::vector<Case> cases{
      {std::string(32, 'k'), 0640, EPERM}, {std::string(32, 'k'), 0604, EPERM}, {std::string(32, 'k'), 0400, 0},
      {std::string(31, 'k'), 0600, EINVAL}, {"", 0600, EINVAL},                  {std::string(40, 'k'), 0600, 0},
  };
  for (const Case& c : cases) {
    fs::remove(key_path());
    write_key(c.bytes, c.mode);
    if (c.err == 0) {
      EXPECT_EQ(entry_vouch("a", "b").size(), 64u);
    } else {
      try {
        entry_vouch("a", "b");
        ADD_FAILURE() << c.bytes.size() << " " << c.mode;
      } catch (const rt::OSError& e) {
        EXPECT_EQ(e.error_number(), c.err);
      }
    }
  }
  // All 40 bytes key the digest, not only the first 32.
  fs::remove(key_path());
  write_key(std::string(32, 'k') + "12345678", 0600);
  const std::string forty = entry_vouch("a", "b");
  fs::remove(key_path());
  write_key(std::string(32, 'k') + "87654321", 0600);
  EXPECT_NE(entry_vouch("a", "b"), forty);
  // A key read once and then opened to others fails: the test runs before the memo.
  ::chmod(key_path().c_str(), 0644);
  EXPECT_THROW(entry_vouch("a", "b"), rt::PermissionError);
  // A symbolic link to a private key is refused.
  fs::rename(key_path(), root_ + "/real.key");
  ::chmod((root_ + "/real.key").c_str(), 0600);
  fs::create_symlink(root_ + "/real.key", key_path());
  // The target is a full-length key with mode 0600, so the refusal comes from the link alone.
  EXPECT_THROW(entry_vouch("a", "b"), rt::PermissionError);
}

TEST(StoreResolverSeam, DefaultResolverFindsNoStore) {
  // The resolver handed out by default finds no store for a path, so tests that need one must
  // bring their own resolver.
  EXPECT_EQ(new_store_resolver()->owning_store("/anything"), std::nullopt);
}

}  // namespace
}  // namespace kavri::derived_store
