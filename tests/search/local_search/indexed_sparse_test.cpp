/*
 * Exercises the path by which a fast search gains one extra plan, built from words that a sparse
 * encoder suggests and a BM25 index vouches for. Plain-value tests cover the ranking of candidate
 * words and the early exits. The fixture then builds a real index store on disk, scripts the
 * encoder's HTTP endpoint and sends a query through owner check, encoding, word filtering and
 * index statistics to the new plan. A lease must be held on the store before an expansion can
 * become active, and the outcome is read from the status in the JSON report. The final test
 * repeats this through the real program.
 */
#include "kavri/search/local_search/indexed_sparse.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "kavri/config/settings.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/digest.h"
#include "kavri_program.h"
#include "model_endpoint_server.h"
#include "scan/bm25_index/lease_fixture.h"
#include "test_files.h"

namespace kavri::local_search::indexed_sparse {
namespace {

namespace ts = kavri::test_support;
using bm25_index::types::TermFrequency;
using bm25_index::types::TermStatistics;
using sparse_encoder::SparseToken;

// The query text and weight are the same for all plans built here, so cases differ just in what
// the code under test looks at: name and keywords.
types::NoIndexQueryPlan plan(const std::string& name, std::vector<std::string> keywords) {
  types::NoIndexQueryPlan p;
  p.name = name;
  p.query_text = "spinning lock";
  p.keywords = std::move(keywords);
  p.semantic_weight = 0.9;
  return p;
}

// Keeps the order in which the object yields its keys, so comparing with a literal list pins the
// report's layout as well as its content.
std::vector<std::string> keys_of(const Json& report) {
  std::vector<std::string> out;
  for (const auto& item : report.items()) out.push_back(item.key());
  return out;
}

TEST(SelectExpansionTerms, KeepsTheFourBestNewWordsThatAreNeitherAbsentNorBroad) {
  TermStatistics stats;
  stats.documents = 10;
  // Must be true for the first half of the test: incomplete statistics yield no selection at all,
  // as the last check shows.
  stats.complete = true;
  // The parameters run df, idf, tf so that tf can default to 3, while TermFrequency itself takes
  // tf before df.
  const auto entry = [](std::string term, std::int64_t df, std::optional<double> idf, std::int64_t tf = 3) {
    return TermFrequency{std::move(term), tf, df, idf};
  };
  // With weight 1.0 the scores equal the idf: alpha and bravo 2.0, charlie 1.5, delta 1.0, echo
  // 0.8, foxtrot 0.7. "half" would lead with 9.0 x 0.5 = 4.5 if its df of 5 in 10 documents did
  // not make it broad.
  stats.terms = {entry("alpha", 1, 2.0), entry("bravo", 1, 2.0), entry("charlie", 2, 1.5), entry("delta", 3, 1.0),
                 entry("echo", 4, 0.8),  entry("foxtrot", 4, 0.7), entry("half", 5, 0.5), entry("noidf", 1, std::nullopt),
                 entry("notf", 1, 1.0, 0)};
  // bravo and alpha tie on weight x idf: the alphabetically first ranks first.
  const std::vector<SparseToken> tokens = {{1, "Bravo", 1.0}, {2, "alpha", 1.0}, {3, "charlie", 1.0},
                                           {4, "delta", 1.0}, {5, "echo", 1.0},  {6, "foxtrot", 1.0},
                                           {7, "half", 9.0},  {8, "noidf", 1.0}, {9, "notf", 1.0},
                                           {10, "ghost", 1.0}};
  // The token "Bravo" finds the statistics of "bravo", so the lookup ignores case. Words with no
  // idf (noidf), a tf of zero (notf) or no entry (ghost) make up the three counted as absent. Echo
  // and foxtrot pass the filters but fall behind the fourth place, and that is not counted as a
  // rejection.
  const auto [selected, rejections] = select_expansion_terms(tokens, stats);
  std::vector<std::string> terms;
  for (const auto& item : selected) terms.push_back(item["term"].get<std::string>());
  EXPECT_EQ(terms, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta"}));
  EXPECT_EQ(selected[0].dump(), R"({"term":"alpha","weight":1.0,"tf":3,"df":1,"idf":2.0,"score":2.0})");
  // "half" sits in exactly half of the documents.
  EXPECT_EQ(rejections, (std::vector<std::pair<std::string, std::int64_t>>{{"absent", 3}, {"broad", 1}}));

  stats.complete = false;
  EXPECT_TRUE(select_expansion_terms(tokens, stats).first.empty());
}

TEST(ExtendFastPlans, RequestsThatCannotUseTheIndexStopBeforeTouchingIt) {
  config::Settings on;
  on.fast_sparse_expansion = true;
  // Neither the URL nor the tokenizer path leads anywhere. They just have to be non-empty to get
  // past the "disabled" check, which is why the no_index cases below can be reached with them.
  on.sparse_url = "http://127.0.0.1:9/tei";
  on.sparse_tokenizer_path = "/nonexistent/tokenizer.json";
  config::Settings no_tokenizer = on;
  no_tokenizer.sparse_tokenizer_path.clear();
  PlanBuildResult build;
  build.plans = {plan("nlp", {"spinning", "lock"})};
  // Copies the accepted plan and adds a literal one, so a single grep_literal plan among others is
  // enough to rule out expansion.
  PlanBuildResult grep = build;
  grep.plans.push_back(plan("grep_literal", {"spinning lock"}));
  ExtendOptions filtered;
  filtered.has_include_patterns = true;

  // Settings and plans are held by pointer so that cases can share them and so that null settings
  // can be a case of their own. The objects pointed to are locals that outlive the loop.
  struct Case {
    std::optional<std::string> backend;
    const config::Settings* settings;
    const PlanBuildResult* build;
    ExtendOptions options;
    std::string status;
  };
  // A result without plans ends in the same status as a literal query.
  const PlanBuildResult empty;
  // The padded, mixed-case " SQLite " is accepted as a backend name: the last three rows get past
  // the no_index check with it and stop for other reasons.
  const Case cases[] = {
      {" SQLite ", nullptr, &build, {}, "disabled"},
      {" SQLite ", &no_tokenizer, &build, {}, "disabled"},
      {std::nullopt, &on, &build, {}, "no_index"},
      {"", &on, &build, {}, "no_index"},
      {"none", &on, &build, {}, "no_index"},
      {" SQLite ", &on, &empty, {}, "literal_query"},
      {" SQLite ", &on, &grep, {}, "literal_query"},
      {" SQLite ", &on, &build, filtered, "unsupported_scope"},
  };
  // The path does not exist: any look at the file system would end differently.
  for (const auto& c : cases) {
    // Starts empty for each case, so an unset variable stays distinct from one set to the empty
    // string. Both must end in no_index.
    request_env::EnvMap env;
    if (c.backend) env["KAVRI_BM25_INDEX_BACKEND"] = *c.backend;
    const request_env::use_request_env scope(env);
    const auto [out, report] = extend_fast_plans("spinning lock", "/nonexistent/root", *c.build, c.settings, c.options);
    EXPECT_EQ(report["status"], c.status) << c.backend.value_or("<unset>");
    // An early stop reports just these three keys; the index generation and model details appear
    // once later stages have been reached.
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"status", "selected", "elapsed_s"})) << c.status;
    EXPECT_EQ(out, *c.build);
  }
}

// A WordPiece vocabulary; the query "spinning lock" tokenizes to [CLS] spin ##ning lock [SEP].
const char* TOKENIZER = R"({
  "added_tokens": [{"id": 0, "content": "[CLS]", "special": true}, {"id": 1, "content": "[SEP]", "special": true}],
  "model": {"type": "WordPiece", "continuing_subword_prefix": "##", "vocab": {
    "[CLS]": 0, "[SEP]": 1, "lock": 2, "spin": 3, "##ning": 4, "mutex": 5, "semaphore": 6, "thread": 7,
    "ab": 8, "futex": 9, "2024": 10, "caf\u00e9s": 11}}})";

// A real index of a small tree, its live owner, and a scripted sparse endpoint.
class IndexedExpansion : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ts::make_temp_dir("kavri-sparse");
    // "mutex" occurs in b, c and f, three of six documents, which is enough to be broad. "futex"
    // occurs in a.txt alone, giving it a df of 1. Changing these texts or adding files shifts the
    // counts the tests expect.
    ts::build_store(root_, {{"a.txt", "the futex wait queue\n"},
                            {"b.txt", "mutexes and a mutex\n"},
                            {"c.txt", "a mutex again\n"},
                            {"sub/d.txt", "nothing to see\n"},
                            {"e.txt", "spinning lock in the driver\n"},
                            {"f.txt", "one more mutex\n"}});
    settings_.fast_sparse_expansion = true;
    // The /tei suffix has to match the routes registered below.
    settings_.sparse_url = server_.base_url() + "/tei";
    settings_.sparse_tokenizer_path = tree_.write("tokenizer.json", TOKENIZER);
    using ts::make_json;
    server_.on("/tei/info", [](const ts::RecordedRequest&) {
      return make_json(Json{{"model_id", "splade"},
                            {"model_type", {{"embedding", {{"pooling", "splade"}}}}},
                            {"max_input_length", 512},
                            {"max_batch_tokens", 16384},
                            {"max_client_batch_size", 32}});
    });
    // Replies with the same five ids that TOKENIZER gives for "spinning lock" (0, 3, 4, 2, 1), so
    // the endpoint and the local tokenizer file agree on the query.
    server_.on("/tei/tokenize", [](const ts::RecordedRequest&) {
      const auto tok = [](int id, const char* text, bool special) {
        return Json{{"id", id}, {"text", text}, {"special", special}, {"start", 0}, {"stop", 0}};
      };
      return make_json(Json::array({Json::array({tok(0, "[CLS]", true), tok(3, "spin", false),
                                                 tok(4, "##ning", false), tok(2, "lock", false),
                                                 tok(1, "[SEP]", true)})}));
    });
    // The hook runs before the reply is built, which lets a test change the store's owner while an
    // expansion is waiting for its encoding. It is looked up on each request, so it can be set or
    // cleared after SetUp.
    server_.on("/tei/embed_sparse", [this](const ts::RecordedRequest&) {
      if (on_embed_) on_embed_();
      const auto item = [](int id, double w) { return Json{{"index", id}, {"value", w}}; };
      // lock is the query's own id; semaphore is a plan keyword; ab is short, 2024
      // has no letter, cafés is not an ASCII word; mutex is in half the documents,
      // thread in none; futex is the one new word.
      return make_json(Json::array({Json::array({item(2, 2.0), item(6, 1.9), item(8, 1.8), item(10, 1.7),
                                                 item(11, 1.6), item(5, 1.5), item(7, 1.4), item(9, 1.3)})}));
    });
    // "Semaphore" is capitalized on purpose: the encoder's "semaphore" must still be recognized as
    // a plan keyword. Otherwise it would reach the index, which lacks it, and raise the absent
    // count to two.
    build_.plans = {plan("nlp", {"spinning", "lock"}), plan("nlp_alt", {"Semaphore"})};
  }
  // The error_code overload keeps a failed deletion from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Selects the sqlite backend for the length of this one call; a test does not have to set the
  // process environment.
  std::pair<PlanBuildResult, Json> extend(const std::string& path,
                                          const std::optional<std::string>& file_type = std::nullopt) {
    const request_env::use_request_env scope(request_env::EnvMap{{"KAVRI_BM25_INDEX_BACKEND", "sqlite"}});
    ExtendOptions options;
    options.stopwords = {"The"};
    options.file_type = file_type;
    return extend_fast_plans("spinning lock", path, build_, &settings_, options);
  }

  std::filesystem::path root_;
  // Kept apart from root_, so that the tokenizer file and the program's home directory do not
  // become part of the searched tree.
  ts::TempTree tree_{"kavri-sparse-settings"};
  // Empty unless a test sets it, in which case the embed handler calls it in the middle of an
  // expansion.
  std::function<void()> on_embed_;
  ts::ModelEndpointServer server_;  // stops before what its handlers touch goes
  config::Settings settings_;
  PlanBuildResult build_;
};

TEST_F(IndexedExpansion, AMaintainedIndexVouchesForOneNewWordThatBecomesTheLastPlan) {
  const std::string identity = ts::store_identity(root_);
  // Stands in for the index's live owner and has to stay in scope during the call; without it the
  // status would be no_owner.
  const ts::HeldLease lease(root_, ts::token('g', identity));
  const auto [out, report] = extend(root_.string());

  ASSERT_EQ(report["status"], "active") << report.dump();
  ASSERT_EQ(out.plans.size(), 3u);
  EXPECT_EQ(out.plans[0], build_.plans[0]);
  EXPECT_EQ(out.plans[1], build_.plans[1]);
  const auto& sparse = out.plans[2];
  EXPECT_EQ(sparse.name, "sparse");
  EXPECT_EQ(sparse.query_text, "spinning lock");
  // Of the eight words the encoder returns, one survives as a keyword, while the query text stays
  // that of the original search.
  EXPECT_EQ(sparse.keywords, (std::vector<std::string>{"futex"}));
  EXPECT_EQ(sparse.semantic_weight, PLAN_WEIGHT);
  EXPECT_FALSE(sparse.independent_support);
  EXPECT_EQ(sparse.match_mode, "fixed");

  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"status", "selected", "index_generation_sha256", "model", "tokenizer_sha256",
                                      "raw_terms", "decoded_terms", "input_tokens", "windows", "input_terms_filtered",
                                      "documents", "complete", "unavailable_documents", "unreadable_paths",
                                      "scope_kinds", "rejected_terms", "elapsed_s"}));
  // The report carries the digest of the owner's token, not the token itself.
  EXPECT_EQ(report["index_generation_sha256"], rt::digest::sha256_hex(ts::token('g', identity)));
  EXPECT_EQ(report["documents"], 6);
  EXPECT_EQ(report["scope_kinds"].dump(), R"(["main"])");
  // The six rejections and the selected futex account for seven of the eight returned words; the
  // remaining one is held back outside this tally. "thread" is the absent word and "mutex" the
  // broad one.
  EXPECT_EQ(report["rejected_terms"].dump(),
            R"({"query":1,"stopword":2,"unsupported_match":1,"absent":1,"broad":1})");
  EXPECT_EQ(report["selected"].size(), 1u);
  EXPECT_EQ(report["selected"][0]["term"], "futex");
  EXPECT_EQ(report["selected"][0]["df"], 1);
}

TEST_F(IndexedExpansion, EveryReasonNotToExpandLeavesThePlansAsTheyWere) {
  const std::string identity = ts::store_identity(root_);
  // No live owner: nothing is encoded.
  EXPECT_EQ(extend(root_.string()).second["status"], "no_owner");
  // Not even the info route was called, so the owner check comes before any traffic to the
  // endpoint.
  EXPECT_TRUE(server_.requests().empty());

  // Held by pointer and kept to the end of the test: the hook publishes through it, and the later
  // steps need a live owner to get past the first check.
  auto lease = std::make_unique<ts::HeldLease>(root_, ts::token('g', identity));
  // Only a search of the whole indexed root is expanded.
  EXPECT_EQ(extend((root_ / "sub").string()).second["status"], "unsupported_scope");

  // The owner moves to another generation while the query is being encoded.
  on_embed_ = [&] { lease->publish(ts::token('h', identity)); };
  // The generation is g when the expansion starts and h by the time the encoding returns, so the
  // words found are discarded and the plans come back unchanged.
  auto [changed, report] = extend(root_.string());
  EXPECT_EQ(report["status"], "changed_snapshot");
  EXPECT_EQ(changed, build_);
  // Without this, a later embed request would publish again. The lease now stands at generation h,
  // which the following calls accept as current.
  on_embed_ = nullptr;

  // A failing endpoint: the failure's kind is reported.
  server_.on("/tei/info", [](const ts::RecordedRequest&) { return ts::make_text("down", 503); });
  report = extend(root_.string()).second;
  EXPECT_EQ(report["status"], "encoding_failed");
  EXPECT_EQ(report["encoding_error_type"], "OSError");
  EXPECT_TRUE(report.contains("index_generation_sha256"));

  // A file type the index cannot express: the index declines after the owner vouched.
  report = extend(root_.string(), "*.txt").second;
  // The info route still answers 503 here, yet the status is not encoding_failed. The index
  // therefore turns the file type down before the query is encoded, and the report has no model or
  // tokenizer keys.
  EXPECT_EQ(report["status"], "index_unavailable");
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"status", "selected", "index_generation_sha256", "elapsed_s"}));
}

}  // namespace
}  // namespace kavri::local_search::indexed_sparse

namespace kavri::local_search::indexed_sparse {
namespace {

// Through the real program: a fast search of a maintained root finds the file that
// only the expansion word reaches, and the trace says why.
TEST_F(IndexedExpansion, FastSearchOfAMaintainedRootSearchesTheExpansionWord) {
  // This process holds the lease while the child program runs, so the child finds a live owner for
  // the store.
  const ts::HeldLease lease(root_, ts::token('g', ts::store_identity(root_)));
  // Writing a file brings the home directory into being before it is handed to the program.
  tree_.write("home/.keep", "");
  std::vector<std::string> env;
  env = kavri::test_support::private_program_env(tree_.path("home"));
  env.push_back("NLTK_DATA=" + ts::write_test_tagger(tree_.path("nltk")));
  // The child cannot see settings_, so the same values travel through its environment. The
  // expansion switch is left out here and added per run.
  env.push_back("KAVRI_BM25_INDEX_BACKEND=sqlite");
  env.push_back("KAVRI_SPARSE_URL=" + settings_.sparse_url);
  env.push_back("KAVRI_SPARSE_TOKENIZER_PATH=" + settings_.sparse_tokenizer_path);
  // Runs the program once and returns the files it found together with the sparse_expansion part
  // of its performance report. Copying the environment keeps the switch of one run out of the
  // other.
  const auto search = [&](bool expand) {
    auto run_env = env;
    if (expand) run_env.push_back("KAVRI_FAST_SPARSE_EXPANSION=1");
    const auto r = ts::run_kavri({"search", "--verbose", "--mode", "fast", "--json", "spinning lock", root_.string()},
                                 std::nullopt, std::chrono::seconds(60), run_env);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files;
    const Json page = Json::parse(r.out);
    for (const auto& row : page.at("results")) {
      const std::string ref = row.at("ref").get<std::string>();
      // A ref is cut at its first colon, which leaves the path; a ref without a colon would be
      // kept whole.
      files.push_back(ref.substr(0, ref.find(':')));
    }
    const auto at = r.err.find("PERF REPORT ");
    EXPECT_NE(at, std::string::npos);
    // "PERF REPORT " is 12 characters long, so the JSON starts at at + 12, and the same 12 comes
    // off the length up to the line's end.
    const Json report = Json::parse(r.err.substr(at + 12, r.err.find('\n', at) - at - 12));
    return std::pair{files, report.at("sparse_expansion")};
  };
  const auto [plain, off] = search(false);
  EXPECT_EQ(off["status"], "disabled");
  // The baseline matters: a.txt contains neither "spinning" nor "lock", so finding it in the
  // second run can be put down to "futex".
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "a.txt"), 0);

  const auto [expanded, on] = search(true);
  EXPECT_EQ(on["status"], "active") << on.dump();
  EXPECT_EQ(std::count(expanded.begin(), expanded.end(), "a.txt"), 1) << Json(expanded).dump();
}

}  // namespace
}  // namespace kavri::local_search::indexed_sparse
