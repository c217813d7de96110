// Clean planning and execution, store statistics and adoption of orphans, over
// real stores in a private home.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/derived_upkeep/derived_upkeep.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/rt/errors.h"
#include "derived_store_fixture.h"
#include "test_files.h"

namespace kavri::derived_upkeep {
namespace {

namespace fs = std::filesystem;
namespace cc = conversion_cache;
namespace ds = derived_store;
namespace sc = image_augment::sidecar;
using test_support::read_all;
using test_support::write_file;

// Uses symlink_status, so a link counts as present even when its target is gone. Checks that
// something was removed would otherwise pass on a dangling link.
bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// Each test starts with one trusted store at tmp_/p, built through make_trusted_store, whose
// returned id goes into store_. The tests add sources and entries themselves, usually through
// published() or vision_entry().
class CleanTest : public test_support::TempHomeTest {
 protected:
  CleanTest() : TempHomeTest("kavri-clean") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the store would be set up in a home that was not prepared.
    if (HasFatalFailure()) return;
    root_ = tmp_ + "/p";
    id_ = test_support::make_trusted_store(root_);
    store_ = Store(root_, id_);
  }
  // d() and s() take the same relative path: d("docs/a.pdf") is the entry directory in the mirror
  // under derived(), and s("docs/a.pdf") is the source it belongs to.
  std::string d(const std::string& rel) const { return store_.derived() + "/" + rel; }
  std::string s(const std::string& rel) const { return root_ + "/" + rel; }

  // A document's entry as this machine publishes it (vouched metadata, matching body).
  cc::Entry published(const std::string& rel, const std::string& bytes) {
    // The source has to be on disk first, because its digest and its fingerprint are both read
    // back from the file below.
    write_file(s(rel), bytes);
    const cc::Entry entry{s(rel), store_};
    entry.ensure_dir();
    const std::string body = "derived text of " + rel + "\n";
    write_file(entry.text(), body);
    cc::CacheMeta meta;
    // The digest is taken from the same string that went into text.md, which is what makes the
    // body match its metadata.
    meta.body_sha256 = cc::detail::body_digest(body);
    meta.source_sha256 = *cc::source_sha256(s(rel));
    const std::optional<cc::SourceFingerprint> fp = cc::SourceFingerprint::capture(s(rel));
    EXPECT_TRUE(fp);
    EXPECT_TRUE(cc::write_cache_meta(entry, cc::stamped(meta, *fp)));
    return entry;
  }
  // A native Markdown file's entry; its vision.md with or without a hand edit.
  void vision_entry(const std::string& rel, bool edited) {
    // The entry gets vision.md and nothing else, neither text.md nor meta.json. The source is not
    // created either, so a test that wants a live owner writes it first.
    sc::VisionSidecar sidecar;
    // Just the last path component goes in: "docs/b.md" is recorded as "b.md".
    sidecar.md_name = fs::path(rel).filename().string();
    sc::SidecarBlock block;
    block.line = 1;
    block.image = "a.png";
    block.user_edited = edited;
    sidecar.blocks = {block};
    write_file(d(rel) + "/vision.md", sc::serialize_sidecar(sidecar));
  }

  std::string root_;
  std::string id_;
  Store store_;
};

// Follows one whole-store clean from plan to removal. The store holds one converted document, one
// hand-edited sidecar, a quarantined file and a legacy file beside its source, so each kind of
// target appears once in the plan.
TEST_F(CleanTest, WholeStoreIsPlannedPreviewedAndRemovedWithItsTrust) {
  published("docs/a.pdf", "pdf bytes");
  write_file(s("docs/b.md"), "# b\n");
  vision_entry("docs/b.md", true);
  write_file(store_.state_dir() + "/lost+found/0123456789abcdef/docs/c.md/c.md.kavri.vision.md", "x");
  write_file(s("docs/.a.pdf.kavri.md"), "legacy");
  // A file in the state directory that is no target of the plan. It must outlive the clean, so the
  // state directory cannot simply be removed as a whole.
  write_file(store_.state_dir() + "/.env", "SECRET=1");

  const CleanPlan plan = plan_clean(root_);
  ASSERT_EQ(plan.stores.size(), 1u);
  // Two entries are docs/a.pdf and docs/b.md. The file under lost+found is removed with the store
  // but does not count as an entry.
  EXPECT_EQ(plan.entries, 2);
  EXPECT_EQ(plan.user_edited, 1);
  EXPECT_GT(plan.bytes, 0);
  EXPECT_EQ(plan.legacy, std::vector<std::string>{s("docs/.a.pdf.kavri.md")});
  // The comparison fixes the order as well as the content: derived/, lost+found, store.json, and
  // the legacy file last.
  const std::vector<std::string> targets{store_.derived(), store_.state_dir() + "/lost+found",
                                         store_.state_dir() + "/store.json", s("docs/.a.pdf.kavri.md")};
  EXPECT_EQ(plan.targets(), targets);
  EXPECT_TRUE(exists(d("docs/a.pdf/text.md")));  // planning changes nothing

  // The return value lists what was really removed, so equality with the targets shows that no
  // planned path was skipped.
  EXPECT_EQ(apply_clean(root_, plan), targets);
  for (const std::string& gone : targets) EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_TRUE(exists(store_.state_dir() + "/.env"));
  EXPECT_TRUE(exists(s("docs/a.pdf")));
  EXPECT_TRUE(ds::load_registry().empty());  // this root is no longer trusted
}

TEST_F(CleanTest, PathInsideAStoreTakesOnlyItsMirror) {
  published("docs/a.pdf", "one");
  published("docs/sub/b.pdf", "two");
  published("other/c.pdf", "three");

  const CleanPlan dir_plan = plan_clean(s("docs"));
  EXPECT_TRUE(dir_plan.stores.empty());
  // The directory is a single target although two entries lie in it, which is why entry_dirs has
  // one element while entries is 2.
  EXPECT_EQ(dir_plan.entry_dirs, std::vector<std::string>{d("docs")});
  EXPECT_EQ(dir_plan.entries, 2);
  const CleanPlan file_plan = plan_clean(s("other/c.pdf"));
  EXPECT_EQ(file_plan.entry_dirs, std::vector<std::string>{d("other/c.pdf")});

  EXPECT_EQ(apply_clean(s("docs"), dir_plan), std::vector<std::string>{d("docs")});
  EXPECT_EQ(apply_clean(s("other/c.pdf"), file_plan), std::vector<std::string>{d("other/c.pdf")});
  EXPECT_FALSE(exists(d("other")));  // emptied mirror parents are pruned
  EXPECT_TRUE(exists(store_.state_dir() + "/store.json"));
  EXPECT_EQ(ds::load_registry().size(), 1u);
  // Applying a plan whose targets already went is no error.
  EXPECT_TRUE(apply_clean(s("docs"), dir_plan).empty());
}

// Covers a link in three places: the state directory, derived/, and a level between derived/ and
// the entry. In each case the tree behind the link has to survive.
TEST_F(CleanTest, TreesReachedThroughLinksAreRefusedAndNeverTouched) {
  published("docs/a.pdf", "one");
  // A second project whose .kavri is a link to this store's state directory.
  fs::create_directories(tmp_ + "/q");
  fs::create_symlink(store_.state_dir(), tmp_ + "/q/.kavri");
  // A third whose derived/ is a link to this store's entries.
  const std::string r = tmp_ + "/r";
  test_support::make_trusted_store(r);
  // fs::remove deletes a directory only when it is empty, so this relies on the fresh store having
  // nothing under derived/ yet.
  fs::remove(r + "/.kavri/derived");
  fs::create_symlink(store_.derived(), r + "/.kavri/derived");

  const CleanPlan linked_state = plan_clean(tmp_ + "/q");
  // The refused path tells how far the plan got: the project root when .kavri itself is a link,
  // and the derived/ path when only that level is one.
  EXPECT_EQ(linked_state.refused, std::vector<std::string>{tmp_ + "/q"});
  EXPECT_TRUE(linked_state.targets().empty());
  const CleanPlan linked_derived = plan_clean(r);
  EXPECT_EQ(linked_derived.refused, std::vector<std::string>{r + "/.kavri/derived"});
  EXPECT_TRUE(linked_derived.targets().empty());
  EXPECT_TRUE(apply_clean(r, linked_derived).empty());
  EXPECT_TRUE(exists(d("docs/a.pdf/meta.json")));

  // A target whose way down became a link after planning fails its re-check.
  const CleanPlan plan = plan_clean(s("docs/a.pdf"));
  // The plan was made while docs was a real directory. Its replacement links to a tree that also
  // holds an a.pdf directory, so the planned path still resolves, and a check for mere existence
  // would go on to delete elsewhere/a.pdf.
  fs::rename(d("docs"), store_.derived() + "/moved");
  fs::create_directories(tmp_ + "/elsewhere/a.pdf");
  fs::create_symlink(tmp_ + "/elsewhere", d("docs"));
  try {
    apply_clean(s("docs/a.pdf"), plan);
    FAIL() << "expected an OSError";
  } catch (const rt::OSError& e) {
    // The failed removal is reported as EIO with the planned path in the message, so a caller can
    // see which target was left.
    EXPECT_EQ(e.error_number(), EIO);
    EXPECT_NE(std::string(e.what()).find("could not remove: " + d("docs/a.pdf")), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(tmp_ + "/elsewhere/a.pdf"));
}

// Four entries cover the cases: a.pdf is served, gone.pdf has lost its source, ignored.pdf has a
// source that is not in the served set, and m.md is served with a hand edit.
TEST_F(CleanTest, UnservedModeAndStatisticsCountOrphansApart) {
  published("docs/a.pdf", "kept");
  published("docs/gone.pdf", "orphan");
  fs::remove(s("docs/gone.pdf"));
  published("docs/ignored.pdf", "not served");
  write_file(s("docs/m.md"), "# m\n");
  vision_entry("docs/m.md", true);

  // With the flag set and no served set given, only the missing source counts. The plan then
  // leaves out ignored.pdf, the store as a whole and legacy files.
  const CleanPlan orphans_only = plan_clean(root_, true);
  EXPECT_TRUE(orphans_only.stores.empty());
  EXPECT_TRUE(orphans_only.legacy.empty());
  EXPECT_EQ(orphans_only.entry_dirs, std::vector<std::string>{d("docs/gone.pdf")});
  // gone.pdf is listed as served although its source is absent. It must still be planned and
  // counted as an orphan, so absence is what decides.
  const std::set<std::string> served{s("docs/a.pdf"), s("docs/m.md"), s("docs/gone.pdf")};
  const CleanPlan with_served = plan_clean(root_, true, served);
  std::vector<std::string> dirs = with_served.entry_dirs;
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{d("docs/gone.pdf"), d("docs/ignored.pdf")}));

  const StoreStats stats = store_stats(store_, served);
  EXPECT_EQ(stats.root, root_);
  EXPECT_EQ(stats.entries, 4);
  EXPECT_EQ(stats.orphans, 1);  // an orphan is never also unserved
  EXPECT_EQ(stats.unserved, 1);
  EXPECT_EQ(stats.user_edited, 1);
  EXPECT_EQ(stats.orphan_bytes, detail::tree_bytes(d("docs/gone.pdf")));
  EXPECT_EQ(stats.bytes, detail::tree_bytes(store_.derived()));
  EXPECT_EQ(store_stats(store_).unserved, 0);
  // Comparing the dumped text rather than parsed values also pins the order of the keys. The
  // doubled braces are fmt's escape for literal ones.
  EXPECT_EQ(stats.payload().dump(),
            fmt::format("{{\"root\":\"{}\",\"entries\":4,\"bytes\":{},\"orphans\":1,\"orphan_bytes\":{},"
                        "\"unserved\":1,\"unserved_bytes\":{},\"user_edited\":1}}",
                        root_, stats.bytes, stats.orphan_bytes, stats.unserved_bytes));
}

// Adoption needs a sweep first: the sweep finds the entry whose source is gone, adoption_index
// arranges the orphans for lookup, and adopt moves a matching one to the new source's place.
TEST_F(CleanTest, MovedDocumentAdoptsItsOrphanAndAnUnvouchedOneIsRefused) {
  const cc::Entry old = published("a/x.pdf", "same bytes");
  const std::string body = read_all(old.text());
  fs::create_directories(s("b"));
  // A rename leaves the bytes unchanged, so the new path still has the content digest recorded in
  // the old entry.
  fs::rename(s("a/x.pdf"), s("b/y.pdf"));
  SweepResult swept = sweep(store_);
  ASSERT_EQ(swept.orphans.size(), 1u);
  AdoptionIndex index = adoption_index(swept.orphans);

  const cc::Entry moved{s("b/y.pdf"), store_};
  const cc::SourceFingerprint fp = *cc::SourceFingerprint::capture(s("b/y.pdf"));
  EXPECT_TRUE(adopt(moved, fp, index));
  EXPECT_EQ(read_all(moved.text()), body);
  EXPECT_FALSE(exists(moved.orphaned()));
  EXPECT_FALSE(exists(d("a")));  // the emptied mirror went
  const std::optional<cc::CacheMeta> meta = cc::detail::read_meta_file(moved.meta());
  ASSERT_TRUE(meta);
  // The adopted metadata has to fit the file at its new path, both by fingerprint and by vouch.
  // Otherwise the entry would have moved but not count as this machine's own.
  EXPECT_TRUE(fp.matches_meta(*meta));
  EXPECT_TRUE(cc::meta_vouched(moved, *meta));
  EXPECT_TRUE(index.begin()->second.empty());  // no later source is offered it

  // An orphan whose metadata arrived with a checkout carries no vouch of ours.
  const cc::Entry cloned = published("c/z.pdf", "cloned bytes");
  std::optional<cc::CacheMeta> forged = cc::detail::read_meta_file(cloned.meta());
  // Only the vouch is replaced; the other metadata is written back as it was read. The source
  // bytes still match, so the vouch is what decides the refusal.
  forged->vouch = std::string(64, '0');
  write_file(cloned.meta(), cc::detail::meta_payload(*forged));
  fs::create_directories(s("e"));
  fs::rename(s("c/z.pdf"), s("e/z.pdf"));
  index = adoption_index(sweep(store_).orphans);
  const cc::Entry target{s("e/z.pdf"), store_};
  EXPECT_FALSE(adopt(target, *cc::SourceFingerprint::capture(s("e/z.pdf")), index));
  EXPECT_FALSE(exists(target.dir()));
  // A refusal leaves both sides alone: no directory appears for the target, and the old entry
  // keeps its metadata.
  EXPECT_TRUE(exists(cloned.meta()));
}

}  // namespace
}  // namespace kavri::derived_upkeep

namespace kavri::derived_upkeep {
namespace {

// The search reaches a store nested two levels down but does not report those under node_modules
// or .git, although a store is planted in each.
TEST_F(CleanTest, NestedStoresArePlannedWholeUpperFirstAndHiddenOnesAreNotFound) {
  published("docs/a.pdf", "one");
  const std::string inner = s("sub/inner");
  test_support::make_trusted_store(inner);
  test_support::plant_store(s("node_modules/pkg"));
  test_support::plant_store(s(".git/x"));
  EXPECT_EQ(nested_store_roots(root_), (std::vector<std::string>{root_, inner}));
  const CleanPlan plan = plan_clean(root_);
  ASSERT_EQ(plan.stores.size(), 2u);
  // The order is checked by index because the outer store must come before the one inside it.
  EXPECT_EQ(plan.stores[0].root, root_);
  EXPECT_EQ(plan.stores[1].root, inner);
  // A path with no store at, above or below it plans nothing.
  fs::create_directories(tmp_ + "/plain");
  EXPECT_TRUE(plan_clean(tmp_ + "/plain").targets().empty());
  EXPECT_TRUE(apply_clean(tmp_ + "/plain", plan_clean(tmp_ + "/plain")).empty());
}

}  // namespace
}  // namespace kavri::derived_upkeep
