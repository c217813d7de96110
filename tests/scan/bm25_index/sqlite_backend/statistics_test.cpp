/*
 * Checks the read side of the SQLite BM25 store: term counts, document counts and idf from
 * term_statistics, and the row, build and size figures from stats. The tests fill a store through
 * a completed build, query it, and compare the results with counts worked out by hand from the
 * small texts. Some then change the store with raw SQL, deletes or a close to reach states that a
 * completed build does not leave.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/rt/errors.h"
#include "scan/bm25_index/store_fixture.h"

namespace kavri::bm25_index::sqlite_backend {
namespace {

namespace fs = std::filesystem;
using row_state::Content;
using row_state::RowState;
using test_support::decline_message;
using types::IndexedFile;
using types::ScanScope;
using types::TermFrequency;
using types::TermStatistics;
using Strings = std::vector<std::string>;

// Values for deadline_s are absolute points on this steady clock, so a test makes one by adding
// seconds to the current reading; wall-clock time would not compare.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

IndexedFile file(std::string path, std::int64_t size = 10, Content content = Content::TOKENIZED,
                 std::optional<std::int64_t> nul = {}) {
  IndexedFile f;
  f.path = std::move(path);
  f.size = size;
  f.mtime_ns = 1000;
  f.ctime_ns = 2000;
  // Reads f.path because path has been moved from. Without a dot rfind gives npos, and npos + 1
  // wraps to 0, so the whole path becomes the extension; sub/d.txt gives txt.
  f.ext = f.path.substr(f.path.rfind('.') + 1);
  f.nul_offset = nul;
  f.state = RowState{content, false};
  return f;
}

std::string invalid_argument(const std::function<void()>& f) {
  try {
    f();
  } catch (const rt::ValueError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("unexpected exception: ") + e.what();
  }
  return "no exception";
}

class StatisticsTest : public test_support::OpenBm25StoreTest {
 protected:
  StatisticsTest() : OpenBm25StoreTest("kavri-bm25s") {}

  // One completed build holding these files with their texts.
  void build(const std::vector<std::pair<IndexedFile, std::optional<std::string>>>& files) {
    // The upserts run inside the callback, so they belong to the build; term_statistics declines a
    // store whose build is not complete.
    b().build([&](bool) {
      for (const auto& [f, text] : files) b().upsert_file(f, text);
    });
  }
  TermStatistics exact(const Strings& terms, std::optional<ScanScope> scope = std::nullopt) {
    return b().term_statistics(terms, scope);
  }

};

TEST_F(StatisticsTest, TermsAreTrimmedFoldedDedupedAndCheckedBeforeTheStore) {
  build({{file("a.txt"), "foo naïve"}});
  const TermStatistics s = exact({" Foo ", "foo", " FOO"});
  ASSERT_EQ(s.terms.size(), 1u);
  EXPECT_EQ(s.terms[0].term, "foo");
  EXPECT_EQ(s.terms[0].tf, 1);
  // With one document, which holds the term, idf is ln(1 + (1 - 1 + 0.5) / (1 + 0.5)), the
  // log1p(0.5 / 1.5) expected here.
  EXPECT_EQ(exact({"NAÏVE"}).terms.at(0), (TermFrequency{"naïve", 1, 1, std::log1p(0.5 / 1.5)}));

  const std::string too_many = "term statistics require at most 256 complete word tokens";
  Strings words256, words257, folding_to_256;
  for (int i = 0; i < 257; ++i) (i < 256 ? words256 : words257).push_back("w" + std::to_string(i));
  words257.insert(words257.begin(), words256.begin(), words256.end());
  folding_to_256 = words256;
  // W0 to W43 fold onto w0 to w43, so 300 inputs become 256 terms: the limit applies after folding
  // and deduplication, not to the raw list.
  for (int i = 0; i < 44; ++i) folding_to_256.push_back("W" + std::to_string(i));
  EXPECT_EQ(exact(words256).terms.size(), 256u);
  EXPECT_EQ(exact(folding_to_256).terms.size(), 256u);

  // The store is refused for an unfinished build, but bad arguments are told first.
  b().write({{"UPDATE meta SET value = 'in_progress' WHERE key = 'build_state'", {}}});
  const std::pair<Strings, std::string> cases[] = {
      {{"foo bar"}, too_many}, {{"foo-bar"}, too_many}, {{""}, too_many}, {{"   "}, too_many},
      {words257, too_many},    {{"ab", "x y"}, too_many},
  };
  for (const auto& [terms, message] : cases) EXPECT_EQ(invalid_argument([&] { exact(terms); }), message);
  EXPECT_EQ(invalid_argument([&] { b().term_statistics({"naïve"}, std::nullopt, {.prefix = true}); }),
            "prefix statistics require ASCII word keywords");
  EXPECT_EQ(decline_message([&] { exact({"foo"}); }), "bm25 build is incomplete; rebuild required");
  EXPECT_FALSE(b().stats().build_complete);
}

TEST_F(StatisticsTest, ExactAndPrefixCountsOverCoveredRowsOfTheScope) {
  build({
      {file("a.txt"), "alpha beta beta ab abc"},
      {file("b.txt"), "alpha ab_x aa_ ac"},
      {file("c.txt"), "alpha"},
      {file("sub/d.txt"), "alpha beta"},
      {file("img.bin", 10, Content::BINARY, 3), std::nullopt},
  });
  TermStatistics s = exact({"beta", "alpha", "missing"});
  EXPECT_EQ(s.documents, 4);  // the binary row is no document
  EXPECT_EQ(s.unavailable_documents, 0);
  EXPECT_TRUE(s.complete);
  ASSERT_EQ(s.terms.size(), 3u);
  // idf is log1p((N - df + 0.5) / (df + 0.5)) with N = 4 documents: beta has df 2, so 2.5 / 2.5;
  // alpha has df 4, so 0.5 / 4.5; missing has df 0, so 4.5 / 0.5 = 9 and ln 10.
  EXPECT_EQ(s.terms[0], (TermFrequency{"beta", 3, 2, std::log1p(2.5 / 2.5)}));
  EXPECT_EQ(s.terms[1].df, 4);
  EXPECT_NEAR(*s.terms[1].idf, std::log1p(0.5 / 4.5), 1e-12);  // never negative
  EXPECT_EQ(s.terms[2].tf, 0);
  EXPECT_NEAR(*s.terms[2].idf, std::log(10.0), 1e-12);  // ln 10 for no holder of 4

  const TermStatistics p = b().term_statistics({"ab", "al"}, std::nullopt, {.prefix = true});
  ASSERT_EQ(p.terms.size(), 2u);
  EXPECT_EQ(p.terms[0].term, "ab");
  EXPECT_EQ(p.terms[0].tf, 3);  // ab, abc, ab_x; not aa_ or ac
  EXPECT_EQ(p.terms[0].df, 2);
  EXPECT_EQ(p.terms[1].tf, 4);

  ScanScope sub;
  sub.path_prefixes = {"sub"};
  s = exact({"beta"}, sub);
  EXPECT_EQ(s.documents, 1);
  EXPECT_EQ(s.terms.at(0).tf, 1);

  ScanScope nothing;
  nothing.path_prefixes = {"nowhere"};
  s = exact({"beta"}, nothing);
  EXPECT_EQ(s.documents, 0);
  // The formula would give log1p(0.5 / 0.5) for zero documents, so an empty scope is a case of its
  // own: idf is present and 0, not absent.
  EXPECT_EQ(s.terms.at(0).idf, 0.0);
  EXPECT_TRUE(exact({}).terms.empty());
  EXPECT_EQ(exact({}).documents, 4);
}

TEST_F(StatisticsTest, UncoveredRowsAndBlindSpotsLeaveTheIdfAbsent) {
  build({
      {file("a.txt"), "alpha"},
      {file("big.txt", 10, Content::OVERSIZE), std::nullopt},
      {file("nul.txt", 10, Content::TOKENIZED, 4), "alpha"},
  });
  // nul.txt holds alpha too, but a row with a NUL offset gets no word postings, so tf and df count
  // a.txt alone. It is still a document, as is the oversize row, and those two are the unavailable
  // ones.
  TermStatistics s = exact({"alpha"});
  EXPECT_EQ(s.documents, 3);
  EXPECT_EQ(s.unavailable_documents, 2);
  EXPECT_FALSE(s.complete);
  EXPECT_EQ(s.terms.at(0), (TermFrequency{"alpha", 1, 1, std::nullopt}));  // lower bounds

  // One blind spot anywhere in the store spoils every scope.
  b().delete_files({"big.txt", "nul.txt"});
  // Both uncovered rows are gone by now, so the unreadable path is the one remaining reason for an
  // incomplete result.
  b().replace_unreadable(std::nullopt, {"elsewhere/locked.txt"});
  ScanScope only_a;
  only_a.path_prefixes = {"a.txt"};
  s = exact({"alpha"}, only_a);
  EXPECT_EQ(s.unavailable_documents, 0);
  EXPECT_EQ(s.unreadable_paths, Strings{"elsewhere/locked.txt"});
  EXPECT_FALSE(s.complete);
  EXPECT_FALSE(s.terms.at(0).idf);
}

TEST_F(StatisticsTest, DeadlinesRefuseEarlyInterruptLongCountsAndLeaveNoHandler) {
  std::vector<std::pair<IndexedFile, std::optional<std::string>>> files;
  // 40 files with the same 5000 distinct words make the prefix w match 200,000 occurrences, enough
  // work for a short deadline to run out during the count.
  for (int f = 0; f < 40; ++f) {
    std::string text;
    for (int w = 0; w < 5000; ++w) text += "w" + std::to_string(w) + " ";
    files.emplace_back(file("f" + std::to_string(f) + ".txt"), text);
  }
  build(files);
  // The deadline is already reached when the call checks it, so the refusal has its own message
  // instead of the storage failure seen below.
  EXPECT_EQ(decline_message([&] { b().term_statistics({"w1"}, std::nullopt, {.deadline_s = monotonic_seconds()}); }),
            "term statistics deadline exhausted");

  const std::string reason = decline_message(
      [&] { b().term_statistics({"w"}, std::nullopt, {.deadline_s = monotonic_seconds() + 0.002, .prefix = true}); });
  // The comparison covers the start of the message and leaves the text after it open. The
  // transaction check that follows matters because an interrupted count must not leave the
  // connection inside a transaction.
  EXPECT_EQ(reason.rfind("bm25 store at " + db_.string() + " failed: ", 0), 0u) << reason;
  EXPECT_FALSE(b().connection().in_transaction());

  // No handler survives: an undeadlined count of the same size completes.
  const TermStatistics s = b().term_statistics({"w"}, std::nullopt, {.prefix = true});
  EXPECT_EQ(s.terms.at(0).tf, 40 * 5000);
  EXPECT_EQ(s.terms.at(0).df, 40);

  // A closed store declines like any storage failure, never with a raw database error.
  b().close();
  EXPECT_EQ(decline_message([&] {
              b().term_statistics({"w1"}, std::nullopt, {.deadline_s = monotonic_seconds() + 60});
            }).rfind("bm25 store at ", 0),
            0u);
}

TEST_F(StatisticsTest, StatsReportsRowsBuildAndStoreFiles) {
  types::IndexStats st = b().stats();  // a created, never-built store
  EXPECT_EQ(st.files, 0);
  EXPECT_EQ(st.built_at, 0.0);
  EXPECT_FALSE(st.build_complete);

  build({
      {file("a.txt", 100), "alpha"},
      {file("b.txt", 20, Content::UNREADABLE), std::nullopt},
      {file("c.bin", 3, Content::BINARY, 0), std::nullopt},
  });
  st = b().stats();
  EXPECT_EQ(st.root, root_);
  EXPECT_EQ(st.backend, "sqlite");
  EXPECT_EQ(st.files, 3);
  // Sums the recorded sizes, 100 + 20 + 3, whether or not the row has text.
  EXPECT_EQ(st.bytes_indexed, 123);
  EXPECT_EQ(st.read_errors, 1);
  EXPECT_TRUE(st.build_complete);
  EXPECT_GT(st.built_at, 1.7e9);
  std::int64_t on_disk = 0;
  // The error_code overload reports a missing -wal or -shm through ec instead of throwing, and
  // such a file adds nothing to the sum.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto size = fs::file_size(db_.string() + suffix, ec);
    if (!ec) on_disk += static_cast<std::int64_t>(size);
  }
  EXPECT_EQ(st.store_bytes, on_disk);
  EXPECT_GT(st.store_bytes, 0);

  // Without this key built_at falls back to 0.0, the same value a never-built store reports.
  b().write({{"DELETE FROM meta WHERE key = 'built_at'", {}}});
  b().flush();  // the WAL is truncated: only existing companions count
  st = b().stats();
  EXPECT_EQ(st.built_at, 0.0);
  on_disk = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto size = fs::file_size(db_.string() + suffix, ec);
    if (!ec) on_disk += static_cast<std::int64_t>(size);
  }
  EXPECT_EQ(st.store_bytes, on_disk);
}

}  // namespace
}  // namespace kavri::bm25_index::sqlite_backend
