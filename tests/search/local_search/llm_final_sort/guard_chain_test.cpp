// The guard chain of a document selection: the guards run in their fixed order,
// each on the page the previous one returned and with its own protected rows;
// picks a feedback guard displaced are not put back; the meta carries every
// guard's counts and, only after a promotion, its promoted-row details.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/core/request_env.h"

namespace kavri::local_search::llm_final_sort {
namespace {

using Names = std::vector<std::string>;

// Rows share one line range and score, so the file name is what tells their keys apart.
SearchResult row(const std::string& name) {
  return SearchResult(-1, name, "text of " + name, std::nullopt, std::nullopt, 1, 2, 0.5);
}

Rows rows(const Names& names) {
  Rows out;
  for (const auto& n : names) out.push_back(row(n));
  return out;
}

Names names(const Rows& page) {
  Names out;
  for (const auto& r : page) out.push_back(r.file_path);
  return out;
}

// Uses the library's own key function, so the sets built here match the keys of rows with the same
// name inside the chain.
Key key(const std::string& name) { return shared::noindex_result_key(row(name)); }

KeySet keys(const Names& names) {
  KeySet out;
  for (const auto& n : names) out.insert(key(n));
  return out;
}

Names sorted_names(const KeySet* set) {
  if (set == nullptr) return {"<none>"};
  Names out;
  for (const Key& k : *set) out.push_back(k.file_path);
  std::sort(out.begin(), out.end());
  return out;
}

// The four-element form in which a guard's diagnostics list a displaced key: file, start, end and
// source unit.
Json key_json(const std::string& name) {
  const Key k = key(name);
  return Json::array({k.file_path, k.locator_start, k.locator_end, k.source_unit});
}

// The selector chose S (selector-only), M1 and M2 (ordinary picks) and A (a pick
// that feedback admitted); the fallback page is A..D; the window holds W.
class GuardChain : public ::testing::Test {
 protected:
  GuardChain() {
    fallback_ = rows({"A", "B", "C", "D"});
    fallback_keys_ = keys({"A", "B", "C", "D"});
    // A is both admitted and selected; F is admitted but never selected. The overlap of the two
    // sets is therefore A alone, which is what the feedback-tail guard is expected to protect.
    ranks_[key("A")] = 1;
    ranks_[key("F")] = 2;
    selector_only_ = keys({"S"});
    prompt_ = rows({"A", "B", "C", "D", "S", "M1", "M2", "W"});
    // The window leaves out S although the prompt rows hold it, so a guard that received the wrong
    // list would be noticed.
    window_ = rows({"A", "B", "C", "D", "M1", "M2", "W"});
    // The ids count positions in prompt_ from 0 and run parallel to selected_: r4 is S, r5 is M1,
    // r6 is M2 and r0 is A.
    selected_ids_ = {"r4", "r5", "r6", "r0"};
    selected_ = rows({"S", "M1", "M2", "A"});
    selected_keys_ = keys({"S", "M1", "M2", "A"});
    membership_ = rows({"M1", "M2"});
    membership_keys_ = keys({"M1", "M2"});
  }

  // The input holds pointers to the fixture's members, not copies, so it must not be used after
  // the fixture is gone.
  GuardChainInput input(bool membership_guard_enabled = true) {
    GuardChainInput in;
    in.query = "who rebuilt the mill";
    in.top_k = 4;
    in.fallback = &fallback_;
    in.fallback_keys = &fallback_keys_;
    in.feedback_admission_ranks = &ranks_;
    in.feedback_anchors = &anchors_;
    in.feedback_anchor_details = &details_;
    in.selector_only_keys = &selector_only_;
    in.protect_visible_top = true;
    in.prompt_candidates = &prompt_;
    in.guard_candidates = &window_;
    in.selected_ids = &selected_ids_;
    in.selected_keys = &selected_keys_;
    in.selected_candidates = &selected_;
    in.membership_guard_enabled = membership_guard_enabled;
    // With the switch off the pointers lead to empty containers and not to null, so the chain gets
    // a valid list either way.
    in.membership_candidates = membership_guard_enabled ? &membership_ : &no_rows_;
    in.membership_keys = membership_guard_enabled ? &membership_keys_ : &no_keys_;
    return in;
  }

  // Every slot records its name, the page it got and the protected rows it was
  // handed, and passes the page on with one row of its own moved to the end.
  FinalSortSeams recording_seams() {
    FinalSortSeams seams;
    // The names of the calls pile up in calls_, while the page and protected rows are overwritten
    // when the same guard runs again. The lambda keeps a pointer to the fixture, so the seams must
    // not outlive it.
    auto note = [this](const std::string& name, const Rows& page, const KeySet* protected_keys) {
      calls_.push_back(name);
      pages_[name] = names(page);
      protected_[name] = sorted_names(protected_keys);
    };
    // The first four guards return the page as it came, with counts 1 to 4. The counts differ so
    // that one stored under another guard's meta name makes the test fail.
    seams.head_guard = [note](const Rows& page, const Rows&, std::int64_t, const AdmissionRanks*,
                              const KeySet* protected_keys) {
      note("head", page, protected_keys);
      return GuardCount{page, 1};
    };
    seams.visible_top_guard = [note](const Rows& page, const Rows&, std::int64_t, const AdmissionRanks*,
                                     const std::vector<std::string>&, const KeySet* protected_keys) {
      note("visible_top", page, protected_keys);
      return GuardCount{page, 2};
    };
    seams.relation_tail_guard = [note](std::string_view, const Rows& page, std::int64_t,
                                       const std::vector<std::string>&, const Rows& window) {
      note("relation_tail", page, nullptr);
      EXPECT_EQ(names(window), (Names{"A", "B", "C", "D", "M1", "M2", "W"}));
      return GuardCount{page, 3};
    };
    seams.tail_coverage_guard = [note](std::string_view, const Rows& page, std::int64_t,
                                       const std::vector<std::string>&, const Rows&) {
      note("tail_coverage", page, nullptr);
      return GuardCount{page, 4};
    };
    // The diagnostics are read from the fixture when the guard runs, so a test sets
    // feedback_tail_diag_ before it calls the chain.
    seams.feedback_tail_guard = [this, note](const FeedbackTailInput& in) {
      note("feedback_tail", *in.ordered, in.protected_selection_keys);
      return GuardDiag{*in.ordered, feedback_tail_diag_};
    };
    // The visible keys are noted in the place of protected rows, since this guard has no separate
    // set for them.
    seams.visible_feedback_tail_guard = [this, note](const Rows& page, std::int64_t, const AdmissionRanks*,
                                                     const Rows&, const KeySet& visible) {
      note("visible_feedback_tail", page, &visible);
      return GuardDiag{page, visible_feedback_tail_diag_};
    };
    // Names a promoted file next to a count of 0, to show that the chain goes by the count and
    // drops the detail.
    seams.feedback_top5_guard = [note](const Rows& page, const Rows&, std::int64_t, const AdmissionRanks*) {
      note("feedback_top5", page, nullptr);
      return GuardDiag{page, Json{{"promoted", 0}, {"candidates", 3}, {"promoted_file", "never.md"}}};
    };
    // Reports a promotion but no admission ranks, so the meta has to fill in an empty list for
    // them.
    seams.relation_entity_tail_guard = [note](std::string_view, const Rows& page, std::int64_t,
                                              const AdmissionRanks*, const Rows&) {
      note("relation_entity_tail", page, nullptr);
      return GuardDiag{page, Json{{"promoted", 1},
                                  {"no_slot", 2},
                                  {"promoted_files", Json::array({"W"})},
                                  {"promoted_relation_entities", Json::array({"Cork County"})}}};
    };
    // Echoes the permission it was given as guard_enabled, which lets the tests follow the switch
    // from the environment into the meta.
    seams.set_sufficiency_guard = [this, note](const SetSufficiencyInput& in) {
      note("set_sufficiency", *in.ordered, nullptr);
      allow_promote_ = in.allow_promote;
      return GuardDiag{*in.ordered, Json{{"guard_enabled", in.allow_promote ? 1 : 0}}};
    };
    // The one slot that changes the page. A member already shown is left alone, a missing one is
    // appended while the page has fewer than top_k rows, and otherwise it replaces a row that is
    // no member. If members hold every slot, it is left out and not counted.
    seams.restore_selected_candidates = [this, note](const Rows& page, const Rows& members, std::int64_t top_k) {
      note("restore", page, nullptr);
      restore_members_ = names(members);
      // Each missing member takes the lowest slot not held by a member.
      Rows out = page;
      // The keys of all members are collected before any row is placed, so a member put in earlier
      // in the loop cannot be evicted by a later one.
      const KeySet member_keys = [&] {
        KeySet k;
        for (const auto& m : members) k.insert(shared::noindex_result_key(m));
        return k;
      }();
      std::int64_t restored = 0;
      for (const auto& m : members) {
        const Key mk = shared::noindex_result_key(m);
        if (std::any_of(out.begin(), out.end(), [&](const SearchResult& r) { return shared::noindex_result_key(r) == mk; })) continue;
        if (static_cast<std::int64_t>(out.size()) < top_k) {
          out.push_back(m);
          ++restored;
          continue;
        }
        // The walk goes from the last row upwards. On F, B, C, D with members S and M2, S takes
        // D's slot; M2 then passes over S and takes C's, which gives F, B, M2, S.
        for (auto it = out.rbegin(); it != out.rend(); ++it) {
          if (!member_keys.count(shared::noindex_result_key(*it))) {
            *it = m;
            ++restored;
            break;
          }
        }
      }
      return GuardCount{out, restored};
    };
    return seams;
  }

  Rows fallback_;
  KeySet fallback_keys_;
  AdmissionRanks ranks_;
  std::vector<std::string> anchors_{"Mill Street"};
  std::vector<Json> details_;
  KeySet selector_only_;
  Rows prompt_;
  Rows window_;
  std::vector<std::string> selected_ids_;
  Rows selected_;
  KeySet selected_keys_;
  Rows membership_;
  KeySet membership_keys_;
  Rows no_rows_;
  KeySet no_keys_;
  Json feedback_tail_diag_ = Json::object();
  Json visible_feedback_tail_diag_ = Json::object();

  Names calls_;
  std::map<std::string, Names> pages_;
  std::map<std::string, Names> protected_;
  Names restore_members_;
  // Starts as true, so a false value after a run can only come from what the chain passed to the
  // set-sufficiency guard.
  bool allow_promote_ = true;
};

TEST_F(GuardChain, GuardsRunInOrderWithTheirProtectedRowsAndTheMetaRecordsThem) {
  // An empty environment map leaves the switches of the chain unset, which is the state this test
  // checks.
  request_env::use_request_env env(request_env::EnvMap{});
  Json meta = Json::object();
  // Of the members S, M1 and M2 only M2 is missing from the starting page, and the page already
  // holds top_k rows. The restore must therefore evict one row: C, the lowest that is no member.
  const Rows page = run_llm_final_sort_guard_chain(rows({"S", "M1", "B", "C"}), input(), recording_seams(), meta);
  EXPECT_EQ(calls_, (Names{"head", "visible_top", "relation_tail", "tail_coverage", "feedback_tail",
                           "visible_feedback_tail", "feedback_top5", "relation_entity_tail", "set_sufficiency",
                           "restore"}));
  // The head guard is given only the selector-only pick, while the visible-top guard also protects
  // the ordinary picks. A, admitted by feedback, is in neither set.
  EXPECT_EQ(protected_["head"], (Names{"S"}));
  EXPECT_EQ(protected_["visible_top"], (Names{"M1", "M2", "S"}));
  // The feedback-tail guard protects the picks that feedback also admitted.
  EXPECT_EQ(protected_["feedback_tail"], (Names{"A"}));
  EXPECT_EQ(protected_["visible_feedback_tail"], (Names{"A", "B", "C", "D"}));
  // The set-sufficiency switch is off when unset: the guard may only trace.
  EXPECT_FALSE(allow_promote_);
  EXPECT_EQ(restore_members_, (Names{"S", "M1", "M2"}));
  // M2 came back into the lowest slot; the cap keeps it (it is a protected member).
  EXPECT_EQ(names(page), (Names{"S", "M1", "B", "M2"}));

  EXPECT_EQ(meta["selector_only_files"], Json::array({"S"}));
  EXPECT_EQ(meta["selected_state_files"], Json::array({"S"}));
  // The restore returns a single count, but the meta splits it by kind: S was on the page all
  // along, so the one restored row is charged to the membership picks.
  EXPECT_EQ(meta["selected_state_restored"], 0);
  EXPECT_EQ(meta["selected_membership_restored"], 1);
  EXPECT_EQ(meta["selected_state_visible_files"], Json::array({"S"}));
  EXPECT_EQ(meta["selected"], 4);
  // B is the only row of the final page that the selector did not choose.
  EXPECT_EQ(meta["fallback_fill"], 1);
  // Ranks in the provenance count from 1, so index 2 holds rank 3.
  EXPECT_EQ(meta["selection_provenance"][2], (Json{{"rank", 3}, {"file", "B"}, {"origin", "fallback_filled"}}));
  EXPECT_EQ(meta["head_guard_restored"], 1);
  EXPECT_EQ(meta["visible_guard_restored"], 2);
  EXPECT_EQ(meta["relation_tail_promoted"], 3);
  EXPECT_EQ(meta["tail_coverage_promoted"], 4);
  EXPECT_EQ(meta["feedback_tail_promoted"], 0);
  EXPECT_EQ(meta["feedback_top5_candidates"], 3);
  // The guard's diagnostics do not mention this counter; the meta still carries it, as 0.
  EXPECT_EQ(meta["feedback_top5_score_blocked"], 0);
  EXPECT_FALSE(meta.contains("feedback_top5_promoted_file"));
  EXPECT_FALSE(meta.contains("visible_feedback_tail_promoted_file"));
  EXPECT_EQ(meta["relation_entity_tail_promoted"], 1);
  EXPECT_EQ(meta["relation_entity_tail_no_slot"], 2);
  EXPECT_EQ(meta["relation_entity_tail_promoted_files"], Json::array({"W"}));
  EXPECT_EQ(meta["relation_entity_tail_promoted_admission_ranks"], Json::array());
  EXPECT_EQ(meta["relation_entity_tail_promoted_entities"], Json::array({"Cork County"}));
  EXPECT_EQ(meta["set_sufficiency_guard_enabled"], 0);
  EXPECT_EQ(meta["feedback_tail_candidates"], 0);
}

TEST_F(GuardChain, SwitchesDecideTheVisibleTopRunProtectionAndSetSufficiencySwaps) {
  // The padded, upper-case value shows that the switch is read without regard to spaces and case.
  request_env::use_request_env env(
      request_env::EnvMap{{std::string(LLM_SET_SUFFICIENCY_GUARD_ENV), " ON "}});
  GuardChainInput in = input(/*membership_guard_enabled=*/false);
  in.protect_visible_top = false;
  Json meta = Json::object();
  run_llm_final_sort_guard_chain(rows({"S", "M1", "B", "C"}), in, recording_seams(), meta);
  // The guard is not called at all when the visible top is unprotected, yet its counter is still
  // written, so readers of the meta find the same names in both cases.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "visible_top"), 0);
  EXPECT_EQ(meta["visible_guard_restored"], 0);
  // With the membership switch off the feedback-tail guard gets no protected rows
  // and only the selector-only pick is handed to the restore.
  EXPECT_EQ(protected_["feedback_tail"], (Names{"<none>"}));
  EXPECT_EQ(restore_members_, (Names{"S"}));
  EXPECT_TRUE(allow_promote_);
  EXPECT_EQ(meta["set_sufficiency_guard_enabled"], 1);
}

TEST_F(GuardChain, PicksAFeedbackGuardDisplacedAreNotPutBack) {
  request_env::use_request_env env(request_env::EnvMap{});
  // The feedback guards report M1 (and S) displaced among items that are no keys.
  feedback_tail_diag_ = Json{{"promoted", 1},
                             {"displaced_selection_keys",
                              Json::array({key_json("M1"), Json::array({"M2", 1, 2}),
                                           Json::array({"M2", 1, 2, "x", "y"}), "M2"})}};
  visible_feedback_tail_diag_ = Json{{"promoted", true},
                                     {"promoted_file", "F"},
                                     {"displaced_selection_keys", Json::array({key_json("S")})}};
  Json meta = Json::object();
  // Only entries of the form key_json builds count as keys. The lists of three and five elements
  // and the bare "M2" are passed over, so M2 stays a member and is restored.
  const Rows page = run_llm_final_sort_guard_chain(rows({"F", "B", "C", "D"}), input(), recording_seams(), meta);
  // M1 is no longer a member to restore; S, selector-only, is restored in any case.
  EXPECT_EQ(restore_members_, (Names{"S", "M2"}));
  // The restore put back two rows; S counts as selector-only state and M2 as membership.
  EXPECT_EQ(meta["selected_state_restored"], 1);
  EXPECT_EQ(meta["selected_membership_restored"], 1);
  EXPECT_EQ(names(page), (Names{"F", "B", "M2", "S"}));
  EXPECT_EQ(meta["feedback_tail_promoted"], 1);
  // The flag reaches the meta as the boolean the guard reported and is not turned into 1.
  EXPECT_EQ(meta["visible_feedback_tail_promoted"], true);
  EXPECT_EQ(meta["visible_feedback_tail_promoted_file"], "F");
  // The promotion came without a score, so the default is recorded.
  EXPECT_EQ(meta["visible_feedback_tail_promoted_score"], 0.0);

  // A displaced-key list that is no list is ignored.
  calls_.clear();
  feedback_tail_diag_ = Json{{"displaced_selection_keys", Json{{"M1", 1}}}};
  visible_feedback_tail_diag_ = Json{{"displaced_selection_keys", "M1"}};
  Json other = Json::object();
  run_llm_final_sort_guard_chain(rows({"F", "B", "C", "D"}), input(), recording_seams(), other);
  EXPECT_EQ(restore_members_, (Names{"S", "M1", "M2"}));
}

TEST_F(GuardChain, EmptySlotsPassThePageThroughWithZeroCounts) {
  request_env::use_request_env env(request_env::EnvMap{});
  FinalSortSeams none;
  // Every slot is cleared by hand, so the test does not depend on what a new FinalSortSeams holds.
  none.head_guard = nullptr;
  none.visible_top_guard = nullptr;
  none.relation_tail_guard = nullptr;
  none.tail_coverage_guard = nullptr;
  none.feedback_tail_guard = nullptr;
  none.visible_feedback_tail_guard = nullptr;
  none.feedback_top5_guard = nullptr;
  none.relation_entity_tail_guard = nullptr;
  none.set_sufficiency_guard = nullptr;
  none.restore_selected_candidates = nullptr;
  Json meta = Json::object();
  const Rows page = run_llm_final_sort_guard_chain(rows({"S", "M1", "B", "C"}), input(), none, meta);
  // M2 is a missing member, but without a restore slot nothing puts it back.
  EXPECT_EQ(names(page), (Names{"S", "M1", "B", "C"}));
  // A counter the chain failed to write would read as null, not 0, so this also checks that each
  // name is present.
  for (const char* counter : {"head_guard_restored", "visible_guard_restored", "relation_tail_promoted",
                              "tail_coverage_promoted", "feedback_tail_promoted", "visible_feedback_tail_promoted",
                              "feedback_top5_promoted", "relation_entity_tail_promoted", "set_sufficiency_promoted",
                              "selected_state_restored", "selected_membership_restored", "page_diversity_dropped"}) {
    SCOPED_TRACE(counter);
    EXPECT_EQ(meta[counter], 0);
  }
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
