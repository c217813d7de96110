// Store resolution, root selection, creation and trust, and the ignore files, on
// real directories with HOME and the user configuration in a temporary tree.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "config/process_env_guard.h"
#include "kavri/config/settings.h"
#include "kavri/store/derived_store/derived_store.h"
#include "kavri/store/web_db.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/re.h"
#include "test_files.h"

namespace kavri::derived_store {
namespace {

namespace fs = std::filesystem;
using test_support::read_all;
using test_support::write_file;

// Each test runs on its own real directory tree, with HOME and the user configuration directory
// inside it. home_ lies directly below root_, so root_ is an ancestor of home, which the
// public-directory checks rely on.
class StoreRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a mutable string and not a
    // path temporary.
    std::string tmpl = (fs::temp_directory_path() / "kavri-dsr-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Expected paths are compared as text. Resolving links here keeps them equal to resolved paths
    // when the temporary directory is itself reached through a link.
    root_ = fs::canonical(tmpl).string();
    home_ = root_ + "/home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    // The override on the next line is process-wide, so the old value is kept for TearDown to put
    // back before another test runs.
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(home_ + "/.kavrirc");
  }
  void TearDown() override {
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    std::error_code ec;
    // A root whose mode a test narrowed could not be emptied, so the owner's rights come back
    // first. Both calls report through ec, so a failed cleanup does not throw.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  // Creates missing parents too and accepts a directory that already exists, so tests can call it
  // inside a larger path expression.
  std::string dir(const std::string& rel) const {
    fs::create_directories(root_ + "/" + rel);
    return root_ + "/" + rel;
  }
  // A sound store that this machine never registered, as a clone brings it.
  static std::string plant_store(const std::string& at) {
    // Sixteen random bytes print as 32 hex digits, the id length that the creation test matches in
    // store.json.
    const std::string id = rt::digest::token_hex(16);
    fs::create_directories(at + "/.kavri/derived");
    ::chmod((at + "/.kavri").c_str(), 0700);
    ::chmod((at + "/.kavri/derived").c_str(), 0700);
    // Only files below `at` are written and the registry is left alone, which is why such a store
    // probes as UNTRUSTED. The modes set above are explicit because create_directories is subject
    // to the umask.
    write_file(at + "/.kavri/store.json", detail::marker_text(id));
    return id;
  }
  // Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
  // but keeps the setuid, setgid and sticky bits.
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    // This has to be EXPECT: a fatal ASSERT returns without a value, which does not compile in a
    // function returning mode_t.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Tests compare these raw bytes before and after a call to show that the registry's content did
  // not change.
  std::string registry_bytes() const { return read_all(registry_path().string()); }

  // SetUp overwrites HOME and TearDown does not reset it. As a member, the guard is built before
  // SetUp and destroyed after TearDown, so it spans both.
  config::test_support::ProcessEnvGuard env_;
  std::string root_;
  std::string home_;
  fs::path saved_config_dir_;
};

// ---- Resolution -----------------------------------------------------------------

class CountingResolver : public StoreResolver {
 public:
  // Records the directory and then delegates, so the vector shows the order of the upward walk. A
  // directory answered from the resolver's memory does not reach this method and leaves no entry.
  std::optional<StoreProbe> probe(const std::string& directory) override {
    probed.push_back(directory);
    return StoreResolver::probe(directory);
  }
  std::vector<std::string> probed;
};

// Ownership goes to the nearest store at or above a path, whatever its state. If that store is not
// available, the path has no owning store at all.
TEST_F(StoreRootTest, DeepestStoreOwnsEvenWhenUnavailable) {
  const std::string p = dir("p");
  ASSERT_EQ(create_store(p).state, StoreState::AVAILABLE);
  const std::string sub = dir("p/sub");
  plant_store(sub);

  StoreResolver resolver;
  // The file need not exist: resolution starts from the path text and climbs through its parents.
  const auto inner = resolver.deepest(sub + "/a.pdf");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->root, sub);
  EXPECT_EQ(inner->state, StoreState::UNTRUSTED);
  // Never passed over for the available store above it.
  EXPECT_EQ(resolver.owning_store(sub + "/a.pdf"), std::nullopt);
  EXPECT_EQ(resolver.deepest(p)->root, p);
  EXPECT_EQ(owning_store(p + "/docs/a.pdf")->root, p);
  EXPECT_EQ(owning_store(root_ + "/elsewhere/a.pdf"), std::nullopt);
}

TEST_F(StoreRootTest, WalksAreMemoizedPresentAndAbsent) {
  const std::string p = dir("p/x");
  create_store(root_ + "/p");
  CountingResolver resolver;
  ASSERT_EQ(resolver.deepest(p + "/y")->root, root_ + "/p");
  // The walk starts at the path itself and stops at the first store: y, then x, then p, and
  // nothing above p.
  EXPECT_EQ(resolver.probed, (std::vector<std::string>{p + "/y", p, root_ + "/p"}));
  resolver.probed.clear();
  ASSERT_EQ(resolver.deepest(p + "/z")->root, root_ + "/p");
  // Only z is new. Its parent x was already resolved to p by the first walk, so the answer comes
  // from memory after one probe.
  EXPECT_EQ(resolver.probed, std::vector<std::string>{p + "/z"});

  resolver.probed.clear();
  EXPECT_EQ(resolver.deepest(root_ + "/q/r"), std::nullopt);
  // With no store on the way, the walk has to reach the file system root before it can answer.
  // This expects that no directory above the temporary tree holds a store.
  EXPECT_EQ(resolver.probed.back(), "/");
  // The count is taken after the failed walk. Asking again for the same path, or for "/" which
  // that walk also visited, must leave it unchanged, so absence is remembered as well as presence.
  const std::size_t walked = resolver.probed.size();
  EXPECT_EQ(resolver.deepest(root_ + "/q/r"), std::nullopt);
  EXPECT_EQ(resolver.deepest("/"), std::nullopt);
  EXPECT_EQ(resolver.probed.size(), walked);  // nothing probed again
}

TEST_F(StoreRootTest, StoresForTargetsReadsDeepestAndRegisteredBelow) {
  const std::string p = dir("p");
  for (const char* rel : {"p", "p/a", "p/a/b", "pa", "p/c"}) ASSERT_TRUE(create_store(dir(rel)).store());
  // A registered store below the target that is no longer safe to read.
  ::chmod((p + "/c/.kavri/derived").c_str(), 0770);

  // /pa shares a prefix with /p but is not below it.
  const TargetStores got = stores_for_targets({p});
  std::vector<std::string> roots;
  for (const Store& s : got.available) roots.push_back(s.root);
  // Available stores come deepest first: a/b, then a, then p. The sibling pa must not appear, so
  // "below" is decided by path components and not by a string prefix.
  EXPECT_EQ(roots, (std::vector<std::string>{p + "/a/b", p + "/a", p}));
  // A registered store that fails its checks is reported with its reason instead of being dropped,
  // so a caller can tell it from a store that does not exist.
  ASSERT_EQ(got.unavailable.size(), 1u);
  EXPECT_EQ(got.unavailable[0].root, p + "/c");
  EXPECT_EQ(got.unavailable[0].reason, "shared_writable");
  // A trailing separator finds the same stores below the target.
  const TargetStores slashed = stores_for_targets({p + "/"});
  ASSERT_EQ(slashed.available.size(), 3u);
  EXPECT_EQ(slashed.available[0].root, p + "/a/b");
  EXPECT_TRUE(std::any_of(slashed.available.begin(), slashed.available.end(),
                          [&](const Store& s) { return s.root == p + "/a"; }));
  EXPECT_EQ(slashed.unavailable.size(), 1u);
  // Two targets inside one store, one of them a file that does not exist.
  StoreResolver shared;
  // Both targets resolve to a/b, one through a directory that does not exist, and the store is
  // listed once. Neither a nor p is added, because only the deepest store above a target counts.
  const TargetStores twice = stores_for_targets({p + "/a/b/x.pdf", p + "/a/b/missing/y.md"}, &shared);
  ASSERT_EQ(twice.available.size(), 1u);
  EXPECT_EQ(twice.available[0].root, p + "/a/b");
  const TargetStores none = stores_for_targets({});
  EXPECT_TRUE(none.available.empty() && none.unavailable.empty());
}

TEST(InDerivedStore, FoldsCaseAndNeedsThePair) {
  // The two names must be adjacent whole components, compared without regard to case. So
  // x.kavri/derived fails on the first name and .kavri/x/derived fails on the gap, while a
  // relative path or a trailing slash makes no difference.
  const std::vector<std::pair<std::string, bool>> cases{
      {"/p/.KAVRI/Derived/a.pdf/text.md", true}, {"/p/.kavri/derived", true}, {"/p/.kavri/derived/", true},
      {".kavri/derived/x", true},                {"/p/.kavri", false},         {"/p/x.kavri/derived", false},
      {"/p/.kavri/x/derived", false},            {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(in_derived_store(path), want) << path;
}

// ---- Root selection ---------------------------------------------------------------

void register_project(const std::string& path) {
  (void)web_db::list_projects();  // creates the table
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(web_db::web_db_path().c_str(), &db), SQLITE_OK);
  const std::string sql = "INSERT INTO project (name, path, created_at) VALUES ('p', '" + path + "', 1.0)";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(StoreRootTest, SelectionPrefersExistingStoreThenRegisteredProject) {
  const std::string foreign = dir("f");
  plant_store(foreign);
  ::chmod((foreign + "/.kavri/store.json").c_str(), 0660);
  // A store with a group-writable marker still claims its subtree: selection answers f, not
  // f/deep, the file's own directory.
  EXPECT_EQ(select_store_root(dir("f/deep") + "/a.pdf"), foreign);

  // Registered at the home directory: an explicit declaration, public or not.
  register_project(home_);
  EXPECT_EQ(web_db::registered_root_containing(home_ + "/docs/a.pdf"), home_);
  // Home is refused as a root by default, as the next test shows. A registered project there
  // overrides that refusal.
  EXPECT_EQ(select_store_root(home_ + "/a.pdf"), home_);
  // homex begins with the same characters as home but is not inside it, so containment must stop
  // at a path separator.
  EXPECT_EQ(web_db::registered_root_containing(root_ + "/homex"), std::nullopt);
}

TEST_F(StoreRootTest, SelectionRefusesHomeAndPublicDirectories) {
  const std::string shared = dir("shared");
  ::chmod(shared.c_str(), 01777);
  write_file(shared + "/f.txt", "x");
  // The exception is caught by hand because its whole message is compared. FAIL covers the case
  // where nothing is thrown.
  try {
    select_store_root(shared + "/f.txt");
    FAIL();
  } catch (const NoStoreRoot& e) {
    EXPECT_EQ(std::string(e.what()),
              "No directory may hold kavri's derived store for " + shared +
                  "/f.txt (it lies in $HOME, a public directory or outside any project); run `kavri init "
                  "<project-dir>` to declare one");
  }
  // Only the candidate directory itself is judged, so an ordinary directory inside a public one is
  // accepted. An existing directory passed as the target is its own candidate, whereas a file
  // stands for its parent.
  EXPECT_EQ(select_store_root(dir("shared/d")), shared + "/d");
  EXPECT_EQ(select_store_root(dir("home/proj") + "/f.txt"), home_ + "/proj");
  EXPECT_THROW(select_store_root(home_ + "/f.txt"), NoStoreRoot);
  // A declared root at home is public and skipped; the file's directory follows.
  write_file(home_ + "/.kavri/.env", "");
  // Without the public check the declared root at home would win here, since it lies above proj.
  EXPECT_EQ(select_store_root(home_ + "/proj/f.txt"), home_ + "/proj");

  EXPECT_TRUE(detail::is_public_directory("/"));
  EXPECT_TRUE(detail::is_public_directory(root_));  // an ancestor of home
  EXPECT_TRUE(detail::is_public_directory(root_ + "/"));
  // A directory that cannot be examined counts as public, so selection does not settle on it.
  EXPECT_TRUE(detail::is_public_directory(root_ + "/nonexistent"));
  EXPECT_TRUE(detail::is_public_directory("/tmp"));
  const std::string open = dir("open");
  ::chmod(open.c_str(), 0777);  // world-writable but not sticky
  // World write access alone does not make a directory public in this sense; the earlier case with
  // mode 01777 differs by the sticky bit.
  EXPECT_FALSE(detail::is_public_directory(open));
  EXPECT_FALSE(detail::is_public_directory(dir("homex")));
}

TEST_F(StoreRootTest, SelectionUsesDeclaredRootAndGitTopLevel) {
  // A declared root above the git top level is not seen.
  write_file(root_ + "/outer/.kavri/.env", "");
  fs::create_directories(root_ + "/outer/repo/.git");
  // The search for a declared root ends at the git top level. From outer/repo/src it passes repo
  // and stops there, so the declaration in outer is not reached.
  EXPECT_EQ(select_store_root(dir("outer/repo/src") + "/f.c"), root_ + "/outer/repo");
  // One between the file and the top level wins.
  write_file(root_ + "/outer/repo/sub/.kavri/.env", "");
  EXPECT_EQ(select_store_root(dir("outer/repo/sub/x") + "/f.c"), root_ + "/outer/repo/sub");
  // Outside git the walk goes up to the root.
  write_file(root_ + "/plain/.kavri/.env", "");
  // No .git lies on this path, so nothing bounds the climb from plain/a/b and the declaration two
  // levels up is found. The target here is a directory, not a file.
  EXPECT_EQ(select_store_root(dir("plain/a/b")), root_ + "/plain");
  // A worktree pointer file and a dangling link both mark a top level.
  write_file(root_ + "/wt/.git", "gitdir: /nowhere\n");
  EXPECT_EQ(select_store_root(dir("wt/a") + "/f"), root_ + "/wt");
  dir("dl");
  // The link's target is missing, so a test that follows links would report no .git. The entry
  // itself is what has to count.
  fs::create_symlink(root_ + "/missing", root_ + "/dl/.git");
  EXPECT_EQ(detail::git_toplevel(dir("dl/a/b")), root_ + "/dl");
  EXPECT_EQ(detail::git_toplevel("/"), std::nullopt);
}

TEST_F(StoreRootTest, BrokenProjectRegistryIsSkippedWithAWarning) {
  fs::create_directories(home_ + "/.kavrirc");
  // These bytes are not a SQLite database, so reading the project table fails. Selection must
  // treat that as "no registered project" and go on to its later rules, ending at the file's own
  // directory.
  write_file(web_db::web_db_path().string(), "this is not a database, not at all......");
  rt::log::CaptureSink capture;
  EXPECT_EQ(select_store_root(dir("work/p") + "/f"), root_ + "/work/p");
  const auto lines = capture.lines();
  // Fatal on purpose: the next check indexes lines[0], which must exist.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Project registry unavailable while choosing a store root"), std::string::npos);
}

// ---- Creation, repair and trust ---------------------------------------------------

TEST_F(StoreRootTest, CreationMakesPrivateStoreOnceAndRegistersIt) {
  const std::string p = dir("p");
  const StoreProbe made = create_store(p);
  ASSERT_EQ(made.state, StoreState::AVAILABLE) << made.reason;
  EXPECT_EQ(mode_of(p + "/.kavri"), 0700u);
  EXPECT_EQ(mode_of(p + "/.kavri/derived"), 0700u);
  EXPECT_EQ(mode_of(p + "/.kavri/store.json"), 0600u);
  // Matches the whole file, so the marker's spacing, key order and single final newline are part
  // of what is fixed here.
  EXPECT_TRUE(rt::re::compile(R"(\{"layout": 1, "id": "[0-9a-f]{32}"\}\n)")
                  .fullmatch(read_all(p + "/.kavri/store.json"))
                  .has_value());
  EXPECT_NE(read_all(p + "/.kavri/store.json").find(made.store_id), std::string::npos);
  const auto registry = load_registry();
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry[0], (std::pair<std::string, std::vector<std::string>>{made.store_id, {p}}));
  EXPECT_EQ(read_all(p + "/.kavri/derived/.ignore"), "*\n");

  // Equal bytes would not reveal a registry that was replaced by an identical file. The inode
  // taken before and after the second call does, because a replacement is a new file.
  const std::string before = registry_bytes();
  struct stat reg {};
  ::stat(registry_path().c_str(), &reg);
  const StoreProbe again = create_store(p);
  EXPECT_EQ(again, made);
  struct stat reg2 {};
  ::stat(registry_path().c_str(), &reg2);
  EXPECT_EQ(reg.st_ino, reg2.st_ino);  // not rewritten
  EXPECT_EQ(registry_bytes(), before);
}

TEST_F(StoreRootTest, CreationRefusesUnusableStateDirectoriesAndStrayDerived) {
  dir("target");
  dir("viaslink");
  // The link leads to a usable directory, so a check that followed it would accept the store and
  // create derived inside target.
  fs::create_directory_symlink(root_ + "/target", root_ + "/viaslink/.kavri");
  const std::string wide = dir("wide/.kavri");
  ::chmod(wide.c_str(), 0777);
  const std::string other = dir("other/.kavri");
  // Giving a directory to another user needs privilege, so this test has to run as root.
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  for (const std::string& at : {root_ + "/viaslink", root_ + "/wide", root_ + "/other"}) {
    const StoreProbe got = create_store(at);
    EXPECT_EQ(got, (StoreProbe{at, StoreState::FOREIGN, "", "state_dir_unusable"})) << at;
    // Refusal must come before any change: no derived directory may appear, not even through the
    // link.
    EXPECT_FALSE(fs::exists(at + "/.kavri/derived")) << at;
  }
  const std::string group = dir("group/.kavri");
  ::chmod(group.c_str(), 0770);
  // Group write access on .kavri does not block creation, unlike the world write access of the
  // wide case above.
  EXPECT_EQ(create_store(root_ + "/group").state, StoreState::AVAILABLE);

  dir("stray/.kavri/derived/a.pdf");
  // Content in derived without a marker cannot be tied to a store id. Creation refuses to adopt it
  // and writes no marker that would claim it.
  EXPECT_EQ(create_store(root_ + "/stray").reason, "derived_without_marker");
  EXPECT_FALSE(fs::exists(root_ + "/stray/.kavri/store.json"));

  // A clone carries a sound store this machine never registered.
  const std::string clone = dir("clone");
  const std::string id = plant_store(clone);
  const std::string before = registry_bytes();
  // The id is reported although the store is refused, and the reason stays empty. A copy of a
  // registered store gets the reason "copied" instead.
  EXPECT_EQ(create_store(clone), (StoreProbe{clone, StoreState::UNTRUSTED, id, ""}));
  EXPECT_EQ(declare_store(clone).state, StoreState::UNTRUSTED);
  EXPECT_EQ(registry_bytes(), before);
}

TEST_F(StoreRootTest, RepairRecreatesDerivedOnlyWithProof) {
  const std::string p = dir("p");
  const StoreProbe made = create_store(p);
  // The marker and the registry entry survive, and together they are the proof that lets
  // create_store rebuild the directory.
  fs::remove_all(p + "/.kavri/derived");
  // A declaration never repairs.
  EXPECT_EQ(declare_store(p).reason, "derived_missing");
  EXPECT_FALSE(fs::exists(p + "/.kavri/derived"));
  const StoreProbe repaired = create_store(p);
  // Equality covers the id, so a repair keeps the store's identity instead of issuing a new one.
  EXPECT_EQ(repaired, made);
  EXPECT_EQ(read_all(p + "/.kavri/derived/.gitignore"), "*\n");

  // A group-writable marker proves nothing.
  fs::remove_all(p + "/.kavri/derived");
  ::chmod((p + "/.kavri/store.json").c_str(), 0620);
  // The registry still lists this id at p, so the marker's mode is the only thing that stops the
  // repair.
  EXPECT_EQ(create_store(p).reason, "derived_missing");
  EXPECT_FALSE(fs::exists(p + "/.kavri/derived"));

  // A copy of a trusted project whose derived directory is gone: registered elsewhere only.
  const std::string copy = dir("copy/.kavri");
  // The copied marker names an id that is registered for p only. Its modes are then set to private
  // values so that the location, and not the permissions, is what causes the refusal.
  fs::copy_file(p + "/.kavri/store.json", copy + "/store.json");
  ::chmod((copy + "/store.json").c_str(), 0600);
  ::chmod(copy.c_str(), 0700);
  EXPECT_EQ(create_store(root_ + "/copy").reason, "derived_missing");
  EXPECT_FALSE(fs::exists(copy + "/derived"));
}

TEST_F(StoreRootTest, DeclarationCreatesWhereSelectionWouldRefuse) {
  // home_ is a directory that select_store_root refuses when nothing is declared there. An
  // explicit declaration does not apply that rule.
  EXPECT_EQ(declare_store(home_).state, StoreState::AVAILABLE);
  EXPECT_EQ(select_store_root(home_ + "/a.pdf"), home_);  // the store there now decides
}

TEST_F(StoreRootTest, TrustRegistersOnlyWellFormedStores) {
  EXPECT_EQ(trust_store(dir("empty")), (StoreProbe{root_ + "/empty", StoreState::FOREIGN, "", "no_store"}));

  const std::string shared = dir("shared");
  plant_store(shared);
  ::chmod((shared + "/.kavri/derived").c_str(), 0770);
  EXPECT_EQ(trust_store(shared).reason, "shared_writable");
  // trust_store does not repair permissions: the refused store keeps the mode that caused the
  // refusal.
  EXPECT_EQ(mode_of(shared + "/.kavri/derived"), 0770u);

  const std::string p = dir("p");
  const StoreProbe original = create_store(p);
  const std::string copy = root_ + "/copy";
  fs::copy(p, copy, fs::copy_options::recursive);
  // The copy carries p's id, but that id is registered for another place and another derived
  // directory, so the probe names the reason "copied".
  EXPECT_EQ(probe_store(copy), (StoreProbe{copy, StoreState::UNTRUSTED, original.store_id, "copied"}));
  EXPECT_EQ(trust_store(copy), (StoreProbe{copy, StoreState::AVAILABLE, original.store_id, ""}));
  EXPECT_EQ(probe_store(p)->state, StoreState::AVAILABLE);
  // One id may have several locations. Trusting the copy adds one and leaves the original in
  // place, so p stays available.
  EXPECT_EQ(load_registry()[0].second, (std::vector<std::string>{copy, p}));
}

TEST_F(StoreRootTest, RememberLocationWritesOnlyWhatIsMissing) {
  const std::string p = dir("p");
  const Store store = *create_store(p).store();
  const std::string before = registry_bytes();
  remember_location(store);
  EXPECT_EQ(registry_bytes(), before);

  // A location recorded before identities existed gains one.
  {
    // The lock lives until the end of this block, so it is let go before remember_location works
    // on the same registry.
    const auto lock = detail::registry_locked();
    detail::RegistryMap map;
    // The two -1 values stand for an identity that was not recorded. remember_location must fill
    // them in on the existing entry and not add a second one.
    map.set(store.store_id, {detail::Location{p, -1, -1}});
    detail::write_registry(map);
  }
  remember_location(store);
  const auto locations = detail::load_locations_strict();
  ASSERT_EQ(locations->find(store.store_id)->size(), 1u);
  EXPECT_NE(locations->find(store.store_id)->at(0).device, -1);

  // A project moved within the file system keeps its derived directory's identity.
  fs::rename(p, root_ + "/moved");
  const std::optional<StoreProbe> moved = probe_store(root_ + "/moved");
  // A rename within one file system keeps the device and inode of derived, so the moved store is
  // recognised without trust_store. A copy gets new inodes and is not.
  ASSERT_EQ(moved->state, StoreState::AVAILABLE);
  remember_location(*moved->store());
  // The new location is added and the old one stays listed, although nothing exists there any
  // more.
  EXPECT_EQ(load_registry()[0].second, (std::vector<std::string>{root_ + "/moved", p}));
}

TEST_F(StoreRootTest, ConcurrentCreatorsMakeOneStore) {
  const std::string p = dir("p");
  // Real processes contend for the registry lock, as two commands of the user would.
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = false;
      // In the child no exception may unwind into the test framework. It leaves through _exit,
      // which skips exit handlers and destructors, and never reaches TearDown, which would delete
      // the tree the other processes are using.
      try {
        ok = create_store(p).state == StoreState::AVAILABLE;
      } catch (...) {
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Creators that each made their own id would leave several entries. One entry and four successes
  // mean the later ones found the first one's store.
  EXPECT_EQ(load_registry().size(), 1u);
  EXPECT_EQ(probe_store(p)->state, StoreState::AVAILABLE);
}

// ---- Ignore files ---------------------------------------------------------------

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code. A command ended by a signal, or one that
  // could not be started, gives -1 and so differs from any real exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects standard output only and drops the exit status. A pipe that cannot be opened gives an
// empty string.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST_F(StoreRootTest, GitAndRipgrepAreBlindToTheStore) {
  const std::string repo = dir("repo");
  ASSERT_EQ(run("git -C '" + repo + "' init -q"), 0);
  write_file(repo + "/doc.md", "hello\n");
  ASSERT_TRUE(create_store(repo).store());
  write_file(repo + "/.kavri/derived/doc.md/text.md", "hello\n");
  write_file(repo + "/.kavri/bm25.db", "x");
  // With -q, check-ignore answers through its exit code alone, and 0 means the path is ignored.
  EXPECT_EQ(run("git -C '" + repo + "' check-ignore -q .kavri/derived/doc.md/text.md"), 0);
  // Git would otherwise fold an untracked directory into one line. Asking for all files makes a
  // leak from .kavri show up by name.
  EXPECT_EQ(capture("git -C '" + repo + "' status --porcelain --untracked-files=all"), "?? doc.md\n");
  // The managed .kavri/.gitignore hides the store's own state as well.
  EXPECT_EQ(capture("cd '" + repo + "' && rg --files --hidden --no-config --glob '!.git'"), "doc.md\n");
  // This switches off .gitignore, so derived has to be hidden by its own .ignore file. State files
  // directly under .kavri may now be listed, hence the search for "derived" instead of an exact
  // comparison.
  const std::string files = capture("cd '" + repo + "' && rg --files --hidden --no-ignore-vcs --no-config");
  EXPECT_EQ(files.find("derived"), std::string::npos) << files;
}

// Builds the expected text of a managed file: the header line, then the given lines. Without
// arguments it is the header alone.
std::string managed(std::initializer_list<std::string_view> extra = {}) {
  std::string text = std::string(STATE_GITIGNORE_HEADER) + "\n";
  for (const std::string_view e : extra) text += std::string(e) + "\n";
  return text;
}

std::string all_entries() {
  std::string text;
  for (const std::string_view e : STATE_GITIGNORE_ENTRIES) text += std::string(e) + "\n";
  return text;
}

TEST_F(StoreRootTest, StateGitignoreKeepsTheUsersLinesAndFile) {
  const std::string p = dir("p");
  const Store store = *create_store(p).store();
  const std::string path = p + "/.kavri/.gitignore";
  EXPECT_EQ(read_all(path), managed() + all_entries());

  // The entries that must be appended when a file already has derived/. They keep the order of
  // STATE_GITIGNORE_ENTRIES.
  std::string eleven;
  for (const std::string_view e : STATE_GITIGNORE_ENTRIES)
    if (e != "derived/") eleven += std::string(e) + "\n";
  // A complete file stays byte for byte the same, even with CRLF line ends or without a final
  // newline.
  std::string every_crlf = std::string(STATE_GITIGNORE_HEADER) + "\r\n";
  for (const std::string_view e : STATE_GITIGNORE_ENTRIES) every_crlf += std::string(e) + "\r\n";
  std::string every_no_lf = managed() + all_entries();
  every_no_lf.pop_back();
  // A file without the header, even an empty one, belongs to the user and is left alone. Otherwise
  // only missing entries are appended, after a newline if the last line lacks one. Entries match
  // exactly, so "derived/ " and "/derived/" do not count as derived/, while a header with " v2"
  // behind it still marks the file as managed.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"node_modules/\n", "node_modules/\n"},  // the user's file
      {"", ""},
      {managed({"# mine", "derived/"}), managed({"# mine", "derived/"}) + eleven},
      {std::string(STATE_GITIGNORE_HEADER) + "\nderived/", managed({"derived/"}) + eleven},
      {managed({"derived/ "}), managed({"derived/ "}) + all_entries()},
      {std::string(STATE_GITIGNORE_HEADER) + " v2\n/derived/\n",
       std::string(STATE_GITIGNORE_HEADER) + " v2\n/derived/\n" + all_entries()},
      {every_crlf, every_crlf},
      {every_no_lf, every_no_lf},
  };
  for (const auto& [given, want] : cases) {
    write_file(path, given);
    ensure_self_ignore(store);
    EXPECT_EQ(read_all(path), want) << given;
  }

  // A managed link lacking an entry is replaced; its target keeps its text.
  write_file(root_ + "/elsewhere", managed());
  fs::remove(path);
  fs::create_symlink(root_ + "/elsewhere", path);
  ensure_self_ignore(store);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_all(path), managed() + all_entries());
  // Appending through the link would have changed this file, which lies outside the store.
  EXPECT_EQ(read_all(root_ + "/elsewhere"), managed());

  // A directory in its place: nothing written, nothing raised.
  fs::remove(path);
  fs::create_directory(path);
  ensure_self_ignore(store);
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(StoreRootTest, DerivedIgnoreFilesAreExactlyOneAsterisk) {
  const std::string p = dir("p");
  const Store store = *create_store(p).store();
  const std::string path = p + "/.kavri/derived/.ignore";
  // One asterisk line is required, ended by LF or CRLF. A missing newline, an extra empty line, a
  // byte that is not UTF-8 or another pattern leads to a rewrite.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"*", "*\n"}, {"*\n\n", "*\n"}, {"*\r\n", "*\r\n"}, {"\xff", "*\n"}, {"!keep\n", "*\n"}};
  for (const auto& [given, want] : cases) {
    write_file(path, given);
    ensure_self_ignore(store);
    EXPECT_EQ(read_all(path), want) << given;
    EXPECT_EQ(mode_of(path), 0600u);
  }

  const std::string gi = p + "/.kavri/derived/.gitignore";
  write_file(root_ + "/good", "*\n");
  write_file(root_ + "/bad", "x\n");
  for (const std::string& target : {root_ + "/good", root_ + "/bad", root_ + "/dangling"}) {
    fs::remove(gi);
    fs::create_symlink(target, gi);
    ensure_self_ignore(store);
    // A link is judged by the text it leads to: the one to "*\n" stays, while the wrong and the
    // dangling one give way to a regular file.
    EXPECT_EQ(fs::is_symlink(gi), target == root_ + "/good") << target;
    EXPECT_EQ(read_all(gi), "*\n");
  }
  EXPECT_EQ(read_all(root_ + "/bad"), "x\n");
  // Opening the dangling link for writing would have created its target.
  EXPECT_FALSE(fs::exists(root_ + "/dangling"));

  // An unchanged store writes nothing, and no temporary file is left behind.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  ensure_self_ignore(store);
  struct stat again {};
  ::lstat(path.c_str(), &again);
  // Rewriting by way of a temporary file would give a new inode even for the same text, so an
  // equal inode shows that nothing was replaced.
  EXPECT_EQ(st.st_ino, again.st_ino);
  for (const auto& entry : fs::directory_iterator(p + "/.kavri/derived"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kavri-")) << entry.path();
}

TEST_F(StoreRootTest, MissingDerivedDirectoryWarnsAndStillKeepsGitignore) {
  const std::string p = dir("p");
  const Store store = *create_store(p).store();
  // The Store value was obtained earlier and is still passed on, so ensure_self_ignore meets the
  // missing directory only when it tries to write.
  fs::remove_all(p + "/.kavri/derived");
  fs::remove(p + "/.kavri/.gitignore");
  rt::log::CaptureSink capture;
  ensure_self_ignore(store);
  const auto lines = capture.lines();
  // Each file under derived fails separately with its own warning, .gitignore first. Neither
  // failure keeps .kavri/.gitignore from being written.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Failed to write " + p + "/.kavri/derived/.gitignore"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Failed to write " + p + "/.kavri/derived/.ignore"), std::string::npos) << lines[1];
  EXPECT_EQ(read_all(p + "/.kavri/.gitignore"), managed() + all_entries());
}

}  // namespace
}  // namespace kavri::derived_store
