// Reconcile anchors and the scopes a batch of watch events maps to, over a real
// tree and a real store: which directory rg must re-list for a path the store does
// not hold, how a batch's anchors merge, and which members, anchors and markers a
// batch of events names (or the whole root).
#include "kavri/scan/bm25_index/builder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/scan/bm25_index/universe.h"
#include "store_fixture.h"

namespace kavri::bm25_index::builder {
namespace {

namespace fs = std::filesystem;
using test_support::decline_message;
using types::FileKind;
using universe::Anchor;
using universe::Scope;

// One stored row: path, kind, owner (derived rows only).
using Row = std::tuple<std::string, FileKind, std::string>;

class EventScopesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-event-scopes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl);
    root_ = dir_ / "root";
    fs::create_directories(root_);
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  void write(const std::string& rel, const std::string& text = "x") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  std::string at(const std::string& rel) const { return rel.empty() ? root_.string() : (root_ / rel).string(); }

  // A real store of the root holding exactly these rows (and blind spots).
  sqlite_backend::SqliteBm25Backend& store(const std::vector<Row>& rows, const std::vector<std::string>& blind = {}) {
    store_ = std::make_unique<sqlite_backend::SqliteBm25Backend>(
        root_ / ".kavri" / "bm25.db", root_.string(), sqlite_backend::OpenOptions{.create = true, .managed = true});
    store_->build([&](bool) {
      for (const auto& [path, kind, owner] : rows) {
        types::IndexedFile f;
        f.path = path;
        f.kind = kind;
        f.owner_path = owner;
        f.size = 1;
        store_->upsert_file(f, std::string("x"));
      }
      if (!blind.empty()) store_->replace_unreadable(std::nullopt, blind);
    });
    return *store_;
  }

  Anchor anchor(const std::string& rel, bool direct) const { return Anchor{at(rel), direct}; }

  fs::path dir_;
  fs::path root_;
  std::unique_ptr<sqlite_backend::SqliteBm25Backend> store_;
};

TEST_F(EventScopesTest, NearestMemberAnchorClimbsRealDirectoriesToStoredRows) {
  write("src/a.py");
  write("top.txt");
  fs::create_directories(root_ / "src" / "pkg");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "link");
  auto& backend = store({{"src/a.py", FileKind::MAIN, ""}, {"top.txt", FileKind::MAIN, ""}});

  const std::vector<std::pair<std::string, std::optional<Anchor>>> cases{
      {at("src/new.py"), anchor("src", true)},        // a file beside stored rows
      {at("src/pkg"), anchor("src", false)},          // a directory event lists a subtree
      {at("src/pkg/new.py"), anchor("src", false)},   // found above the file's parent
      {at("new.txt"), anchor("", true)},              // beside rows in the root
      {at("link/x.py"), anchor("", false)},           // a symlinked directory is skipped
      {at("link"), anchor("", true)},                 // the symlink itself is a file event
      {at("src/gone/deeper.c"), anchor("src", false)},
      {at(""), anchor("", false)},                    // the root itself
      {(dir_ / "other" / "x").string(), std::nullopt},
      {root_.string() + "x/y", std::nullopt},
  };
  for (const auto& [event, expected] : cases) {
    EXPECT_EQ(nearest_member_anchor(backend, root_, event), expected) << event;
  }
}

TEST_F(EventScopesTest, WithoutMainRowsEveryEventAnchorsTheWholeRoot) {
  write("docs/r.pdf");
  // A derived row lives under a virtual path and says nothing of a directory.
  auto& backend = store({{".kavri/derived/docs/r.pdf/text.md", FileKind::CACHE_MD, "docs/r.pdf"}});
  EXPECT_EQ(nearest_member_anchor(backend, root_, at("docs/new.txt")), anchor("", false));
  EXPECT_EQ(nearest_member_anchor(backend, root_, at("docs")), anchor("", false));
}

TEST_F(EventScopesTest, MergeKeepsEachRegionOnceShallowestFirst) {
  auto a = [](const std::string& p, bool direct) { return Anchor{p, direct}; };
  const std::vector<std::pair<std::vector<Anchor>, std::vector<Anchor>>> cases{
      {{a("/r/a", true), a("/r/a", false)}, {a("/r/a", false)}},
      {{a("/r/a", false), a("/r/a", true)}, {a("/r/a", false)}},
      {{a("/r/a", true), a("/r/a", true)}, {a("/r/a", true)}},
      {{a("/r/a", false), a("/r/a/b", true), a("/r/a/c/d", false)}, {a("/r/a", false)}},
      {{a("/r/a", true), a("/r/a/b", false)}, {a("/r/a", true), a("/r/a/b", false)}},
      {{a("/r/x/y", false), a("/r/b", true), a("/r/a", false)}, {a("/r/b", true), a("/r/a", false), a("/r/x/y", false)}},
      {{a("/r/a", false), a("/r/ab", true)}, {a("/r/a", false), a("/r/ab", true)}},
      {{a("/r/a/b", true), a("/r", false), a("/r/c", false)}, {a("/r", false)}},
      {{a("/r/a", true), a("/", false)}, {a("/", false)}},
      {{}, {}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(merge_anchors(input), expected);
}

TEST_F(EventScopesTest, DerivedEventsSpeakForTheirOwner) {
  const std::string r = root_.string();
  const std::string d = r + "/.kavri/derived";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {d + "/docs/a.pdf/text.md", r + "/docs/a.pdf"},
      {d + "/docs/a.pdf/images/g-x/p1.png", r + "/docs/a.pdf"},
      {d + "/docs/a.pdf/images", r + "/docs/a.pdf"},
      {d + "/docs/a.pdf/images/.staging-g-1", r + "/docs/a.pdf"},
      {d + "/docs/a.pdf/.text.md.tmp", r + "/docs/a.pdf"},
      {d + "/docs/a.pdf/.meta.json.backup", r + "/docs/a.pdf"},
      {d + "/docs/a.pdf", r + "/docs/a.pdf"},
      {d + "/docs", r + "/docs"},
      {d + "/docs/images", r + "/docs"},
      {d + "/images/b.pdf/text.md", r + "/images/b.pdf"},
      {d + "/docs/images/notes.txt", r + "/docs/images/notes.txt"},
      {d, std::nullopt},
      {r + "/docs/a.pdf", std::nullopt},
      {"/.kavri/derived/x.pdf/text.md", "/x.pdf"},
  };
  for (const auto& [path, owner] : cases) EXPECT_EQ(derived_event_owner(path), owner) << path;
}

TEST_F(EventScopesTest, StoredPathsNameTheirRowsAndPossibleDerivedRows) {
  EXPECT_EQ(possible_derived_rows("notes/README.MD"),
            std::vector<std::string>{".kavri/derived/notes/README.MD/vision.md"});
  EXPECT_EQ(possible_derived_rows("docs/Report.PDF"), std::vector<std::string>{".kavri/derived/docs/Report.PDF/text.md"});
  EXPECT_TRUE(possible_derived_rows("a.txt").empty());
  EXPECT_TRUE(possible_derived_rows("build.d/Makefile").empty());

  write("docs/a.pdf");
  write("notes/README.MD");
  write("a.txt");
  write("Makefile");
  auto& backend = store({{"docs/a.pdf", FileKind::MAIN, ""},
                         {".kavri/derived/docs/a.pdf/text.md", FileKind::CACHE_MD, "docs/a.pdf"},
                         {"notes/README.MD", FileKind::MAIN, ""},
                         {"a.txt", FileKind::MAIN, ""},
                         {"Makefile", FileKind::MAIN, ""}});
  universe::Universe universe(root_);
  const std::string d = at(".kavri/derived");
  const std::vector<std::string> pdf{".kavri/derived/docs/a.pdf/text.md", "docs/a.pdf"};
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
      {{at("docs/a.pdf")}, pdf},
      {{d + "/docs/a.pdf/text.md"}, pdf},
      {{d + "/docs/a.pdf/images/g-x/p1.png"}, pdf},
      {{d + "/docs/a.pdf/images"}, pdf},
      {{d + "/docs/a.pdf"}, pdf},
      {{at("notes/README.MD")}, {".kavri/derived/notes/README.MD/vision.md", "notes/README.MD"}},
      {{at("Makefile"), at("a.txt")}, {"Makefile", "a.txt"}},
      {{at("notes/../a.txt"), root_.string() + "//a.txt"}, {"a.txt"}},
  };
  for (const auto& [events, members] : cases) {
    std::optional<Scope> scope = classify_event_scopes(backend, universe, events);
    ASSERT_TRUE(scope) << events[0];
    EXPECT_EQ(scope->members, members) << events[0];
    EXPECT_TRUE(scope->anchors.empty()) << events[0];
    EXPECT_FALSE(scope->whole);
  }
}

TEST_F(EventScopesTest, BatchesMapToAnchorsMembersOrTheWholeRoot) {
  write("src/a.py");
  write("src/sub/b.py");
  write("lib/c.py");
  fs::create_directories(dir_ / "elsewhere");
  auto& backend = store({{"src/a.py", FileKind::MAIN, ""},
                         {"src/sub/b.py", FileKind::MAIN, ""},
                         {"src/sub/r.pdf", FileKind::MAIN, ""},
                         {".kavri/derived/src/sub/r.pdf/text.md", FileKind::CACHE_MD, "src/sub/r.pdf"},
                         {"lib/c.py", FileKind::MAIN, ""}});
  universe::Universe universe(root_);
  auto classify = [&](const std::vector<std::string>& events) {
    return classify_event_scopes(backend, universe, events);
  };

  // An empty batch is an empty scope, not the whole root.
  EXPECT_EQ(classify({}), Scope{});
  // A control event anywhere in the batch asks for the whole root.
  EXPECT_EQ(classify({at("src/a.py"), at("src/.gitignore"), at("lib/new.py")}), std::nullopt);
  // Outside the root, the derived root itself, and noise name nothing.
  write("src/.git/HEAD");
  write("web/node_modules/x/index.js");
  write(".kavri/cache.tmp");
  EXPECT_EQ(classify({(dir_ / "elsewhere" / "x").string(), at(".kavri/derived"), at("src/.git/HEAD"),
                      at("web/node_modules/x/index.js"), at(".kavri/cache.tmp")}),
            Scope{});

  // New unstored files anchor where rows live; a new symlink and a vanished path
  // name nothing.
  write("src/new.py");
  write("lib/deep/new.py");
  fs::create_symlink(root_ / "lib" / "c.py", root_ / "src" / "alias.py");
  Scope expected;
  expected.anchors = {anchor("src", true), anchor("lib", false)};
  EXPECT_EQ(classify({at("src/new.py"), at("lib/deep/new.py"), at("src/alias.py"), at("src/vanished.py")}), expected);

  // A directory with stored rows below it: present, it is re-listed from the
  // nearest anchor; gone, its rows (and the derived rows of its sources) are
  // re-confirmed.
  expected = Scope{};
  expected.anchors = {anchor("src/sub", false)};
  EXPECT_EQ(classify({at("src/sub")}), expected);
  fs::remove_all(root_ / "src" / "sub");
  expected = Scope{};
  expected.members = {".kavri/derived/src/sub/r.pdf/text.md", "src/sub/b.py", "src/sub/r.pdf"};
  EXPECT_EQ(classify({at("src/sub")}), expected);
}

TEST_F(EventScopesTest, NewMarkersAndBlindSpotsWidenToRecursiveAnchors) {
  write("src/a.py");
  write("docs/d.md");
  fs::create_directories(root_ / "vendor" / "lib" / ".git");
  auto& backend = store({{"src/a.py", FileKind::MAIN, ""}, {"docs/d.md", FileKind::MAIN, ""}}, {"docs/gone"});
  universe::Universe universe(root_);

  // vendor/lib holds no member, so its new repository is no control: it can only
  // add members, found from the nearest anchor, and becomes a known marker.
  Scope expected;
  expected.anchors = {anchor("", false)};
  expected.markers = {"vendor/lib/.git"};
  EXPECT_EQ(classify_event_scopes(backend, universe, {at("vendor/lib/.git")}), expected);
  universe.enumerate(expected);
  EXPECT_EQ(classify_event_scopes(backend, universe, {at("vendor/lib/.git")}), Scope{});

  // A vanished path at a blind spot would name nothing; the blind spot makes rg
  // re-list around it, recursively.
  expected = Scope{};
  expected.anchors = {anchor("docs", false)};
  EXPECT_EQ(classify_event_scopes(backend, universe, {at("docs/gone")}), expected);
  EXPECT_EQ(classify_event_scopes(backend, universe, {at("docs/gone/inner.txt")}), expected);
  // And a stored path near a blind spot is still re-confirmed.
  backend.replace_unreadable(std::nullopt, {"src/a.py/x"});
  expected = Scope{};
  expected.anchors = {anchor("src", false)};
  expected.members = {"src/a.py"};
  EXPECT_EQ(classify_event_scopes(backend, universe, {at("src/a.py")}), expected);
}

TEST_F(EventScopesTest, NamesTheStoreCannotHoldFailThePass) {
  auto& backend = store({{"a.txt", FileKind::MAIN, ""}});
  universe::Universe universe(root_);
  EXPECT_EQ(decline_message([&] { classify_event_scopes(backend, universe, {at("node_modules/b\xff\xc3.js")}); }),
            "file name is not valid UTF-8 and cannot be indexed: 'node_modules/b\\xff\\xc3.js'");
  EXPECT_EQ(decline_message([&] { require_storable("caf\xc3\xa9/\xe2\x82"); }),
            "file name is not valid UTF-8 and cannot be indexed: 'caf\xc3\xa9/\\xe2\\x82'");
  EXPECT_EQ(decline_message([&] { require_storable("caf\xc3\xa9"); }), "no exception");
}

}  // namespace
}  // namespace kavri::bm25_index::builder
