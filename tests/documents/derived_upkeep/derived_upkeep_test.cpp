/*
 * Tests the walk over derived/, the sweep, conflict clearing, quarantine in lost+found and the
 * repair of letter case, on a store in a temporary home. Tests typically plant entries with the
 * fixture's helpers, run one operation and check its counts against what is left on disk. What a
 * sweep does depends on the source an entry mirrors: an absent one gets the entry marked and later
 * expired, and a directory in its place is a conflict. Ages are set through mark contents,
 * modification times and the clock value passed in, so no test waits.
 */
#include "kavri/documents/derived_upkeep/derived_upkeep.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/rt/log.h"
#include "derived_store_fixture.h"
#include "test_files.h"

namespace kavri::derived_upkeep {
namespace {

namespace fs = std::filesystem;
namespace cc = conversion_cache;
namespace sc = image_augment::sidecar;
using test_support::read_all;
using test_support::write_file;

// A valid generation name: "g-" and 24 lower-case hex digits, 26 characters in all. Tests derive
// wrong names from it, for example substr(0, 25), which is one digit short.
const std::string GEN = "g-0123456789abcdef01234567";
// Has the length of a SHA-256 in hex but is not the digest of the bodies written here. These tests
// need metadata that can be read, not metadata that matches the content.
const std::string SHA = std::string(64, 'a');
// A fixed clock handed to sweep, so that a limit can be hit to the second, as in NOW -
// FRAGMENT_TTL_S - 1.
constexpr double NOW = 1800000000.0;

// Unlike the clean tests, the store here is made from the root alone, without an id. The helpers
// write entry files directly and do not create sources, so an entry is an orphan unless the test
// also writes src(rel).
class UpkeepTest : public test_support::TempHomeTest {
 protected:
  UpkeepTest() : TempHomeTest("kavri-up") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = tmp_ + "/p";
    test_support::make_derived_dir(root_);
    store_ = Store(root_);
  }

  // The empty case returns the directory without a trailing slash, so that it compares equal to
  // paths the walk reports.
  std::string derived(const std::string& rel = "") const {
    return rel.empty() ? store_.derived() : store_.derived() + "/" + rel;
  }
  std::string src(const std::string& rel) const { return root_ + "/" + rel; }

  // A converted document's entry: text.md and a readable meta.json.
  std::string text_entry(const std::string& rel, std::int64_t size = 7) const {
    // The size is a parameter so that a test can recognise the value again in the orphan a sweep
    // reports. It need not agree with a real source.
    cc::CacheMeta meta;
    meta.source_size = size;
    meta.source_sha256 = SHA;
    meta.body_sha256 = SHA;
    write_file(derived(rel) + "/text.md", "body\n");
    write_file(derived(rel) + "/meta.json", cc::detail::meta_payload(meta));
    return derived(rel);
  }
  // A native Markdown file's entry: only its vision.md.
  std::string vision_entry(const std::string& rel, bool edited) const {
    sc::VisionSidecar s;
    s.md_name = fs::path(rel).filename().string();
    // This size comes back in the expiry test, where the orphan offered for a vision entry must
    // report 11.
    s.source_size = 11;
    s.source_sha256 = SHA;
    sc::SidecarBlock b;
    b.line = 3;
    b.image = "a.png";
    b.description = "a hand-written description";
    b.user_edited = edited;
    s.blocks = {b};
    write_file(derived(rel) + "/vision.md", sc::serialize_sidecar(s));
    return derived(rel);
  }
  static void set_mtime(const std::string& path, double seconds) {
    // The fraction is dropped and nanoseconds are zero, so the times compare exactly with
    // whole-second limits.
    const auto whole = static_cast<time_t>(seconds);
    const struct timespec t[2] = {{whole, 0}, {whole, 0}};
    // With the no-follow flag a link gets the time itself and its target keeps its own.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // Every path of a tree (deepest first) gets the same modification time.
  static void age_tree(const std::string& dir, double seconds) {
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path().string());
    // In descending order a path comes before its own prefix, so children are handled before their
    // parents. The iterator does not yield the top directory, which is why it is set separately
    // afterwards.
    std::sort(paths.rbegin(), paths.rend());
    for (const auto& p : paths) set_mtime(p, seconds);
    set_mtime(dir, seconds);
  }
  // Uses lstat, so a dangling link or a link out of the store still counts as present.
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::vector<detail::EntryDir> walk(const std::string& start) const {
    std::vector<detail::EntryDir> out;
    detail::EntryDirs w(store_, start);
    while (auto e = w.next()) out.push_back(*e);
    return out;
  }
  // Cuts off the derived() prefix, leaving names such as "/mirror/a.pdf". The set loses order and
  // repeats, so tests that care about either use walk() instead.
  std::set<std::string> walked(const std::string& start) const {
    std::set<std::string> out;
    for (const auto& e : walk(start)) out.insert(e.dir.substr(store_.derived().size()));
    return out;
  }
  std::vector<std::string> trash_names() const {
    std::vector<std::string> out;
    // A missing directory means no names. Without this check the iterator would throw on a store
    // that has never trashed anything.
    if (!fs::exists(root_ + "/.kavri/trash")) return out;
    for (const auto& e : fs::directory_iterator(root_ + "/.kavri/trash")) out.push_back(e.path().string());
    return out;
  }
  std::vector<std::string> lost_and_found_files() const {
    std::vector<std::string> out;
    const std::string base = root_ + "/.kavri/lost+found";
    if (!fs::exists(base)) return out;
    for (const auto& e : fs::recursive_directory_iterator(base))
      if (e.is_regular_file()) out.push_back(e.path().string().substr(base.size() + 1));
    return out;
  }
  // A substring is enough, so tests can look for the stable part of a message.
  static bool logged(const rt::log::CaptureSink& sink, std::string_view text) {
    for (const auto& r : sink.records())
      if (r.message.find(text) != std::string::npos) return true;
    return false;
  }

  std::string root_;
  Store store_;
};

// ---- anatomy and walk ---------------------------------------------------------------

TEST(EntryNames, GenerationAndTemporaryNames) {
  // The digits must be lower case and exactly 24 in number. One more, one fewer, a character in
  // front, or a staging prefix with no digits after it all fail.
  const std::vector<std::pair<std::string, bool>> generations{
      {GEN, true},          {".staging-" + GEN, true}, {"g-0123456789ABCDEF01234567", false},
      {GEN + "8", false},   {GEN.substr(0, 25), false}, {"x" + GEN, false},
      {".staging-g-", false}};
  for (const auto& [name, ok] : generations) EXPECT_EQ(detail::is_generation_name(name), ok) << name;

  // The part between a known stem and ".tmp" may be empty or hold dots, capitals and underscores,
  // but the name has to end there. Backup names need exactly 16 lower-case hex digits.
  const std::vector<std::pair<std::string, bool>> temporaries{
      {".text-abc123.tmp", true},
      {".orphaned-.tmp", true},
      {".migrate-x.y.tmp", true},
      {".vision-Q_9.tmp", true},
      {".meta.json.0123456789abcdef.backup", true},
      {".text.md.0123456789abcdef.backup", true},
      {".meta.json.0123456789ABCDEF.backup", false},
      {".meta.json.0123456789abcde.backup", false},
      {".text-abc.tmp.bak", false},
      {".text-tmp", false},
      {".images-x.tmp", false},
      {"text-x.tmp", false}};
  for (const auto& [name, ok] : temporaries) EXPECT_EQ(detail::is_entry_temp_name(name), ok) << name;
}

// Builds one tree with every shape the walk must tell apart and compares the complete set of
// entries. A directory wrongly taken as an entry shows up as clearly as a missed one.
TEST_F(UpkeepTest, WalkTellsEntriesFromMirrorDirectories) {
  write_file(derived("text.md"), "x");  // directly in derived/: never an entry
  write_file(derived("mirror/.DS_Store"), "x");
  text_entry("mirror/a.pdf");
  // The only member here is a link, and a linked text.md does not make its directory an entry.
  fs::create_directories(derived("linkonly"));
  fs::create_symlink(derived("mirror/a.pdf/text.md"), derived("linkonly/text.md"));
  // The mark alone is enough to make an entry, even with no text or metadata beside it. Several
  // cases below use it as bait for a walk that goes too deep.
  write_file(derived("orph/orphaned"), "1\n");
  // A directory that merely has the name of a member file does not count as one.
  fs::create_directories(derived("subdir/text.md"));
  write_file(derived("t1/.text-abc123.tmp"), "");
  write_file(derived("t2/.orphaned-.tmp"), "");
  write_file(derived("t3/.meta.json.0123456789abcdef.backup"), "");
  write_file(derived("t4/.meta.json.0123456789ABCDEF.backup"), "");
  write_file(derived("t5/.text-abc.tmp.bak"), "");
  // A generation set: the directory is an entry, and nothing below images/ is walked
  // (the "orphaned" inside a generation would otherwise be found as an entry).
  write_file(derived("g1/images/" + GEN + "/orphaned"), "");
  fs::create_directories(derived("g1/images/.staging-" + GEN));
  fs::create_directories(derived("g2/images"));
  // Not generation sets: walked into like mirror directories.
  write_file(derived("g3/images/" + GEN + "/orphaned"), "");
  // One foreign file is enough to stop images/ from being a generation set. The walk then goes in,
  // and the generation directory is itself reported because it holds a mark.
  write_file(derived("g3/images/.DS_Store"), "");
  write_file(derived("g4/images/" + GEN.substr(0, 25) + "/orphaned"), "");
  // A link named images to a directory of generations is never entered.
  write_file(tmp_ + "/outside/gens/" + GEN + "/orphaned", "");
  fs::create_directories(derived("g5"));
  fs::create_symlink(tmp_ + "/outside/gens", derived("g5/images"));
  // A link inside derived/ to a directory outside the store is never entered.
  write_file(tmp_ + "/outside/tree/x.pdf/meta.json", "{}");
  fs::create_symlink(tmp_ + "/outside/tree", derived("evil"));

  // Absent from the expected set are linkonly, subdir, t4, t5, g5 and evil, along with the mirror
  // directory and derived/ itself.
  EXPECT_EQ(walked(derived()), (std::set<std::string>{"/mirror/a.pdf", "/orph", "/t1", "/t2", "/t3", "/g1", "/g2",
                                                       "/g3/images/" + GEN, "/g4/images/" + GEN.substr(0, 25)}));
  for (const auto& e : walk(derived())) {
    if (e.dir == derived("g1") || e.dir == derived("g2")) {
      // These two are entries through their images/ directory alone, so no member file is listed
      // for them.
      EXPECT_TRUE(e.files.empty());
    }
    if (e.dir == derived("t3")) {
      EXPECT_EQ(e.files, std::vector<std::string>{".meta.json.0123456789abcdef.backup"});
    }
    if (e.dir == derived("mirror/a.pdf")) {
      EXPECT_EQ(std::set<std::string>(e.files.begin(), e.files.end()), (std::set<std::string>{"text.md", "meta.json"}));
    }
  }
}

// A document replaced by a directory of the same name leaves an entry with other entries below it.
// The walk has to report the upper one and still go down.
TEST_F(UpkeepTest, WalkDescendsIntoAnOwnerThatBecameADirectory) {
  text_entry("c");
  fs::create_directories(derived("c/images/" + GEN));
  // If the walk went into the generation set, this mark would make a third entry and break the
  // count of two below.
  write_file(derived("c/images/" + GEN + "/orphaned"), "");
  text_entry("c/sub/x.pdf");
  const auto found = walk(derived());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].dir, derived("c"));
  // images is listed among the subdirectories although the walk does not descend into it, so a
  // consumer can still see that it is there.
  EXPECT_EQ(std::set<std::string>(found[0].dirnames.begin(), found[0].dirnames.end()),
            (std::set<std::string>{"sub", "images"}));
  EXPECT_EQ(found[1].dir, derived("c/sub/x.pdf"));

  // A start that is an entry comes first; a broken way down gives nothing.
  EXPECT_EQ(walk(derived("c")).front().dir, derived("c"));
  EXPECT_TRUE(walk(derived("missing")).empty());
  EXPECT_TRUE(walk(derived("c/text.md")).empty());
  fs::create_symlink(derived("c"), derived("alias"));
  // The path would resolve through the link to c/sub, which holds an entry. An empty result shows
  // that each level on the way down is checked, not just the start.
  EXPECT_TRUE(walk(derived("alias/sub")).empty());
}

// A sweep removes entries while it is still walking, so next() has to cope with a directory that
// vanished after it was reported.
TEST_F(UpkeepTest, WalkToleratesEntriesRemovedByItsConsumer) {
  text_entry("a/one.pdf");
  text_entry("a/one.pdf/below/x.pdf");
  text_entry("b/two.pdf");
  detail::EntryDirs w(store_, derived());
  std::vector<std::string> seen;
  while (auto e = w.next()) {
    seen.push_back(e->dir);
    // The entry below goes with its parent, so it must not be reported, and the missing directory
    // must not stop the walk before b/two.pdf.
    if (e->dir == derived("a/one.pdf")) fs::remove_all(e->dir);  // gone before its subtree is listed
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
            (std::set<std::string>{derived("a/one.pdf"), derived("b/two.pdf")}));
}

TEST_F(UpkeepTest, OwnersAndModificationTimes) {
  // The owner is found by taking ".kavri/derived" out of the path. The second case shows that
  // spaces, capitals and UTF-8 bytes pass through unchanged.
  EXPECT_EQ(detail::owner_of(Store("/p"), "/p/.kavri/derived/docs/a.pdf"), "/p/docs/a.pdf");
  EXPECT_EQ(detail::owner_of(Store("/p"), "/p/.kavri/derived/my docs/R\xc3\xa9sum\xc3\xa9 A.PDF"),
            "/p/my docs/R\xc3\xa9sum\xc3\xa9 A.PDF");
  EXPECT_EQ(detail::mtime_ns(tmp_ + "/missing"), 0);
  write_file(tmp_ + "/file", "x");
  fs::create_symlink(tmp_ + "/file", tmp_ + "/link");
  // The two times differ so that the result tells which one was read: 2000 seconds is the link's
  // own time, 1000 would be its target's.
  set_mtime(tmp_ + "/file", 1000);
  set_mtime(tmp_ + "/link", 2000);
  EXPECT_EQ(detail::mtime_ns(tmp_ + "/link"), 2000LL * 1000000000LL);
}

// ---- sweep ----------------------------------------------------------------------

TEST_F(UpkeepTest, EmptyStoreSweepsToNothing) {
  const SweepResult r = sweep(store_, NOW);
  // One sum covers all six counters; the lists are checked separately.
  EXPECT_EQ(r.entries + r.marked + r.conflicts + r.expired + r.fragments + r.kept_user_edited, 0);
  EXPECT_TRUE(r.orphans.empty() && r.vision_owners.empty() && r.entry_dirs.empty());
}

// Five entries cover the states of an owner: absent, a regular file, a native Markdown file, a
// link to a file and a link to a directory. The absent one and both links are marked.
TEST_F(UpkeepTest, SweepMarksOrphansAndLeavesLiveEntries) {
  const std::string gone = text_entry("docs/gone.pdf", 42);
  write_file(src("docs/live.pdf"), "live");
  const std::string live = text_entry("docs/live.pdf");
  write_file(src("notes.md"), "# notes");
  vision_entry("notes.md", false);
  write_file(src("real.pdf"), "x");
  fs::create_symlink(src("real.pdf"), src("linked.pdf"));  // a link is never a present owner
  const std::string linked = text_entry("linked.pdf");
  fs::create_directories(src("somedir"));
  fs::create_symlink(src("somedir"), src("dirlink.pdf"));  // a link to a directory: no conflict
  const std::string dirlink = text_entry("dirlink.pdf");

  // The half makes the rounding visible: 1000000000.5 becomes 1000000000, where rounding up would
  // give 1000000001.
  const double now = 1000000000.5;  // marks round halves to even
  SweepResult r = sweep(store_, now);
  EXPECT_EQ(r.entries, 5);
  EXPECT_EQ(r.marked, 3);
  EXPECT_EQ(r.conflicts, 0);
  // Only the Markdown file is listed here; live.pdf also has a present source, but its entry holds
  // no vision.md.
  EXPECT_EQ(r.vision_owners, std::vector<std::string>{src("notes.md")});
  ASSERT_EQ(r.orphans.size(), 3u);
  std::set<std::string> offered;
  for (const Orphan& o : r.orphans) offered.insert(o.owner);
  EXPECT_EQ(offered, (std::set<std::string>{src("docs/gone.pdf"), src("linked.pdf"), src("dirlink.pdf")}));
  const Orphan& first = *std::find_if(r.orphans.begin(), r.orphans.end(),
                                      [&](const Orphan& o) { return o.dir == gone; });
  // The size and digest come from the entry's metadata, as the source is gone, and the time is
  // that of meta.json rather than of the directory, which changes when the mark is written.
  EXPECT_EQ(first, (Orphan{gone, src("docs/gone.pdf"), "text", 42, SHA, false, detail::mtime_ns(gone + "/meta.json")}));
  EXPECT_EQ(read_all(gone + "/orphaned"), "1000000000\n");
  struct stat st {};
  ASSERT_EQ(::lstat((gone + "/orphaned").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(exists(live + "/orphaned"));
  EXPECT_EQ(r.entry_dirs.size(), 5u);

  // The next sweep reads the marks back: nothing written, the same orphans offered.
  r = sweep(store_, now + 10);
  EXPECT_EQ(r.marked, 0);
  EXPECT_EQ(r.orphans.size(), 3u);
  // The clock is ten seconds later, so a rewritten mark would end in 010. The first time has to
  // stand, or every sweep would start the waiting period afresh.
  EXPECT_EQ(read_all(gone + "/orphaned"), "1000000000\n");
  EXPECT_DOUBLE_EQ(*detail::orphaned_at(gone), 1000000000.0);
}

TEST_F(UpkeepTest, SweepExpiresOldOrphansButKeepsHandEdits) {
  // Near the real clock: an unparsable mark reads as the wall clock.
  const auto now = static_cast<long long>(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  const auto marked = [&](const std::string& dir, std::string_view text) { write_file(dir + "/orphaned", text); };
  const std::string at_ttl = text_entry("keep/at_ttl.pdf");
  // Exactly at the limit an orphan is still kept. The next one is a single second older and is the
  // only one removed.
  marked(at_ttl, std::to_string(now - ORPHAN_TTL_S) + "\n");
  const std::string past = text_entry("old/past.pdf");
  marked(past, std::to_string(now - ORPHAN_TTL_S - 1) + "\n");
  const std::string edited = vision_entry("edited.md", true);
  // A mark of 1 is one second after the epoch, far past any limit, so only the hand edit can keep
  // this entry.
  marked(edited, "1\n");
  const std::string latin1 = text_entry("latin.md");
  fs::remove(latin1 + "/meta.json");
  // The byte e9 followed by a space is not valid UTF-8, so the sidecar cannot be read. The sweep
  // then cannot tell whether it holds hand edits and has to keep it.
  write_file(latin1 + "/vision.md", "caf\xe9 described by hand\n");
  marked(latin1, "1\n");
  const std::string garbage = text_entry("garbage.pdf");
  marked(garbage, "not a time\n");
  const std::string meta_link = text_entry("metalink.pdf");
  fs::rename(meta_link + "/meta.json", tmp_ + "/meta-elsewhere.json");
  // The file behind the link holds valid metadata. It counts as unreadable because it is a link,
  // not because of its content.
  fs::create_symlink(tmp_ + "/meta-elsewhere.json", meta_link + "/meta.json");

  rt::log::CaptureSink sink;
  const SweepResult r = sweep(store_, static_cast<double>(now));
  EXPECT_EQ(r.expired, 1);
  EXPECT_FALSE(exists(past));
  EXPECT_FALSE(exists(derived("old")));  // the emptied mirror parent is pruned
  // Nothing may remain in trash once a sweep has finished removing an entry.
  EXPECT_TRUE(trash_names().empty());
  // The set holds the directories the sweep saw, so an entry it has just removed is still in it.
  EXPECT_EQ(r.entry_dirs.count(past), 1u);

  // Hand edits past the TTL are kept and still offered; unreadable commit points are
  // kept (counted only once their mark is old) and never offered; an unparsable mark
  // reads as now. The symlinked meta.json was marked by this sweep, so is not old.
  EXPECT_EQ(r.kept_user_edited, 2);
  EXPECT_EQ(r.marked, 1);
  EXPECT_TRUE(exists(meta_link + "/orphaned"));
  std::set<std::string> offered;
  for (const Orphan& o : r.orphans) offered.insert(o.dir);
  EXPECT_EQ(offered, (std::set<std::string>{at_ttl, edited, garbage}));
  for (const Orphan& o : r.orphans) {
    if (o.dir == edited) {
      EXPECT_TRUE(o.user_edited && o.kind == "vision" && o.source_size == 11);
    }
  }
  for (const std::string& dir : {at_ttl, edited, latin1, garbage, meta_link}) EXPECT_TRUE(exists(dir)) << dir;

  // A source that came back before the expiry keeps its entry.
  write_file(src("keep/at_ttl.pdf"), "back");
  // At now + 10 the mark is ten seconds past the limit, so age alone would remove the entry. The
  // source written just before is what makes expire_orphan return false.
  EXPECT_FALSE(detail::expire_orphan(store_, src("keep/at_ttl.pdf"), at_ttl, static_cast<double>(now + 10)));
  EXPECT_TRUE(exists(at_ttl));
}

// A fragment is an entry with neither meta.json nor vision.md, as an interrupted conversion leaves
// it. It goes only if its source is absent and it is older than the limit.
TEST_F(UpkeepTest, SweepRemovesOnlyOldFragmentsOfAbsentOwners) {
  write_file(derived("frag/old.pdf/.text-abc.tmp"), "partial");
  // Times are set after the files are written, since creating a file updates the directory's own
  // time. This tree is one second past the limit; the young one is exactly at it and stays.
  age_tree(derived("frag/old.pdf"), NOW - FRAGMENT_TTL_S - 1);
  write_file(derived("frag/young.pdf/text.md"), "partial");
  age_tree(derived("frag/young.pdf"), NOW - FRAGMENT_TTL_S);
  write_file(src("frag/busy.pdf"), "being converted");
  write_file(derived("frag/busy.pdf/text.md"), "partial");
  // Far older than the limit, so only the present source protects it, as a conversion may still be
  // under way.
  age_tree(derived("frag/busy.pdf"), 1000);

  const SweepResult r = sweep(store_, NOW);
  EXPECT_EQ(r.entries, 3);
  EXPECT_EQ(r.fragments, 1);
  EXPECT_EQ(r.marked, 0);
  EXPECT_TRUE(r.orphans.empty());
  EXPECT_FALSE(exists(derived("frag/old.pdf")));
  EXPECT_TRUE(exists(derived("frag/young.pdf/text.md")));
  EXPECT_TRUE(exists(derived("frag/busy.pdf/text.md")));
  // A young fragment is not marked either: it simply waits until it is old enough to be removed.
  EXPECT_FALSE(exists(derived("frag/young.pdf/orphaned")));
}

// Deleting a tree must remove links as links. Here they stand for a member file, for images/ and
// for an ordinary subdirectory, and each target has to keep its content.
TEST_F(UpkeepTest, RemovalNeverFollowsALinkOutOfTheStore) {
  write_file(tmp_ + "/outside/precious.txt", "mine");
  write_file(tmp_ + "/outside/dir/keep.txt", "mine too");
  // An expired orphan whose members are links out of the store.
  const std::string orphan = text_entry("o.pdf");
  write_file(orphan + "/orphaned", "1\n");
  fs::remove(orphan + "/text.md");
  fs::create_symlink(tmp_ + "/outside/precious.txt", orphan + "/text.md");
  fs::create_symlink(tmp_ + "/outside/dir", orphan + "/images");
  fs::create_symlink(tmp_ + "/outside/dir", orphan + "/sub");
  // A link planted in derived/ that leads to something shaped like an old fragment.
  write_file(tmp_ + "/outside/dir/frag.pdf/text.md", "x");
  // Old enough to be removed as a fragment if the walk reached it through the planted link, so its
  // survival shows that the link was not entered.
  age_tree(tmp_ + "/outside/dir/frag.pdf", 1000);
  fs::create_symlink(tmp_ + "/outside/dir", derived("planted"));

  const SweepResult r = sweep(store_, NOW);
  EXPECT_EQ(r.expired, 1);
  EXPECT_EQ(r.fragments, 0);
  EXPECT_FALSE(exists(orphan));
  EXPECT_EQ(read_all(tmp_ + "/outside/precious.txt"), "mine");
  EXPECT_EQ(read_all(tmp_ + "/outside/dir/keep.txt"), "mine too");
  EXPECT_TRUE(exists(tmp_ + "/outside/dir/frag.pdf/text.md"));
  EXPECT_TRUE(fs::is_symlink(derived("planted")));
}

TEST_F(UpkeepTest, FailuresLeaveEntriesAndRacesAreQuiet) {
  // An "orphaned" that is a directory reads as no mark, and the mark cannot be written.
  const std::string blocked = text_entry("blocked.pdf");
  // The entry has no readable mark, so the sweep tries to write one and fails because a directory
  // has the name. The failure is logged and the entry is neither counted as marked nor offered.
  fs::create_directories(blocked + "/orphaned");
  // A FIFO in place of a commit file is never opened: it reads as unreadable.
  fs::create_directories(derived("fifo.md"));
  // Opening a FIFO for reading normally blocks until a writer appears, so a sweep that opened it
  // would hang here instead of failing.
  ASSERT_EQ(::mkfifo(derived("fifo.md/vision.md").c_str(), 0600), 0);
  rt::log::CaptureSink sink;
  SweepResult r = sweep(store_, NOW);
  EXPECT_EQ(r.entries, 2);
  EXPECT_EQ(r.marked, 1);  // the FIFO's entry
  EXPECT_TRUE(exists(derived("fifo.md/orphaned")));
  EXPECT_TRUE(r.orphans.empty());
  EXPECT_TRUE(logged(sink, "Failed to mark " + blocked + " orphaned"));
  EXPECT_TRUE(exists(blocked + "/meta.json"));

  // An entry already renamed away (an adopter won): false, no message.
  rt::log::CaptureSink quiet;
  // Another process may take an entry between the moment it is found and its removal. That is an
  // expected outcome, so it is reported by the return value alone.
  EXPECT_FALSE(trash_entry(store_, derived("adopted.pdf")));
  EXPECT_TRUE(quiet.records().empty());
  EXPECT_TRUE(trash_entry(store_, blocked));
  EXPECT_FALSE(exists(blocked));
}

// ---- conflicts and quarantine ----------------------------------------------------------

TEST_F(UpkeepTest, ConflictClearsMembersAndKeepsHandEditsInLostAndFound) {
  // Both helpers write into the same directory, giving one entry with text.md, meta.json and a
  // hand-edited vision.md.
  const std::string entry = vision_entry("docs/x", true);
  text_entry("docs/x");
  // Not a member of an entry, so clearing must leave it. This also keeps the directory from being
  // removed as a whole.
  write_file(entry + "/.DS_Store", "finder");
  write_file(entry + "/.text-abc.tmp", "");
  fs::create_directories(entry + "/images/" + GEN);
  // A real directory now stands where the source file was, and that is what turns the entry into a
  // conflict.
  fs::create_directories(src("docs/x"));
  write_file(src("docs/x/y.pdf"), "y");
  // This entry lies inside the conflicting one but belongs to a live source, so only the upper
  // entry's own members may go.
  const std::string below = text_entry("docs/x/y.pdf");
  const std::string sidecar = read_all(entry + "/vision.md");

  const SweepResult r = sweep(store_, NOW);
  EXPECT_EQ(r.conflicts, 1);
  EXPECT_EQ(r.entries, 2);
  EXPECT_EQ(r.marked, 0);
  for (const char* gone : {"/vision.md", "/text.md", "/meta.json", "/.text-abc.tmp", "/images"})
    EXPECT_FALSE(exists(entry + gone)) << gone;
  EXPECT_TRUE(exists(entry + "/.DS_Store"));
  EXPECT_TRUE(exists(below + "/meta.json"));
  const std::vector<std::string> kept = lost_and_found_files();
  ASSERT_EQ(kept.size(), 1u);
  // A quarantined file is stored under a 16-character directory, then under its path in the
  // mirror, which shows where it came from.
  EXPECT_EQ(kept[0].size(), 16 + std::string("/docs/x/vision.md").size());
  EXPECT_TRUE(kept[0].ends_with("/docs/x/vision.md"));
  EXPECT_EQ(read_all(root_ + "/.kavri/lost+found/" + kept[0]), sidecar);
}

TEST_F(UpkeepTest, ConflictVariants) {
  // Without hand edits vision.md goes with the rest and nothing is quarantined; an
  // images/ that is not only generations stays.
  const std::string plain = vision_entry("plain", false);
  // "photos" is not a generation name, so images/ is not recognised as the store's own and is left
  // in place.
  fs::create_directories(plain + "/images/photos");
  detail::clear_conflict(store_, plain, {"vision.md"});
  EXPECT_FALSE(exists(plain + "/vision.md"));
  EXPECT_TRUE(exists(plain + "/images/photos"));
  EXPECT_TRUE(lost_and_found_files().empty());
  // The quarantine directory is not even created when there is nothing to keep.
  EXPECT_FALSE(exists(root_ + "/.kavri/lost+found"));

  // An empty images/ is a generation set; without vision.md among the members no
  // sidecar is read.
  const std::string bare = text_entry("bare");
  fs::create_directories(bare + "/images");
  detail::clear_conflict(store_, bare, {"text.md", "meta.json"});
  EXPECT_FALSE(exists(bare + "/images"));
  EXPECT_FALSE(exists(root_ + "/.kavri/lost+found"));

  // A vision.md that cannot be read is quarantined as if it held hand edits.
  const std::string unreadable = derived("latin");
  write_file(unreadable + "/vision.md", "caf\xe9\n");
  detail::clear_conflict(store_, unreadable, {"vision.md"});
  ASSERT_EQ(lost_and_found_files().size(), 1u);
  EXPECT_TRUE(lost_and_found_files()[0].ends_with("/latin/vision.md"));

  // When the quarantine fails, the entry stays whole.
  fs::remove_all(root_ + "/.kavri/lost+found");
  // A regular file under the name lost+found makes it impossible to create the directories below
  // it, so the quarantine fails.
  write_file(root_ + "/.kavri/lost+found", "in the way");
  const std::string edited = vision_entry("edited", true);
  text_entry("edited");
  fs::create_directories(edited + "/images/" + GEN);
  rt::log::CaptureSink sink;
  detail::clear_conflict(store_, edited, {"vision.md", "text.md", "meta.json"});
  EXPECT_TRUE(logged(sink, "Failed to keep " + edited + " in lost+found; leaving the entry"));
  // The entry can only stay whole if the quarantine is tried before any member is removed. With
  // the opposite order text.md and meta.json would already be gone when the failure appears.
  for (const char* kept : {"/vision.md", "/text.md", "/meta.json", "/images/" }) EXPECT_TRUE(exists(edited + kept));
}

TEST_F(UpkeepTest, LegacyDescriptionsAreCopiedIntoLostAndFound) {
  const std::string legacy = src("docs/.kavri.d/notes.md.kavri.vision.md");
  write_file(legacy, "legacy text", 0644);
  rt::log::CaptureSink sink;
  // The file to keep and its place are separate arguments: the directory under lost+found follows
  // the mirror path, while the file name is that of the legacy file.
  detail::to_lost_and_found(store_, legacy, derived("docs/notes.md"));
  const std::vector<std::string> kept = lost_and_found_files();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].ends_with("/docs/notes.md/notes.md.kavri.vision.md"));
  const std::string copy = root_ + "/.kavri/lost+found/" + kept[0];
  EXPECT_EQ(read_all(copy), "legacy text");
  struct stat st {};
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  // The legacy file was written with mode 0644, so 0600 shows that the copy gets its own
  // permissions and does not inherit them.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The legacy file is copied, not moved, and stays beside its source.
  EXPECT_EQ(read_all(legacy), "legacy text");
  EXPECT_TRUE(logged(sink, "(not served)"));

  // A level that is a link is refused with an OS error.
  fs::remove_all(root_ + "/.kavri/lost+found");
  // The link leads to a real, writable directory, so copying would succeed if links were followed.
  // The error comes from refusing that level.
  fs::create_symlink(tmp_, root_ + "/.kavri/lost+found");
  EXPECT_THROW(detail::to_lost_and_found(store_, legacy, derived("docs/notes.md")), rt::OSError);
}

// ---- case repair --------------------------------------------------------------------------

bool case_insensitive(const std::string& dir) {
  // Creates a name and looks it up in another spelling. Comparing inodes proves that both names
  // reach the same directory, and removing the probe keeps it out of later listings.
  const std::string probe = dir + "/CaseProbe";
  fs::create_directories(probe);
  struct stat a {};
  struct stat b {};
  const bool same = ::lstat(probe.c_str(), &a) == 0 && ::lstat((dir + "/caseprobe").c_str(), &b) == 0 &&
                    a.st_ino == b.st_ino;
  fs::remove(probe);
  return same;
}

// Where case matters, two spellings are two different sources, so a rename could take over another
// document's entry. Each false result must also leave no trace and no message.
TEST_F(UpkeepTest, CaseRepairTouchesNothingOnACaseSensitiveVolume) {
  if (case_insensitive(tmp_)) GTEST_SKIP() << "needs a case-sensitive volume";
  const std::string actual = text_entry("Docs/README.PDF");
  fs::create_directories(derived("docs"));  // another source's mirror
  rt::log::CaptureSink sink;
  EXPECT_FALSE(fix_entry_case(store_, actual, derived("Docs/readme.pdf")));
  EXPECT_FALSE(fix_entry_case(store_, actual, derived("docs/readme.pdf")));
  EXPECT_FALSE(fix_entry_case(store_, actual, derived("Docs/other.pdf")));
  // A different number of levels cannot be the same path in another spelling. The next call shows
  // that identical paths need no repair and count as success.
  EXPECT_FALSE(fix_entry_case(store_, actual, derived("Docs/README.PDF/x")));
  EXPECT_TRUE(fix_entry_case(store_, actual, actual));
  EXPECT_TRUE(sink.records().empty());
  EXPECT_TRUE(exists(actual + "/meta.json"));
  EXPECT_TRUE(fs::is_empty(derived("docs")));
  // A repair goes through a temporary name with this prefix, and a refused one must not leave it
  // behind.
  for (const auto& e : fs::directory_iterator(derived("Docs")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".casefix-"));
}

TEST_F(UpkeepTest, CaseRepairRespellsEveryLevelOnACaseInsensitiveVolume) {
  if (!case_insensitive(tmp_)) GTEST_SKIP() << "needs a case-insensitive volume";
  const std::string actual = text_entry("Docs/A.pdf");
  EXPECT_TRUE(fix_entry_case(store_, actual, derived("docs/a.pdf")));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(derived())) names.push_back(e.path().filename().string());
  // The listing gives the spelling really stored on disk. A check with exists() would not do here,
  // since on such a volume it succeeds for the old spelling too.
  EXPECT_EQ(names, std::vector<std::string>{"docs"});
  EXPECT_TRUE(exists(derived("docs/a.pdf/meta.json")));
}

}  // namespace
}  // namespace kavri::derived_upkeep
