/*
 * Checks the write side of the SQLite BM25 store: upserts, stale marks, unreadable path sets and
 * deletes. A path's row in files and its rows in file_tri, file_cjk and file_terms share one
 * number, file_id in the first and rowid in the others, so the tests look up that id and probe the
 * posting tables with raw SQL. Failure cases use a trigger or a read-only connection to break a
 * write, then confirm that the store still holds what it held before.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "scan/bm25_index/store_fixture.h"

namespace kavri::bm25_index::sqlite_backend {
namespace {

namespace fs = std::filesystem;
using test_support::decline_message;
using row_state::Content;
using row_state::RowState;
using types::IndexedFile;

// Size is fixed at 42 and ext at txt whatever the path, so tests change the size to tell a new row
// from an old one, and docs/a.md is expected to read back as txt.
IndexedFile file(std::string path, Content content = Content::TOKENIZED, std::optional<std::int64_t> nul = {}) {
  IndexedFile f;
  f.path = std::move(path);
  f.size = 42;
  f.mtime_ns = 1000;
  f.ctime_ns = 2000;
  f.ext = "txt";
  f.nul_offset = nul;
  f.state = RowState{content, false};
  return f;
}

// Which posting tables hold a row for one file_id.
struct Postings {
  bool tri = false;
  bool cjk = false;
  bool terms = false;
  friend bool operator==(const Postings&, const Postings&) = default;
};

std::ostream& operator<<(std::ostream& os, const Postings& p) {
  return os << "{tri=" << p.tri << " cjk=" << p.cjk << " terms=" << p.terms << "}";
}

class WriteTest : public test_support::OpenBm25StoreTest {
 protected:
  WriteTest() : OpenBm25StoreTest("kavri-bm25w") {}


  // Gives nullopt for a path without a row, so dereference the result directly only when the path
  // is known to be stored.
  std::optional<std::int64_t> id_of(const std::string& path) {
    auto r = b().fetch_row("SELECT file_id FROM files WHERE path = ?", {path});
    if (!r) return std::nullopt;
    return r->integer("file_id");
  }
  std::vector<std::int64_t> ids(const std::string& table) {
    std::vector<std::int64_t> out;
    for (const auto& r : b().fetch_rows("SELECT rowid AS id FROM " + table + " ORDER BY rowid"))
      out.push_back(r.integer("id"));
    return out;
  }
  Postings postings(std::int64_t id) {
    auto has = [&](const std::string& table) {
      return b().fetch_row("SELECT 1 AS x FROM " + table + " WHERE rowid = ?", {id}).has_value();
    };
    return {has("file_tri"), has("file_cjk"), has("file_terms")};
  }
  // The file_ids whose postings in `table` match an FTS5 query.
  std::vector<std::int64_t> match(const std::string& table, const std::string& query) {
    std::vector<std::int64_t> out;
    for (const auto& r : b().fetch_rows("SELECT rowid AS id FROM " + table + " WHERE " + table + " MATCH ?", {query}))
      out.push_back(r.integer("id"));
    return out;
  }
  // The file_ids whose trigram body holds `word`: with detail=none a query can
  // only AND single trigrams together.
  std::vector<std::int64_t> tri(const std::string& word) {
    std::vector<std::string> chars;
    // Splits UTF-8 into characters by pulling continuation bytes (10xxxxxx) into the character
    // before them. wörld is 6 bytes but 5 characters, so the loop further down asks for wör, örl
    // and rld.
    for (std::size_t i = 0; i < word.size();) {
      std::size_t n = 1;
      while (i + n < word.size() && (static_cast<unsigned char>(word[i + n]) & 0xC0) == 0x80) ++n;
      chars.push_back(word.substr(i, n));
      i += n;
    }
    std::string query;
    // Writing the bound as i + 3 <= size keeps the unsigned arithmetic from wrapping for short
    // words. Those leave the query empty, so give this helper words of at least three characters.
    for (std::size_t i = 0; i + 3 <= chars.size(); ++i) {
      if (!query.empty()) query += " AND ";
      query += '"' + chars[i] + chars[i + 1] + chars[i + 2] + '"';
    }
    return match("file_tri", query);
  }
  // Makes the next statement that touches `path` in `when` fail inside SQLite.
  void fail_on(const std::string& when, const std::string& path) {
    // An INSERT trigger has no old row and a DELETE trigger no new one, so the alias follows the
    // event. The path is pasted into the SQL text and must not contain a single quote. The trigger
    // stays in the schema, so set up the rows the test needs before calling this.
    b().write({{"CREATE TRIGGER boom " + when + " ON files WHEN " + (when.find("INSERT") != std::string::npos
                                                                          ? std::string("new")
                                                                          : std::string("old")) +
                    ".path = '" + path + "' BEGIN SELECT RAISE(ABORT, 'boom'); END",
                {}}});
  }
  std::string failure(const std::string& error) { return "bm25 store at " + db_.string() + " failed: " + error; }

};

// ---- upsert_file ------------------------------------------------------------------

TEST_F(WriteTest, UpsertNewPathWritesRowAndPostingsUnderItsFileId) {
  b().upsert_file(file("keep.txt"), std::string("unrelated words"));
  IndexedFile rec = file("docs/a.md");
  rec.kind = types::FileKind::CACHE_MD;
  rec.owner_path = "docs/a.pdf";
  rec.vision_contract = "vc1";
  rec.state.racy = true;
  b().upsert_file(rec, std::string("Hello wörld 中文字"));

  auto row = b().fetch_row(
      "SELECT file_id, kind, size, mtime_ns, ctime_ns, ext, owner_path, vision_contract, content, racy, nul_offset "
      "FROM files WHERE path = 'docs/a.md'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("kind"), "cache_md");
  EXPECT_EQ(row->integer("size"), 42);
  EXPECT_EQ(row->integer("mtime_ns"), 1000);
  EXPECT_EQ(row->integer("ctime_ns"), 2000);
  EXPECT_EQ(row->text("ext"), "txt");
  EXPECT_EQ(row->text("owner_path"), "docs/a.pdf");
  EXPECT_EQ(row->text("vision_contract"), "vc1");
  EXPECT_EQ(row->text("content"), "tokenized");
  EXPECT_EQ(row->integer("racy"), 1);
  EXPECT_TRUE(row->is_null("nul_offset"));

  const std::int64_t id = row->integer("file_id");
  EXPECT_NE(id, *id_of("keep.txt"));
  // Folded text in the trigram body, CJK singles and pairs, folded word runs.
  EXPECT_EQ(tri("wörld"), std::vector<std::int64_t>{id});
  EXPECT_EQ(tri("hello"), std::vector<std::int64_t>{id});
  EXPECT_EQ(match("file_cjk", "\"中文\""), std::vector<std::int64_t>{id});
  EXPECT_EQ(match("file_terms", "hello"), std::vector<std::int64_t>{id});
  EXPECT_EQ(b().row("docs/a.md")->state, (RowState{Content::TOKENIZED, true}));
}

TEST_F(WriteTest, UpsertOfKnownPathKeepsFileIdAndReplacesEveryPosting) {
  b().upsert_file(file("a.txt"), std::string("alphaword 旧文"));
  // Shares alphaword with a.txt, so finding this id alone after the second upsert shows that a.txt
  // lost its old postings while those of the other file were spared.
  b().upsert_file(file("b.txt"), std::string("alphaword"));
  const std::int64_t id = *id_of("a.txt");

  IndexedFile changed = file("a.txt");
  changed.size = 7;
  b().upsert_file(changed, std::string("betaword 新字"));

  // The posting tables are keyed by this id, so a new one would risk leaving old postings under a
  // number that no row owns.
  EXPECT_EQ(*id_of("a.txt"), id);
  EXPECT_EQ(b().row("a.txt")->size, 7);
  // The contentless-delete tables really lost the old terms of a.txt.
  EXPECT_EQ(tri("alphaword"), std::vector<std::int64_t>{*id_of("b.txt")});
  EXPECT_EQ(match("file_terms", "alphaword"), std::vector<std::int64_t>{*id_of("b.txt")});
  EXPECT_TRUE(match("file_cjk", "\"旧文\"").empty());
  EXPECT_EQ(tri("betaword"), std::vector<std::int64_t>{id});
  EXPECT_EQ(match("file_cjk", "\"新字\""), std::vector<std::int64_t>{id});
  // One posting row per file and table.
  for (const char* table : {"file_tri", "file_cjk", "file_terms"}) {
    auto all = ids(table);
    EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), all.size()) << table;
  }
}

TEST_F(WriteTest, PostingsFollowContentStateAndText) {
  struct Case {
    std::string name;
    Content content;
    std::optional<std::int64_t> nul;
    std::optional<std::string> text;
    Postings expected;
  };
  // The trigram table needs three characters after folding: ab has two, while ßa becomes ssa and
  // qualifies, as does !!!. The word table gets a row for tokenized text without a NUL offset,
  // even when no words come out of it. A NUL offset or binary content keeps the trigram and CJK
  // rows but drops the word row, and the remaining states store no postings even when text is
  // passed in.
  const std::vector<Case> cases = {
      {"plain", Content::TOKENIZED, {}, "hello world", {true, false, true}},
      {"two letters", Content::TOKENIZED, {}, "ab", {false, false, true}},
      {"sharp s folds long", Content::TOKENIZED, {}, "\u00dfa", {true, false, true}},
      {"cjk", Content::TOKENIZED, {}, "中文", {false, true, true}},
      {"no word runs", Content::TOKENIZED, {}, "!!!", {true, false, true}},
      {"empty text", Content::TOKENIZED, {}, "", {false, false, true}},
      {"nul offset", Content::TOKENIZED, 5, "hello 中文", {true, true, false}},
      {"binary given text", Content::BINARY, {}, "hello 中文", {true, true, false}},
      {"binary without text", Content::BINARY, {}, std::nullopt, {false, false, false}},
      {"tokenized without text", Content::TOKENIZED, {}, std::nullopt, {false, false, false}},
      {"unreadable", Content::UNREADABLE, {}, "hello 中文", {false, false, false}},
      {"oversize", Content::OVERSIZE, {}, "hello 中文", {false, false, false}},
      {"stale", Content::STALE, {}, "hello 中文", {false, false, false}},
      {"outside watch", Content::OUTSIDE_WATCH, {}, "hello 中文", {false, false, false}},
  };
  for (const Case& c : cases) {
    // Each case replaces a row that had every posting, so leftovers would show.
    const std::string path = "case/" + c.name;
    b().upsert_file(file(path), std::string("previous text 旧文"));
    ASSERT_EQ(postings(*id_of(path)), (Postings{true, true, true})) << c.name;
    b().upsert_file(file(path, c.content, c.nul), c.text);
    const std::int64_t id = *id_of(path);
    EXPECT_EQ(postings(id), c.expected) << c.name;
    EXPECT_EQ(b().row(path)->state.content, c.content) << c.name;
    // The word was in this row before the replacement and in the rows of earlier cases too, so a
    // hit would be a posting that some replacement failed to remove.
    EXPECT_TRUE(tri("previous").empty()) << c.name;
  }
  // The empty word-run text is stored as a row with empty words.
  const std::int64_t empty_id = *id_of("case/no word runs");
  EXPECT_TRUE(match("file_terms", "previous").empty());
  EXPECT_EQ(postings(empty_id).terms, true);
  auto nul = b().fetch_row("SELECT nul_offset FROM files WHERE path = 'case/nul offset'");
  EXPECT_EQ(nul->integer("nul_offset"), 5);
}

TEST_F(WriteTest, FailedUpsertLeavesRowAndPostingsAsTheyWere) {
  b().upsert_file(file("a.txt"), std::string("original words"));
  const std::int64_t id = *id_of("a.txt");
  // BEFORE INSERT fires although a.txt is already stored, because the upsert of a known path
  // reaches files through an INSERT too.
  fail_on("BEFORE INSERT", "a.txt");
  IndexedFile changed = file("a.txt");
  changed.size = 9;
  EXPECT_EQ(decline_message([&] { b().upsert_file(changed, std::string("replacement")); }), failure("boom"));
  // A failed write has to end its own transaction. The old size 42 and the hit for original then
  // show that row and postings were kept together.
  EXPECT_FALSE(b().connection().in_transaction());
  EXPECT_EQ(b().row("a.txt")->size, 42);
  EXPECT_EQ(match("file_terms", "original"), std::vector<std::int64_t>{id});
  EXPECT_EQ(postings(id), (Postings{true, false, true}));
}

// ---- mark_stale -------------------------------------------------------------------

TEST_F(WriteTest, MarkStaleKeepsTrigramAndCjkPostingsAndDropsWordRuns) {
  IndexedFile rec = file("a.txt", Content::TOKENIZED, 3);
  rec.state.racy = true;
  b().upsert_file(rec, std::string("hello 中文"));
  const std::int64_t id = *id_of("a.txt");
  // The NUL offset above means the upsert wrote no word row. Without this insert the check that
  // mark_stale drops word rows would hold from the start and prove nothing.
  b().write({{"INSERT INTO file_terms(rowid, words) VALUES (?, 'hello')", {id}}});  // stands in for an older NUL-free read

  // The arguments are size, mtime and ctime in that order; three different values make a swapped
  // pair show in the columns.
  b().mark_stale("a.txt", 77, 88, 99);

  auto row = b().fetch_row("SELECT size, mtime_ns, ctime_ns, content, racy, nul_offset FROM files WHERE path = 'a.txt'");
  EXPECT_EQ(row->integer("size"), 77);
  EXPECT_EQ(row->integer("mtime_ns"), 88);
  EXPECT_EQ(row->integer("ctime_ns"), 99);
  EXPECT_EQ(row->text("content"), "stale");
  EXPECT_EQ(row->integer("racy"), 0);
  EXPECT_TRUE(row->is_null("nul_offset"));
  EXPECT_EQ(postings(id), (Postings{true, true, false}));
  // The kept postings come from the earlier text, so ruling the file out by them could miss new
  // content; the state has to report always_nominate.
  EXPECT_TRUE(b().row("a.txt")->state.always_nominate());
}

TEST_F(WriteTest, MarkStaleOfUnknownPathRefusesAndWritesNothing) {
  b().upsert_file(file("a.txt"), std::string("hello"));
  EXPECT_EQ(decline_message([&] { b().mark_stale("missing.txt", 1, 2, 3); }),
            "cannot update fingerprint for unknown indexed file 'missing.txt'");
  EXPECT_FALSE(b().connection().in_transaction());
  EXPECT_EQ(b().row("a.txt")->size, 42);
  EXPECT_EQ(b().fetch_rows("SELECT path FROM files").size(), 1u);
}

// ---- replace_unreadable -------------------------------------------------------------

TEST_F(WriteTest, ReplaceUnreadableReplacesOnlyInsideTheWalk) {
  using Walk = std::optional<std::vector<std::string>>;
  const std::vector<std::string> recorded{"docs", "docs/a", "docsx/b", "src/c"};
  struct Case {
    std::string name;
    Walk walked;
    std::vector<std::string> found;
    std::vector<std::string> expected;
  };
  // A walked path covers itself and what lies under it by whole path components: docs removes docs
  // and docs/a but leaves docsx/b. docs/ is not normalised and so matches neither. Found paths are
  // added even outside the walk: src removes src/c and adds other/x. Expected lists are sorted, so
  // new lands between docsx/b and src/c.
  const std::vector<Case> cases = {
      {"whole root", std::nullopt, {"z"}, {"z"}},
      {"dot is the root", Walk{{"."}}, {"z"}, {"z"}},
      {"empty is the root", Walk{{""}}, {}, {}},
      {"one subtree", Walk{{"docs"}}, {"docs/z"}, {"docs/z", "docsx/b", "src/c"}},
      {"empty walk replaces nothing", Walk{std::vector<std::string>{}}, {"new"}, {"docs", "docs/a", "docsx/b", "new", "src/c"}},
      {"trailing slash taken as is", Walk{{"docs/"}}, {}, {"docs", "docs/a", "docsx/b", "src/c"}},
      {"found outside the walk is added", Walk{{"src"}}, {"other/x"}, {"docs", "docs/a", "docsx/b", "other/x"}},
  };
  for (const Case& c : cases) {
    b().write({{"DELETE FROM unreadable", {}}});
    for (const auto& p : recorded) b().write({{"INSERT INTO unreadable(path) VALUES (?)", {p}}});
    b().replace_unreadable(c.walked, c.found);
    EXPECT_EQ(b().unreadable_paths(), c.expected) << c.name;
  }
}

TEST_F(WriteTest, WritesOnReadOnlyStoreFailButUnchangedSetsWriteNothing) {
  b().replace_unreadable(std::nullopt, {"a", "b"});
  b().upsert_file(file("a.txt"), std::string("hello"));
  b().write({{"UPDATE meta SET value = 'complete' WHERE key = 'build_state'", {}}});
  SqliteBm25Backend ro(db_, root_, {.read_only = true});

  // Same blind spots and an empty delete list: no transaction, so no failure.
  ro.replace_unreadable(std::vector<std::string>{"."}, {"b", "a"});
  ro.delete_files({});

  const std::string readonly = failure("attempt to write a readonly database");
  // c differs from the stored set, so this time a write is attempted and SQLite refuses it.
  EXPECT_EQ(decline_message([&] { ro.replace_unreadable(std::nullopt, {"c"}); }), readonly);
  EXPECT_EQ(decline_message([&] { ro.upsert_file(file("a.txt"), std::string("x")); }), readonly);
  EXPECT_EQ(decline_message([&] { ro.mark_stale("a.txt", 1, 2, 3); }), readonly);
  EXPECT_EQ(decline_message([&] { ro.delete_files({"a.txt"}); }), readonly);
  EXPECT_EQ(b().unreadable_paths(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b().row("a.txt")->size, 42);
}

// ---- delete_files ------------------------------------------------------------------

TEST_F(WriteTest, DeleteFilesRemovesRowsAndPostingsAndSkipsUnknownPaths) {
  b().upsert_file(file("a.txt"), std::string("alpha 中文"));
  b().upsert_file(file("b.txt"), std::string("beta"));
  // Its owner_path names a.pdf, yet deleting a.pdf below must leave this row: a caller that wants
  // derived rows gone has to list them.
  IndexedFile derived = file(".kavri/derived/a.pdf/text.md");
  derived.kind = types::FileKind::CACHE_MD;
  derived.owner_path = "a.pdf";
  b().upsert_file(derived, std::string("derived"));
  b().upsert_file(file("a.pdf", Content::BINARY), std::nullopt);
  b().replace_unreadable(std::nullopt, {"a.txt"});
  // Read before the delete, as the path no longer leads to an id afterwards and the postings can
  // then be probed only by number.
  const std::int64_t a = *id_of("a.txt");

  b().delete_files({"nope", "a.txt", "a.pdf"});

  EXPECT_FALSE(b().row("a.txt"));
  EXPECT_FALSE(b().row("a.pdf"));
  EXPECT_EQ(postings(a), (Postings{}));
  EXPECT_TRUE(tri("alpha").empty());
  // Neither the source's derived row nor the blind spots go with it.
  EXPECT_TRUE(b().row(".kavri/derived/a.pdf/text.md"));
  EXPECT_TRUE(b().row("b.txt"));
  EXPECT_EQ(b().unreadable_paths(), std::vector<std::string>{"a.txt"});

  // The path can be indexed again.
  b().upsert_file(file("a.txt"), std::string("gamma"));
  EXPECT_EQ(match("file_terms", "gamma"), std::vector<std::int64_t>{*id_of("a.txt")});
}

TEST_F(WriteTest, FailureOnLastPathOfABatchKeepsTheWholeBatch) {
  for (const char* p : {"a", "b", "c"}) b().upsert_file(file(p), std::string("word ") + p);
  // a and b come before c in the list, so their deletes may already have run when c fails. The
  // loop below still finds all three rows with their postings because the batch succeeds or fails
  // as a whole.
  fail_on("BEFORE DELETE", "c");
  EXPECT_EQ(decline_message([&] { b().delete_files({"a", "b", "c"}); }), failure("boom"));
  EXPECT_FALSE(b().connection().in_transaction());
  for (const char* p : {"a", "b", "c"}) {
    ASSERT_TRUE(id_of(p)) << p;
    EXPECT_EQ(postings(*id_of(p)), (Postings{true, false, true})) << p;
  }
}

}  // namespace
}  // namespace kavri::bm25_index::sqlite_backend
