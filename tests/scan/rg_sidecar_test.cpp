// Derived coverage, the owner-join and the entry member listing, on real stores
// (marker, registry) in temporary trees, listed by the real rg.
#include "kavri/scan/rg_sidecar.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/store/derived_store/derived_store.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "derived_store_fixture.h"
#include "test_files.h"

namespace kavri::rg_sidecar {
namespace {

namespace fs = std::filesystem;
using rg_status::RipgrepListingUnavailable;
using test_support::write_file;

// Takes its argument by value, so the caller's vector keeps its order. The tests compare sorted
// copies where the order of a result is not part of what they check.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Drops the owner half of each pair. The pairs run from member file to source file, not the other
// way round.
std::vector<std::string> member_paths(const DerivedJoin& join) {
  std::vector<std::string> out;
  for (const auto& [member, owner] : join.members) out.push_back(member);
  return sorted(out);
}

// Fixture that builds stores, sources and entry files below tmp_. A store, its entry and the
// source that owns it are created separately, so a test can leave out one of them or put two
// stores in conflict.
class SidecarTest : public test_support::TempHomeTest {
 protected:
  SidecarTest() : TempHomeTest("kavri-side") {}

  // A store this machine created and trusts.
  std::string make_store(const std::string& rel) {
    const std::string root = plant(rel);
    // plant() must run first because it fills ids_[root]. Without it, operator[] would insert an
    // empty id and register that.
    derived_store::register_store(ids_[root], root);
    return root;
  }
  // A sound store this machine never registered (as a clone brings it).
  std::string plant(const std::string& rel) {
    const std::string root = tmp_ + "/" + rel;
    ids_[root] = test_support::plant_store(root);
    return root;
  }
  // Writes the source alone and gives back its absolute path, the form in which the join reports
  // owners and unprepared files.
  std::string source(const std::string& rel, std::string_view body = "source bytes\n") {
    write_file(tmp_ + "/" + rel, body);
    return tmp_ + "/" + rel;
  }
  // The member file `name` of `src`'s entry in the store at `root`.
  static std::string member(const std::string& root, const std::string& src, std::string_view name) {
    // The entry directory is worked out from the source's path, so the source need not exist.
    // Several tests use this to make entries for files that were not written, such as
    // docs/gone.pdf.
    const std::string path = derived_store::Store(root).entry_dir(src) + "/" + std::string(name);
    write_file(path, "derived text\n");
    return path;
  }
  // Puts a stand-in "rg" (a shell script) first on PATH; an empty body leaves no rg.
  void rg_stand_in(const std::string& script) {
    // PATH is replaced by this one directory, so a script has to name other programs in full, as
    // in /bin/sleep. An empty script writes no file but does not delete one from an earlier call,
    // so a test that wants no rg asks for that before installing a script.
    const std::string bin = tmp_ + "/bin";
    fs::create_directories(bin);
    // Mode 0700 sets the execute bit, without which the script could not be run as rg.
    if (!script.empty()) write_file(bin + "/rg", "#!/bin/sh\n" + script + "\n", 0700);
    ::setenv("PATH", bin.c_str(), 1);
  }

  // Store root to the id planted there, kept so that make_store() can register the same id.
  std::map<std::string, std::string> ids_;
};

// ---- argument batches, containment, mirrors ---------------------------------------------

TEST(ArgvBatches, BoundedByCountAndBytesInOrder) {
  // No paths give no batch at all, rather than one empty batch.
  EXPECT_TRUE(detail::argv_batches({}).empty());

  // 513 paths are one more than fits by count. At three bytes each, terminator included, they cost
  // 1539 bytes, so the split at 512 cannot come from the byte limit.
  std::vector<std::string> many(513, "/a");
  auto batches = detail::argv_batches({many.begin(), many.begin() + 512});
  ASSERT_EQ(batches.size(), 1u);
  batches = detail::argv_batches(many);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 512u);
  EXPECT_EQ(batches[1].size(), 1u);

  // Two paths costing 49152 bytes each (49151 bytes + 1) fill a batch exactly.
  const std::string half(49151, 'x');
  batches = detail::argv_batches({half, half});
  EXPECT_EQ(batches.size(), 1u);
  // One more byte makes the cost 49152 + 49153 = 98305, one above the 98304 that just fitted, so
  // the second path opens a new batch.
  batches = detail::argv_batches({half, half + "y"});
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1], std::vector<std::string>{half + "y"});

  // A path too long alone stands between the batches of its neighbours.
  const std::string huge(ARGV_BYTES_MAX + 10, 'h');
  // "/c" would fit beside "/a" and "/b", but moving it there would change the order of the paths.
  // The oversized path is still passed on, in a batch of its own, rather than dropped.
  batches = detail::argv_batches({"/a", "/b", huge, "/c"});
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(batches[1], std::vector<std::string>{huge});
  EXPECT_EQ(batches[2], std::vector<std::string>{"/c"});

  // Bytes, not characters: "é" costs two.
  std::string wide;
  for (int i = 0; i < 24576; ++i) wide += "\xc3\xa9";  // 49152 bytes, 24576 characters
  // The bytes cost 49153 + 49152 = 98305, one too many. Counted as characters the two would cost
  // 24577 + 49152 and share a batch, so a count of 1 here would mean the wrong unit.
  batches = detail::argv_batches({wide, half});
  EXPECT_EQ(batches.size(), 2u);
}

TEST(Contains, StrictlyBelowLexically) {
  struct Case {
    std::string root, path;
    bool expected;
  };
  // A root does not contain itself, a trailing slash on the root changes nothing, and "/pa" shares
  // a string prefix with "/p" but not a path component. The root "/" needs care because it already
  // ends in the separator.
  const std::vector<Case> cases{
      {"/p", "/p", false}, {"/p/", "/p/a", true}, {"/p", "/pa", false}, {"/", "/x", true}, {"/p", "/p/a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::contains(c.root, c.path), c.expected) << c.root << " " << c.path;
}

TEST(Extension, LastComponentLowerCased) {
  // A leading dot counts as the start of an extension, so ".bashrc" gives "bashrc", whereas
  // std::filesystem::path::extension() gives an empty result for it. A dot in a directory name, as
  // in "/d.x/README", must not be picked up.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/d/a.PDF", "pdf"}, {"/d/archive.tar.gz", "gz"}, {"/d/name.", ""},
      {"/d/.bashrc", "bashrc"}, {"/d/README", ""}, {"/d.x/README", ""},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(detail::extension(path), ext) << path;
}

TEST(MirrorSubtrees, TargetsInsideAtOrAboveTheStore) {
  const derived_store::Store store("/p");
  // A target inside the store has the root cut off and the rest put below the derived tree:
  // "/p/docs/a.pdf" becomes "docs/a.pdf" there.
  EXPECT_EQ(detail::mirror_subtrees(store, {"/p/docs/a.pdf"}),
            std::vector<std::string>{"/p/.kavri/derived/docs/a.pdf"});
  // For a target at the store root or above it, the whole derived tree is in range.
  EXPECT_EQ(detail::mirror_subtrees(store, {"/p"}), std::vector<std::string>{"/p/.kavri/derived"});
  EXPECT_EQ(detail::mirror_subtrees(store, {"/"}), std::vector<std::string>{"/p/.kavri/derived"});
  EXPECT_TRUE(detail::mirror_subtrees(store, {"/q", "/pa"}).empty());
  // Repeated targets collapse and the result is sorted, but "/p/.kavri/derived/docs" stays
  // although its parent covers it. Whoever lists these subtrees can therefore meet the same file
  // twice.
  EXPECT_EQ(detail::mirror_subtrees(store, {"/p/docs", "/p", "/p/docs"}),
            (std::vector<std::string>{"/p/.kavri/derived", "/p/.kavri/derived/docs"}));
}

// ---- entry member listing ---------------------------------------------------------------

TEST_F(SidecarTest, EntryListingSkipsOrphansLinksAndOtherNames) {
  const std::string p = make_store("p");
  const std::string a = member(p, p + "/docs/a.pdf", "text.md");
  const std::string n = member(p, p + "/notes/n.md", "vision.md");
  // The "orphaned" file beside text.md takes the whole entry out of the listing, even though
  // text.md itself is present.
  member(p, p + "/docs/gone.pdf", "text.md");
  member(p, p + "/docs/gone.pdf", "orphaned");
  // Names are matched with case, so TEXT.md is not a member, and neither is the meta.json below.
  member(p, p + "/docs/upper.pdf", "TEXT.md");
  member(p, p + "/docs/deep/er/x.pdf", "meta.json");
  const std::string deep = member(p, p + "/docs/deep/er/y.docx", "text.md");
  // The store's own ignore files hide its tree from ordinary scans, never from this one.
  write_file(p + "/.kavri/derived/.ignore", "*\n");
  write_file(p + "/.kavri/derived/.gitignore", "*\n");

  const derived_store::Store store(p);
  // The store is given twice and the targets overlap, so a.pdf's member is reachable several ways.
  // Returning a set reduces these to one path.
  const std::set<std::string> all = detail::list_entry_members({store, store}, {p, p + "/docs"}, 30);
  EXPECT_EQ(all, (std::set<std::string>{a, deep, n}));
  // The entry directory carries the source's own file name, so a single file as target maps to
  // just that entry.
  EXPECT_EQ(detail::list_entry_members({store}, {p + "/docs/a.pdf"}, 30), std::set<std::string>{a});

  // A derived tree reached through a link contributes nothing.
  const std::string q = make_store("q");
  // The real directory has to go first, since a link cannot be created where something already
  // exists.
  fs::remove_all(q + "/.kavri/derived");
  fs::create_directory_symlink(p + "/.kavri/derived", q + "/.kavri/derived");
  EXPECT_TRUE(detail::list_entry_members({derived_store::Store(q)}, {q}, 30).empty());
  const std::string r = make_store("r");
  member(r, r + "/sub/b.pdf", "text.md");
  // Here the link sits below the derived root and is itself the subtree the target maps to. The
  // moved directory still holds a valid text.md, so an empty result can only come from refusing
  // the link.
  fs::rename(r + "/.kavri/derived/sub", tmp_ + "/sub-moved");
  fs::create_directory_symlink(tmp_ + "/sub-moved", r + "/.kavri/derived/sub");
  EXPECT_TRUE(detail::list_entry_members({derived_store::Store(r)}, {r + "/sub"}, 30).empty());
  // So does a store whose state directory itself is a link.
  const std::string s = tmp_ + "/s";
  fs::create_directories(s);
  fs::create_directory_symlink(p + "/.kavri", s + "/.kavri");
  EXPECT_TRUE(detail::list_entry_members({derived_store::Store(s)}, {s}, 30).empty());
}

TEST_F(SidecarTest, EntryListingFailuresAreNeverAnEmptySet) {
  const std::string p = make_store("p");
  member(p, p + "/a.pdf", "text.md");
  const derived_store::Store store(p);

  // No mirror directory on disk: no process at all, so a missing rg goes unnoticed.
  rg_stand_in("");
  EXPECT_TRUE(detail::list_entry_members({store}, {p + "/none"}, 30).empty());
  // With a mirror directory present rg has to be started, so its absence now shows. The handler
  // for RipgrepListingUnavailable stands first so that such an exception cannot be taken for the
  // expected RuntimeError.
  try {
    detail::list_entry_members({store}, {p}, 30);
    FAIL() << "no rg";
  } catch (const RipgrepListingUnavailable&) {
    FAIL() << "a missing rg is no listing failure";
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ripgrep (rg) not found. Install it: brew install ripgrep / apt install ripgrep");
  }

  // rg uses status 2 for errors. The message carries both the status and the text from stderr,
  // with its newline kept.
  rg_stand_in("echo 'rg: boom' >&2; exit 2");
  try {
    detail::list_entry_members({store}, {p}, 30);
    FAIL();
  } catch (const RipgrepListingUnavailable& e) {
    EXPECT_STREQ(e.what(), "store entry listing exited 2: rg: boom\n");
  }
  // Status 1 is how rg says that nothing was found, so this is a true empty result and not a
  // failure.
  rg_stand_in("exit 1");
  EXPECT_TRUE(detail::list_entry_members({store}, {p}, 30).empty());

  // With exec, sleep takes over the shell's process, so stopping the child stops the sleep too and
  // leaves no grandchild holding the output open.
  rg_stand_in("exec /bin/sleep 20");
  const auto started = std::chrono::steady_clock::now();
  try {
    detail::list_entry_members({store}, {p}, 0.5);
    FAIL();
  } catch (const RipgrepListingUnavailable& e) {
    EXPECT_STREQ(e.what(), "store entry listing did not finish within 0.5s");
  }
  // Ten seconds lies well between the 0.5 s limit and the 20 s sleep: slow machines pass, but a
  // call that waited for the child to finish would not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// ---- owner-join ---------------------------------------------------------------------------

DerivedJoinOptions docs_and_vision() {
  // Options shared by the join tests. The extensions are lower case and without a dot, matching
  // what detail::extension() returns, which is how B.PDF still counts as a document.
  DerivedJoinOptions o;
  o.doc_extensions = {"pdf", "docx"};
  o.include_vision = true;
  return o;
}

TEST_F(SidecarTest, JoinKeepsMembersOfTheDeepestServedStore) {
  const std::string p = make_store("p");
  const std::string a = source("p/docs/a.pdf");
  const std::string a_member = member(p, a, "text.md");
  const std::string b = source("p/docs/B.PDF");  // no entry
  const std::string c = source("p/docs/c.pdf");  // orphaned entry
  member(p, c, "text.md");
  member(p, c, "orphaned");
  // Neither the .py file nor the file without an extension is a source here, so the join must
  // leave both out of all its lists.
  source("p/docs/x.py");
  source("p/docs/README");
  // A Markdown file is joined through vision.md, where a document is joined through text.md.
  const std::string n = source("p/notes/n.md");
  const std::string n_member = member(p, n, "vision.md");
  source("p/notes/plain.md");  // no sidecar: in no list
  // A document with a text.md and a legacy container: joined, not legacy.
  const std::string l = source("p/old/l.pdf");
  const std::string l_member = member(p, l, "text.md");
  const std::string m = source("p/old/m.pdf");  // legacy text only
  write_file(std::get<0>(conversion_cache::legacy_container_paths(l)), "legacy");
  write_file(std::get<1>(conversion_cache::legacy_container_paths(m)), "{}");
  // Nested store: the inner store owns d.pdf; the outer tree's old entry never joins.
  const std::string inner = make_store("p/inner");
  // Both stores get an entry for d.pdf, so the expected member shows which store was asked: the
  // inner one, being the deepest above the source.
  const std::string d = source("p/inner/d.pdf");
  const std::string d_member = member(inner, d, "text.md");
  member(p, d, "text.md");
  // A store this machine does not trust: its sources are no one's.
  const std::string foreign = plant("p/foreign");
  // f.pdf has an entry in the unregistered store and in the registered outer one, yet appears in
  // no list. The outer store does not step in for a nested store that is refused; only the refused
  // root is reported.
  const std::string f = source("p/foreign/f.pdf");
  member(foreign, f, "text.md");
  member(p, f, "text.md");

  // p/docs lies inside p, so its files are in range twice, but the exact comparisons below allow
  // each of them once.
  const auto join = derived_join({p, p + "/docs"}, docs_and_vision());
  EXPECT_EQ(member_paths(*join), sorted({a_member, n_member, l_member, d_member}));
  for (const auto& [mem, owner] : join->members) {
    EXPECT_EQ(mem, (owner == a ? a_member : owner == n ? n_member : owner == l ? l_member : d_member));
  }
  // b has no entry, c has one marked orphaned, and m has just the old container, so all three
  // still need preparing. m is listed as legacy as well; the two lists overlap.
  EXPECT_EQ(sorted(join->unprepared), sorted({b, c, m}));
  EXPECT_EQ(join->legacy, std::vector<std::string>{m});
  EXPECT_EQ(join->untrusted, std::vector<std::string>{foreign});

  // Without vision the Markdown owners are not sources.
  DerivedJoinOptions docs = docs_and_vision();
  docs.include_vision = false;
  EXPECT_EQ(member_paths(*derived_join({p}, docs)), sorted({a_member, l_member, d_member}));
  // The user's scope applies to sources; a positive glob does not bring back a .py.
  docs.path_filters = std::vector<rg_scope::PathFilter>{{"glob", "**/docs/**"}};
  const auto scoped = derived_join({p}, docs);
  EXPECT_EQ(member_paths(*scoped), std::vector<std::string>{a_member});
  EXPECT_EQ(sorted(scoped->unprepared), sorted({b, c}));
}

TEST_F(SidecarTest, JoinWithoutAnAvailableStore) {
  const std::string a = source("t/a.pdf");
  // Without an available store Markdown files are no sources at all, so even a
  // legacy vision sidecar leaves this one out of every list.
  const std::string n = source("t/n.md");
  write_file(std::get<3>(conversion_cache::legacy_container_paths(n)), "legacy vision");
  const std::string l = source("t/l.docx");
  write_file(std::get<0>(conversion_cache::legacy_container_paths(l)), "legacy");
  const std::string foreign = plant("t/f");
  source("t/f/g.pdf");

  // The documents directly under t have no store above them and count as unprepared. g.pdf sits
  // under the unregistered store and is left out, as in the nested case.
  const auto join = derived_join({tmp_ + "/t"}, docs_and_vision());
  EXPECT_TRUE(join->members.empty());
  EXPECT_EQ(sorted(join->unprepared), sorted({a, l}));
  EXPECT_EQ(join->legacy, std::vector<std::string>{l});
  EXPECT_EQ(join->untrusted, std::vector<std::string>{foreign});

  // Nothing to list at all: no process (rg is gone), an empty join.
  rg_stand_in("");
  // With no document extensions and no available store, neither documents nor Markdown files can
  // be sources. Starting rg would throw here, so the empty result shows that no process was tried.
  DerivedJoinOptions vision_only;
  vision_only.include_vision = true;
  EXPECT_EQ(*derived_join({tmp_ + "/t"}, vision_only), DerivedJoin{});
  EXPECT_EQ(*derived_join({}, docs_and_vision()), DerivedJoin{});
  EXPECT_EQ(*derived_join({tmp_ + "/t"}, DerivedJoinOptions{}), DerivedJoin{});
}

TEST_F(SidecarTest, JoinIsMemoizedPerSelectorAndRecordedOnce) {
  const std::string p = make_store("p");
  const std::string a = source("p/a.pdf");
  const std::string b = source("p/sub/b.pdf");
  member(p, a, "text.md");

  const auto outside1 = derived_join({p}, docs_and_vision());
  const auto outside2 = derived_join({p}, docs_and_vision());
  // Both results are still held, so different addresses prove two separate computations and not a
  // reused allocation.
  EXPECT_NE(outside1.get(), outside2.get());  // no memo outside a search scope
  EXPECT_EQ(*outside1, *outside2);
  EXPECT_EQ(derived_coverage_summary(), std::nullopt);

  // The capture has to be in place before the scope opens, because the scope hands its coverage to
  // the sink bound at that time.
  DerivedCoverageCapture capture;
  {
    auto scope = aux_sidecar_universe_scope();
    DerivedJoinOptions first = docs_and_vision();
    first.timeout_sec = 7;
    const auto j1 = derived_join({p, p + "/sub"}, first);
    rg_status::RipgrepSearchStatus status;
    DerivedJoinOptions second = docs_and_vision();
    second.status = &status;
    EXPECT_EQ(derived_join({p, p + "/sub"}, second).get(), j1.get());  // timeout and status are no part of the key
    EXPECT_NE(derived_join({p + "/sub", p}, first).get(), j1.get());   // another order is another selector
    EXPECT_EQ(j1->unprepared, std::vector<std::string>{b});

    // Workers with a copy of the context share the memo.
    std::shared_ptr<const DerivedJoin> from_worker;
    // The context is copied here, on the thread that has the scope bound; a new thread would not
    // see that binding by itself. The lambda refers to ctx and from_worker by reference, which is
    // sound because join() comes before either goes away.
    const rt::context::Context ctx = rt::context::current();
    std::thread([&] {
      rt::context::run_with_context(ctx, [&] { from_worker = derived_join({p, p + "/sub"}, first); });
    }).join();
    EXPECT_EQ(from_worker.get(), j1.get());

    {
      auto nested = aux_sidecar_universe_scope(false);  // shares everything, adds nothing
      EXPECT_EQ(derived_join({p, p + "/sub"}, first).get(), j1.get());
    }
    const auto summary = derived_coverage_summary();
    ASSERT_TRUE(summary);
    // The joins above found b.pdf more than once, under two selectors, but coverage is kept as a
    // set of paths, so it counts once.
    EXPECT_EQ(summary->unprepared, 1);
    EXPECT_EQ(summary->examples, std::vector<std::string>{b});
  }
  // One scope gives one coverage, however many joins ran in it. The nested scope's false argument
  // did not change the flag checked next.
  ASSERT_EQ(capture.sink()->coverages().size(), 1u);
  EXPECT_TRUE(capture.sink()->coverages()[0]->augmentation_enabled);
  EXPECT_EQ(derived_coverage_summary(), std::nullopt);
}

TEST_F(SidecarTest, UnlistableUniverseMarksTheCoverageUnknownAndIsNotMemoized) {
  const std::string p = make_store("p");
  source("p/a.pdf");
  const std::string saved_path = std::getenv("PATH");
  auto scope = aux_sidecar_universe_scope();
  rg_stand_in("exec /bin/sleep 20");
  DerivedJoinOptions options = docs_and_vision();
  options.timeout_sec = 0.5;
  rg_status::RipgrepSearchStatus status;
  options.status = &status;
  EXPECT_THROW(derived_join({p}, options), RipgrepListingUnavailable);
  // The timeout is reported in two ways: through the exception and in the caller's status object.
  EXPECT_TRUE(status.timed_out());
  EXPECT_THROW(derived_join({p}, options), RipgrepListingUnavailable);  // computed again, not memoized

  const auto summary = derived_coverage_summary();
  ASSERT_TRUE(summary);
  // Null means not known and is different from 0. The three counts that depend on listing the
  // sources become null, while the stale and untrusted counts stay numbers.
  EXPECT_EQ(summary->payload().dump(),
            R"({"unprepared":null,"stale_matched":0,"stale_needs_augmentation":0,"known_failed":null,)"
            R"("legacy_unmigrated":null,"untrusted_stores":0,"examples":[]})");

  ::setenv("PATH", saved_path.c_str(), 1);
  options.timeout_sec = 30;
  // The scope is still the same one and the timeout is not part of the memo key, so a remembered
  // failure would have been thrown again here.
  EXPECT_EQ(derived_join({p}, options)->unprepared, std::vector<std::string>{p + "/a.pdf"});
}

// ---- coverage -----------------------------------------------------------------------------

TEST(DerivedCoverage, AbsentUntilSomethingIsRecorded) {
  // No summary at all is different from a summary full of zeros: the first means that nothing was
  // recorded.
  EXPECT_EQ(DerivedCoverage().summary(), std::nullopt);
  EXPECT_EQ(merge_derived_coverage({}), std::nullopt);
  EXPECT_EQ(derived_coverage_summary(), std::nullopt);

  DerivedCoverage untrusted;
  // "/s1" is given twice and counted once. Untrusted stores raise their own count but add no
  // examples, as these list source files.
  untrusted.add_untrusted_stores({"/s1", "/s2", "/s1"});
  const auto summary = untrusted.summary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->payload().dump(),
            R"({"unprepared":0,"stale_matched":0,"stale_needs_augmentation":0,"known_failed":0,)"
            R"("legacy_unmigrated":0,"untrusted_stores":2,"examples":[]})");
}

TEST(DerivedCoverage, ExamplesGroupedAndCapped) {
  DerivedCoverage seven;
  seven.add_unprepared({"/t/g.pdf", "/t/f.pdf", "/t/e.pdf", "/t/d.pdf"});
  // Eight paths go in over two calls, with a.pdf repeated, which leaves 7. The examples are the
  // first five in sorted order, not in the order of adding.
  seven.add_unprepared({"/t/c.pdf", "/t/b.pdf", "/t/a.pdf", "/t/a.pdf"});
  auto s = *seven.summary();
  EXPECT_EQ(s.unprepared, 7);
  EXPECT_EQ(s.examples, (std::vector<std::string>{"/t/a.pdf", "/t/b.pdf", "/t/c.pdf", "/t/d.pdf", "/t/e.pdf"}));

  DerivedCoverage mixed;
  mixed.add_unprepared({"/t/u3.pdf", "/t/u1.pdf", "/t/u2.pdf"});
  // u1.pdf is both unprepared and stale. It counts among the 4 stale paths but is shown once, in
  // the unprepared group that comes first; that leaves two places of five, so s3.pdf drops out.
  mixed.add_stale({"/t/s3.pdf", "/t/u1.pdf", "/t/s1.pdf", "/t/s2.pdf"});
  s = *mixed.summary();
  EXPECT_EQ(s.stale_matched, 4);
  EXPECT_EQ(s.examples,
            (std::vector<std::string>{"/t/u1.pdf", "/t/u2.pdf", "/t/u3.pdf", "/t/s1.pdf", "/t/s2.pdf"}));

  DerivedCoverage legacy;
  legacy.add_unprepared({"/t/l.pdf"});
  // A legacy path is taken out of the unprepared count, so 1 - 1 = 0, and it is not offered as an
  // example.
  legacy.add_legacy({"/t/l.pdf"});
  legacy.add_needs_augmentation({"/t/n.md"});
  s = *legacy.summary();
  EXPECT_EQ(s.unprepared, 0);
  EXPECT_EQ(s.legacy_unmigrated, 1);
  EXPECT_EQ(s.stale_needs_augmentation, 1);
  EXPECT_EQ(s.examples, std::vector<std::string>{"/t/n.md"});
}

TEST_F(SidecarTest, KnownFailedSourcesComeFromTheDeepestStoresLedger) {
  const std::string p = make_store("p");
  const std::string inner = make_store("p/inner");
  // Ledger keys are relative to the store root, so "docs/k.pdf" stands for p/docs/k.pdf. The
  // unusual schema number does not stop the entries from being used.
  write_file(p + "/.kavri/prepare-failures.json",
             R"({"entries": {"docs/k.pdf": {"error": "x"}, "inner/i.pdf": {}}, "schema": 99})");
  // i.pdf belongs to the inner store, whose ledger cannot be parsed. That counts as no known
  // failures, and the outer ledger's entry for inner/i.pdf is not used instead.
  write_file(inner + "/.kavri/prepare-failures.json", "not json");
  // Outside every store no ledger applies, whatever a ledger elsewhere says.
  write_file(tmp_ + "/.kavri/prepare-failures.json", R"({"entries": {"o.pdf": {}}})");
  const std::string k = p + "/docs/k.pdf";
  const std::string i = inner + "/i.pdf";
  const std::string o = tmp_ + "/o.pdf";
  const std::string u = p + "/docs/u.pdf";
  EXPECT_EQ(detail::known_failed_sources({k, i, o, u}), std::set<std::string>{k});

  DerivedCoverage coverage;
  coverage.add_unprepared({k, i, o, u, p + "/legacy-k.pdf"});
  coverage.add_legacy({p + "/legacy-k.pdf"});
  coverage.add_stale({p + "/docs/z.pdf"});
  const auto s = *coverage.summary();
  // Of five unprepared paths, one is legacy and one is known to have failed, so 5 - 1 - 1 = 3.
  // Each path is counted under one of the three headings.
  EXPECT_EQ(s.unprepared, 3);
  EXPECT_EQ(s.known_failed, 1);
  // Unprepared (sorted), then stale, then known-failed last; legacy never.
  EXPECT_EQ(s.examples, (std::vector<std::string>{o, u, i, p + "/docs/z.pdf", k}));
}

TEST(DerivedCoverage, MergeIsASetUnionAndUnknownSpreads) {
  auto root_a = std::make_shared<DerivedCoverage>();
  auto root_b = std::make_shared<DerivedCoverage>();
  root_a->add_unprepared({"/p/docs/a.pdf"});
  root_b->add_unprepared({"/p/docs/a.pdf"});
  root_b->add_stale({"/p/docs/s.pdf"});
  auto s = *merge_derived_coverage({root_a, root_b});
  // Both roots recorded the same path, and the merge joins the sets, so the result is 1 and not
  // the sum 2.
  EXPECT_EQ(s.unprepared, 1);
  EXPECT_EQ(s.stale_matched, 1);

  // One unknown part makes the merged counts that rest on a full listing unknown too. Paths
  // already recorded are still facts, so the stale count and the examples stay.
  root_b->mark_unknown();
  s = *merge_derived_coverage({root_a, root_b});
  EXPECT_EQ(s.unprepared, std::nullopt);
  EXPECT_EQ(s.known_failed, std::nullopt);
  EXPECT_EQ(s.legacy_unmigrated, std::nullopt);
  EXPECT_EQ(s.stale_matched, 1);
  EXPECT_EQ(s.examples, (std::vector<std::string>{"/p/docs/a.pdf", "/p/docs/s.pdf"}));

  root_a->absorb(*root_a);  // absorbing itself neither deadlocks nor changes anything
  EXPECT_EQ(root_a->summary()->unprepared, 1);

  DerivedCoverage shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      // Four threads add 200 paths each, but i % 50 yields 50 distinct names that all threads
      // share. The expected 50 checks that simultaneous adds neither lose nor double a path.
      for (int i = 0; i < 200; ++i) shared.add_stale({"/x/" + std::to_string(i % 50)});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.summary()->stale_matched, 50);
}

TEST(DerivedCoverage, ScopesBindAndRestoreOnEveryExit) {
  DerivedCoverageCapture outer;
  try {
    auto scope = aux_sidecar_universe_scope(false);
    // ASSERT leaves the test if nothing is bound, which protects the dereference on the next line.
    ASSERT_TRUE(detail::DERIVED_COVERAGE.get_ptr());
    (*detail::DERIVED_COVERAGE.get_ptr())->add_stale({"/p/a.pdf"});
    {
      DerivedCoverageCapture inner;
      auto nested = aux_sidecar_universe_scope();  // inside a search: nothing new
      // The nested scope reuses the coverage already bound, so the inner capture receives nothing,
      // and the stale path recorded before it is still visible.
      EXPECT_TRUE(inner.sink()->coverages().empty());
      EXPECT_EQ(derived_coverage_summary()->stale_matched, 1);
    }
    // Leaving by exception makes the scope's destructor do the restoring, the path that a plain
    // end of block would not test.
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(detail::AUX_SIDECAR_UNIVERSE.is_set());
  EXPECT_FALSE(detail::DERIVED_COVERAGE.is_set());
  ASSERT_EQ(outer.sink()->coverages().size(), 1u);
  EXPECT_FALSE(outer.sink()->coverages()[0]->augmentation_enabled);
  // What was recorded before the exception still reaches the outer sink, so a failed search does
  // not lose its coverage.
  EXPECT_EQ(merge_derived_coverage(outer.sink()->coverages())->stale_matched, 1);
  {
    DerivedCoverageCapture inner;
    { auto scope = aux_sidecar_universe_scope(); }
    EXPECT_EQ(inner.sink()->coverages().size(), 1u);  // the innermost sink only
  }
  // Still the one coverage from the first scope; the one opened under the inner capture was not
  // passed outwards.
  EXPECT_EQ(outer.sink()->coverages().size(), 1u);
  try {
    DerivedCoverageCapture failing;
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  // The failing capture has unwound, and the outer sink must be bound again. Comparing addresses
  // shows it is the same object and not a fresh one.
  EXPECT_EQ(detail::DERIVED_COVERAGE_SINK.get_ptr()->get(), outer.sink().get());
}

}  // namespace
}  // namespace kavri::rg_sidecar
