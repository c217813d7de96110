// The lexical index on the whole road of one content scan: a real SQLite store
// with rows, an owner lease held by a child process with the serving maintainer's
// own OwnerLease, real ripgrep through the candidate search entry point, and the
// `kavri` program itself. A nominated scan counts only when every file it read and
// the lease held; otherwise the full scan answers, exactly as without an index.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/config/settings.h"
#include "kavri/core/request_env.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/process.h"
#include "kavri/scan/bm25_index/owner.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_sidecar.h"
#include "kavri/scan/rg_status.h"
#include "kavri/store/derived_store/derived_store.h"
#include "scan/bm25_index/lease_fixture.h"
#include "test_files.h"
#include "test_paths.h"

// Checks that a content scan answered through the index gives the same hits as a full scan, and
// that it gives way to one when its files or its lease move. The test program plays two parts:
// started with a lease variable in its environment it holds the owner lease and obeys lines on
// stdin, otherwise it runs the tests. Tests steer the holder through ChildLease and replace the
// global ripgrep producers to see what each lane was given or to change files right after it read
// them. A final group runs the built program as a subprocess and compares its output and
// diagnostics.
extern char** environ;

namespace kavri::fast_search {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using rg_process::RgRunResult;
using rg_status::RipgrepSearchStatus;
using Hits = std::vector<std::pair<std::string, std::int64_t>>;

// Sorted, so that two scans compare equal whatever order their matches came in. Duplicates are
// kept: a file reported twice on the same line makes the comparison fail.
Hits hits(const RgRunResult& result) {
  Hits out;
  for (const auto& match : result.matches) out.emplace_back(match.path, match.line_number);
  std::sort(out.begin(), out.end());
  return out;
}

// When this test program is started with KAVRI_TEST_LEASE_HOLDER=<root>, it stands
// in for the serving maintainer before any test runs: it takes the owner lease of
// <root> with OwnerLease for the store there and answers "held" on stdout; on each
// "renew" line it lets the lease go and takes it again (a new generation), on
// "other" it takes it for another store's identity, and it ends at the end of its
// input, which releases the lease.
const bool LEASE_HOLDER_DONE = [] {
  // This runs while the program's globals are initialized, before main. Without the variable it
  // returns false and the tests start as usual; with it, the lambda ends in _exit, so main is not
  // reached and no test runs in the holder.
  const char* root = ::getenv("KAVRI_TEST_LEASE_HOLDER");
  if (root == nullptr) return false;
  auto say = [](std::string_view text) {
    // A short or failed write counts as failure, which ends the holder's loop.
    return ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  try {
    bm25_index::owner::OwnerLease lease(root, bm25_index::owner::IndexConfig{.backend = "sqlite"});
    bool ok = lease.acquire(5.0);
    std::string pending;
    // "held" goes out once after the first acquire and then once after each batch of input has
    // been worked off. The parent sends one line and waits for the answer, so each "held" it reads
    // means its last command has taken effect.
    while (ok && say("held\n")) {
      char buf[64];
      const ssize_t n = ::read(0, buf, sizeof buf);
      // Zero is the end of the input, which the parent causes by closing its end of the pipe; a
      // read error leaves the loop the same way.
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      // A read can return part of a line or several lines. Complete lines are cut off the front of
      // pending one by one, and an unfinished tail stays there for the next read.
      std::size_t eol;
      while (ok && (eol = pending.find('\n')) != std::string::npos) {
        const std::string command = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (command == "renew") {
          // Letting go first is what makes the next acquire a new generation rather than a
          // continuation of the lease already held.
          lease.release();
          ok = lease.acquire(5.0);
        } else {
          // Whatever line is not "renew" lands here. The identity is a run of x characters of the
          // required length, so it does not name the store under the root.
          ok = lease.acquire(5.0, std::string(bm25_index::owner::IDENTITY_BYTES, 'x'));
        }
      }
    }
    // The parent compares the answer with "held", so this line makes its check fail at once
    // instead of leaving it to wait out the ten seconds.
    if (!ok) say("failed\n");
    lease.release();
  } catch (...) {
    say("failed\n");
  }
  ::_exit(0);
}();

// The owner lease held by another process: this program in its holder role.
class ChildLease {
 public:
  // Returns once the child has answered "held", so a test that has built a ChildLease can search
  // straight away. The wait is bounded by the deadline in expect_held.
  explicit ChildLease(const fs::path& root) {
    rt::process::SpawnOptions spawn;
    // The link leads to the running test binary, so the child is the same program and enters the
    // holder role through its own global initialization.
    spawn.argv = {fs::read_symlink("/proc/self/exe").string()};
    // The child gets a full copy of this process's environment plus the one variable that selects
    // its role. The parent's own environment stays as it is, so the parent never becomes a holder.
    spawn.env = std::vector<std::string>{};
    for (char** e = environ; *e != nullptr; ++e) spawn.env->push_back(*e);
    spawn.env->push_back("KAVRI_TEST_LEASE_HOLDER=" + root.string());
    spawn.stdin_mode = rt::process::Stdio::pipe();
    spawn.stdout_mode = rt::process::Stdio::pipe();
    child_ = rt::process::spawn(spawn);
    reader_.emplace(child_.stdout_fd());
    expect_held();
  }
  ~ChildLease() { end(); }
  ChildLease(const ChildLease&) = delete;
  ChildLease& operator=(const ChildLease&) = delete;

  // The owner takes the lease again: a new generation of the same store.
  void renew() { send("renew\n"); }
  // The owner now vouches for another store.
  void vouch_for_another_store() { send("other\n"); }
  // The owner ends, which releases its lock.
  void end() {
    // Tests call end() themselves to take the owner away, and the destructor calls it again; the
    // flag makes the second call do nothing.
    if (ended_) return;
    ended_ = true;
    // Closing stdin makes the child's read return 0, after which it releases the lease and exits.
    // Waiting for that exit matters: a search started right after end() should find the lease
    // gone, not still on its way out.
    child_.close_stdin();
    child_.wait(rt::process::Clock::now() + std::chrono::seconds(10));
  }

 private:
  void send(std::string_view line) {
    // Each command is a round trip: write one line, then block for "held". A failed ASSERT leaves
    // only the helper it stands in, so the calling test records the failure but carries on.
    ASSERT_EQ(::write(child_.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    expect_held();
  }
  void expect_held() {
    std::string_view line;
    ASSERT_EQ(reader_->next_line(line, rt::process::Clock::now() + std::chrono::seconds(10)),
              rt::process::LineReader::Result::line);
    ASSERT_EQ(line, "held");
  }
  rt::process::Child child_;
  // Optional because the reader needs the stdout descriptor, which exists only after the spawn in
  // the constructor body. Declared after child_, it is destroyed before it.
  std::optional<rt::process::LineReader> reader_;
  bool ended_ = false;
};

// Gives each test a fresh indexed root, a live lease on it, and a way to run scans and watch the
// main lane. The ripgrep producers and the user config directory are process-wide, so SetUp saves
// them before a test may replace them.
class NominatedSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(tree_.path("home/.kavrirc"));
    saved_main_ = main_rg_producer();
    saved_aux_ = cache_glob_rg_producer();
    // Five files, two of which contain "hello". A search for it therefore has 2 candidates in a
    // universe of 5, the counts the dispatch checks below expect; adding or removing a file here
    // changes them.
    test_support::build_store(root_, {{"a.txt", "hello world\n"},
                                      {"b.txt", "other words\n"},
                                      {"d.txt", "more words\n"},
                                      {"e.txt", "still more\n"},
                                      {"sub/c.txt", "say hello again\n"}});
    // Comes after the store is built, because the holder takes its lease for the store it finds
    // under this root.
    lease_.emplace(root_);
  }
  void TearDown() override {
    // The hooks that tests install capture the fixture or a test's local variables by reference.
    // Left in place, they would be called by a later test after those objects are gone.
    main_rg_producer() = saved_main_;
    cache_glob_rg_producer() = saved_aux_;
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
  }

  // Kept on the heap because the search options hold pointers to status and diagnostics while the
  // scan fills them in.
  struct Search {
    RgRunResult result;
    json diagnostics = json::object();
    RipgrepSearchStatus status;
  };

  // One content scan of the root as a search dispatches it.
  std::unique_ptr<Search> search(const std::vector<std::string>& keywords, const std::string& backend = "sqlite",
                                 RipgrepSearchOptions options = {}) {
    // The backend is chosen in a copy of the request environment that is bound until this function
    // returns. Scans with "none" and "sqlite" can thus alternate in one test without touching the
    // process environment.
    request_env::EnvMap env = request_env::request_env_snapshot();
    env["KAVRI_BM25_INDEX_BACKEND"] = backend;
    request_env::use_request_env bound(env);
    auto out = std::make_unique<Search>();
    options.status = &out->status;
    options.keyword_diagnostics = &out->diagnostics;
    out->result = ripgrep_search(keywords, root_.string(), options);
    return out;
  }

  // Runs the real main lane; `during` runs after a nominated lane read its files.
  void nominated_lane_then(std::function<void()> during) {
    // A lane that carries a nomination verifier is the nominated one; without it the call belongs
    // to a full scan and is counted. `during` runs after ripgrep has finished but before its
    // result is handed back, so the change falls between the reading and the search's closing
    // checks. Every real main lane passes here, including scans with the index off, so tests that
    // count reset full_scans_ first.
    main_rg_producer() = [this, during = std::move(during)](const std::vector<std::string>& keywords,
                                                            const std::vector<std::string>& targets,
                                                            const MainRgOptions& options) {
      RgRunResult result = run_main_rg(keywords, targets, options);
      std::lock_guard lock(mu_);
      if (options.nomination_verifier) {
        nominated_lane_hits_ = hits(result);
        during();
      } else {
        ++full_scans_;
      }
      return result;
    };
  }

  test_support::TempTree tree_{"kavri-nominated"};
  fs::path root_ = tree_.root() / "indexed";
  std::string r_ = root_.string();
  std::optional<ChildLease> lease_;
  std::mutex mu_;
  Hits nominated_lane_hits_;
  int full_scans_ = 0;
  MainRgProducer saved_main_;
  CacheGlobRgProducer saved_aux_;
  fs::path saved_config_dir_;
};

// The full scan runs before the hook is installed, since the hook expects a verifier on each call.
// Its hits are the measure for the nominated scan.
TEST_F(NominatedSearchTest, LiveLeaseNominatesAndRipgrepReadsOnlyTheNominees) {
  const auto full = search({"hello"}, "none");
  EXPECT_EQ(full->diagnostics["index_dispatch"]["reason"], "disabled");
  const Hits expected = {{r_ + "/a.txt", 1}, {r_ + "/sub/c.txt", 1}};
  EXPECT_EQ(hits(full->result), expected);

  std::vector<std::string> read;
  main_rg_producer() = [&](const std::vector<std::string>& keywords, const std::vector<std::string>& targets,
                           const MainRgOptions& options) {
    EXPECT_NE(options.nomination_verifier, nullptr);
    read = targets;
    return run_main_rg(keywords, targets, options);
  };
  const auto nominated = search({"hello"});
  EXPECT_EQ(hits(nominated->result), expected);
  // Compared unsorted: the nominees must arrive as absolute paths in this order, and the three
  // files without the word must not be passed at all.
  EXPECT_EQ(read, (std::vector<std::string>{r_ + "/a.txt", r_ + "/sub/c.txt"}));
  // Ripgrep was given two files, yet the result reports all five of the universe, so the count
  // matches what the scan covers and not what was opened.
  EXPECT_EQ(nominated->result.files_searched, 5);
  EXPECT_EQ(nominated->diagnostics["index_dispatch"], (json{{"mode", "nominated"},
                                                             {"reason", "candidate_ratio_within_limit"},
                                                             {"candidate_count", 2},
                                                             {"universe_count", 5}}));
  const json& cost = nominated->diagnostics["index_cost"];
  EXPECT_EQ(cost["main"]["rg_calls"], 1) << cost.dump();
  EXPECT_EQ(cost["main"]["file_args"], 2);
  // Verification is expected to be timed within the attempt, so its share cannot exceed the whole.
  EXPECT_GE(cost["attempt_ms"].get<double>(), cost["verify_ms"].get<double>());
  EXPECT_TRUE(nominated->status.complete());
}

TEST_F(NominatedSearchTest, NomineeChangedWhileRipgrepReadItIsNotCounted) {
  // What ripgrep read of a.txt is gone by the time the lanes end: its matches must
  // not reach the page; the full scan reads the file as it now is.
  struct Case {
    std::string name;
    std::function<void()> change;
    Hits expected;
  };
  // The rewrite takes a.txt from 12 bytes to 26, so its size changes too. The link points to a
  // file that does contain "hello", yet a.txt must drop out of the hits: the full scan does not
  // report a match through a link.
  const std::vector<Case> cases = {
      {"rewritten", [&] { test_support::write_file(r_ + "/a.txt", "goodbye world, longer now\n"); },
       {{r_ + "/sub/c.txt", 1}}},
      {"replaced by a link", [&] {
         fs::remove(r_ + "/a.txt");
         fs::create_symlink(r_ + "/sub/c.txt", r_ + "/a.txt");
       },
       {{r_ + "/sub/c.txt", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(r_ + "/a.txt", "hello world\n");
    full_scans_ = 0;
    nominated_lane_then(c.change);
    const auto run = search({"hello"});
    // Shows that the nominated lane ran and did find a.txt, so its absence below comes from
    // discarding that result and not from a scan that never nominated.
    EXPECT_EQ(nominated_lane_hits_, (Hits{{r_ + "/a.txt", 1}, {r_ + "/sub/c.txt", 1}}));
    EXPECT_EQ(hits(run->result), c.expected);
    EXPECT_EQ(full_scans_, 1);
    EXPECT_EQ(run->diagnostics["index_dispatch"], (json{{"mode", "fallback"},
                                                         {"reason", "candidate_rg_failed:NominationSnapshotChanged"},
                                                         {"candidate_count", 2},
                                                         {"universe_count", 5}}));
    EXPECT_TRUE(run->status.complete());
    // This removes the link itself and not sub/c.txt, so the next case starts by writing a new
    // regular file.
    fs::remove(r_ + "/a.txt");
  }
}

TEST_F(NominatedSearchTest, LeaseTokenChangingBetweenTheReadsFallsBackToTheFullScan) {
  // The owner takes its lease again (a new generation of the same store) while
  // ripgrep reads.
  nominated_lane_then([&] { lease_->renew(); });
  // No file changed here, so the hits are the same as ever; only the dispatch and the count show
  // that the first answer was thrown away. renew() waits for "held", so the new generation is in
  // place before the lane returns.
  const auto moved = search({"hello"});
  EXPECT_EQ(moved->diagnostics["index_dispatch"]["mode"], "fallback");
  EXPECT_EQ(moved->diagnostics["index_dispatch"]["reason"], "candidate_rg_failed:NominationSnapshotChanged");
  EXPECT_EQ(full_scans_, 1);
  EXPECT_EQ(hits(moved->result), (Hits{{r_ + "/a.txt", 1}, {r_ + "/sub/c.txt", 1}}));

  // The new generation vouches again for the next search.
  nominated_lane_then([] {});
  EXPECT_EQ(search({"hello"})->diagnostics["index_dispatch"]["mode"], "nominated");

  // The owner goes away while ripgrep reads: no generation can be read at the end.
  nominated_lane_then([&] { lease_->end(); });
  const auto gone = search({"hello"});
  EXPECT_EQ(gone->diagnostics["index_dispatch"]["reason"], "candidate_rg_failed:NominationSnapshotChanged");
  EXPECT_EQ(hits(gone->result), (Hits{{r_ + "/a.txt", 1}, {r_ + "/sub/c.txt", 1}}));
}

// new.txt is written after the store was built and has no row in it. Finding it proves that a full
// scan answered, and an answer from nominees alone would miss it.
TEST_F(NominatedSearchTest, DeclineLeavesTheFullScanToAnswer) {
  // A file the index never saw: only a full scan can find it.
  test_support::write_file(r_ + "/new.txt", "hello newcomer\n");
  nominated_lane_then([] {});
  struct Case {
    std::string reason;
    std::function<void()> arrange;
    std::vector<std::string> keywords = {"hello"};
    RipgrepSearchOptions options = {};
  };
  RipgrepSearchOptions filtered;
  filtered.path_filters = std::vector<rg_scope::PathFilter>{{"glob", "*.txt"}};
  // The order matters, as all cases share one lease: the first two need it intact, the third turns
  // it to another store, and the last ends the holder, after which no command can be sent. The
  // last two use the default keyword "hello".
  const std::vector<Case> cases = {
      {"unindexable_keyword", [] {}, {"he"}},
      {"path_filters (--glob/--iglob) are not index-serviceable", [] {}, {"hello"}, filtered},
      {"`kavri serve` maintains " + r_ +
           " but its lease does not cover the current store yet (reconciling after the store changed)",
       [&] { lease_->vouch_for_another_store(); }},
      {"no usable freshness lease from `kavri serve` for the index of " + r_, [&] { lease_->end(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    c.arrange();
    // The reference is taken after arrange and for each case anew, because the keywords and
    // filters differ: "he", for one, also matches inside "other" in b.txt.
    const Hits without_index = hits(search(c.keywords, "none", c.options)->result);
    EXPECT_TRUE(std::find(without_index.begin(), without_index.end(), std::pair(r_ + "/new.txt", std::int64_t{1})) !=
                without_index.end());
    // The reference scan has just gone through the same hook and been counted, so the count starts
    // over to cover only the scan under test.
    full_scans_ = 0;
    const auto run = search(c.keywords, "sqlite", c.options);
    // The comparison is exact. A decline carries a mode and a reason but no counts, unlike a
    // fallback, which has already chosen its candidates and reports them.
    EXPECT_EQ(run->diagnostics["index_dispatch"], (json{{"mode", "full_scan"}, {"reason", c.reason}}));
    EXPECT_EQ(hits(run->result), without_index);
    EXPECT_EQ(full_scans_, 1);
    EXPECT_TRUE(nominated_lane_hits_.empty());
    EXPECT_TRUE(run->diagnostics["index_cost"].contains("full_scan_ms"));
  }
}

TEST_F(NominatedSearchTest, ConvertedDocumentsAreReadThroughTheirDerivedTextBesideTheMainLane) {
  // A second indexed root with a derived store: report.pdf converted to text.
  const fs::path docs = tree_.root() / "docs";
  const std::string d = docs.string();
  test_support::write_file(d + "/notes.txt", "hello notes\n");
  test_support::write_file(d + "/plain.txt", "nothing\n");
  test_support::write_file(d + "/more.txt", "nothing more\n");
  const std::string store_id = "0123456789abcdef0123456789abcdef";
  fs::create_directories(docs / ".kavri" / "derived");
  fs::permissions(docs / ".kavri", fs::perms::owner_all);
  fs::permissions(docs / ".kavri" / "derived", fs::perms::owner_all);
  test_support::write_file(d + "/.kavri/store.json", derived_store::detail::marker_text(store_id), 0600);
  derived_store::register_store(store_id, d);
  // The source is written before entry_for is asked about it. The digest is a fixed string, not
  // computed from the source. Returns the path of the derived text, or an empty string when there
  // is no entry, in which case the expectations have already failed.
  auto convert = [&](const std::string& name, const std::string& text) {
    const std::string source = d + "/" + name;
    test_support::write_file(source, "%PDF source bytes");
    const auto entry = conversion_cache::entry_for(source);
    EXPECT_TRUE(entry.has_value());
    auto meta = conversion_cache::CacheMeta::expected(conversion_cache::ConversionFidelity::TEXT_ONLY);
    meta.source_sha256 = std::string(64, '5');
    EXPECT_TRUE(entry && conversion_cache::write_cache(source, text, *entry, meta));
    return entry ? entry->text() : std::string();
  };
  const std::string member = convert("report.pdf", "hello from the report\n");
  convert("summary.pdf", "other text\n");
  {
    namespace sb = bm25_index::sqlite_backend;
    using bm25_index::types::FileKind;
    // The enclosing block closes this backend before the holder process takes its lease on the
    // same root.
    sb::SqliteBm25Backend store(docs / ".kavri" / "bm25.db", d, {.create = true, .managed = true});
    store.build([&](bool) {
      auto put = [&](const std::string& rel, FileKind kind, const std::string& ext, const std::string& owner,
                     const std::string& text) {
        bm25_index::types::IndexedFile f;
        f.path = rel;
        f.kind = kind;
        // The size is that of the text passed in, so each text below has to be the same as the
        // file written above.
        f.size = static_cast<std::int64_t>(text.size());
        f.ext = ext;
        f.owner_path = owner;
        store.upsert_file(f, text);
      };
      put("notes.txt", FileKind::MAIN, "txt", "", "hello notes\n");
      put("plain.txt", FileKind::MAIN, "txt", "", "nothing\n");
      put("more.txt", FileKind::MAIN, "txt", "", "nothing more\n");
      put("report.pdf", FileKind::MAIN, "pdf", "", "%PDF source bytes");
      put("summary.pdf", FileKind::MAIN, "pdf", "", "%PDF source bytes");
      // The owner path ties a derived text to its document. Of the seven rows the five MAIN ones
      // make up the universe count of 5; the two texts do not add to it. With notes.txt and the
      // report as candidates that gives 2 of 5.
      put(".kavri/derived/report.pdf/text.md", FileKind::CACHE_MD, "md", "report.pdf", "hello from the report\n");
      put(".kavri/derived/summary.pdf/text.md", FileKind::CACHE_MD, "md", "summary.pdf", "other text\n");
    });
    store.set_universe_fingerprint("fp");
  }
  // The fixture's own lease covers only its first root, so this one needs a holder of its own.
  ChildLease lease(docs);

  auto scan = [&](const std::string& backend) {
    request_env::EnvMap env = request_env::request_env_snapshot();
    env["KAVRI_BM25_INDEX_BACKEND"] = backend;
    request_env::use_request_env bound(env);
    // The coverage object is bound for the length of this scan, and its summary is read before the
    // binding ends. The test can then compare what each scan knew about documents without text.
    auto coverage = std::make_shared<rg_sidecar::DerivedCoverage>();
    auto coverage_scope = rg_sidecar::detail::DERIVED_COVERAGE.set(coverage);
    auto out = std::make_unique<Search>();
    RipgrepSearchOptions options;
    options.aux_mode = AuxMode::cache_glob;
    options.status = &out->status;
    options.keyword_diagnostics = &out->diagnostics;
    out->result = ripgrep_search({"hello"}, d, options);
    return std::make_pair(std::move(out), coverage->summary());
  };
  const auto [full, full_coverage] = scan("none");
  const Hits expected = {{member, 1}, {d + "/notes.txt", 1}};
  EXPECT_EQ(hits(full->result), expected);
  EXPECT_FALSE(full_coverage.has_value());  // every document had its text

  const auto [nominated, coverage] = scan("sqlite");
  EXPECT_EQ(hits(nominated->result), expected);
  EXPECT_EQ(nominated->diagnostics["index_dispatch"], (json{{"mode", "nominated"},
                                                             {"reason", "candidate_ratio_within_limit"},
                                                             {"candidate_count", 2},
                                                             {"universe_count", 5}}))
      << nominated->diagnostics.dump();
  // The matching derived text goes to the auxiliary lane as a single file; summary.pdf's text
  // lacks the word and is not passed.
  EXPECT_EQ(nominated->diagnostics["index_cost"]["aux"]["file_args"], 1);
  // A convertible document among the rows: what derived text covers is not known.
  ASSERT_TRUE(coverage.has_value());
  EXPECT_EQ(coverage->unprepared, std::nullopt);

  // The derived text rewritten while ripgrep read it: the full scan answers.
  cache_glob_rg_producer() = [&](const std::vector<std::string>& keywords, const std::vector<std::string>& targets,
                                 const CacheGlobRgOptions& options) {
    RgRunResult r = run_cache_glob_rg(keywords, targets, options);
    // Only the nominated lane triggers the rewrite. The full scan that follows comes through the
    // same hook without a verifier and reads the new text, which no longer has "hello", so just
    // notes.txt remains.
    if (options.nomination_verifier) test_support::write_file(member, "goodbye from the report, rewritten\n");
    return r;
  };
  const auto [changed, changed_coverage] = scan("sqlite");
  EXPECT_EQ(changed->diagnostics["index_dispatch"]["reason"], "candidate_rg_failed:NominationSnapshotChanged");
  EXPECT_EQ(hits(changed->result), (Hits{{d + "/notes.txt", 1}}));
}

// ---- the kavri program --------------------------------------------------------------

// `kavri search` as a user runs it, with a private home and the tagger's files.
class KavriSearchWithIndex : public NominatedSearchTest {
 protected:
  void SetUp() override {
    if (!fs::exists(binary_)) GTEST_SKIP() << "no kavri binary at " << binary_ << "; build the `kavri` target first";
    NominatedSearchTest::SetUp();
    const std::string tagger = "nltk/taggers/averaged_perceptron_tagger_eng/averaged_perceptron_tagger_eng";
    // The smallest tagger that loads: with NN as its only class, it can give no other tag, so the
    // results do not depend on a tagger installed on the machine.
    home_.write(tagger + ".weights.json", R"({"bias": {"NN": 1.0}})");
    home_.write(tagger + ".tagdict.json", "{}");
    home_.write(tagger + ".classes.json", R"(["NN"])");
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      // Dropped so that the developer's home, caches and settings cannot reach the program. HOME
      // and NLTK_DATA are added back with private paths, and the backend is added for each run.
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("NLTK_DATA=") ||
          entry.starts_with("KAVRI_"))
        continue;
      env_.push_back(entry);
    }
    env_.push_back("HOME=" + home_.path("home"));
    env_.push_back("NLTK_DATA=" + home_.path("nltk"));
  }

  struct Run {
    int status = -1;
    std::string out;
    std::string err;
  };
  // The JSON page, and the search's diagnostics on stderr (-v).
  Run kavri(const std::string& backend) {
    rt::process::SpawnOptions spawn;
    spawn.argv = {binary_.string(), "search", "--mode", "fast", "--json", "-v", "hello", r_};
    // A copy, so the backend entry added next belongs to this run alone and env_ does not collect
    // one per call.
    spawn.env = env_;
    spawn.env->push_back("KAVRI_BM25_INDEX_BACKEND=" + backend);
    rt::process::RunOptions options;
    options.input = std::string();
    options.deadline = rt::process::Clock::now() + std::chrono::seconds(60);
    rt::process::RunResult r = rt::process::run(spawn, options);
    EXPECT_FALSE(r.timed_out);
    // A program that ended without an exit code is reported as -1, which fails the tests' check
    // for status 0.
    return Run{r.exit_code.value_or(-1), r.stdout_data, r.stderr_data};
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  fs::path binary_ = fs::path(KAVRI_BINARY_DIR) / "bin" / "kavri";
  test_support::TempTree home_{"kavri-nominated-home"};
  std::vector<std::string> env_;
};

// Three runs over unchanged files: index off, index on with a live lease, index on with the owner
// gone. The page on stdout must be identical to the byte each time, so stderr alone tells which
// way the answer was found.
TEST_F(KavriSearchWithIndex, TheIndexNominatesUnderALiveLeaseAndThePageStaysTheSame) {
  const Run without = kavri("none");
  ASSERT_EQ(without.status, 0) << without.err;
  EXPECT_TRUE(has(without.out, "a.txt:1")) << without.out;
  EXPECT_TRUE(has(without.err, R"("index_dispatch": {"mode": "full_scan", "reason": "disabled"})")) << without.err;

  const Run nominated = kavri("sqlite");
  ASSERT_EQ(nominated.status, 0) << nominated.err;
  EXPECT_EQ(nominated.out, without.out);
  // The diagnostics report sorts its keys.
  EXPECT_TRUE(has(nominated.err, R"("index_dispatch": {"candidate_count": 2, "mode": "nominated", )"
                                 R"("reason": "candidate_ratio_within_limit", "universe_count": 5})"))
      << nominated.err;

  // The owner gone: the index declines and the full scan answers the same page.
  lease_->end();
  const Run declined = kavri("sqlite");
  ASSERT_EQ(declined.status, 0) << declined.err;
  EXPECT_EQ(declined.out, without.out);
  // Checks that the decline really came from the lost lease, since the page by itself could not
  // show it.
  EXPECT_TRUE(has(declined.err, "no usable freshness lease from `kavri serve` for the index of " + r_))
      << declined.err;
}

}  // namespace
}  // namespace kavri::fast_search
