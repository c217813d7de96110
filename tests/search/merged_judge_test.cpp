/*
 * Drives the judging of declared units on a page merged from several roots, first by direct calls
 * to judge_merged_declared_units and then through the whole multi-root search. A scripted judge
 * stands in for the model and records the keys and roots it is given, so the tests can see how
 * rows are identified and which root a new file enters through. The last three tests cover how a
 * request ends when a root cannot nominate, is interrupted, or finds no free stage slot for the
 * final page.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kavri/search/local_search/search/search.h"
#include "kavri/core/perf.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/rt/errors.h"
#include "kavri/search/multi_root.h"
#include "test_files.h"

namespace kavri::search {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

// Builds a row the judge may see: the path is relative to the project, and judged_by_header is set
// because the multi-root search leaves the judge out when its rows lack it.
SearchResult unit_row(const std::string& project, std::string path, std::string content = "alpha evidence",
                      double score = 1.0) {
  SearchResult r(-1, std::move(path), std::move(content), std::nullopt, std::nullopt, 1, 3, score);
  r.project_path = project;
  r.judged_by_header = true;
  return r;
}

class Admission : public local_search::search::DocumentAdmissionService {
 public:
  explicit Admission(HeaderMap headers) : headers_(std::move(headers)) {}
  std::string path_field(const std::string&) override { return {}; }
  HeaderMap load_headers(const std::vector<std::string>&, bool) override { return {}; }
  HeaderMap admitted_headers() override { return headers_; }

 private:
  HeaderMap headers_;
};


// Records through the two raw pointers, which must outlive the returned judge, and leaves the
// choice of rows to pick. The judge itself makes no model call.
DeclaredUnitJudge scripted_judge(std::vector<std::string>* keys, std::vector<std::string>* entrant_roots,
                                 std::function<std::vector<SearchResult>(const std::vector<SearchResult>&,
                                                                         const UnitEntrant&)> pick) {
  DeclaredUnitJudge judge;
  judge.file_head_entrant = [entrant_roots](const std::string& query_root, const HeaderMap& catalog,
                                            const std::optional<std::string>& project_path) -> UnitEntrant {
    entrant_roots->push_back(query_root);
    // Copies the catalog and the project path, since the closure is used after the references
    // passed to the builder may be gone.
    return [catalog, project_path](const std::string& rel, const SearchResult& seat) -> std::optional<SearchResult> {
      // Takes the header from the first catalog entry, so the catalog must not be empty here. The
      // score comes from the seat the file takes over.
      SearchResult row(-1, rel, "alpha head", std::nullopt, catalog.front().second, 1, 10, seat.score);
      row.project_path = project_path;
      row.judged_by_header = true;
      return row;
    };
  };
  judge.apply = [keys, pick](const std::vector<SearchResult>& rows, const std::string&, clients::Clients* clients,
                             std::int64_t visible, std::optional<double>, const HeaderMap&, const UnitEntrant& entrant,
                             const UnitKey& key) {
    EXPECT_NE(clients, nullptr);
    EXPECT_GT(visible, 0);
    for (const SearchResult& r : rows) keys->push_back(key(r));
    return std::pair(pick(rows, entrant), Json{{"enabled", true}, {"calls", 1}});
  };
  return judge;
}

// Both roots hold docs/x.md, so the relative path alone would confuse the two rows; the expected
// keys are the full paths. The nested root a/sub holds skill.md, but a is listed before it and
// also contains the file, so the file enters as sub/skill.md of project a.
TEST(MergedDeclaredUnitJudge, UnitsStayApartPerRootAndNestedUnitsEnterThroughTheFirstRoot) {
  TempTree tree;
  const std::string a = tree.path("a"), sub = tree.path("a/sub"), b = tree.path("b");
  for (const char* rel : {"a/docs/x.md", "b/docs/x.md", "a/sub/skill.md"}) tree.write(rel, "alpha\n");
  Admission admission({{tree.path("a/docs/x.md"), "card A"},
                       {tree.path("b/docs/x.md"), "card B"},
                       {tree.path("a/sub/skill.md"), "card S"},
                       {tree.path("elsewhere/y.md"), "card Y"}});
  std::vector<std::string> keys, entrant_roots;
  std::optional<SearchResult> outside;
  const DeclaredUnitJudge judge =
      scripted_judge(&keys, &entrant_roots, [&](const std::vector<SearchResult>& rows, const UnitEntrant& entrant) {
        // This file has a card in the catalog yet lies under no root, so having a header is not
        // enough to enter.
        outside = entrant(tree.path("elsewhere/y.md"), rows[0]);
        std::vector<SearchResult> out{*entrant(tree.path("a/sub/skill.md"), rows[0]), rows[1]};
        return out;
      });
  const std::vector<SearchResult> page{unit_row(a, "docs/x.md"), unit_row(b, "docs/x.md")};
  const auto [rows, diag] =
      judge_merged_declared_units("alpha", page, config::Settings{}, {a, sub, b}, admission, std::nullopt, 10, judge);
  EXPECT_EQ(keys, (std::vector<std::string>{tree.path("a/docs/x.md"), tree.path("b/docs/x.md")}));
  EXPECT_FALSE(outside.has_value());  // under none of the roots
  EXPECT_EQ(entrant_roots, std::vector<std::string>{a});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].file_path, "sub/skill.md");
  EXPECT_EQ(rows[0].project_path, a);
  // The scripted entrant copies the first header of its catalog, so this also shows that the
  // catalog it received starts with the card of skill.md, not with card A.
  EXPECT_EQ(rows[0].header, "card S");
  EXPECT_EQ(diag["terminal_quality"], (Json{{"enabled", true}, {"dropped", 0}, {"restored_fallback", false}}));
  EXPECT_EQ(diag["calls"], 1);
}

// The judge returns four rows, one of them weak. The gate drops that one, which leaves three rows
// for four visible places, and the answer is then the five input rows rather than the shortened
// page.
TEST(MergedDeclaredUnitJudge, AGateDropRestoresTheWholeInputPage) {
  TempTree tree;
  const std::string a = tree.path("a");
  Admission admission({});
  std::vector<std::string> keys, roots;
  const DeclaredUnitJudge judge = scripted_judge(&keys, &roots, [&](const std::vector<SearchResult>& rows,
                                                                    const UnitEntrant&) {
    std::vector<SearchResult> out(rows.begin(), rows.begin() + 3);
    out.push_back(unit_row(a, "weak.md", "zzz", 0.01));  // a tail row without evidence
    return out;
  });
  std::vector<SearchResult> page;
  for (int i = 0; i < 5; ++i) page.push_back(unit_row(a, "u" + std::to_string(i) + ".md"));
  const auto [rows, diag] =
      judge_merged_declared_units("alpha", page, config::Settings{}, {a}, admission, std::nullopt, 4, judge);
  EXPECT_EQ(rows, page);  // exactly the input page, not cut to the visible rows
  EXPECT_EQ(diag["terminal_quality"]["restored_fallback"], true);
  EXPECT_EQ(diag["terminal_quality"]["dropped"], 1);

  // Only apply is replaced. Its exception does not leave the call: the input page comes back with
  // the reason client_error.
  DeclaredUnitJudge failing = judge;
  failing.apply = [](const std::vector<SearchResult>&, const std::string&, clients::Clients*, std::int64_t,
                     std::optional<double>, const HeaderMap&, const UnitEntrant&,
                     const UnitKey&) -> std::pair<std::vector<SearchResult>, Json> {
    throw rt::RuntimeError("judge route down");
  };
  const auto [kept, failed] =
      judge_merged_declared_units("alpha", page, config::Settings{}, {a}, admission, std::nullopt, 4, failing);
  EXPECT_EQ(kept, page);
  EXPECT_EQ(failed, (Json{{"enabled", true}, {"reason", "client_error"}}));

  // An empty judge has no function to call, so the page is returned unjudged with enabled set to
  // false, unlike the failed call above, which reports true.
  const auto [unjudged, why] =
      judge_merged_declared_units("alpha", page, config::Settings{}, {a}, admission, std::nullopt, 4, {});
  EXPECT_EQ(unjudged, page);
  EXPECT_EQ(why, (Json{{"enabled", false}, {"reason", "declared_unit_judge_unavailable"}}));
}

TEST(MergedDeclaredUnitJudge, RunsOnceOverTheMergedPageOfDeclaredUnits) {
  TempTree tree;
  const std::string a = tree.path("a"), b = tree.path("b");
  fs::create_directories(a);
  fs::create_directories(b);
  std::vector<std::string> keys, roots;
  int calls = 0;
  MultiRootServices services;
  services.declared_unit_judge = scripted_judge(&keys, &roots, [&](const std::vector<SearchResult>& rows,
                                                                   const UnitEntrant&) {
    ++calls;
    // Reversing the page makes the judge's effect visible: b.md, second after the merge, must come
    // out first.
    return std::vector<SearchResult>(rows.rbegin(), rows.rend());
  });
  // Captured by reference, so changing it below alters the rows of the second request without new
  // services.
  bool judged_headers = true;
  services.search_with_meta = [&](const RootSearchRequest& req) {
    SearchExecution e;
    SearchResult r(-1, req.path == a ? "a.md" : "b.md", "alpha evidence", std::nullopt, std::nullopt, 1, 3, 1.0);
    r.judged_by_header = judged_headers;
    e.results = {r};
    return e;
  };
  MultiPathRequest req;
  req.query = "alpha";
  req.paths = {a, b};
  req.settings = config::Settings{};
  req.settings->rerank_url = "";
  req.settings->decision_url = "http://127.0.0.1:9";
  req.settings->decision_model = "judge";
  req.document_admission = std::make_shared<Admission>(HeaderMap{});
  {
    perf::capture_trace_reports capture;
    const SearchExecution out = async_search_multi_path_with_meta(req, services);
    const Json report = *capture.sink().last();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(keys, (std::vector<std::string>{tree.path("a/a.md"), tree.path("b/b.md")}));
    ASSERT_EQ(out.results.size(), 2u);
    EXPECT_EQ(out.results[0].file_path, "b.md");
    EXPECT_EQ(report["declared_unit_judge"]["calls"], 1);
    EXPECT_TRUE(report["stages_ms"].contains("declared_unit_judge"));
  }
  // One row not judged by its header, or no admission: the judge stays out.
  judged_headers = false;
  perf::capture_trace_reports capture;
  async_search_multi_path_with_meta(req, services);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE((*capture.sink().last())["declared_unit_judge"].is_null());
}

// Unlike an ordinary error of one root, which leaves a partial page, this exception reaches the
// caller with its type intact and no report is published, although root a succeeds.
TEST(MultiRootFailures, NominationFailureOfARootFailsTheRequestUnpublished) {
  TempTree tree;
  const std::string a = tree.path("a"), b = tree.path("b");
  fs::create_directories(a);
  fs::create_directories(b);
  MultiRootServices services;
  services.search_with_meta = [&](const RootSearchRequest& req) -> SearchExecution {
    if (req.path == b) throw rg_nomination::NominationUnavailable("nomination unavailable", b, "busy");
    return SearchExecution{};
  };
  MultiPathRequest req;
  req.query = "alpha";
  req.paths = {a, b};
  req.settings = config::Settings{};
  perf::capture_trace_reports capture;
  EXPECT_THROW(async_search_multi_path_with_meta(req, services), rg_nomination::NominationUnavailable);
  EXPECT_TRUE(capture.sink().empty());
}

TEST(MultiRootFailures, AnInterruptedRootCancelsTheRequest) {
  TempTree tree;
  const std::string a = tree.path("a"), b = tree.path("b");
  fs::create_directories(a);
  fs::create_directories(b);
  std::shared_ptr<CancelEvent> cancel;
  std::mutex mu;
  MultiRootServices services;
  services.search_with_meta = [&](const RootSearchRequest& req) -> SearchExecution {
    {
      // Roots may be searched on several threads, and both write this variable.
      std::lock_guard lock(mu);
      cancel = req.recency_context->cancel_event;  // the request's one event, shared with every root
    }
    // An interrupt is not counted as a failed root: it reaches the caller and sets the event that
    // the other root also holds.
    if (req.path == a) throw rt::KeyboardInterrupt();
    return SearchExecution{};
  };
  MultiPathRequest req;
  req.query = "alpha";
  req.paths = {a, b};
  req.settings = config::Settings{};
  EXPECT_THROW(async_search_multi_path_with_meta(req, services), rt::KeyboardInterrupt);
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(cancel->is_set());
}

TEST(MultiRootFailures, NoFreeWorkerSlotIsACapacityShortfallOfTheFinalPage) {
  TempTree tree;
  const std::string a = tree.path("a"), b = tree.path("b");
  fs::create_directories(a);
  fs::create_directories(b);
  MultiRootServices services;
  services.search_with_meta = [&](const RootSearchRequest& req) {
    SearchExecution e;
    for (const char* name : {"x.md", "y.md"}) {
      // The directory name is put before the file name, so the two roots give four different
      // paths, such as ax.md and bx.md.
      e.results.emplace_back(-1, fs::path(req.path).filename().string() + name, "alpha evidence", std::nullopt,
                             std::nullopt, 1, 3, 1.0);
    }
    return e;
  };
  MultiPathRequest req;
  req.query = "alpha";
  req.paths = {a, b};
  req.settings = config::Settings{};
  req.settings->rerank_url = "http://127.0.0.1:9";
  req.settings->final_rerank_model = "bge-final";
  // Far enough ahead that the shortfall can only come from the slots, not from time.
  req.deadline_s = detail::monotonic_now() + 600.0;
  // Every process-wide stage slot is taken by other requests.
  std::size_t taken = 0;
  while (sync_request_stage_slots().try_acquire()) ++taken;
  SearchExecution out;
  Json report;
  {
    perf::capture_trace_reports capture;
    out = async_search_multi_path_with_meta(req, services);
    report = *capture.sink().last();
  }
  // Returns exactly as many slots as were taken. They belong to the whole process, so later
  // requests in this program would otherwise find none.
  for (std::size_t i = 0; i < taken; ++i) sync_request_stage_slots().release();
  EXPECT_EQ(report["final_rerank"]["reason"], "capacity_exhausted");
  EXPECT_EQ(report["final_rerank"]["input_count"], 4);
  // All four rows stay in the page, but it is marked incomplete because the rerank it was due did
  // not run; the deadline flag stays false, as time was not the cause.
  EXPECT_FALSE(out.complete);
  EXPECT_EQ(out.degrade_reasons, std::vector<std::string>{"capacity_exhausted:final_page"});
  EXPECT_FALSE(out.deadline_exceeded);
  EXPECT_EQ(out.results.size(), 4u);
}

}  // namespace
}  // namespace kavri::search
