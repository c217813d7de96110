/*
 * Checks which stored files get nominated for a set of keywords, and with what reason a nomination
 * declines. The store tests write rows straight through the backend's upsert, mark the build
 * complete, then query by keyword through nominate_scopes or by ready-made clauses through
 * nominate_files_many. A nomination may name too many files but must not miss one that ripgrep
 * would match; where that cannot be kept, the answer is nullopt or an exception carrying a reason.
 * Rows are put before complete(), because a store whose build state is not complete refuses to
 * nominate. The front tests turn keywords into clauses, and targets and file types into scopes,
 * against real directories where paths matter.
 */
#include "kavri/scan/bm25_index/nominate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "kavri/rt/process.h"
#include "kavri/rt/text.h"
#include "test_files.h"
#include "store_fixture.h"

namespace kavri::bm25_index::nominate {
namespace {

namespace fs = std::filesystem;
using test_support::decline_message;
using row_state::Content;
using sqlite_backend::OpenOptions;
using sqlite_backend::Value;
using types::FileKind;
using types::IndexedFile;
using types::IndexUnavailable;
using types::NominationBudgetExceeded;
using CostMap = SqliteBm25Backend::CostMap;
using Limits = SqliteBm25Backend::NominateLimits;

// Looks at the file name alone, so ".hidden/g.txt" gives "txt", while a name whose sole dot comes
// first, such as ".env", has no extension.
std::string ext_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

class NominationTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the template in place, hence the mutable string. If it fails, the fatal
  // assertion leaves SetUp before a store exists and gtest skips the test body.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-nominate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directories(root_);
    db_ = dir_ / "store" / "bm25.db";  // outside the tree, so rg never sees it
    store_.emplace(db_, root_.string(), OpenOptions{.create = true, .managed = true});
  }
  // The store goes first, so no backend is left using a database whose files have been removed.
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  SqliteBm25Backend& store() { return *store_; }

  // One row through the store's own write path; an always-nominated content gets no text.
  void put(const std::string& path, const std::string& text, Content content = Content::TOKENIZED,
           std::optional<std::int64_t> nul_offset = std::nullopt, std::optional<std::int64_t> size = std::nullopt,
           SqliteBm25Backend* target = nullptr) {
    // Size and NUL offset are recorded as the caller gives them, not derived from the text. A test
    // can thus have a 100-byte row with empty text, or a binary row whose text holds no NUL.
    IndexedFile f;
    f.path = path;
    f.size = size.value_or(static_cast<std::int64_t>(text.size()));
    f.mtime_ns = 1;
    f.ctime_ns = 1;
    f.ext = ext_of(path);
    f.nul_offset = nul_offset;
    // The state must be set before the upsert below, which asks it whether the row gets text at
    // all.
    f.state = {content, false};
    (target ? *target : store()).upsert_file(f, f.state.always_nominate() ? std::nullopt : std::optional(text));
  }
  // Deleting first leaves at most one build_state row. Passing nullopt leaves the key absent,
  // which is a different case from storing an empty string, and DeclinesWithReasons tries both.
  void set_state(std::optional<std::string> state) {
    store().write({{"DELETE FROM meta WHERE key = 'build_state'", {}}});
    if (state) store().write({{"INSERT INTO meta(key, value) VALUES('build_state', ?)", {*state}}});
  }
  void complete() { set_state("complete"); }

  // alpha in five files of 10 bytes, one stale file of 100 bytes, one unrelated file.
  void seed_alpha() {
    // Seven rows in total. A search for alpha yields six candidates, the five matches and the
    // stale row, of 5 * 10 + 100 = 150 bytes; the budget test counts on these numbers.
    for (int n = 1; n <= 5; ++n) put("a" + std::to_string(n) + ".txt", "alpha beta", Content::TOKENIZED, {}, 10);
    put("s1.txt", "", Content::STALE, {}, 100);
    // The one row under z/, so a scope with that prefix has a universe of 1 and no candidate for
    // alpha.
    put("z/z.txt", "zzz");
    complete();
  }

  // For calls that must produce a result: nullopt is recorded as a failure and replaced by an
  // empty vector. Exceptions pass through, so decline_message can wrap this helper. Tests that
  // expect nullopt call nominate_scopes directly.
  std::vector<types::NominationResult> nominate(const std::vector<std::string>& keywords,
                                                const std::vector<ScanScope>& scopes, NominateOptions options = {}) {
    auto got = nominate_scopes(store(), keywords, scopes, options);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::vector<types::NominationResult>{});
  }

  fs::path dir_;
  fs::path root_;
  fs::path db_;
  // Optional because the database path is not known until SetUp has made the directory, and
  // because TearDown must destroy the backend before the files go.
  std::optional<SqliteBm25Backend> store_;
};

// ---- Batched nomination ---------------------------------------------------------------

TEST_F(NominationTest, EveryFileRipgrepMatchesIsNominated) {
  // The texts stress case folding beyond ASCII. U+212A in d.txt is the Kelvin sign, which
  // ripgrep's -i matches to a plain k, and the last letter of the lower-case Greek keyword is a
  // final sigma that has to match a capital one. Lowercasing ASCII letters alone would miss such
  // files.
  const std::vector<std::pair<std::string, std::string>> files{
      {"a.txt", "Hello World\nfoo_bar baz\n"},
      {"b.txt", "STRASSE und Stra\u00dfe\n"},
      {"c.txt", "\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3 sisyphus\n"},
      {"d.txt", "temperature 5 \u212aelvin\n"},
      {"e.md", "\u0130stanbul ist gro\u00df\n"},
      {"f.txt", "\u4e2d\u6587\u6d4b\u8bd5 \u65e5\u672c\u8a9e\n"},
      {".hidden/g.txt", "hello again\n"},
      {"h.txt", "nothing relevant\n"},
      {"i.txt", "say a\"bc here\n"},
      {"sub/j.txt", "e\ufb00ort and \u1e9e\n"},
  };
  // The same text goes to disk for ripgrep and into the store for nomination. If the two differed,
  // the comparison below would mean nothing.
  for (const auto& [path, text] : files) {
    test_support::write_file((root_ / path).string(), text);
    put(path, text);
  }
  complete();

  const std::vector<std::string> keywords{
      "hello",   "HELLO world", "stra\u00dfe", "STRASSE", "\u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2", "kelvin",
      "istanbul", "GROSS",      "\u4e2d\u6587", "\u65e5",  "effort", "a\"bc", "BAR baz", "\u00df", "ss", "sisyphus"};
  for (const auto& kw : keywords) {
    rt::process::SpawnOptions spawn;
    // --no-config keeps a user's settings out, and --hidden with --no-ignore lets rg reach
    // .hidden/g.txt and skip no file for an ignore rule. -F takes the keyword literally, and -e
    // keeps it from being read as an option.
    spawn.argv = {"rg", "--no-config", "-F", "-i", "-l", "--hidden", "--no-ignore", "-e", kw, "."};
    spawn.cwd = root_;
    spawn.stdin_mode = rt::process::Stdio::devnull();
    rt::process::RunResult rg = rt::process::run(spawn);
    // rg exits with 1 when nothing matched, which is a valid answer here; other non-zero codes are
    // real errors.
    ASSERT_TRUE(rg.exit_code == 0 || rg.exit_code == 1) << rg.stderr_data;
    std::set<std::string> matched;
    // Given ".", rg prints "./a.txt" where the store holds "a.txt", so the prefix is cut before
    // the two are compared.
    for (const auto& line : rt::text::splitlines(rg.stdout_data))
      matched.insert(line.rfind("./", 0) == 0 ? line.substr(2) : line);

    std::optional<std::vector<types::NominationResult>> got = nominate_scopes(store(), {kw}, {ScanScope{}});
    if (!got) {
      // Unsafe is always allowed; a one-character non-CJK keyword is the only such case here.
      EXPECT_LT(rt::text::cp_len(kw), 3u) << kw;
      continue;
    }
    // The check runs one way: each file rg matched must be nominated, while extra nominations are
    // tolerated. The exception is h.txt, which contains none of the keywords and is not always
    // nominated, so its presence would mean that the filter does nothing.
    const std::set<std::string> nominated = as_set(got->at(0).paths);
    for (const auto& m : matched) EXPECT_TRUE(nominated.count(m)) << kw << " misses " << m;
    EXPECT_FALSE(nominated.count("h.txt")) << kw;
    // The universe counts the rows in scope, nominated or not, so it stays at 10 for every keyword
    // that gets an answer.
    EXPECT_EQ(got->at(0).universe_count, static_cast<std::int64_t>(files.size()));
  }
  // Several keywords are alternatives: the union, one statement.
  auto both = nominate({"kelvin", "\u4e2d\u6587"}, {ScanScope{}});
  EXPECT_EQ(both.at(0).paths, (std::vector<std::string>{"d.txt", "f.txt"}));
}

TEST_F(NominationTest, ResultsPerScopeWithUniverseReadErrorsAndCosts) {
  seed_alpha();
  put("u.txt", "", Content::UNREADABLE, {}, 7);
  ScanScope z;
  z.path_prefixes = {"z"};
  ScanScope nothing;
  nothing.path_prefixes = {"missing"};
  // The map starts with a foreign entry to show that nomination adds its own four keys and leaves
  // others alone, which gives the size of 5 checked below.
  CostMap cost{{"other", std::int64_t{42}}};
  auto got = nominate({"alpha"}, {ScanScope{}, z, nothing}, {.cost = &cost});
  ASSERT_EQ(got.size(), 3u);
  // s1.txt and u.txt have no text that could match alpha; they are listed because stale and
  // unreadable rows are nominated for any keyword. The unreadable one is also reported as a read
  // error.
  EXPECT_EQ(got[0].paths,
            (std::vector<std::string>{"a1.txt", "a2.txt", "a3.txt", "a4.txt", "a5.txt", "s1.txt", "u.txt"}));
  EXPECT_EQ(got[0].universe_count, 8);
  EXPECT_EQ(got[0].read_errors, (std::vector<std::string>{"u.txt"}));
  EXPECT_EQ(got[0].candidate_bytes, 50 + 100 + 7);
  EXPECT_EQ(got[0].always_nominate_count, 2);
  EXPECT_EQ(got[1], (types::NominationResult{{}, 1, {}, 0, 0}));
  // A prefix that matches no row gives an empty result with a universe of 0. It is not an error,
  // unlike a required path that is absent.
  EXPECT_EQ(got[2], types::NominationResult{});
  EXPECT_EQ(cost.size(), 5u);
  EXPECT_EQ(cost["other"], Value(std::int64_t{42}));
  EXPECT_EQ(cost["candidate_bytes_lower_bound"], Value(std::int64_t{157}));
  EXPECT_EQ(cost["always_nominate_count_lower_bound"], Value(std::int64_t{2}));
  EXPECT_TRUE(std::holds_alternative<double>(cost["store_query_ms"]));
  EXPECT_TRUE(std::holds_alternative<double>(cost["materialize_ms"]));
  EXPECT_FALSE(store().connection().in_transaction());

  // No clauses: exactly the always-nominated rows. No scopes: nothing, but still checked.
  EXPECT_EQ(store().nominate_files_many({}, {ScanScope{}}).at(0).paths,
            (std::vector<std::string>{"s1.txt", "u.txt"}));
  EXPECT_TRUE(store().nominate_files_many({{"tri", {"alp"}}}, {}).empty());
  EXPECT_EQ(decline_message([&] { store().nominate_files_many({}, {}, {"nope"}); }),
            "explicit target(s) absent from nomination universe: ['nope']");
}

TEST_F(NominationTest, BudgetIsProvenExceededNeverTruncated) {
  seed_alpha();  // 7 rows; alpha yields 6 candidates of 150 bytes
  const std::vector<types::NominationClause> alpha{{"tri", {"alp", "lph", "pha"}}};
  // No seeded text contains qqq, so this clause leaves just the always-nominated rows as
  // candidates, and none of them lies under z/.
  const std::vector<types::NominationClause> none{{"tri", {"qqq"}}};
  ScanScope z;
  z.path_prefixes = {"z"};

  // Returns the budget exception, or nullopt when the call passes. Any other exception escapes and
  // fails the test. The transaction must already be closed when the exception arrives, or the next
  // call on this connection would start inside it.
  auto budget = [&](const std::vector<types::NominationClause>& clauses, const std::vector<ScanScope>& scopes,
                    Limits limits) -> std::optional<NominationBudgetExceeded> {
    try {
      store().nominate_files_many(clauses, scopes, {}, limits);
    } catch (const NominationBudgetExceeded& e) {
      EXPECT_FALSE(store().connection().in_transaction());
      return e;
    }
    return std::nullopt;
  };

  // Six candidates exist, yet the message says 1. The reported bound is the limit plus one, which
  // is enough to prove the excess, and not the true total.
  auto zero = budget(alpha, {ScanScope{}}, {.max_candidates = 0});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->reason(), "nomination candidate_budget exceeded: candidate lower bound 1 exceeds limit 0 for 7 files");
  EXPECT_EQ(zero->reason_code(), "candidate_budget");
  // Even an always-nominated row is a candidate; a scope with none at all passes.
  EXPECT_TRUE(budget({}, {ScanScope{}}, {.max_candidates = 0}));
  EXPECT_FALSE(budget(none, {z}, {.max_candidates = 0}));

  // The limit is inclusive: six candidates pass a limit of 6 and fail a limit of 5.
  EXPECT_FALSE(budget(alpha, {ScanScope{}}, {.max_candidates = 6}));
  CostMap cost;
  auto over = budget(alpha, {ScanScope{}}, {.max_candidates = 5, .cost = &cost});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->observed_lower_bound(), 6);
  EXPECT_EQ(over->universe_count(), 7);
  // The cost map is filled in although the call throws: 5 * 10 + 100 bytes, with the stale file as
  // the one always-nominated row.
  EXPECT_EQ(cost["candidate_bytes_lower_bound"], Value(std::int64_t{150}));
  EXPECT_EQ(cost["always_nominate_count_lower_bound"], Value(std::int64_t{1}));

  // The budget spans the call: the same files in two scopes count twice.
  auto twice = budget(alpha, {ScanScope{}, ScanScope{}}, {.max_candidates = 11});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->observed_lower_bound(), 12);
  EXPECT_EQ(twice->budget_limit(), 11);
  EXPECT_EQ(twice->universe_count(), 14);
  EXPECT_FALSE(budget(alpha, {ScanScope{}, ScanScope{}}, {.max_candidates = 12}));

  // The ratio of the summed universes; a tie goes to the ratio.
  auto ratio = budget(alpha, {ScanScope{}}, {.max_candidates = 3, .max_candidate_ratio = 0.5});
  ASSERT_TRUE(ratio);
  EXPECT_EQ(ratio->reason_code(), "candidate_ratio");
  EXPECT_EQ(ratio->budget_limit(), 3);
  auto smaller = budget(alpha, {ScanScope{}}, {.max_candidates = 2, .max_candidate_ratio = 0.5});
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->reason_code(), "candidate_budget");
  // A ratio of 1.0 cannot be exceeded, since the candidates are a subset of the universe.
  EXPECT_FALSE(budget(alpha, {ScanScope{}}, {.max_candidate_ratio = 1.0}));
}

TEST_F(NominationTest, ArgumentAndClauseRefusalsTouchNothing) {
  seed_alpha();
  // NaN compares false with everything, so a check written as "below 0 or above 1" would let it
  // through; it needs its own refusal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string count_msg = "max_candidates must be a non-negative integer or None";
  const std::string ratio_msg = "max_candidate_ratio must be a finite number between 0 and 1";
  const std::string timeout_msg = "timeout_sec must be a finite non-negative number or None";
  const std::vector<std::pair<Limits, std::string>> cases{
      {{.max_candidates = -1}, count_msg},       {{.max_candidate_ratio = 1.5}, ratio_msg},
      {{.max_candidate_ratio = -0.1}, ratio_msg}, {{.max_candidate_ratio = nan}, ratio_msg},
      {{.max_candidate_ratio = inf}, ratio_msg},  {{.timeout_sec = -1}, timeout_msg},
      {{.timeout_sec = inf}, timeout_msg},        {{.timeout_sec = nan}, timeout_msg},
  };
  // The binding copies each case, so setting its cost pointer leaves the table as it was. An empty
  // map afterwards shows that the refusal came before any cost was recorded.
  for (auto [limits, message] : cases) {
    CostMap cost;
    limits.cost = &cost;
    EXPECT_EQ(decline_message([&] { store().nominate_files_many({}, {ScanScope{}}, {}, limits); }), message);
    EXPECT_TRUE(cost.empty());
  }
  CostMap cost;
  // The first clause is valid and the second has no terms. Clauses are alternatives, so one that
  // requires nothing could rule out no file, and the whole call is refused.
  EXPECT_EQ(decline_message([&] {
              store().nominate_files_many({{"tri", {"alp"}}, {"tri", {}}}, {ScanScope{}}, {}, {.cost = &cost});
            }),
            "nomination clause has no necessary terms");
  EXPECT_EQ(decline_message([&] { store().nominate_files_many({{"trigram", {"alp"}}}, {ScanScope{}}, {}, {.cost = &cost}); }),
            "unknown nomination facet: trigram");
  EXPECT_TRUE(cost.empty());
}

TEST_F(NominationTest, DeclinesWithReasons) {
  seed_alpha();
  // The text matches alpha, so this row becomes a candidate and its NUL offset alone causes the
  // decline.
  put("bin.txt", "alpha", Content::TOKENIZED, 4096);
  put(".named", "nothing here", Content::TOKENIZED, 3);
  complete();
  const std::string db = db_.string();

  EXPECT_EQ(decline_message([&] { nominate({"alpha"}, {ScanScope{}}); }),
            "bin.txt carries binary content at byte 4096; rg verifies explicit paths past it, unlike a directory walk");
  // A named binary file declines even when no keyword could match it.
  ScanScope z;
  z.path_prefixes = {"z"};
  EXPECT_EQ(decline_message([&] { nominate({"zzz"}, {z}, {.required_paths = {".named"}}); }),
            ".named carries binary content at byte 3; rg verifies explicit paths past it, unlike a directory walk");
  // Six names go in and three come out: z/z.txt exists, the repeated a is merged, the rest are
  // sorted, and the message stops after a, b and c, leaving out d.
  EXPECT_EQ(decline_message([&] { nominate({"zzz"}, {z}, {.required_paths = {"c", "a", "z/z.txt", "d", "b", "a"}}); }),
            "explicit target(s) absent from nomination universe: ['a', 'b', 'c']");

  CostMap cost;
  // A timeout of 0 is a valid argument that has expired by the time the query runs. The four cost
  // entries are still written, so a caller can see what the failed attempt spent.
  EXPECT_EQ(decline_message([&] { nominate({"zzz"}, {z}, {.timeout_sec = 0.0, .cost = &cost}); }),
            "nomination query timed out");
  EXPECT_EQ(cost.size(), 4u);
  EXPECT_FALSE(store().connection().in_transaction());

  set_state("in_progress");
  EXPECT_EQ(decline_message([&] { nominate({"zzz"}, {z}); }),
            "bm25 store at " + db + " is in_progress; the last build did not complete \u2014 run `kavri index build`");
  // An empty state and, below, a missing one both read as "unfinished", while a non-empty state is
  // quoted as recorded.
  set_state("");
  EXPECT_EQ(decline_message([&] { nominate({"zzz"}, {z}); }),
            "bm25 store at " + db + " is unfinished; the last build did not complete \u2014 run `kavri index build`");
  set_state(std::nullopt);
  EXPECT_EQ(decline_message([&] { nominate({"zzz"}, {z}); }),
            "bm25 store at " + db + " is unfinished; the last build did not complete \u2014 run `kavri index build`");
  EXPECT_FALSE(store().connection().in_transaction());

  // After every decline the connection is as it was: a good call works again.
  complete();
  EXPECT_EQ(nominate({"zzz"}, {z}).at(0).paths, (std::vector<std::string>{"z/z.txt"}));
}

TEST_F(NominationTest, NamedHiddenFileStaysInATypedScopeAndQuotesReachFts) {
  put(".env", "secret=alpha");
  put("q.txt", "say a\"bc");
  put("r.txt", "abc");
  complete();
  ScanScope typed;
  // A typed scope drops dotfiles, so .env vanishes although its text matches. Naming it as a
  // required path brings it back.
  typed.exclude_dotfiles = true;
  EXPECT_TRUE(nominate({"secret"}, {typed}).at(0).paths.empty());
  EXPECT_EQ(nominate({"secret"}, {typed}, {.required_paths = {".env"}}).at(0).paths,
            (std::vector<std::string>{".env"}));
  // The trigrams a"b and "bc both contain a quote, which is also FTS query syntax. If it were lost
  // on the way, the abc in r.txt could match too.
  EXPECT_EQ(nominate({"a\"bc"}, {ScanScope{}}).at(0).paths, (std::vector<std::string>{"q.txt"}));
}

TEST_F(NominationTest, DeadlineInsideStatementsDeclines) {
  ScanScope typed;
  typed.ext = "txt";
  typed.exclude_dotfiles = true;
  // One statement makes 20000 rows, i from 0 to 19999, spread over 97 directories; row 100 becomes
  // d3/f100.txt. They are stale, so they are candidates without any postings, and the query has
  // real work to do.
  store().write({{"WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
                  "INSERT INTO files(path, kind, size, mtime_ns, ctime_ns, ext, content) "
                  "SELECT 'd' || (i % 97) || '/f' || i || '.txt', 'main', 1, 1, 1, 'txt', 'stale' FROM n",
                  {}}});
  complete();
  CostMap untimed;
  // This run without a deadline measures the work. At 20 ms or more, the 1 ms deadline below is at
  // least twenty times too short; on a faster machine the test is skipped, as its outcome would be
  // a matter of luck.
  store().nominate_files_many({}, {typed, typed, typed}, {}, {.cost = &untimed});
  // The deadline must be far shorter than the work for the decline to be certain.
  if (std::get<double>(untimed["store_query_ms"]) < 20.0) GTEST_SKIP() << "the query is too fast to outrun";
  EXPECT_EQ(decline_message([&] { store().nominate_files_many({}, {typed, typed, typed}, {}, {.timeout_sec = 0.001}); }),
            "nomination query timed out");
  EXPECT_FALSE(store().connection().in_transaction());
  // The same connection then answers in full, so an interrupted statement leaves nothing behind
  // that would cut a later one short.
  EXPECT_EQ(store().nominate_files_many({}, {typed}).at(0).paths.size(), 20000u);
}

TEST_F(NominationTest, OneSnapshotWhileAnotherConnectionCommits) {
  for (int n = 0; n < 50; ++n) put("seed" + std::to_string(n), "", Content::STALE);
  complete();
  // Every row is always nominated, so within one snapshot the candidates of a scope
  // are exactly its universe; a commit between the count and the candidate read
  // would show more candidates than the count (and break the ratio budget of 1.0).
  std::atomic<int> written{0};
  // Joined on every way out of the test, a failed assertion included.
  std::string writer_failure;
  // Declared after written and writer_failure, which it captures by reference. Locals are
  // destroyed in reverse order, so the thread is stopped and joined while both still exist.
  std::jthread writer([&](std::stop_token stop) {
    try {
      // The writer opens its own backend on the same database file, so its commits come from a
      // second connection, as the test needs.
      SqliteBm25Backend other(db_, root_.string(), OpenOptions{});
      for (int n = 0; n < 400 && !stop.stop_requested(); ++n) {
        put("w" + std::to_string(n), "", Content::STALE, {}, {}, &other);
        written = n + 1;
      }
    } catch (const std::exception& e) {
      writer_failure = e.what();
      // Releases the reading loop, which would otherwise go on to its cap of 5000 calls waiting
      // for a count that never arrives.
      written = 400;
    }
  });
  std::int64_t last = 0;
  int calls = 0;
  while (written < 400 && calls < 5000) {
    auto got = store().nominate_files_many({}, {ScanScope{}, ScanScope{}}, {}, {.max_candidate_ratio = 1.0});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(static_cast<std::int64_t>(got[0].paths.size()), got[0].universe_count);
    // Two equal scopes in one call must agree exactly, so the snapshot has to span the scopes and
    // not just each count with its candidates.
    EXPECT_EQ(got[0], got[1]);
    // The writer only adds rows, so the universe may grow between calls but never shrink.
    EXPECT_GE(got[0].universe_count, last);
    last = got[0].universe_count;
    ++calls;
  }
  // writer_failure is a plain string, so it may be read only after the join. An explicit join does
  // not request a stop, so the writer finishes its 400 rows even if the loop hit its cap, giving
  // 50 + 400 = 450.
  writer.join();
  ASSERT_EQ(writer_failure, "");
  EXPECT_GT(calls, 1);
  EXPECT_EQ(store().nominate_files_many({}, {ScanScope{}}).at(0).universe_count, 450);
}

// ---- The nomination front ----------------------------------------------------------------

TEST(NominateFront, CheckServiceable) {
  EXPECT_NO_THROW(check_serviceable("cache_glob", {}, {}));
  // The calls carry several faults at once to fix the order of the checks: the aux mode is
  // reported first, then path filters, then include patterns.
  EXPECT_EQ(decline_message([] { check_serviceable("fancy", {"*.md"}, {"x"}); }), "aux_mode=fancy is not index-serviceable");
  EXPECT_EQ(decline_message([] { check_serviceable("none", {"*.md"}, {"x"}); }),
            "path_filters (--glob/--iglob) are not index-serviceable");
  EXPECT_EQ(decline_message([] { check_serviceable("cache_and_vision", {}, {"x"}); }),
            "include_patterns re-admit files the index never stored");
}

TEST(NominateFront, CompileKeywords) {
  using Clauses = std::vector<types::NominationClause>;
  // Keywords are trimmed, case-folded and merged, and blank ones dropped, so three inputs leave a
  // single clause.
  EXPECT_EQ(compile_nomination_keywords({"foo", " FOO ", "  "}), (Clauses{{"tri", {"foo"}}}));
  // Six characters hold four trigrams, abc, bca, cab and abc again; the repeat is stored once.
  EXPECT_EQ(compile_nomination_keywords({"abcabc"}), (Clauses{{"tri", {"abc", "bca", "cab"}}}));
  // The sharp s folds to ss, so the terms come from the seven letters of "strasse", which give
  // five trigrams.
  EXPECT_EQ(compile_nomination_keywords({"Stra\u00dfe"}), (Clauses{{"tri", {"str", "tra", "ras", "ass", "sse"}}}));
  // The whole whitespace run becomes one space, which leaves exactly three characters and so one
  // trigram.
  EXPECT_EQ(compile_nomination_keywords({"a  \n b"}), (Clauses{{"tri", {"a b"}}}));
  EXPECT_EQ(compile_nomination_keywords({"\u4e2d\u6587", "hello"}),
            (Clauses{{"cjk", {"\u4e2d\u6587"}}, {"tri", {"hel", "ell", "llo"}}}));
  // One keyword without usable terms makes the set unsafe. Keywords are alternatives, so a file
  // containing just x would otherwise be missed.
  EXPECT_EQ(compile_nomination_keywords({"foo", "x"}), std::nullopt);
  EXPECT_EQ(compile_nomination_keywords({"\u30fb"}), std::nullopt);
  EXPECT_EQ(compile_nomination_keywords({}), std::nullopt);
  EXPECT_EQ(compile_nomination_keywords({" ", "\t"}), std::nullopt);
}

TEST_F(NominationTest, UnsafeKeywordsRunNoStatement) {
  store().close();  // any statement would now fail
  EXPECT_EQ(nominate_scopes(store(), {" "}, {ScanScope{}}), std::nullopt);
  EXPECT_EQ(nominate_scopes(store(), {"ok", "x"}, {ScanScope{}}), std::nullopt);
}

// Needs a case-sensitive file system: Mixed and MIXED, like both and Both, must be separate
// directories for the spelling cases to mean anything.
class ScopeForTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-scopefor-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Targets are resolved through links, so the root must be resolved as well, or a linked
    // temporary directory would make the expected paths and messages differ.
    dir_ = fs::canonical(tmpl);
    root_ = dir_ / "root";
    fs::create_directories(root_ / "Sub" / "deep");
    fs::create_directories(root_ / "Mixed");
    fs::create_directories(root_ / "MIXED");
    fs::create_directories(root_ / "both");
    fs::create_directories(root_ / "Both");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_symlink(dir_ / "elsewhere", root_ / "out");
    fs::create_symlink(root_ / "Sub" / "deep", root_ / "deeplink");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> prefixes(const std::vector<std::string>& targets) {
    return scope_for(std::nullopt, "none", std::nullopt, root_, targets).path_prefixes;
  }
  std::string r(const std::string& rel) const { return (root_ / rel).string(); }

  fs::path dir_;
  fs::path root_;
};

TEST_F(ScopeForTest, TargetsBecomePrefixesSpelledAsTheFilesystemSpellsThem) {
  EXPECT_TRUE(prefixes({}).empty());
  // An empty prefix list stands for the whole root, so naming the root makes the narrower target
  // beside it redundant.
  EXPECT_TRUE(prefixes({r("Sub"), root_.string()}).empty());
  EXPECT_TRUE(prefixes({root_.string(), "/definitely/elsewhere"}).empty());  // later targets are not looked at
  EXPECT_EQ(prefixes({r("Sub/deep"), r("Sub/deep/"), r("Sub/./deep")}), (std::vector<std::string>{"Sub/deep"}));
  EXPECT_EQ(prefixes({r("sub/deep")}), (std::vector<std::string>{"Sub/deep"}));
  EXPECT_EQ(prefixes({r("mixed")}), (std::vector<std::string>{"mixed"}));  // Mixed and MIXED: ambiguous
  // A spelling that exists exactly as typed is kept, so the two directories stay separate
  // prefixes, in the order given.
  EXPECT_EQ(prefixes({r("both"), r("Both")}), (std::vector<std::string>{"both", "Both"}));
  EXPECT_EQ(prefixes({r("new/file.txt")}), (std::vector<std::string>{"new/file.txt"}));
  EXPECT_EQ(prefixes({r("deeplink")}), (std::vector<std::string>{"Sub/deep"}));

  EXPECT_EQ(decline_message([&] { prefixes({r("Sub"), "/definitely/elsewhere"}); }),
            "target /definitely/elsewhere is outside the indexed root");
  EXPECT_EQ(decline_message([&] { prefixes({r("out/x")}); }), "target " + r("out/x") + " is outside the indexed root");
  // decline_message gives just the text, so the exception is caught by hand to check that it
  // carries an underlying cause.
  try {
    prefixes({r("out")});
    ADD_FAILURE() << "no exception";
  } catch (const IndexUnavailable& e) {
    EXPECT_TRUE(e.cause());
  }

  // An empty string means the root itself, while nullopt means that the path is missing or outside
  // the root. The two must not be confused, as the first is a valid answer.
  EXPECT_EQ(real_relative(root_, root_), "");
  EXPECT_EQ(real_relative(root_, root_ / "SUB"), "Sub");
  EXPECT_EQ(real_relative(root_, root_ / "Sub" / "missing"), std::nullopt);
  EXPECT_EQ(real_relative(root_, dir_), std::nullopt);
}

TEST_F(ScopeForTest, FileTypeAndAuxModeShapeTheScope) {
  // Leading dots are stripped, so three spellings give "md". The next list shows that a trailing
  // or inner dot, a wildcard or other punctuation is refused and not silently matched as plain
  // text.
  for (const char* t : {".md", "..md", "md"})
    EXPECT_EQ(scope_for(std::string(t), "none", std::nullopt, root_, {}).ext, "md") << t;
  for (const char* t : {"md.", "*.md", "{md,txt}", "a/b", ".", "a..b", "x!"})
    EXPECT_EQ(decline_message([&] { scope_for(std::string(t), "none", std::nullopt, root_, {}); }),
              std::string("--type '") + t + "' is a glob the index cannot express")
        << t;

  const std::vector<std::string> nine{"doc", "docx", "htm", "html", "pdf", "ppt", "pptx", "xls", "xlsx"};
  // The type keeps the caller's upper case in both ext and owner_ext. Cached text rows are
  // admitted beside main rows and matched by their owner's extension, since their own path ends in
  // .md.
  ScanScope pdf;
  pdf.ext = "PDF";
  pdf.kinds = {FileKind::MAIN, FileKind::CACHE_MD};
  pdf.exclude_dotfiles = true;
  pdf.owner_ext = "PDF";
  pdf.exclude_exts = nine;
  EXPECT_EQ(scope_for(std::string("PDF"), "cache_glob", std::string("v1"), root_, {}), pdf);

  ScanScope md;
  md.ext = "md";
  md.kinds = {FileKind::MAIN, FileKind::VISION_MD};
  md.exclude_dotfiles = true;
  md.exclude_exts = nine;
  md.vision_contract = "v1";
  EXPECT_EQ(scope_for(std::string("md"), "cache_and_vision", std::string("v1"), root_, {}), md);

  // Neither derived kind applies to txt, so the kinds keep their default and the contract passed
  // in is not recorded, even in cache_and_vision mode.
  ScanScope txt;
  txt.ext = "txt";
  txt.exclude_dotfiles = true;
  txt.exclude_exts = nine;
  EXPECT_EQ(scope_for(std::string("txt"), "cache_and_vision", std::string("v1"), root_, {}), txt);

  // An empty type counts as no type: dotfiles stay in, and both derived kinds are admitted.
  ScanScope untyped;
  untyped.kinds = {FileKind::MAIN, FileKind::CACHE_MD, FileKind::VISION_MD};
  untyped.exclude_exts = nine;
  untyped.vision_contract = "v1";
  EXPECT_EQ(scope_for(std::string(""), "cache_and_vision", std::string("v1"), root_, {}), untyped);

  // With aux mode none, the nine document extensions are not excluded and the contract is ignored,
  // though owner_ext is still set.
  ScanScope plain_pdf;
  plain_pdf.ext = "pdf";
  plain_pdf.exclude_dotfiles = true;
  plain_pdf.owner_ext = "pdf";
  EXPECT_EQ(scope_for(std::string("pdf"), "none", std::string("v1"), root_, {}), plain_pdf);
}

TEST_F(ScopeForTest, NestedTargetsAreRefused) {
  // Naming the same directory twice, with or without a trailing slash, is not nesting.
  EXPECT_NO_THROW(reject_nested_targets({r("Sub"), r("Sub/"), r("Mixed")}));
  // "Sub" is a prefix of "Subway" as text but not as a path, so the comparison has to respect
  // component boundaries.
  EXPECT_NO_THROW(reject_nested_targets({r("Sub"), r("Subway")}));
  // The inner target comes before the outer one here, so the check cannot rely on the order in
  // which targets are given.
  EXPECT_EQ(decline_message([&] { reject_nested_targets({r("Mixed"), r("Sub/deep/x"), r("Sub")}); }),
            "target " + r("Sub/deep/x") + " is nested inside target " + r("Sub") +
                "; ripgrep bypasses ignore rules for explicitly named paths, which the index universe cannot "
                "reproduce");
  // Links are resolved first: deeplink is Sub/deep.
  EXPECT_EQ(decline_message([&] { reject_nested_targets({r("deeplink"), r("Sub")}); }),
            "target " + r("Sub/deep") + " is nested inside target " + r("Sub") +
                "; ripgrep bypasses ignore rules for explicitly named paths, which the index universe cannot "
                "reproduce");
}

}  // namespace
}  // namespace kavri::bm25_index::nominate
