/*
 * Checks the derived store on real directories: pure path arithmetic first, then directory
 * creation and pruning, the vouch key, the judging of a store found on disk, and the registry that
 * decides which stores are trusted. A store is a tree with a marker file and a derived directory;
 * probing reads the marker, then compares the derived directory's device and inode with the
 * registry entries for the marker's id. Both fixtures redirect the user configuration directory
 * into a temp tree, so key, lock and registry are made afresh for each test. Because the key and
 * the registry are memoized by file state, the helpers that rewrite them take care that a new file
 * looks different from the last.
 */
#include "kavri/store/derived_store/derived_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <unordered_set>
#include <gtest/gtest.h>

#include "kavri/config/settings.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"

namespace kavri::derived_store {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temp root and points the configuration directory inside it. That
// directory is not created here, so tests can observe its creation on first use.
class DerivedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a mutable string.
    std::string tmpl = (fs::temp_directory_path() / "kavri-ds-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Links in the temp path itself are resolved, since the tests compare paths as text and the
    // code under test refuses linked levels.
    root_ = fs::canonical(tmpl).string();
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(root_ + "/home/.kavrirc");
  }
  void TearDown() override {
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  std::string key_path() const { return root_ + "/home/.kavrirc/store.key"; }
  // The inner block closes the stream before the mode and times are set; a later flush would move
  // the modification time again. The mode is set by chmod because the umask shapes what the stream
  // creates.
  void write_key(std::string_view bytes, mode_t mode) const {
    fs::create_directories(root_ + "/home/.kavrirc");
    { std::ofstream(key_path(), std::ios::binary) << bytes; }
    ::chmod(key_path().c_str(), mode);
    // A distinct modification time per write, so a replaced file never looks like
    // the one the key memo saw (timestamps are coarser than the test).
    static long tick = 1000;
    // The counter is static, so the times keep rising across all tests of one process and two
    // writes never share one.
    const struct timespec times[2] = {{tick, 0}, {tick, 0}};
    ++tick;
    ::utimensat(AT_FDCWD, key_path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  std::string root_;
  fs::path saved_config_dir_;
};

TEST(EntryOwner, SplitsMemberPathsLexically) {
  using Owner = std::optional<std::pair<std::string, std::string>>;
  // The owner is the text before the store joined to the text between the store and the last name:
  // "/p" and "docs/a.pdf" give "/p/docs/a.pdf". None of these paths exist, so the answer comes
  // from the text alone. The rows without an owner show that the last name must be a known entry
  // file in exact case, that dot-dot, doubled and trailing slashes are refused rather than
  // normalized, and that something must stand between store and file name.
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

TEST(DerivedRootOf, FindsFirstExactPair) {
  // The result ends with the pair itself, whatever follows it. The two names must be adjacent and
  // match in case.
  EXPECT_EQ(derived_root_of("/p/.kavri/derived/a/b"), "/p/.kavri/derived");
  EXPECT_EQ(derived_root_of("rel/.kavri/derived"), "rel/.kavri/derived");
  EXPECT_EQ(derived_root_of("/p/.KAVRI/derived/a"), std::nullopt);
  EXPECT_EQ(derived_root_of("/p/.kavri/x/derived"), std::nullopt);
}

TEST(StoreRecord, ComposesPathsLexically) {
  const Store store("/p");
  EXPECT_EQ(store.state_dir(), "/p/.kavri");
  EXPECT_EQ(store.derived(), "/p/.kavri/derived");
  // The root relative to itself is the empty string, not a dot.
  EXPECT_EQ(store.rel("/p"), "");
  EXPECT_EQ(store.rel("/p/docs/a.pdf"), "docs/a.pdf");
  EXPECT_EQ(store.entry_dir("/p/docs/a.pdf"), "/p/.kavri/derived/docs/a.pdf");
  // A root of "/" must not produce a doubled slash when paths are joined to it.
  EXPECT_EQ(Store("/").entry_dir("/x.pdf"), "/.kavri/derived/x.pdf");
  // Containment goes by whole components: "/pq/a" begins with the text "/p" but lies outside it. A
  // relative path is never inside an absolute root.
  for (const auto& [path, want] : std::vector<std::pair<std::string, bool>>{
           {"/p", true}, {"/p/docs/a.pdf", true}, {"/pq/a", false}, {"/P/a", false}, {"/", false}, {"p/a", false}})
    EXPECT_EQ(store.contains(path), want) << path;
  const Store top("/");
  EXPECT_EQ(top.state_dir(), "/.kavri");
  EXPECT_EQ(top.derived(), "/.kavri/derived");
  EXPECT_TRUE(top.contains("/a/b"));
  EXPECT_EQ(top.rel("/a/b"), "a/b");
}

TEST(StoreRecord, ValuesProbesAndIds) {
  const std::string id(32, 'a');
  EXPECT_EQ(Store("/p", id), Store("/p", id));
  EXPECT_NE(Store("/p", id), Store("/p", std::string(32, 'b')));
  EXPECT_EQ(std::hash<Store>{}(Store("/p", id)), std::hash<Store>{}(Store("/p", id)));
  // Looking up an equal but separately built probe needs both hash and equality to work by value.
  std::unordered_set<StoreProbe> probes{StoreProbe{"/p", StoreState::UNTRUSTED, id, "copied"}};
  EXPECT_EQ(probes.count(StoreProbe{"/p", StoreState::UNTRUSTED, id, "copied"}), 1u);
  // Only the available state yields a Store; the other two give none, even when the id is known.
  EXPECT_EQ((StoreProbe{"/p", StoreState::AVAILABLE, id, ""}.store()), Store("/p", id));
  EXPECT_EQ((StoreProbe{"/p", StoreState::UNTRUSTED, id, ""}.store()), std::nullopt);
  EXPECT_EQ((StoreProbe{"/p", StoreState::FOREIGN, "", "other_owner"}.store()), std::nullopt);
  // The enumerator compares directly with its text form, so callers can match on the string.
  EXPECT_TRUE(StoreState::FOREIGN == "store_foreign");
  EXPECT_EQ(state_value(StoreState::UNTRUSTED), "store_untrusted");
  EXPECT_EQ(state_value(StoreState::AVAILABLE), "available");
  EXPECT_EQ(ENTRY_FILE_NAMES.size(), 4u);
  // The images name is a directory of an entry, not one of its files, which is also why
  // entry_owner refuses a path ending in it.
  EXPECT_FALSE(is_entry_file_name(IMAGES_NAME));
  // An id is exactly 32 lowercase hexadecimal digits. The space row has the right length of 32, so
  // it fails on its characters and not on its size.
  for (const auto& [text, want] : std::vector<std::pair<std::string, bool>>{
           {id, true}, {"0123456789abcdef0123456789abcdef", true}, {"0123456789abcdeF0123456789abcdef", false},
           {std::string(31, 'a'), false}, {std::string(33, 'a'), false}, {" " + std::string(31, 'a'), false},
           {std::string(31, 'a') + "g", false}})
    EXPECT_EQ(detail::is_store_id(text), want) << text;
  EXPECT_EQ(detail::marker_text(id), "{\"layout\": 1, \"id\": \"" + id + "\"}\n");
  // The text has 21 characters before the id, 32 for the id and 3 after it, the newline included,
  // which makes 56.
  EXPECT_EQ(detail::marker_text(id).size(), 56u);
}

TEST(Normpath, MatchesPosixRules) {
  EXPECT_EQ(rt::fsio::normpath("/p/docs/../docs/./a.pdf"), "/p/docs/a.pdf");
  EXPECT_EQ(rt::fsio::normpath("a/../b.pdf"), "b.pdf");
  // Three or more leading slashes collapse to one, while exactly two are kept because POSIX lets
  // that form have its own meaning.
  EXPECT_EQ(rt::fsio::normpath("///a//b/"), "/a/b");
  EXPECT_EQ(rt::fsio::normpath("//a"), "//a");
  // At the root a dot-dot has nowhere to go and vanishes; at the start of a relative path it must
  // stay.
  EXPECT_EQ(rt::fsio::normpath("/.."), "/");
  EXPECT_EQ(rt::fsio::normpath("../x"), "../x");
  EXPECT_EQ(rt::fsio::normpath(""), ".");
}

TEST_F(DerivedStoreTest, RealDirectoryChainRefusesLinksAndFiles) {
  fs::create_directories(root_ + "/s/a/b");
  // The base counts as a chain of its own, with no level below it to check.
  EXPECT_TRUE(real_directory_chain(root_ + "/s", root_ + "/s"));
  EXPECT_TRUE(real_directory_chain(root_ + "/s", root_ + "/s/a/b"));
  EXPECT_FALSE(real_directory_chain(root_ + "/s", root_ + "/s/a/c"));  // missing
  EXPECT_FALSE(real_directory_chain(root_ + "/s/a", root_ + "/s"));    // not below
  // The sibling shares the text prefix of the base but is not below it.
  EXPECT_FALSE(real_directory_chain(root_ + "/s", root_ + "/sx"));
  fs::create_directory_symlink(root_ + "/s/a", root_ + "/s/link");
  // The directory b does exist through the link, so only a check of each level that does not
  // follow links can refuse this path.
  EXPECT_FALSE(real_directory_chain(root_ + "/s", root_ + "/s/link/b"));
  { std::ofstream(root_ + "/s/file"); }
  EXPECT_FALSE(real_directory_chain(root_ + "/s", root_ + "/s/file"));
}

TEST_F(DerivedStoreTest, MakeRealDirectoriesCreatesPrivateLevels) {
  fs::create_directories(root_ + "/base");
  make_real_directories(root_ + "/base", root_ + "/base/a/b/c");
  struct stat st {};
  // lstat does not follow links, so a link in this place would not pass for a directory.
  ASSERT_EQ(::lstat((root_ + "/base/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Levels that the call creates are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  make_real_directories(root_ + "/base", root_ + "/base/a/b/c");  // existing levels are fine
}

TEST_F(DerivedStoreTest, MakeRealDirectoriesRefusesWhatItCannotTrust) {
  fs::create_directories(root_ + "/base/real");
  fs::create_directory_symlink(root_ + "/base/real", root_ + "/base/link");
  { std::ofstream(root_ + "/base/file"); }
  try {
    // A target outside the base is refused with EINVAL, and the message names both paths.
    make_real_directories(root_ + "/base", root_ + "/other/x");
    FAIL();
  } catch (const rt::OSError& e) {
    EXPECT_EQ(e.error_number(), EINVAL);
    EXPECT_NE(std::string(e.what()).find(root_ + "/other/x is not under " + root_ + "/base"), std::string::npos);
  }
  // A link to a real directory and a plain file fail alike. The message names the level that
  // stopped the walk, not the full path that was asked for.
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
  // The walk goes upward: c and b are empty and go, a still holds keep and ends it.
  prune_empty_directories(root_ + "/base", root_ + "/base/a/b/c");
  EXPECT_FALSE(fs::exists(root_ + "/base/a/b"));
  EXPECT_TRUE(fs::exists(root_ + "/base/a/keep"));
  fs::remove(root_ + "/base/a/keep");
  // The starting directory is itself removed when empty, but the base stays even though it is
  // empty as well.
  prune_empty_directories(root_ + "/base", root_ + "/base/a");
  EXPECT_FALSE(fs::exists(root_ + "/base/a"));
  EXPECT_TRUE(fs::exists(root_ + "/base"));
  prune_empty_directories(root_ + "/base", root_ + "/base/gone");  // quietly nothing
}

TEST_F(DerivedStoreTest, VouchCreatesKeyOnFirstUseAndIsStable) {
  const std::string body(64, 'a');
  const std::string source(64, 'b');
  const std::string v1 = entry_vouch(body, source);
  // A vouch is 64 lowercase hexadecimal digits.
  EXPECT_EQ(v1.size(), 64u);
  EXPECT_EQ(v1.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat(key_path().c_str(), &st), 0);
  // A newly made key is 32 bytes, and both the file and its directory are closed to everyone but
  // the owner.
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat((root_ + "/home/.kavrirc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(entry_vouch(body, source), v1);
  // The two arguments have separate roles, so swapping them gives another vouch.
  EXPECT_NE(entry_vouch(source, body), v1);
  // One "?" per character outside ASCII, whatever its byte length.
  EXPECT_EQ(entry_vouch("\xc3\xa9", source), entry_vouch("?", source));
  // Three bytes in UTF-8, yet still a single character and so a single "?".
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
  // Read permission for group or others is refused with EPERM, while 0400 passes because the owner
  // alone can read. Fewer than 32 bytes is EINVAL; more than 32 is accepted.
  const std::vector<Case> cases{
      {std::string(32, 'k'), 0640, EPERM}, {std::string(32, 'k'), 0604, EPERM}, {std::string(32, 'k'), 0400, 0},
      {std::string(31, 'k'), 0600, EINVAL}, {"", 0600, EINVAL},                  {std::string(40, 'k'), 0600, 0},
  };
  for (const Case& c : cases) {
    // The old key is removed first because an ordinary user could not reopen the 0400 file for
    // writing.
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
  // Both keys have the same length and the same first 32 bytes, so only the tail can make the two
  // vouches differ.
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
  // The target is back at mode 0600, so the link is the only ground left for refusal.
  fs::create_symlink(root_ + "/real.key", key_path());
  EXPECT_THROW(entry_vouch("a", "b"), rt::PermissionError);
}

// Real stores in a temp tree, with the registry and key in a temp configuration
// directory.
class StoreTest : public DerivedStoreTest {
 protected:
  // The id in every marker that make_store writes by default. Several stores in one test may
  // therefore share it, and only the identity of their derived directories tells them apart.
  static constexpr const char* ID = "0123456789abcdef0123456789abcdef";
  std::string config_dir() const { return root_ + "/home/.kavrirc"; }
  std::string registry() const { return config_dir() + "/stores.json"; }

  // A sound store at `dir` as store creation leaves it, not yet registered.
  std::string make_store(const std::string& name, const std::optional<std::string>& marker = std::nullopt) const {
    // Modes are set explicitly afterwards, since create_directories follows the umask and the
    // probe judges permission bits. A caller's marker text is written as it stands, valid or not.
    const std::string dir = root_ + "/" + name;
    fs::create_directories(dir + "/.kavri/derived");
    ::chmod((dir + "/.kavri").c_str(), 0700);
    ::chmod((dir + "/.kavri/derived").c_str(), 0700);
    write_file(dir + "/.kavri/store.json", marker ? *marker : detail::marker_text(ID), 0600);
    return dir;
  }
  // The stream is closed by its own block before the mode changes, so the full text is on file
  // when the helper returns.
  static void write_file(const std::string& path, std::string_view bytes, mode_t mode) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
    ::chmod(path.c_str(), mode);
  }
  static std::string read(const std::string& path) { return rt::fsio::read_file(path); }
  // Tells whether the registry was replaced: a write puts a new file in its place, so an unchanged
  // number means that nothing was written. A failed lstat gives 0.
  static ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Joins state and reason with a slash so that one string compares both. A probe with no reason
  // ends in the slash, as in "store_untrusted/", and "none" means that no marker was found.
  static std::string reason_of(const std::string& dir) {
    const auto probe = probe_store(dir);
    return probe ? std::string(state_value(probe->state)) + "/" + probe->reason : "none";
  }
  // Writes a registry by hand, with a fresh inode so no memo mistakes it for the last.
  void write_registry_text(std::string_view text, mode_t mode = 0600) const {
    fs::create_directories(config_dir());
    // Removing the name also clears a link left there by a test, so the text is not written
    // through to its target.
    fs::remove(registry());
    write_file(registry(), text, mode);
  }
  // Takes the numbers from the derived directory itself, in the field form of the registry, so
  // that a handwritten entry matches the store on disk.
  std::string identity_json(const std::string& dir) const {
    struct stat st {};
    EXPECT_EQ(::lstat((dir + "/.kavri/derived").c_str(), &st), 0);
    return "\"device\": " + std::to_string(st.st_dev) + ", \"inode\": " + std::to_string(st.st_ino);
  }
  // Changing a file's owner needs root, so the ownership checks run only then.
  static bool is_root() { return ::geteuid() == 0; }
};

TEST_F(StoreTest, ProbeFindsNoMarker) {
  fs::create_directories(root_ + "/plain");
  EXPECT_EQ(probe_store(root_ + "/plain"), std::nullopt);
  // A derived directory alone does not make a store; without store.json the probe gives no result,
  // just as for a missing path.
  fs::create_directories(root_ + "/bare/.kavri/derived");
  EXPECT_EQ(probe_store(root_ + "/bare"), std::nullopt);
  EXPECT_EQ(probe_store(root_ + "/missing"), std::nullopt);
}

TEST_F(StoreTest, ProbeJudgesShapeAndPermissionsInOrder) {
  // derived_missing wins over a malformed marker.
  const std::string a = make_store("a", "garbage");
  fs::remove(a + "/.kavri/derived");
  // The garbage in the marker would give another reason, so this one shows that the directory is
  // looked at first.
  EXPECT_EQ(reason_of(a), "store_foreign/derived_missing");

  const std::string real = make_store("real");
  fs::create_directories(root_ + "/linked");
  // The link leads to a sound store, so the refusal rests on the link and not on what it points
  // to.
  fs::create_directory_symlink(real + "/.kavri", root_ + "/linked/.kavri");
  EXPECT_EQ(reason_of(root_ + "/linked"), "store_foreign/not_a_real_tree");

  const std::string d = make_store("d");
  fs::remove(d + "/.kavri/derived");
  fs::create_directories(root_ + "/elsewhere");
  fs::create_directory_symlink(root_ + "/elsewhere", d + "/.kavri/derived");
  EXPECT_EQ(reason_of(d), "store_foreign/not_a_real_tree");

  const std::string m = make_store("m");
  // The marker keeps its valid text and is only reached through a link, which is enough to refuse
  // it.
  fs::rename(m + "/.kavri/store.json", m + "/marker");
  fs::create_symlink(m + "/marker", m + "/.kavri/store.json");
  EXPECT_EQ(reason_of(m), "store_foreign/not_a_real_tree");
  if (is_root()) {  // shape is judged before ownership
    // lchown changes the link itself, so the target still belongs to the user running the test.
    ASSERT_EQ(::lchown((m + "/.kavri/store.json").c_str(), 65534, 65534), 0);
    EXPECT_EQ(reason_of(m), "store_foreign/not_a_real_tree");
    for (const std::string level : {"/.kavri", "/.kavri/derived", "/.kavri/store.json"}) {
      // The lengths of the three levels are 7, 15 and 18, which gives each store its own name.
      const std::string o = make_store("o" + std::to_string(level.size()));
      ASSERT_EQ(::lchown((o + level).c_str(), 65534, 65534), 0);
      EXPECT_EQ(reason_of(o), "store_foreign/other_owner") << level;
    }
  }

  struct Case {
    std::string member;
    mode_t mode;
    std::string want;
  };
  // Group write is tolerated on .kavri but not on the derived directory or the marker, and write
  // for others is refused on .kavri. Read and search bits for group or others do no harm. The rows
  // that end in "store_untrusted/" passed every shape check and are merely not registered.
  const std::vector<Case> cases{
      {"/.kavri", 0775, "store_untrusted/"},
      {"/.kavri", 0777, "store_foreign/shared_writable"},
      {"/.kavri/derived", 0770, "store_foreign/shared_writable"},
      {"/.kavri/derived", 0705, "store_untrusted/"},
      {"/.kavri/store.json", 0620, "store_foreign/shared_writable"},
      {"/.kavri/store.json", 0644, "store_untrusted/"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new store for each row keeps one row's mode from affecting the next.
    const std::string s = make_store("perm" + std::to_string(n++));
    ASSERT_EQ(::chmod((s + c.member).c_str(), c.mode), 0);
    EXPECT_EQ(reason_of(s), c.want) << c.member << " " << std::oct << c.mode;
  }
}

TEST_F(StoreTest, ProbeReadsOnlyAValidMarker) {
  const std::string id = ID;
  const std::string sound = "{\"layout\": 1, \"id\": \"" + id + "\"}";
  std::string padded = sound;
  // Filled up to 4096 characters with blanks, so that whatever is appended lies beyond the part of
  // the marker that is read.
  padded.resize(4096, ' ');
  // Text that fails to decode or parse is unreadable; parsed JSON with the wrong shape or values
  // is invalid. The long pad row is cut off inside its string and no longer parses, whereas
  // garbage behind the 4096 blanks goes unseen and the marker passes. A layout of 1.0 equals 1,
  // but true does not count as a number. Extra fields and surrounding blank space are allowed.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"\xEF\xBB\xBF" + sound, "store_foreign/marker_unreadable"},
      {"{\"layout\": 1, \"id\": \"\xff\"}", "store_foreign/marker_unreadable"},
      {"", "store_foreign/marker_unreadable"},
      {"{\"layout\": 1, \"id\": \"" + id + "\", \"pad\": \"" + std::string(4100, 'x') + "\"}",
       "store_foreign/marker_unreadable"},
      {sound + "x", "store_foreign/marker_unreadable"},
      {padded + "trailing garbage \xff", "store_untrusted/"},
      {"[1]", "store_foreign/marker_invalid"},
      {"{\"layout\": 2, \"id\": \"" + id + "\"}", "store_foreign/marker_invalid"},
      {"{\"id\": \"" + id + "\"}", "store_foreign/marker_invalid"},
      {"{\"layout\": true, \"id\": \"" + id + "\"}", "store_foreign/marker_invalid"},
      {"{\"layout\": 1, \"id\": \"0123456789ABCDEF0123456789abcdef\"}", "store_foreign/marker_invalid"},
      {"{\"layout\": 1, \"id\": \"" + id.substr(1) + "\"}", "store_foreign/marker_invalid"},
      {"{\"layout\": 1, \"id\": 12}", "store_foreign/marker_invalid"},
      {"{\"id\": \"" + id + "\", \"extra\": [1], \"layout\": 1.0}", "store_untrusted/"},
      {"\n  " + sound + "\n\n", "store_untrusted/"},
  };
  int n = 0;
  for (const auto& [marker, want] : cases) {
    const std::string s = make_store("mk" + std::to_string(n++), marker);
    EXPECT_EQ(reason_of(s), want) << marker.substr(0, 80);
  }
  // The limit counts characters, not bytes.
  std::string wide;
  // These 3000 characters take 6000 bytes, which is over 4096, yet the whole marker has only 3064
  // characters and is read to its end.
  for (int i = 0; i < 3000; ++i) wide += "\xc3\xa9";
  const std::string w = make_store("wide", "{\"layout\": 1, \"id\": \"" + id + "\", \"p\": \"" + wide + "\"}");
  EXPECT_EQ(reason_of(w), "store_untrusted/");
  const std::string fa = make_store("foreign-id", "[]");
  // An invalid marker yields no id, so the probe leaves it empty.
  EXPECT_EQ(probe_store(fa)->store_id, "");
}

TEST_F(StoreTest, TrustFollowsTheDerivedDirectoryIdentity) {
  const std::string p = make_store("p");
  // Before registration the id is already known from the marker, and the empty reason says that
  // the registry does not list this id at all.
  const StoreProbe untrusted{p, StoreState::UNTRUSTED, ID, ""};
  EXPECT_EQ(probe_store(p), untrusted);
  register_store(ID, p);
  EXPECT_EQ(probe_store(p), (StoreProbe{p, StoreState::AVAILABLE, ID, ""}));
  EXPECT_EQ(probe_store(p)->store(), Store(p, ID));
  // A move within the filesystem keeps the identity, so the store stays trusted.
  fs::rename(p, root_ + "/moved");
  EXPECT_EQ(probe_store(root_ + "/moved")->state, StoreState::AVAILABLE);
  // A copy has a new derived directory: known id, not trusted.
  fs::copy(root_ + "/moved", root_ + "/copy", fs::copy_options::recursive);
  ::chmod((root_ + "/copy/.kavri/derived").c_str(), 0700);
  EXPECT_EQ(probe_store(root_ + "/copy"), (StoreProbe{root_ + "/copy", StoreState::UNTRUSTED, ID, "copied"}));
  // Trusting the copy and forgetting it again leaves the original trusted.
  register_store(ID, root_ + "/copy");
  // One id can hold several locations, so registering the copy adds to the original instead of
  // displacing it.
  EXPECT_EQ(probe_store(root_ + "/copy")->state, StoreState::AVAILABLE);
  forget_root(ID, root_ + "/copy");
  EXPECT_EQ(probe_store(root_ + "/copy")->reason, "copied");
  EXPECT_EQ(probe_store(root_ + "/moved")->state, StoreState::AVAILABLE);
  // A location without identity trusts exactly its own root.
  const std::string legacy = make_store("legacy");
  // This replaces the whole registry, so the moved store and the copy are no longer listed. The
  // location is a bare string, a form that carries no device or inode.
  write_registry_text("{\"stores\": {\"" + std::string(ID) + "\": [\"" + legacy + "\"]}}");
  EXPECT_EQ(probe_store(legacy)->state, StoreState::AVAILABLE);
  // The id is still listed, though for another root, and that is what makes the reason "copied".
  EXPECT_EQ(probe_store(root_ + "/copy")->reason, "copied");
  // A derived directory replaced at the same root is not the trusted one.
  register_store(ID, legacy);
  // The old directory is renamed, not deleted: a freed inode number could go to the new directory
  // and make it look like the registered one.
  fs::rename(legacy + "/.kavri/derived", legacy + "/old-derived");
  fs::create_directory(legacy + "/.kavri/derived");
  ::chmod((legacy + "/.kavri/derived").c_str(), 0700);
  EXPECT_EQ(probe_store(legacy)->reason, "copied");
}

TEST_F(StoreTest, ResolverStopsAtTheDeepestMarkedStore) {
  const std::string outer = make_store("outer");
  register_store(ID, outer);
  fs::create_directories(outer + "/docs/sub");
  StoreResolver resolver;
  // The walk starts at docs/sub, finds no marker there or in docs, and ends at the outer store.
  EXPECT_EQ(resolver.owning_store(outer + "/docs/sub"), Store(outer, ID));
  // An unavailable nested store owns its tree: the outer store is not used instead.
  fs::create_directories(outer + "/docs/inner/.kavri/derived");
  write_file(outer + "/docs/inner/.kavri/store.json", "junk", 0600);
  StoreResolver fresh;
  // The path x was never created; the walk starts from it all the same and meets the broken inner
  // store first.
  EXPECT_EQ(fresh.owning_store(outer + "/docs/inner/x"), std::nullopt);
  // deepest gives back the probe itself, so a caller can still learn why no store was offered.
  EXPECT_EQ(fresh.deepest(outer + "/docs/inner/x")->reason, "marker_unreadable");
  EXPECT_EQ(fresh.owning_store(outer + "/docs"), Store(outer, ID));
  // Memoized: a later change is not seen by the same resolver.
  fs::remove_all(outer + "/.kavri");
  // This resolver was never asked about docs/sub, but it meets an answer it already holds on the
  // way up.
  EXPECT_EQ(fresh.owning_store(outer + "/docs/sub"), Store(outer, ID));
  // A new resolver looks at the disk again and finds that the marker is gone.
  EXPECT_EQ(new_store_resolver()->owning_store(outer + "/docs/sub"), std::nullopt);
}

TEST_F(StoreTest, FirstRegistrationCreatesPrivateStateAndExactText) {
  // Captures log output so the test can show that a missing registry is an ordinary state and
  // causes no warning.
  rt::log::CaptureSink logs;
  EXPECT_TRUE(detail::load_locations()->ids.empty());
  EXPECT_TRUE(load_registry().empty());
  EXPECT_TRUE(registered_store_roots().empty());
  struct stat none {};
  EXPECT_FALSE(detail::trusted(ID, "/nowhere", none));
  // Reading must leave no trace: none of the calls above may create the configuration directory.
  EXPECT_FALSE(fs::exists(config_dir()));
  forget_root(ID, "/nowhere");
  EXPECT_FALSE(fs::exists(registry()));
  EXPECT_TRUE(logs.lines().empty());

  const std::string p = make_store("p");
  register_store(ID, p);
  struct stat st {};
  // The first write creates the configuration directory, the lock directory, the lock file and the
  // registry, each with its own mode.
  for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
           {config_dir(), 0700}, {config_dir() + "/locks", 0700}, {config_dir() + "/locks/stores.lock", 0644},
           {registry(), 0600}}) {
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
  ASSERT_EQ(::lstat((p + "/.kavri/derived").c_str(), &st), 0);
  // The text is compared in full: one space per indent level, version before stores, and no
  // newline at the end.
  EXPECT_EQ(read(registry()), "{\n \"version\": 2,\n \"stores\": {\n  \"" + std::string(ID) +
                                  "\": [\n   {\n    \"root\": \"" + p + "\",\n    \"device\": " +
                                  std::to_string(st.st_dev) + ",\n    \"inode\": " + std::to_string(st.st_ino) +
                                  "\n   }\n  ]\n }\n}");
  forget_root(ID, p);
  // Removing the last root of an id removes the id too, so no empty list is left behind.
  EXPECT_EQ(read(registry()), "{\n \"version\": 2,\n \"stores\": {}\n}");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(StoreTest, UnusableRegistryIsReportedAndNeverOverwritten) {
  const std::string p = make_store("p");
  // A registry that would make the store available. The permission and file type rows use it
  // unchanged, so their failure cannot come from the content.
  const std::string good = "{\"version\": 2, \"stores\": {\"" + std::string(ID) + "\": [{\"root\": \"" + p + "\", " +
                           identity_json(p) + "}]}}";
  const std::string path = registry();
  const std::string private_msg = "store registry " + path + " is not a private regular file of this user";
  const std::string table_msg = "store registry " + path + " has no `stores` table";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string message;  // a prefix of the error's text
  };
  // Three groups: a file that is not a private regular one, text that cannot be decoded or parsed,
  // and JSON without a stores object. In the UTF-8 row 13 characters stand before the bad byte,
  // hence position 13 counted from zero.
  const std::vector<Case> cases{
      {"group-writable", [&] { write_registry_text(good, 0664); }, private_msg},
      {"symlink", [&] {
         write_file(root_ + "/good.json", good, 0600);
         fs::remove(path);
         fs::create_symlink(root_ + "/good.json", path);
       }, private_msg},
      {"directory", [&] { fs::remove(path); fs::create_directory(path); }, private_msg},
      {"truncated", [&] { write_registry_text(good.substr(0, 20)); },
       "store registry " + path + " is unreadable: "},
      {"bom", [&] { write_registry_text("\xEF\xBB\xBF" + good); },
       "store registry " + path + " is unreadable: Unexpected UTF-8 BOM"},
      {"bad utf-8", [&] { write_registry_text("{\"stores\": {\"\xff\": []}}"); },
       "store registry " + path + " is unreadable: 'utf-8' codec can't decode byte 0xff in position 13"},
      {"array", [&] { write_registry_text("[]"); }, table_msg},
      {"stores array", [&] { write_registry_text("{\"stores\": []}"); }, table_msg},
      {"no stores", [&] { write_registry_text("{\"version\": 2}"); }, table_msg},
  };
  if (is_root()) {
    // The content and mode are good, so the foreign owner alone makes the registry unusable.
    write_registry_text(good, 0600);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    rt::log::CaptureSink logs;
    EXPECT_EQ(probe_store(p)->state, StoreState::UNTRUSTED);
    EXPECT_THROW(register_store(ID, p), RegistryUnreadable);
    fs::remove(path);
  }
  for (const Case& c : cases) {
    fs::create_directories(config_dir());
    c.setup();
    rt::log::CaptureSink logs;
    // The reason is empty and not "copied", because nothing at all is taken from a registry that
    // cannot be used.
    EXPECT_EQ(probe_store(p), (StoreProbe{p, StoreState::UNTRUSTED, ID, ""})) << c.name;
    // One probe gives exactly one warning. A new sink for each case keeps earlier messages out of
    // the count.
    ASSERT_EQ(logs.records().size(), 1u) << c.name;
    const std::string warning = logs.records().front().message;
    EXPECT_EQ(warning.rfind(c.message, 0), 0u) << c.name << ": " << warning;
    EXPECT_NE(warning.find("; no derived store is trusted until it is fixed"), std::string::npos);
    // is_regular_file follows links, so the symlink row compares the text of the linked file. The
    // directory row has no text to compare.
    const auto before = fs::is_regular_file(path) ? read(path) : std::string();
    try {
      register_store(ID, p);
      ADD_FAILURE() << c.name;
    } catch (const RegistryUnreadable& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      const rt::OSError& as_os = e;  // a file-system error for every handler of those
      EXPECT_STREQ(as_os.type_name(), "RegistryUnreadable");
    }
    // Forgetting a root would rewrite the file as well, so it refuses in the same way as
    // registering.
    EXPECT_THROW(forget_root(ID, p), RegistryUnreadable);
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(read(path), before) << c.name;
    }
    // One row leaves a directory here, which may need more than a plain remove; a link is removed
    // without touching its target.
    fs::remove_all(path);
  }
  write_registry_text(good, 0644);  // readable by others is fine
  EXPECT_EQ(probe_store(p)->state, StoreState::AVAILABLE);
}

TEST_F(StoreTest, ReaderKeepsWhatItCanAndWriterNormalizes) {
  const std::string a(32, 'a');
  const std::string b(32, 'b');
  const std::string c(32, 'c');
  // Mixes usable and unusable entries, so that dropping one must not lose its neighbours. The
  // foreign version number and the extra top-level field do not stop the reading.
  write_registry_text("{\"version\": 7, \"stores\": {"
                      "\"" + b + "\": [\"/legacy\", {\"root\": \"/x\", \"device\": \"12\", \"inode\": 7.9},"
                      " {\"root\": \"/n\", \"device\": null}, {\"root\": 3}, 5, {\"root\": \"/t\", \"device\": true}],"
                      "\"" + a + "\": [],"
                      "\"" + std::string(32, 'A') + "\": [\"/upper\"], \"" + std::string(31, 'c') + "\": [\"/short\"],"
                      "\"" + c + "\": {\"root\": \"/obj\"}, \"extra\": 1}, \"more\": true}");
  const auto map = detail::load_locations();
  // Only ids of 32 lowercase hexadecimal digits that map to a list survive. The upper-case id, the
  // short id, the one holding an object and "extra" are dropped.
  ASSERT_EQ(map->ids.size(), 2u);
  // The reader keeps the order of the file, where b stands before a.
  EXPECT_EQ(map->ids[0].first, b);
  // Numbers are converted leniently: "12" becomes 12, 7.9 becomes 7 and true becomes 1, while an
  // absent field becomes -1. A null device drops its entry, as does a root that is not a string or
  // an entry that is a bare number.
  EXPECT_EQ(map->ids[0].second, (std::vector<detail::Location>{{"/legacy", -1, -1}, {"/x", 12, 7}, {"/t", 1, -1}}));
  EXPECT_EQ(map->ids[1], (std::pair<std::string, std::vector<detail::Location>>{a, {}}));
  EXPECT_EQ(detail::load_locations(), map);  // unchanged file: the memo's own map

  const std::string p = make_store("p");
  register_store(b, p);
  const std::string text = read(registry());
  // Writing sets the version to 2 and sorts the ids, so a now comes before b. The empty list of a
  // is kept.
  EXPECT_EQ(text.rfind("{\n \"version\": 2,\n \"stores\": {\n  \"" + a + "\": [],\n  \"" + b + "\": [\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\"root\": \"/legacy\",\n    \"device\": -1,\n    \"inode\": -1"), std::string::npos);
  // What the reader skipped is not carried over, so the first write removes it from the file for
  // good.
  EXPECT_EQ(text.find("/upper"), std::string::npos);
  EXPECT_EQ(text.find("/obj"), std::string::npos);
  // This view gives the roots without identity. The new root p goes in front and the older ones
  // keep their order.
  EXPECT_EQ(load_registry(), (std::vector<std::pair<std::string, std::vector<std::string>>>{
                                 {a, {}}, {b, {p, "/legacy", "/x", "/t"}}}));
}

TEST_F(StoreTest, RegistrationOrdersCapsAndSkipsNeedlessWrites) {
  std::vector<std::string> roots;
  for (int i = 0; i < 9; ++i) roots.push_back(make_store("r" + std::to_string(i)));
  for (const std::string& r : roots) register_store(ID, r);
  auto listed = load_registry();
  ASSERT_EQ(listed.size(), 1u);
  // Nine stores were registered and eight are kept, newest first: r8 down to r1.
  EXPECT_EQ(listed[0].second, (std::vector<std::string>(roots.rbegin(), roots.rbegin() + 8)));
  EXPECT_EQ(probe_store(roots[0])->reason, "copied");  // the least recent one fell off

  const ino_t before = inode_of(registry());
  register_store(ID, roots[8]);  // already first, same identity
  EXPECT_EQ(inode_of(registry()), before);
  register_store(ID, roots[7]);
  // r7 was second, so registering it again has to move it to the front, which means a write even
  // though its identity is unchanged.
  EXPECT_NE(inode_of(registry()), before);
  EXPECT_EQ(load_registry()[0].second.front(), roots[7]);

  const ino_t again = inode_of(registry());
  // The old directory is kept aside so its inode number cannot be reused.
  fs::rename(roots[7] + "/.kavri/derived", roots[7] + "/old-derived");
  fs::create_directory(roots[7] + "/.kavri/derived");
  ::chmod((roots[7] + "/.kavri/derived").c_str(), 0700);
  register_store(ID, roots[7]);  // a new derived directory: a new identity to record
  // The root is already first, so the changed inode of its derived directory is the only thing
  // that makes this write necessary.
  EXPECT_NE(inode_of(registry()), again);
  EXPECT_EQ(probe_store(roots[7])->state, StoreState::AVAILABLE);

  const ino_t kept = inode_of(registry());
  // An unknown root under a known id and a known root under an unknown id both change nothing, so
  // the file is not replaced.
  forget_root(ID, "/not/there");
  forget_root(std::string(32, 'e'), roots[7]);
  EXPECT_EQ(inode_of(registry()), kept);
  // r0 fell off the list earlier, so forgetting r1 to r8 empties it and the id goes with the last
  // root.
  for (int i = 1; i < 9; ++i) forget_root(ID, roots[i]);
  EXPECT_TRUE(load_registry().empty());
}

TEST_F(StoreTest, RegisteredRootsComeDeepestFirst) {
  const std::string a(32, 'a');
  const std::string b(32, 'b');
  write_registry_text("{\"stores\": {\"" + a + "\": [\"/a\", \"/a/b/c\"], \"" + b + "\": [\"/z/y\", \"/a/x\", \"/a\"]}}");
  // More components come first: "/a/b/c" has three, "/a/x" and "/z/y" have two and are ordered by
  // text, not by their place in the registry. "/a" is held by both ids but is listed once.
  EXPECT_EQ(registered_store_roots(), (std::vector<std::string>{"/a/b/c", "/a/x", "/z/y", "/a"}));
}

TEST_F(StoreTest, RegistrationRefusesBadIdsDerivedDirsAndLockLinks) {
  const std::string p = make_store("p");
  try {
    // The id has the right length and fails only because of its upper-case digits.
    register_store("0123456789ABCDEF0123456789abcdef", p);
    FAIL();
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid store id: '0123456789ABCDEF0123456789abcdef'");
  }
  EXPECT_FALSE(fs::exists(config_dir()));  // no lock was taken

  const std::string linked = root_ + "/linked";
  fs::create_directories(linked + "/.kavri");
  // The link leads to a sound derived directory, whose identity must not be recorded for this
  // other root.
  fs::create_directory_symlink(p + "/.kavri/derived", linked + "/.kavri/derived");
  try {
    register_store(ID, linked);
    FAIL();
  } catch (const rt::OSError& e) {
    EXPECT_EQ(e.error_number(), ENOTDIR);
    EXPECT_NE(std::string(e.what()).find("not a real directory: " + linked + "/.kavri/derived"), std::string::npos);
  }
  EXPECT_THROW(register_store(ID, root_ + "/absent"), rt::FileNotFoundError);
  // Neither failure may leave a registry behind.
  EXPECT_FALSE(fs::exists(registry()));

  fs::create_directories(config_dir() + "/locks");
  // Any lock file left by the calls above has to go first, since create_symlink fails when the
  // name is taken.
  fs::remove(config_dir() + "/locks/stores.lock");
  fs::create_symlink(root_ + "/target.lock", config_dir() + "/locks/stores.lock");
  try {
    register_store(ID, p);
    FAIL();
  } catch (const rt::OSError& e) {
    EXPECT_EQ(e.error_number(), ELOOP);
    EXPECT_NE(std::string(e.what()).find("refusing to open lock file through a symlink: " + config_dir() +
                                         "/locks/stores.lock"),
              std::string::npos)
        << e.what();
  }
  // The link pointed to a file that did not exist; opening through it for creation would have made
  // that file.
  EXPECT_FALSE(fs::exists(root_ + "/target.lock"));
  EXPECT_FALSE(fs::exists(registry()));
}

TEST_F(StoreTest, RegistryLockExcludesAnotherHolder) {
  const rt::fsio::FileLock held = detail::registry_locked();
  // The second attempt comes from the same process and must still fail, so the lock has to exclude
  // other holders within one process too.
  EXPECT_FALSE(rt::fsio::FileLock::try_acquire(config_dir() + "/locks/stores.lock").has_value());
}

TEST_F(StoreTest, KeyIsCreatedUnderTheRegistryLock) {
  // Taken before the thread starts, so the creator cannot get ahead of it.
  rt::fsio::FileLock held = detail::registry_locked();
  // With no key on disk the thread has to create one, which is the step that needs the lock.
  fs::remove(key_path());
  // Another holder of the lock keeps the creator waiting; release it from a thread.
  std::atomic<bool> done{false};
  std::thread creator([&] {
    (void)entry_vouch("a", "b");
    done = true;
  });
  // The pause gives a creator that ignores the lock time to finish and be noticed. A slow thread
  // cannot make the check fail, because done stays false while it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  // The release must come before the join, or the thread would wait for the lock and the test for
  // the thread.
  held.release();
  creator.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(fs::file_size(key_path()), 32u);
}

}  // namespace
}  // namespace kavri::derived_store
