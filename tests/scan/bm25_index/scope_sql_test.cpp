/*
 * Checks how a scan scope becomes a SQL condition, first as text and then by running it. The
 * rendering test compares the clause and its bound values with fixed expectations and needs no
 * store. The fixture tests fill a temporary store with paths that sit close to the edge of a rule,
 * pass a scope through select(), and compare the paths that SQLite returns. Main and derived rows
 * share one table, so much of the checking is about which rules reach which kind. The closing test
 * asks the same store about extensions instead of paths.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"

namespace kavri::bm25_index::sqlite_backend {
namespace {

namespace fs = std::filesystem;
using types::FileKind;
using types::IndexedFile;
using types::ScanScope;

Value s(const char* v) { return std::string(v); }
Value i(std::int64_t v) { return v; }

// Takes the text after the last dot of the file name, so "a.tar.gz" gives "gz" and "README.MD"
// keeps its case as "MD". A dot in first place starts a hidden name and no extension: ".env" gives
// an empty string.
std::string ext_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

class ScopeSqlTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so tmpl holds the real directory name afterwards. The
  // rows are 20 main files, three CACHE_MD and three VISION_MD; tests below count on these totals.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-scope-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    backend_.emplace(dir_ / ".kavri" / "bm25.db", dir_.string(), OpenOptions{.create = true, .managed = true});
    for (const char* p : {"docs/a.md", "README.MD", "notes.markdown", "日本.md", "a.tar.gz", "b.gz", "docs",
                          "docs/a/b", "docs2/x", "docs.md", "docs-old/x", "Docs/a", ".env", "a/.hidden/b.md", "a/.b",
                          "a/b.c", "src/x.pdf", "x.PDF", "SRC/y.md", "src/y.md"})
      add(p, FileKind::MAIN);
    add(".kavri/derived/docs/x.pdf.md", FileKind::CACHE_MD, "docs/x.pdf");
    add(".kavri/derived/x.PDF.md", FileKind::CACHE_MD, "x.PDF");
    add(".kavri/derived/x.docx.md", FileKind::CACHE_MD, "x.docx");
    add(".kavri/derived/docs/i.png.vision.md", FileKind::VISION_MD, "docs/i.png", "v1");
    add(".kavri/derived/j.png.vision.md", FileKind::VISION_MD, "j.png", "v2");
    add(".kavri/derived/k.png.vision.md", FileKind::VISION_MD, "k.png", "");
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(dir_);
  }

  // Stores a row without text (nullopt), since the rules tested here look at columns alone. None
  // of these files exists on disk.
  void add(const std::string& path, FileKind kind, const std::string& owner = "", const std::string& contract = "") {
    IndexedFile f;
    f.path = path;
    f.kind = kind;
    f.size = 1;
    f.ext = ext_of(path);
    f.owner_path = owner;
    f.vision_contract = contract;
    backend_->upsert_file(f, std::nullopt);
  }

  // Runs the condition under the alias "f", which has to match the one in the FROM clause.
  // Placeholders are counted against values before the query, so a mismatch prints the clause
  // itself and not just a wrong result set.
  std::set<std::string> select(const ScanScope& scope, const std::vector<std::string>& explicit_paths = {}) {
    auto [where, params] = SqliteBm25Backend::scope_sql(scope, "f", explicit_paths);
    EXPECT_EQ(static_cast<std::size_t>(std::count(where.begin(), where.end(), '?')), params.size()) << where;
    std::set<std::string> out;
    for (const auto& r : backend_->fetch_rows("SELECT path FROM files f WHERE " + where, params))
      out.insert(r.text("path"));
    return out;
  }

  fs::path dir_;
  std::optional<SqliteBm25Backend> backend_;
};

TEST(ScopeSqlRendering, ExactTextAndParameters) {
  EXPECT_EQ(SqliteBm25Backend::scope_sql(ScanScope{}), (std::pair<std::string, Params>{"f.kind IN (?)", {s("main")}}));

  ScanScope empty_kinds;
  empty_kinds.kinds = {};
  // SQLite accepts an empty IN list and it matches no row, so a scope without kinds selects
  // nothing.
  EXPECT_EQ(SqliteBm25Backend::scope_sql(empty_kinds, "g").first, "g.kind IN ()");

  ScanScope docs;
  docs.ext = "md";
  docs.exclude_dotfiles = true;
  docs.path_prefixes = {"docs"};
  const auto [where, params] = SqliteBm25Backend::scope_sql(docs);
  // The main-only rules open with kind != 'main' OR, which lets derived rows through. The
  // extension is tested twice: ext first, then the tail of the path, where -3 is the length of
  // ".md" counted from the end. The prefix is a half-open range: '0' is the character after '/',
  // so "docs/" up to "docs0" covers exactly what starts with "docs/".
  EXPECT_EQ(where,
            "f.kind IN (?) AND (f.kind != 'main' OR (f.ext = ? AND substr(f.path, ?) = ?)) AND (f.kind != 'main' OR "
            "(substr(f.path, 1, 1) <> '.' AND instr(f.path, '/.') = 0)) AND (((f.path = ? OR (f.path >= ? AND f.path "
            "< ?)) OR (f.kind != 'main' AND (f.owner_path = ? OR (f.owner_path >= ? AND f.owner_path < ?)))))");
  EXPECT_EQ(params, (Params{s("main"), s("md"), i(-3), s(".md"), s("docs"), s("docs/"), s("docs0"), s("docs"),
                            s("docs/"), s("docs0")}));
  docs.path_prefixes = {"docs//"};
  EXPECT_EQ(SqliteBm25Backend::scope_sql(docs), (std::pair<std::string, Params>{where, params}));

  ScanScope tgz;
  tgz.ext = "tar.gz";
  // A compound extension compares ext with "gz", its last component, and leaves the rest to the
  // suffix: ".tar.gz" has 7 characters, hence -7.
  EXPECT_EQ(SqliteBm25Backend::scope_sql(tgz).second, (Params{s("main"), s("gz"), i(-7), s(".tar.gz")}));

  // Every rule at once: one value per "?", in order.
  ScanScope all;
  all.kinds = {FileKind::MAIN, FileKind::CACHE_MD, FileKind::VISION_MD};
  all.ext = "md";
  all.exclude_dotfiles = true;
  all.owner_ext = "pdf";
  all.exclude_exts = {"doc", "pdf"};
  all.path_prefixes = {"a", "b/"};
  all.vision_contract = "v1";
  // The explicit paths belong to the dotfile rule, so their values come after those of the
  // extension and before the owner suffix ".pdf" with its offset -4.
  const auto [all_where, all_params] = SqliteBm25Backend::scope_sql(all, "f", {".env", "x"});
  EXPECT_EQ(static_cast<std::size_t>(std::count(all_where.begin(), all_where.end(), '?')), all_params.size());
  EXPECT_EQ(all_params,
            (Params{s("main"), s("cache_md"), s("vision_md"), s("md"), i(-3), s(".md"), s(".env"), s("x"), i(-4),
                    s(".pdf"), s("doc"), s("pdf"), s("a"), s("a/"), s("a0"), s("a"), s("a/"), s("a0"), s("b"), s("b/"),
                    s("b0"), s("b"), s("b/"), s("b0"), s("v1")}));
  // LIKE would fold ASCII case by default and read % and _ in a path as wildcards.
  EXPECT_EQ(all_where.find("LIKE"), std::string::npos);
}

TEST_F(ScopeSqlTest, ExtensionIsCaseSensitiveAndCountsCharacters) {
  ScanScope md;
  md.ext = "md";
  // README.MD stays out because case counts. 日本.md comes in because substr on text counts
  // characters, so -3 lands on the dot whatever the byte length of the name.
  EXPECT_EQ(select(md), (std::set<std::string>{"docs/a.md", "日本.md", "docs.md", "a/.hidden/b.md", "SRC/y.md",
                                               "src/y.md"}));
  ScanScope tgz;
  tgz.ext = "tar.gz";
  EXPECT_EQ(select(tgz), (std::set<std::string>{"a.tar.gz"}));
  // Derived rows are governed by their own rules, never by the main extension.
  md.kinds = {FileKind::CACHE_MD};
  EXPECT_EQ(select(md).size(), 3u);
}

TEST_F(ScopeSqlTest, PrefixesAreCaseSensitiveRangesAndAdmitDerivedRowsByOwner) {
  ScanScope docs;
  docs.path_prefixes = {"docs"};
  // docs.md and docs-old/x sort before "docs/" and docs2/x sorts after "docs0", so the range
  // leaves out all three although they begin with "docs".
  EXPECT_EQ(select(docs), (std::set<std::string>{"docs", "docs/a.md", "docs/a/b"}));
  docs.kinds = {FileKind::MAIN, FileKind::CACHE_MD, FileKind::VISION_MD};
  EXPECT_EQ(select(docs), (std::set<std::string>{"docs", "docs/a.md", "docs/a/b", ".kavri/derived/docs/x.pdf.md",
                                                 ".kavri/derived/docs/i.png.vision.md"}));

  ScanScope src;
  src.path_prefixes = {"src"};
  EXPECT_EQ(select(src), (std::set<std::string>{"src/x.pdf", "src/y.md"}));
  src.path_prefixes = {"SRC", "docs/a.md"};  // a file prefix admits the file itself
  EXPECT_EQ(select(src), (std::set<std::string>{"SRC/y.md", "docs/a.md"}));
}

TEST_F(ScopeSqlTest, DotfilesExceptExplicitPathsAndNeverDerivedRows) {
  ScanScope hidden;
  hidden.kinds = {FileKind::MAIN, FileKind::CACHE_MD, FileKind::VISION_MD};
  hidden.exclude_dotfiles = true;
  std::set<std::string> visible = select(hidden);
  for (const char* p : {".env", "a/.hidden/b.md", "a/.b"}) EXPECT_FALSE(visible.count(p)) << p;
  EXPECT_TRUE(visible.count("a/b.c"));
  EXPECT_TRUE(visible.count(".kavri/derived/x.docx.md"));
  EXPECT_TRUE(visible.count(".kavri/derived/k.png.vision.md"));
  // 20 main rows less the three hidden ones, plus the six derived rows, which stay although their
  // own paths start with a dot.
  EXPECT_EQ(visible.size(), 17u + 6u);

  // An explicit path lifts the dotfile rule for that exact path; a/.b is still hidden.
  std::set<std::string> named = select(hidden, {".env"});
  EXPECT_TRUE(named.count(".env"));
  EXPECT_FALSE(named.count("a/.b"));
}

TEST_F(ScopeSqlTest, OwnerExtensionExcludedExtensionsAndVisionContract) {
  ScanScope pdf;
  pdf.kinds = {FileKind::MAIN, FileKind::CACHE_MD};
  pdf.owner_ext = "pdf";
  // owner_ext restricts derived rows and exclude_exts restricts main rows, so "pdf" can stand in
  // both: the text derived from docs/x.pdf stays while src/x.pdf goes. Case decides for x.PDF: its
  // derived row fails the owner test, and its main row escapes the exclusion.
  pdf.exclude_exts = {"doc", "pdf"};
  std::set<std::string> got = select(pdf);
  EXPECT_TRUE(got.count(".kavri/derived/docs/x.pdf.md"));
  EXPECT_FALSE(got.count(".kavri/derived/x.PDF.md"));
  EXPECT_FALSE(got.count(".kavri/derived/x.docx.md"));
  EXPECT_FALSE(got.count("src/x.pdf"));
  EXPECT_TRUE(got.count("x.PDF"));

  ScanScope vision;
  vision.kinds = {FileKind::VISION_MD};
  EXPECT_EQ(select(vision).size(), 3u);
  vision.vision_contract = "v1";
  EXPECT_EQ(select(vision), (std::set<std::string>{".kavri/derived/docs/i.png.vision.md"}));
  // An empty contract is a real filter that matches rows stored with an empty one. Leaving the
  // field unset, as above, applies no filter.
  vision.vision_contract = "";
  EXPECT_EQ(select(vision), (std::set<std::string>{".kavri/derived/k.png.vision.md"}));
}

TEST_F(ScopeSqlTest, HasExtensionComparesVerbatim) {
  ScanScope all;
  EXPECT_TRUE(backend_->has_extension(all, {"zip", "pdf"}));
  EXPECT_FALSE(backend_->has_extension(all, {"Pdf", ".pdf"}));
  EXPECT_TRUE(backend_->has_extension(all, {"PDF"}));
  ScanScope docs;
  docs.path_prefixes = {"docs"};
  EXPECT_FALSE(backend_->has_extension(docs, {"pdf"}));  // its pdf is a derived row's owner, not a main row
  ScanScope derived;
  derived.kinds = {FileKind::CACHE_MD};
  // The row's own ext column is compared, which is "md" for a derived file whatever its owner is.
  EXPECT_TRUE(backend_->has_extension(derived, {"md"}));
  // An empty list is answered without a statement: even a closed store says false.
  backend_->close();
  EXPECT_FALSE(backend_->has_extension(all, {}));
  EXPECT_THROW(backend_->has_extension(all, {"md"}), types::IndexUnavailable);
}

}  // namespace
}  // namespace kavri::bm25_index::sqlite_backend
