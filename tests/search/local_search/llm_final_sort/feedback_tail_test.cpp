/*
 * Exercises the guards that give a tail slot of the final page to a row found through feedback
 * when the page lacks the anchor it mentions. Most tests fill a GuardCall, run it and read the
 * returned page together with its diagnostics, where each counter explains why a row was or was
 * not promoted. The later tests cover the title key used to spot duplicates, then go through the
 * fallback wrapper and the whole sorting stage, where the same outcome shows up in prefixed meta
 * fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard_rows.h"
#include "kavri/config/settings.h"
#include "kavri/core/request_env.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "model_endpoint_server.h"

namespace kavri::local_search::llm_final_sort {
namespace {

using namespace guard_rows;

const std::vector<std::string> ANCHORS = {"Orson Welles", "Citizen Kane"};

// Ten page rows with distinct two-word titles; p4 is titled "Citizen Kane", so
// that anchor is covered by the page and "Orson Welles" is not.
Rows titled_page(std::size_t n = 10) {
  // The titles have two words because a one-word title yields no key to compare. There are ten of
  // them and the index is not checked, so n must not exceed 10.
  const std::vector<std::string> titles = {"Alpha Story", "Beta Story",  "Gamma Story", "Citizen Kane", "Delta Story",
                                           "Eta Story",   "Theta Story", "Iota Story",  "Kappa Story",  "Lambda Story"};
  Rows page;
  for (std::size_t i = 0; i < n; ++i) page.push_back(row("p" + std::to_string(i + 1), 0.5, "text", titles[i]));
  return page;
}

// Holds one complete set of guard inputs with defaults that a test overrides field by field. It
// can be run repeatedly, since a call changes none of its fields.
struct GuardCall {
  Rows page;
  std::int64_t top_k = 10;
  AdmissionRanks ranks;
  std::vector<std::string> anchors = ANCHORS;
  std::vector<Json> details;
  Rows window;
  KeySet visible;
  // An unset value reaches the guard as a null pointer, which is distinct from passing an empty
  // set.
  std::optional<KeySet> protected_keys;

  // The input struct only points at the members of this object, so it is built anew for each call
  // and does not outlive it.
  std::pair<Rows, Json> operator()() const {
    FeedbackTailInput input;
    input.ordered = &page;
    input.top_k = top_k;
    input.feedback_admission_ranks = &ranks;
    input.feedback_anchors = &anchors;
    input.feedback_anchor_details = &details;
    input.extra_candidates = &window;
    input.visible_result_keys = &visible;
    input.protected_selection_keys = protected_keys ? &*protected_keys : nullptr;
    return guard_llm_final_sort_feedback_tail(input);
  }
};

TEST(FeedbackTailGuard, SortsEachNewAdmittedRowIntoOneCounter) {
  struct Case {
    std::string label;
    SearchResult candidate;
    std::int64_t admission_rank;
    std::string counter;
  };
  // The limits are inclusive: admission rank 18 and score 0.03 pass, while 19 and 0.0299 are
  // blocked. "Citizen Kane" is already covered by the title of p4, so mentioning it alone earns
  // nothing. "the Alpha Story" collides with the title of p1 because the article does not count in
  // the key.
  const std::vector<Case> cases = {
      {"eligible: uncovered anchor under a new title",
       row("w", 0.5, "Orson Welles directed it.", std::string("Mercury Theatre")), 3, "missing_anchor"},
      {"eligible without a title key", row("w", 0.5, "Orson Welles was born in Kenosha."), 3, "missing_anchor"},
      {"limits met exactly", row("w", 0.03, "Orson Welles directed it.", std::string("Mercury Theatre")), 18,
       "missing_anchor"},
      {"admitted too late", row("w", 0.5, "Orson Welles", std::string("Mercury Theatre")), 19, "rank_blocked"},
      {"score under the floor", row("w", 0.0299, "Orson Welles", std::string("Mercury Theatre")), 3, "score_blocked"},
      {"mentions no anchor", row("w", 0.5, "A radio play.", std::string("Mercury Theatre")), 3, "no_anchor"},
      {"only the covered anchor", row("w", 0.5, "About Citizen Kane.", std::string("Mercury Theatre")), 3,
       "covered_anchor"},
      {"a title the page already shows", row("w", 0.5, "Orson Welles", std::string("the Alpha Story")), 3,
       "covered_distinct_title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GuardCall run;
    run.page = titled_page();
    run.window = {c.candidate};
    run.ranks = ranks({{"w", c.admission_rank}});
    auto [out, diag] = run();
    EXPECT_EQ(diag["candidates"], 1);
    EXPECT_EQ(diag[c.counter], 1);
    // Only an eligible row changes the page: it takes the last slot and p10 leaves. In the other
    // cases the page keeps its files and promoted_file is absent, not empty.
    if (c.counter == "missing_anchor") {
      EXPECT_EQ(files(out).back(), "w");
      EXPECT_EQ(diag["promoted"], 1);
      EXPECT_EQ(diag["promoted_feedback_anchor_hits"], Json::array({"Orson Welles"}));
      EXPECT_EQ(displaced_files(diag), (std::vector<std::string>{"p10"}));
    } else {
      EXPECT_EQ(files(out), files(run.page));
      EXPECT_EQ(diag["promoted"], 0);
      EXPECT_FALSE(diag.contains("promoted_file"));
    }
  }
}

TEST(FeedbackTailGuard, ChoosesByAdmissionRankThenMissingAnchorsThenScoreThenPath) {
  struct Case {
    std::string label;
    std::vector<std::pair<SearchResult, std::int64_t>> candidates;
    std::string winner;
  };
  // The file name is part of the title, so candidates never share a title key with each other or
  // with the page.
  const auto w = [](const std::string& file, double score, const std::string& text) {
    return row(file, score, text, "Title " + file + " Here");
  };
  const std::vector<Case> cases = {
      {"earlier admission over score", {{w("a", 0.9, "Orson Welles"), 3}, {w("b", 0.1, "Orson Welles"), 2}}, "b"},
      {"more missing anchors",
       {{w("a", 0.9, "Orson Welles"), 2}, {w("b", 0.1, "Orson Welles and Rita Hayworth"), 2}},
       "b"},
      {"higher score", {{w("a", 0.4, "Orson Welles"), 2}, {w("b", 0.6, "Orson Welles"), 2}}, "b"},
      {"smaller path", {{w("b", 0.5, "Orson Welles"), 2}, {w("a", 0.5, "Orson Welles"), 2}}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GuardCall run;
    run.page = titled_page();
    // "Rita Hayworth" is a second anchor the page lacks, which lets b bring two missing anchors
    // against one for a.
    run.anchors = {"Orson Welles", "Citizen Kane", "Rita Hayworth"};
    // The last case puts b in the window before a, so a winning shows that the path decides and
    // not the window order.
    for (const auto& [candidate, rank] : c.candidates) {
      run.window.push_back(candidate);
      run.ranks[shared::noindex_result_key(candidate)] = rank;
    }
    auto [out, diag] = run();
    EXPECT_EQ(files(out).back(), c.winner);
    // Both candidates count as eligible, although only one of them can be promoted.
    EXPECT_EQ(diag["missing_anchor"], 2);
  }
}

TEST(FeedbackTailGuard, ReplacesTheLowestUnprotectedTailSlotOnly) {
  const SearchResult candidate = row("w", 0.5, "Orson Welles", std::string("Mercury Theatre"));
  GuardCall run;
  run.page = titled_page();
  run.window = {candidate};
  run.ranks = ranks({{"w", 1}});
  // The diagnostics report the best of the source ranks, 2 out of 3 and 2, and the score rounded
  // to six decimals, 0.1234567 becoming 0.123457.
  run.details = {Json{{"term", "Orson Welles"}, {"source_ranks", Json::array({3, 2})}, {"score", 0.1234567}}};

  // With the last two slots protected, the search moves up from the bottom to p8; the protected
  // rows keep their positions.
  run.protected_keys = keys({"p9", "p10"});
  auto [out, diag] = run();
  EXPECT_EQ(files(out), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6", "p7", "w", "p9", "p10"}));
  EXPECT_EQ(displaced_files(diag), (std::vector<std::string>{"p8"}));
  EXPECT_EQ(diag["promoted_candidate_rank"], 1);
  EXPECT_EQ(diag["promoted_feedback_anchor_rank"], 2);
  EXPECT_DOUBLE_EQ(diag["promoted_feedback_anchor_score"].get<double>(), 0.123457);

  // p1 to p5 are unprotected here, yet nothing is replaced: a page of ten offers only its last
  // five slots. The candidate still counts as eligible, and the block has its own counter.
  run.protected_keys = keys({"p6", "p7", "p8", "p9", "p10"});
  auto [blocked, blocked_diag] = run();
  EXPECT_EQ(files(blocked), files(run.page));
  EXPECT_EQ(blocked_diag["protected_slot_blocked"], 1);
  EXPECT_EQ(blocked_diag["missing_anchor"], 1);
  EXPECT_TRUE(blocked_diag["displaced_selection_keys"].empty());

  // A page of three rows offers only its last slot.
  run.page = {row("p1", 0.5, "text", std::string("Alpha Story")), row("p2", 0.5, "text", std::string("Beta Story")),
              row("p3", 0.5, "text", std::string("Gamma Story"))};
  run.top_k = 3;
  run.protected_keys = keys({"p3"});
  auto [small, small_diag] = run();
  EXPECT_EQ(small_diag["protected_slot_blocked"], 1);
  // Without protection the last slot opens again and w replaces p3, while in the run before p1 and
  // p2 were free but out of reach.
  run.protected_keys.reset();
  auto [three, three_diag] = run();
  EXPECT_EQ(files(three), (std::vector<std::string>{"p1", "p2", "w"}));
}

TEST(FeedbackTailGuard, SkipsPageRowsRepeatsAndRowsVisibleBeforeTheModel) {
  const SearchResult admitted = row("w", 0.5, "Orson Welles", std::string("Mercury Theatre"));
  GuardCall run;
  run.page = titled_page();
  // The window mixes a page row, a row visible earlier, repeats and a row without an admission
  // rank. Only w is left as a candidate, and it is counted once.
  run.window = {row("p3"), row("seen"), admitted, row("seen"), admitted, row("plain")};
  run.ranks = ranks({{"w", 1}, {"seen", 1}, {"p3", 1}});
  run.visible = keys({"seen"});
  auto [out, diag] = run();
  EXPECT_EQ(diag["original_visible"], 2);
  EXPECT_EQ(diag["candidates"], 1);
  // The reported rank is the one-based position of the first w in the raw window, with skipped
  // rows included. It is not the admission rank, which is 1.
  EXPECT_EQ(diag["promoted_candidate_rank"], 3);
  EXPECT_EQ(files(out).back(), "w");
}

// The guard needs a page that fills top_k, more than one slot, admission ranks and at least one
// usable mention anchor. Lacking one of these, it only cuts the page and counts no candidates.
TEST(FeedbackTailGuard, ShortPagesAndMissingFeedbackLeaveThePageCut) {
  struct Case {
    std::string label;
    std::int64_t top_k;
    std::size_t page_rows;
    bool ranks;
    std::vector<std::string> anchors;
  };
  const std::vector<Case> cases = {
      {"top_k 1", 1, 10, true, ANCHORS},
      {"page shorter than top_k", 10, 9, true, ANCHORS},
      {"no admission ranks", 10, 10, false, ANCHORS},
      {"no mention anchors", 10, 10, true, {"the", "dog"}},
      {"rows beyond top_k are ignored", 8, 10, true, ANCHORS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GuardCall run;
    run.page = titled_page(c.page_rows);
    run.top_k = c.top_k;
    run.anchors = c.anchors;
    run.window = {row("w", 0.5, "Orson Welles", std::string("Mercury Theatre"))};
    if (c.ranks) run.ranks = ranks({{"w", 1}});
    auto [out, diag] = run();
    if (c.label == "rows beyond top_k are ignored") {
      // The page is cut to eight rows first, so w replaces p8 and the rows p9 and p10 play no
      // part.
      EXPECT_EQ(files(out), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6", "p7", "w"}));
      continue;
    }
    EXPECT_EQ(out.size(), std::min<std::size_t>(static_cast<std::size_t>(c.top_k), c.page_rows));
    EXPECT_EQ(diag["candidates"], 0);
    EXPECT_EQ(diag["promoted"], 0);
  }
}

// The key comes from the title, or from the header when there is no title. A title that is present
// but blank skips the header and goes on to the text, where display content is read before
// content.
TEST(FeedbackTailTitleKey, TitleFieldsThenTheFirstTitleLikeContentLine) {
  struct Case {
    std::string label;
    SearchResult result;
    std::optional<std::string> expected;
  };
  SearchResult by_header = row("h", 0.5, "text");
  by_header.header = "The Mercury Theatre";
  // The first content line ends in a period and reads as a sentence, so the second line supplies
  // the key.
  SearchResult blank_title = row("b", 0.5, "Kane was a film.\nMercury Theatre\n", std::string("   "));
  blank_title.header = "Header Wins Not";
  SearchResult shown = row("s", 0.5, "Ignored Content");
  shown.display_content = "Shown Heading";
  const std::vector<Case> cases = {
      {"title", row("t", 0.5, "text", std::string("Mercury Theatre")), "mercury theatre"},
      {"header alone gives the same key", by_header, "mercury theatre"},
      {"a blank title skips the header for the content", blank_title, "mercury theatre"},
      {"display content before content", shown, "shown heading"},
      {"no title-like line", row("n", 0.5, "One sentence.\nAnother one!"), std::nullopt},
      {"a one-word title has no canonical form", row("o", 0.5, "text", std::string("Kane")), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(feedback_tail_title_key(c.result), c.expected);
  }
  EXPECT_FALSE(feedback_tail_content_title_like(""));
  EXPECT_FALSE(feedback_tail_content_title_like("A line."));
  EXPECT_FALSE(feedback_tail_content_title_like("A line?"));
  EXPECT_FALSE(feedback_tail_content_title_like("A line!"));
  EXPECT_TRUE(feedback_tail_content_title_like("A line"));
  // The length limit is inclusive: 140 characters pass and 141 do not.
  EXPECT_TRUE(feedback_tail_content_title_like(std::string(140, 'x')));
  EXPECT_FALSE(feedback_tail_content_title_like(std::string(141, 'x')));
  // Characters, not bytes, count toward the limit.
  std::string wide;
  // This character takes two bytes in UTF-8, so the string is 280 bytes long yet has 140
  // characters.
  for (int i = 0; i < 140; ++i) wide += "\u00e9";
  EXPECT_TRUE(feedback_tail_content_title_like(wide));
}

// Calls the fallback wrapper with default seams, which run the real guard. The wrapper copies the
// guard's diagnostics into meta under a feedback_tail_ prefix.
TEST(FeedbackTailGuard, RescuesTheFallbackPageThroughTheDefaultSeam) {
  const Rows fallback = titled_page();
  const Rows window = {row("p2"), row("w", 0.5, "Orson Welles", std::string("Mercury Theatre"))};
  const AdmissionRanks admitted = ranks({{"w", 2}});
  Json meta = Json::object();
  const FinalSortSeams seams;
  const Rows page =
      apply_llm_final_sort_fallback_feedback_guard("q", fallback, window, 10, meta, admitted, ANCHORS, {}, seams);
  EXPECT_EQ(files(page).back(), "w");
  EXPECT_EQ(meta["fallback_feedback_guard"], 1);
  EXPECT_EQ(meta["feedback_tail_promoted"], 1);
  EXPECT_EQ(meta["feedback_tail_promoted_file"], "w");
  // w is second in the window, after a row the page already has, and that position gives the 2.
  EXPECT_EQ(meta["feedback_tail_promoted_candidate_rank"], 2);
  EXPECT_EQ(meta["feedback_tail_missing_anchor_candidates"], 1);
}

TEST(FeedbackTailGuard, TheStageRescuesTheFallbackPageOfAnInvalidSelection) {
  test_support::ModelEndpointServer server;
  request_env::use_request_env env{request_env::EnvMap{{"KAVRI_NO_CACHE", "1"}}};
  std::vector<test_support::ScriptedResponse> answers;
  // The reply is prose without a selection, scripted twice so that a second request also gets an
  // unusable answer. It mentions r4, the zero-based id of w, but w must reach the page through the
  // guard and not through this text.
  for (int i = 0; i < 2; ++i) answers.push_back(test_support::make_chat_stream({"r4 is clearly the best"}));
  server.script("/v1/chat/completions", std::move(answers));
  config::Settings settings;
  settings.llm_url = server.base_url() + "/v1";
  settings.llm_model = "plain-model";
  settings.llm_api_format = "chat";
  auto clients = clients::Clients::from_settings(settings);

  const Rows fallback = titled_page(4);
  Rows window = fallback;
  window.push_back(row("w", 0.5, "Orson Welles directed it.", std::string("Mercury Theatre")));
  FinalSortOptions options;
  // Equal to the number of fallback rows, because the guard leaves a page shorter than top_k as it
  // is.
  options.top_k = 4;
  options.fallback_results = fallback;
  options.feedback_admission_ranks = ranks({{"w", 2}});
  options.feedback_anchors = ANCHORS;
  auto [page, meta] = apply_llm_final_sort("who directed the film", window, *clients, options);
  EXPECT_EQ(meta["reason"], "empty_or_invalid_selection");
  EXPECT_EQ(files(page), (std::vector<std::string>{"p1", "p2", "p3", "w"}));
  EXPECT_EQ(meta["fallback_feedback_guard"], 1);
  EXPECT_EQ(meta["feedback_tail_promoted_file"], "w");
  EXPECT_EQ(meta["feedback_tail_promoted_candidate_rank"], 5);
  // ordered_files describes the page after the rescue, so it must agree with the rows returned.
  EXPECT_EQ(meta["ordered_files"], Json::array({"p1", "p2", "p3", "w"}));
}

TEST(FinalSortTailGuards, TheStageRunsThemOnAValidSelection) {
  // The model drops d, a fallback row that feedback admitted first: the visible
  // feedback-tail guard brings it back in the last slot, and the pick it displaced
  // is not restored as a selected member.
  test_support::ModelEndpointServer server;
  request_env::use_request_env env{request_env::EnvMap{{"KAVRI_NO_CACHE", "1"}}};
  // The ids map by position to a, b, c and e; r3, which is d, is left out.
  server.script("/v1/chat/completions",
                {test_support::make_chat_stream({R"({"ranked_result_ids": ["r0", "r1", "r2", "r4"]})"})});
  config::Settings settings;
  settings.llm_url = server.base_url() + "/v1";
  settings.llm_model = "plain-model";
  settings.llm_api_format = "chat";
  auto clients = clients::Clients::from_settings(settings);

  FinalSortOptions options;
  options.top_k = 4;
  options.fallback_results = rows({"a", "b", "c", "d"});
  options.feedback_admission_ranks = ranks({{"d", 1}});
  auto [page, meta] = apply_llm_final_sort("who rebuilt the mill", rows({"a", "b", "c", "d", "e"}), *clients, options);
  EXPECT_EQ(meta["reason"], "selected");
  // The selection a, b, c, e becomes a, b, c, d: the returning row takes the last slot and e is
  // the one displaced.
  EXPECT_EQ(files(page), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(meta["visible_feedback_tail_promoted"], 1);
  EXPECT_EQ(meta["visible_feedback_tail_promoted_file"], "d");
  EXPECT_EQ(meta["visible_feedback_tail_candidates"], 1);
  // Zero here means that the later membership step did not put e back, which would have undone the
  // promotion. The other two tail guards found nothing to do.
  EXPECT_EQ(meta["selected_membership_restored"], 0);
  EXPECT_EQ(meta["tail_coverage_promoted"], 0);
  EXPECT_EQ(meta["relation_entity_tail_candidates"], 0);
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
