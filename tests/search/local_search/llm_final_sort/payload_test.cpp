/*
 * Checks what is sent for the final ranking: which rows enter the candidate window, in what order,
 * and how each is written into the JSON payload. Window tests use numbered paths, so an index
 * check shows where one source ends and the next begins. Payload tests parse the text back and
 * compare fields, and also compare the raw text where exact bytes matter. Code search has its own
 * pair of functions, which first reduce a page to one card per file and then write the cards. The
 * payload functions also return a map from the short ids, such as `r0`, back to the rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/rt/json_text.h"

namespace kavri::local_search::llm_final_sort {
namespace {

// Empty `content` selects the default text, so a row with really empty content has to be made by
// assigning the field afterwards.
SearchResult row(const std::string& path, const std::string& content = "", std::int64_t line = 1) {
  return SearchResult(-1, path, content.empty() ? "text of " + path : content, std::nullopt, std::nullopt, line,
                      line + 1, 1.0);
}

Rows named(const std::string& prefix, int n) {
  Rows rows;
  for (int i = 0; i < n; ++i) rows.push_back(row(prefix + std::to_string(i) + ".md"));
  return rows;
}

std::vector<std::string> paths(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

// The first window is 10 visible, 20 near and 14 feedback rows, 44 in all. The index checks pin
// both borders: 9 to 10, and 29 to 30.
TEST(FinalSortWindow, VisibleRowsThenNearRowsThenReservedFeedbackRows) {
  const Rows visible = named("v", 10);
  const Rows near = named("n", 30);
  Rows window = llm_final_sort_candidates({}, visible, 10, near, named("f", 30));
  ASSERT_EQ(window.size(), 44u);
  EXPECT_EQ(window[9].file_path, "v9.md");
  EXPECT_EQ(window[10].file_path, "n0.md");
  EXPECT_EQ(window[29].file_path, "n19.md");
  EXPECT_EQ(window[30].file_path, "f0.md");
  EXPECT_EQ(window[43].file_path, "f13.md");

  // Only five new feedback rows: the near tail takes the room they leave.
  window = llm_final_sort_candidates({}, visible, 10, near, named("f", 5));
  // The near part grows from 20 to 24 rows, `n0` to `n23`, which gives 10 + 24 + 5 = 39.
  ASSERT_EQ(window.size(), 39u);
  EXPECT_EQ(window[33].file_path, "n23.md");
  EXPECT_EQ(window[34].file_path, "f0.md");

  // A first-round row that is also visible stays at its visible seat, once.
  window = llm_final_sort_candidates({visible[3], row("x.md")}, visible, 10);
  // First-round rows are the first argument but follow the visible ones in the window: ten visible
  // rows, then `x.md`.
  EXPECT_EQ(paths(window).size(), 11u);
  EXPECT_EQ(window[10].file_path, "x.md");

  EXPECT_TRUE(llm_final_sort_candidates({}, visible, 0).empty());
  // The last argument caps the whole window, even below `top_k`.
  EXPECT_EQ(llm_final_sort_candidates({}, visible, 10, near, {}, 4).size(), 4u);
}

TEST(FinalSortPayload, CandidateRowsCarrySourceRankAnchorsAndStateData) {
  Rows candidates = {row("a.md", "The Old Mill Company owns North Dock"), row("b.md", std::string(900, 'y')),
                     row("c.md", "Harborview pier")};
  candidates[0].title = "  mill  ";
  PayloadOptions options;
  options.top_k = 2;
  options.feedback_anchors = {"Harborview"};
  options.feedback_admission_ranks = {{shared::noindex_result_key(candidates[2]), 3},
                                      {shared::noindex_result_key(candidates[0]), 1}};
  options.include_feedback_entities = true;
  options.evidence_states = {Json{{"state_id", "s1"}}};
  // The state data mixes types: a list holding a number, an empty string, and a bare string in
  // place of a list. The checks below show what becomes of each.
  options.state_candidate_meta = {
      {shared::noindex_result_key(candidates[0]),
       Json{{"state_ids", Json::array({"s1", 4})}, {"chain_rank", 1}, {"chain_score", 0.5}, {"chain_state_id", ""}}},
      {shared::noindex_result_key(candidates[2]), Json{{"state_ids", "s2"}, {"title", "Pier"}}}};
  options.visible_result_keys = KeySet{shared::noindex_result_key(candidates[0]), shared::noindex_result_key(candidates[2])};
  const auto [text, ids] = llm_final_sort_payload("Who owns the pier?", candidates, options);
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  const Json payload = rt::json_text::loads(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  // Key order is compared too, so moving a field fails here even if its value is unchanged.
  EXPECT_EQ(keys, (std::vector<std::string>{"question", "evidence_states", "evidence_state_candidates", "top_k",
                                            "candidate_count", "expected_count", "candidates", "output_schema",
                                            "feedback_entities"}));
  // The smaller of `top_k` 2 and 3 candidates. The id map still covers all three rows, so `r2`
  // resolves although only two ids are expected.
  EXPECT_EQ(payload["expected_count"], 2);
  // Stays empty even though `feedback_anchors` holds `Harborview`; that anchor shows up only in
  // the hits of the row that contains it.
  EXPECT_EQ(payload["feedback_entities"], Json::array());
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.at("r2").file_path, "c.md");

  const Json& a = payload["candidates"][0];
  EXPECT_EQ(a["candidate_source"], "visible_fusion_and_evidence_state");
  EXPECT_EQ(a["visible_rank"], 1);
  EXPECT_EQ(a["title"], "mill");
  // The leading article is not part of the anchor.
  EXPECT_EQ(a["anchor_hits"], (Json::array({"Old Mill Company", "North Dock"})));
  const Json& b = payload["candidates"][1];
  EXPECT_EQ(b["candidate_source"], "candidate_window");
  // With neither a title of its own nor one in the state data, a row shows its path.
  EXPECT_EQ(b["title"], "b.md");
  EXPECT_EQ(b["content"].get<std::string>().size(), 800u);
  // No match gives an empty list here, whereas `feedback_entity_hits` is left out. In a window
  // without any anchors, `anchor_hits` is missing as well, as the next test checks.
  EXPECT_EQ(b["anchor_hits"], Json::array());
  EXPECT_FALSE(b.contains("feedback_entity_hits"));
  const Json& c = payload["candidates"][2];
  // Visible, but outside the first top_k candidates: its rank is unknown.
  EXPECT_EQ(c["visible_rank"], nullptr);
  EXPECT_EQ(c["candidate_source"], "visible_fusion_and_evidence_state");
  EXPECT_EQ(c["content"], "Harborview pier");
  // The row has no title, so the one in its state data is used.
  EXPECT_EQ(c["title"], "Pier");
  EXPECT_EQ(c["state_ids"], "s2");
  EXPECT_EQ(c["feedback_entity_hits"], (Json::array({"Harborview"})));

  // Only rows with state data are listed, so `r1` is absent. `state_ids` is filtered here: the
  // number 4 is dropped, and the bare string `s2` becomes an empty list although the card above
  // keeps it. Missing chain values are written as null.
  EXPECT_EQ(payload["evidence_state_candidates"],
            (Json::array({Json{{"candidate_id", "r0"}, {"title", "mill"}, {"state_ids", Json::array({"s1"})},
                               {"chain_rank", 1}, {"chain_score", 0.5}},
                          Json{{"candidate_id", "r2"}, {"title", "Pier"}, {"state_ids", Json::array()},
                               {"chain_rank", nullptr}, {"chain_score", nullptr}}})));

  // Equal inputs give byte-equal payloads (the answer cache keys on them).
  EXPECT_EQ(llm_final_sort_payload("Who owns the pier?", candidates, options).first, text);
}

TEST(FinalSortPayload, EmptyWindowsAndNoAnchors) {
  PayloadOptions options;
  options.top_k = 5;
  const auto [text, ids] = llm_final_sort_payload("plain words", {}, options);
  // The exact text fixes the spacing and shows that state and feedback fields are left out, not
  // written empty, when the options do not set them.
  EXPECT_EQ(text,
            R"({"question": "plain words", "top_k": 5, "candidate_count": 0, "expected_count": 0, "candidates": [], )"
            R"("output_schema": {"ranked_result_ids": "array[string] length == expected_count"}})");
  EXPECT_TRUE(ids.empty());
  const Json one = rt::json_text::loads(llm_final_sort_payload("plain words", {row("a.md")}, options).first);
  EXPECT_FALSE(one["candidates"][0].contains("anchor_hits"));
  // `visible_result_keys` is not set here, and the row then counts as visible.
  EXPECT_EQ(one["candidates"][0]["candidate_source"], "visible_fusion");
}

TEST(CodeFileCards, OneCardPerVisibleFileWithItsAnchorHits) {
  Rows page = {row("src/Config.py", "x"), row("src/Config.py", "y", 40), row("tests/test_cfg.py", "z"),
               row("src/other.py", "w")};
  // The limit counts files, not rows: the second `Config.py` unit uses no place, so two cards
  // reach `tests/test_cfg.py`.
  EXPECT_EQ(paths(llm_code_final_sort_candidates(page, 2)), (std::vector<std::string>{"src/Config.py", "tests/test_cfg.py"}));
  Rows cards = llm_code_final_sort_candidates(page, 10);
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].content, "x");
  cards[0].symbol_type = "function";
  // The anchor comes after 850 other characters, so the search for hits must reach at least that
  // far into the content.
  cards[1].content = std::string(850, 'x') + " load_settings()";
  cards[2].content = "  word  ";
  const auto [text, ids] = llm_code_final_sort_payload("`Config.py` calls `load_settings` badly", cards, 10);
  const Json payload = rt::json_text::loads(text);
  EXPECT_EQ(payload["issue"], "`Config.py` calls `load_settings` badly");
  EXPECT_EQ(payload["expected_count"], 3);
  const Json& first = payload["candidates"][0];
  EXPECT_EQ(first["id"], "r0");
  EXPECT_EQ(first["current_rank"], 1);
  EXPECT_EQ(first["role"], "source");
  // One symbol field is enough to write the object, with the missing name as an empty string; the
  // third card has neither and gets no `symbol`.
  EXPECT_EQ(first["symbol"], (Json{{"name", ""}, {"type", "function"}}));
  EXPECT_EQ(payload["candidates"][1]["role"], "support_or_test");
  EXPECT_NE(std::find(payload["candidates"][1]["query_anchor_hits"].begin(),
                      payload["candidates"][1]["query_anchor_hits"].end(), "load_settings"),
            payload["candidates"][1]["query_anchor_hits"].end());
  EXPECT_EQ(payload["candidates"][2]["snippet"], "word");
  EXPECT_FALSE(payload["candidates"][2].contains("symbol"));
}

TEST(CodeFileCards, HitsKeepTheQueryFormUpToEightAndAnEmptyPageAsksForNothing) {
  const std::string query = "`AlphaLoader` `beta_one` `gamma_two` `delta_three` `eps_four` `zeta_five` "
                            "`eta_six` `theta_seven` `iota_eight`";
  // All nine query names match this card, one through the path and eight through the content, so
  // the result of eight shows the cap at work.
  SearchResult card = row("src/alphaloader.py", "beta_one gamma_two delta_three eps_four zeta_five eta_six "
                                                "theta_seven iota_eight");
  const Json payload = rt::json_text::loads(llm_code_final_sort_payload(query, {card}, 5).first);
  const Json& hits = payload["candidates"][0]["query_anchor_hits"];
  ASSERT_EQ(hits.size(), 8u);
  EXPECT_NE(std::find(hits.begin(), hits.end(), "AlphaLoader"), hits.end());  // matched in the lower-case path
  EXPECT_EQ(std::find(hits.begin(), hits.end(), "alphaloader"), hits.end());

  const auto [text, ids] = llm_code_final_sort_payload(query, {}, 10);
  const Json empty = rt::json_text::loads(text);
  EXPECT_EQ(empty["candidate_count"], 0);
  EXPECT_EQ(empty["expected_count"], 0);
  EXPECT_TRUE(empty["candidates"].empty());
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(llm_code_final_sort_candidates({}, 10).empty());
}

TEST(FinalSortRevision, NamesTheRankedViewOfTheWindow) {
  const Rows rows = {row("a.md"), row("b.md")};
  const std::string revision = llm_final_sort_ranking_revision(rows);
  EXPECT_EQ(revision.size(), 64u);
  // The same rows in another order must give another revision, since the order is part of what it
  // names.
  EXPECT_NE(revision, llm_final_sort_ranking_revision({rows[1], rows[0]}));
  EXPECT_EQ(revision, llm_final_sort_ranking_revision(rows));
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
