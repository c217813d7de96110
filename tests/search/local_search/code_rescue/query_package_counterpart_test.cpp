#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;
using page::Placement;
using page::PlacementKind;
using ::testing::ElementsAre;

// Eight rescue terms; a file holding all of the last six in its text and the first
// two in its path carries eight matches.
constexpr const char* QUERY = "datagram client connect retry timeout socket buffer handshake";
constexpr const char* STRONG_TEXT = "def connect(): retry, timeout, socket, buffer, handshake\n";

// A page of `size` distinct files: `placed` at their 1-based unique ranks, the rest
// filler files that do not exist (no evidence, never a source).
std::vector<SearchResult> page_with(std::size_t size, const std::map<std::size_t, std::string>& placed) {
  std::vector<std::string> paths;
  for (std::size_t rank = 1; rank <= size; ++rank) {
    const auto found = placed.find(rank);
    paths.push_back(found != placed.end() ? found->second : "gone/f" + std::to_string(rank) + ".py");
  }
  return rows_of(paths);
}

nlohmann::ordered_json list(std::initializer_list<const char*> items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const char* item : items) out.push_back(item);
  return out;
}

TEST(QueryPackageCounterpart, GuardsReturnTheInputWithTheirReason) {
  RepoFixture repo;
  SearchScope search;
  const auto page = page_with(12, {});
  struct Case {
    std::optional<std::filesystem::path> root;
    std::int64_t top_k;
    std::optional<std::string> file_type;
    const char* query;
    const char* reason;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, 20, std::nullopt, QUERY, "no_query_root"},
           {repo.root(), 10, std::nullopt, QUERY, "insufficient_results"},
           {repo.root(), 20, "md", QUERY, "non_code_file_type"},
           {repo.root(), 20, std::nullopt, "a is of", "no_query_terms"},
           {repo.root(), 20, std::nullopt, QUERY, "no_counterpart_promoted"},
       }) {
    const StageOutcome out = apply_query_named_package_counterpart_promotion(page, c.query, c.root, c.top_k, c.file_type);
    EXPECT_EQ(out.diag["reason"], c.reason);
    EXPECT_EQ(out.diag["enabled"], true);
    EXPECT_EQ(out.diag["fired"], false);
    EXPECT_EQ(out.rows, page);
    EXPECT_TRUE(out.placements.empty());
  }
  // Fewer than eleven distinct files: nothing to lift into.
  repo.write("net/stream/client.py", STRONG_TEXT);
  repo.write("net/datagram/client.py", STRONG_TEXT);
  EXPECT_EQ(apply_query_named_package_counterpart_promotion(page_with(10, {{3, "net/stream/client.py"}}), QUERY,
                                                            repo.root(), 20, std::nullopt)
                .diag["reason"],
            "no_counterpart_promoted");
}

class SiblingPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("net/transports/stream/client.py", STRONG_TEXT);
    repo.write("net/transports/stream/utils.py", STRONG_TEXT);
    repo.write("net/transports/datagram/client.py", STRONG_TEXT);
    repo.write("net/transports/datagram/utils.py", STRONG_TEXT);
    repo.write("net/transports/datagram/weak.py", "def connect(): pass\n");
    repo.write("net/transports/stream/weak.py", "def connect(): pass\n");
    repo.write("net/transports/stream/__init__.py", STRONG_TEXT);
    repo.write("net/transports/datagram/__init__.py", STRONG_TEXT);
  }
  StageOutcome run(const std::vector<SearchResult>& page, const char* query = QUERY) {
    return apply_query_named_package_counterpart_promotion(page, query, repo.root(), 20, std::nullopt);
  }
  RepoFixture repo;
};

TEST_F(SiblingPackages, InsertsTheNamedSiblingsFileAtTheWeakestTopTenSlot) {
  SearchScope search;
  const auto page = page_with(12, {{3, "net/transports/stream/client.py"}});
  const StageOutcome out = run(page);

  // The query names datagram, not stream; the victim is the first of the equally weak files
  // at ranks 6 to 10, and it moves to the end.
  ASSERT_EQ(out.rows.size(), 13u);
  EXPECT_EQ(out.rows[5].file_path, "net/transports/datagram/client.py");
  EXPECT_DOUBLE_EQ(out.rows[5].score, page[5].score + 1e-06);
  EXPECT_DOUBLE_EQ(out.rows[5].fts_score, 8.0 / 8.0);
  EXPECT_EQ(out.rows[12].file_path, "gone/f6.py");
  EXPECT_EQ(out.placements, (std::vector<Placement>{{"net/transports/datagram/client.py", PlacementKind::INSERTED}}));
  EXPECT_EQ(out.diag.dump(),
            R"({"enabled":true,"fired":true,"reason":"promoted","promoted_files":[],)"
            R"("inserted_files":["net/transports/datagram/client.py"],"source_files":["net/transports/stream/client.py"],)"
            R"("displaced_files":["gone/f6.py"],"target_evidence":[8],"victim_evidence":[0]})");
  EXPECT_EQ(page[5].file_path, "gone/f6.py");  // the input is not changed

  // A query that names neither package looks at no sibling.
  EXPECT_EQ(run(page, "client connect retry timeout socket buffer handshake").diag["reason"],
            "no_counterpart_promoted");
}

TEST_F(SiblingPackages, PromotesALowerRankedCounterpartBySwappingFirstRows) {
  SearchScope search;
  auto page = page_with(16, {{3, "net/transports/stream/client.py"}, {14, "net/transports/datagram/client.py"}});
  page.push_back(row("net/transports/datagram/client.py", 0.1));  // a second row stays put
  const StageOutcome out = run(page);

  EXPECT_EQ(out.rows.size(), page.size());
  EXPECT_EQ(out.rows[5].file_path, "net/transports/datagram/client.py");
  EXPECT_DOUBLE_EQ(out.rows[5].score, page[5].score + 1e-06);
  EXPECT_EQ(out.rows[13].file_path, "gone/f6.py");
  EXPECT_DOUBLE_EQ(out.rows[13].score, page[13].score);
  EXPECT_EQ(out.rows[16].file_path, "net/transports/datagram/client.py");
  EXPECT_EQ(out.placements, (std::vector<Placement>{{"net/transports/datagram/client.py", PlacementKind::PROMOTED}}));
  EXPECT_EQ(out.diag["promoted_files"], list({"net/transports/datagram/client.py"}));

  // Already in the top ten: never a candidate.
  EXPECT_EQ(run(page_with(12, {{3, "net/transports/stream/client.py"}, {8, "net/transports/datagram/client.py"}}))
                .diag["reason"],
            "no_counterpart_promoted");
}

TEST_F(SiblingPackages, GenericStemsAndWeakFilesNeedMore) {
  SearchScope search;
  // The query names the source's package only: a new client.py beside it is taken,
  // a new utils.py is not (its sibling directory is unnamed), nor a file with too
  // few of the query's terms.
  const char* stream_query = "stream client connect retry timeout socket buffer handshake";
  const auto page = page_with(
      12, {{1, "net/transports/stream/utils.py"}, {2, "net/transports/stream/weak.py"}, {3, "net/transports/stream/client.py"}});
  StageOutcome out = run(page, stream_query);
  EXPECT_EQ(out.diag["inserted_files"], list({"net/transports/datagram/client.py"}));
  // Naming the sibling directory lets utils.py in as well.
  out = run(page, "stream datagram client connect retry timeout socket buffer handshake");
  EXPECT_EQ(out.diag["inserted_files"], list({"net/transports/datagram/utils.py", "net/transports/datagram/client.py"}));
  EXPECT_EQ(out.diag["displaced_files"], list({"gone/f6.py", "gone/f7.py"}));
  // A package's __init__.py is never a source, even under a named sibling.
  EXPECT_EQ(run(page_with(12, {{1, "net/transports/stream/__init__.py"}})).diag["reason"], "no_counterpart_promoted");
}

TEST(QueryPackageCounterpart, BlockedTreesOnlyWhenTheQueryNamesThem) {
  RepoFixture repo;
  repo.write("contrib/net/stream/client.py", STRONG_TEXT);
  repo.write("contrib/net/datagram/client.py", STRONG_TEXT);
  SearchScope search;
  const auto page = page_with(12, {{3, "contrib/net/stream/client.py"}});
  EXPECT_EQ(apply_query_named_package_counterpart_promotion(page, QUERY, repo.root(), 20, std::nullopt).diag["reason"],
            "no_counterpart_promoted");
  const std::string named = std::string(QUERY) + " in contrib";
  EXPECT_EQ(apply_query_named_package_counterpart_promotion(page, named, repo.root(), 20, std::nullopt)
                .diag["inserted_files"],
            list({"contrib/net/datagram/client.py"}));
}

TEST(QueryPackageCounterpart, CompanionsAndPromotionsSortBeforeNewSiblings) {
  RepoFixture repo;
  repo.write("db/backends/postgres/ops.py", STRONG_TEXT);
  repo.write("db/backends/postgres/base.py", STRONG_TEXT);
  repo.write("db/backends/mysql/ops.py", STRONG_TEXT);
  SearchScope search;
  const char* query = "postgres ops connect retry timeout socket buffer handshake";
  const auto page = page_with(12, {{2, "db/backends/postgres/ops.py"}});
  const StageOutcome out = apply_query_named_package_counterpart_promotion(page, query, repo.root(), 20, std::nullopt);
  // base.py is not on the page yet still sorts with the promotions, ahead of the
  // new file of the sibling package.
  EXPECT_EQ(out.diag["inserted_files"], list({"db/backends/postgres/base.py", "db/backends/mysql/ops.py"}));
  EXPECT_EQ(out.diag["source_files"], list({"db/backends/postgres/ops.py", "db/backends/postgres/ops.py"}));
}

TEST(QueryPackageCounterpart, NamedStrongVictimsAreProtectedByTheMargin) {
  RepoFixture repo;
  repo.write("net/stream/client.py", STRONG_TEXT);
  repo.write("net/datagram/client.py", STRONG_TEXT);
  // Each victim's stem is a query word; each holds five of the eight terms, the
  // last one four.
  repo.write("src/connect.py", "retry timeout socket buffer\n");
  repo.write("src/retry.py", "timeout socket buffer connect\n");
  repo.write("src/timeout.py", "socket buffer connect retry\n");
  repo.write("src/socket.py", "buffer connect retry timeout\n");
  repo.write("src/buffer.py", "connect retry timeout\n");
  const std::map<std::size_t, std::string> placed{{3, "net/stream/client.py"}, {6, "src/connect.py"},
                                                  {7, "src/retry.py"},      {8, "src/timeout.py"},
                                                  {9, "src/socket.py"},     {10, "src/buffer.py"}};
  {
    SearchScope search;
    const StageOutcome out =
        apply_query_named_package_counterpart_promotion(page_with(12, placed), QUERY, repo.root(), 20, std::nullopt);
    EXPECT_EQ(out.diag["displaced_files"], list({"src/buffer.py"}));
    EXPECT_EQ(out.diag["victim_evidence"], nlohmann::ordered_json::array({4}));
  }
  // Five matches plus the margin of three reach the candidate's eight.
  repo.write("src/buffer.py", "connect retry timeout socket\n");
  SearchScope search;
  EXPECT_EQ(apply_query_named_package_counterpart_promotion(page_with(12, placed), QUERY, repo.root(), 20, std::nullopt)
                .diag["reason"],
            "no_counterpart_promoted");
}

TEST(QueryPackageCounterpart, SupportFilesGoFirstAndSurfacesOfAnImplementationStay) {
  RepoFixture repo;
  repo.write("net/stream/client.py", STRONG_TEXT);
  repo.write("net/datagram/client.py", STRONG_TEXT);
  repo.write("lib/core.py", "def core():\n    pass\n");
  repo.write("lib/__init__.py", "from .core import core\n");
  repo.write("tests/test_x.py", STRONG_TEXT);
  SearchScope search;
  // The surface at rank 6 rides lib/core.py at rank 2; the test file at rank 9 goes
  // before the weaker missing files.
  const auto page = page_with(12, {{2, "lib/core.py"}, {3, "net/stream/client.py"}, {6, "lib/__init__.py"},
                                   {9, "tests/test_x.py"}});
  const StageOutcome out = apply_query_named_package_counterpart_promotion(page, QUERY, repo.root(), 20, std::nullopt);
  EXPECT_EQ(out.diag["displaced_files"], list({"tests/test_x.py"}));
  EXPECT_EQ(out.rows[8].file_path, "net/datagram/client.py");
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
