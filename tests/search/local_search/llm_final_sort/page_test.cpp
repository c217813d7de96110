/*
 * Checks three steps that shape a page of results: the per-file cap, the removal of repeated rows,
 * and the guard applied to a fallback page. Rows are written as short `file:line` strings, which
 * `units` turns into results and `names` turns back, so expected pages read like the input. The
 * cap takes both its per-file limits and its refill rows from the fallback page. The guard test
 * passes one metadata object through two calls, so the second has to overwrite what the first
 * recorded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {
namespace {

// "file:line" names one unit; the file is the part before the colon.
SearchResult unit(const std::string& name) {
  // Without a colon, `substr` takes the whole string and the line is 1. Text and score are the
  // same for each unit, so only file and line tell two units apart.
  const auto colon = name.find(':');
  const std::string file = name.substr(0, colon);
  const std::int64_t line = colon == std::string::npos ? 1 : std::stoll(name.substr(colon + 1));
  return SearchResult(-1, file, "text", std::nullopt, std::nullopt, line, line, 1.0);
}

Rows units(const std::vector<std::string>& names) {
  Rows rows;
  for (const auto& n : names) rows.push_back(unit(n));
  return rows;
}

std::vector<std::string> names(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path + ":" + std::to_string(r.start_line));
  return out;
}

KeySet keys(const std::vector<std::string>& names) {
  KeySet out;
  for (const auto& n : names) out.insert(shared::noindex_result_key(unit(n)));
  return out;
}

// A file may hold as many rows as it has on the fallback page, or one if it has none there. In the
// flood case `x` has one fallback row, so four are dropped and `b` to `e` fill the page. Refill
// obeys the same limits: once `a:2` holds the slot of `a`, `a:9` is passed over and `c:1` comes
// in.
TEST(PageDiversityCap, NeverLessFileDiverseThanTheFallbackPage) {
  struct Case {
    std::string label;
    std::vector<std::string> page;
    std::vector<std::string> fallback;
    std::int64_t top_k;
    std::optional<std::vector<std::string>> protected_keys;
    std::vector<std::string> expected;
    std::int64_t dropped;
  };
  // Protection decides which row of a file survives but does not raise the file's limit. Refill
  // follows drops, not empty places: the repeated `a:1` leaves two rows for a `top_k` of 3, yet
  // nothing was dropped, so `c:1` stays out.
  const std::vector<Case> cases = {
      {"within the fallback multiplicities", {"b:1", "a:1", "a:2"}, {"a:1", "a:2", "b:1"}, 3, {},
       {"b:1", "a:1", "a:2"}, 0},
      {"a flood of one file", {"x:1", "x:2", "x:3", "x:4", "x:5"}, {"x:1", "b:1", "c:1", "d:1", "e:1"}, 5, {},
       {"x:1", "b:1", "c:1", "d:1", "e:1"}, 4},
      {"a new file keeps one row", {"n:1", "n:2", "a:1"}, {"a:1", "b:1", "c:1"}, 3, {}, {"n:1", "a:1", "b:1"}, 1},
      {"an empty fallback backfills nothing", {"a:1", "a:2", "b:1"}, {}, 3, {}, {"a:1", "b:1"}, 1},
      {"a protected later row takes its file's slot", {"a:1", "b:1", "a:2"}, {"a:9", "b:1", "c:1"}, 3,
       std::vector<std::string>{"a:2"}, {"b:1", "a:2", "c:1"}, 1},
      {"a second protected row of a full file is dropped", {"a:1", "a:2", "b:1"}, {"a:9", "b:1", "c:1"}, 3,
       std::vector<std::string>{"a:1", "a:2"}, {"a:1", "b:1", "c:1"}, 1},
      {"a repeat is neither a row nor a drop", {"a:1", "a:1", "b:1"}, {"a:1", "b:1", "c:1"}, 3, {}, {"a:1", "b:1"}, 0},
      {"top_k 0", {"a:1"}, {"a:1"}, 0, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The set needs a name because the call takes its address; a case without protected keys
    // passes null, not an empty set.
    const KeySet protected_set = c.protected_keys ? keys(*c.protected_keys) : KeySet{};
    auto [page, dropped] =
        cap_llm_final_sort_page_diversity(units(c.page), units(c.fallback), c.top_k, c.protected_keys ? &protected_set : nullptr);
    EXPECT_EQ(names(page), c.expected);
    EXPECT_EQ(dropped, c.dropped);
  }
}

TEST(UniqueResults, FirstRowPerKeyUpToTheLimit) {
  const Rows rows = units({"a:1", "b:1", "a:1", "c:1", "d:1", "e:1"});
  EXPECT_EQ(names(unique_results(rows)), (std::vector<std::string>{"a:1", "b:1", "c:1", "d:1", "e:1"}));
  // The limit counts distinct rows: the second `a:1` uses no place, so `c:1`, fourth in the input,
  // is still returned.
  EXPECT_EQ(names(unique_results(rows, 3)), (std::vector<std::string>{"a:1", "b:1", "c:1"}));
}

TEST(FallbackFeedbackGuard, AbsentGuardsKeepTheFallbackPageAndRecordTheirCounters) {
  const Rows fallback = units({"a:1", "b:1", "c:1"});
  Json meta = Json::object();
  const FinalSortSeams none;
  Rows page = apply_llm_final_sort_fallback_feedback_guard("q", fallback, fallback, 2, meta, {}, {}, {}, none);
  EXPECT_EQ(names(page), (std::vector<std::string>{"a:1", "b:1"}));
  EXPECT_EQ(meta["fallback_feedback_guard"], 0);
  EXPECT_EQ(meta["feedback_tail_promoted"], 0);
  EXPECT_EQ(meta["set_sufficiency_promoted"], 0);
  EXPECT_EQ(meta["ordered_files"], (Json::array({"a", "b"})));

  // A promoting tail guard marks the rescue; a set swap alone does not.
  FinalSortSeams seams;
  // Swaps the last row, `c:1`, for `f:1`. The guard's metadata comes back under a prefix,
  // `promoted_file` as `feedback_tail_promoted_file`; checking that key below also proves the
  // guard ran, since the checks in here would otherwise be skipped silently.
  seams.feedback_tail_guard = [](const FeedbackTailInput& in) {
    EXPECT_EQ(in.visible_result_keys->size(), 3u);
    EXPECT_EQ(in.protected_selection_keys, nullptr);
    Rows out = *in.ordered;
    out.back() = unit("f:1");
    return std::make_pair(out, Json{{"promoted", 1}, {"promoted_file", "f"}});
  };
  seams.set_sufficiency_guard = [](const SetSufficiencyInput& in) {
    EXPECT_TRUE(in.allow_promote);
    return std::make_pair(*in.ordered, Json{{"guard_enabled", 1}});
  };
  page = apply_llm_final_sort_fallback_feedback_guard("q", fallback, fallback, 3, meta, {}, {}, {}, seams);
  EXPECT_EQ(names(page), (std::vector<std::string>{"a:1", "b:1", "f:1"}));
  EXPECT_EQ(meta["fallback_feedback_guard"], 1);
  EXPECT_EQ(meta["feedback_tail_promoted_file"], "f");
  EXPECT_EQ(meta["set_sufficiency_guard_enabled"], 1);
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
