/*
 * Checks how two environment switches and the kind of search combine into one ranking policy, and
 * how that policy is reported and passed to child searches. Whole policies are compared, with
 * revision and reason. Each refusal is the same disabled policy with arm none, so the reason alone
 * tells which rule stopped it. An explicit policy replaces the switches but must itself be valid.
 * The last two tests follow the result into the JSON protocol and into child contexts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/search/local_search/recency/recency.h"

namespace kavri::local_search::recency {
namespace {

using request_env::EnvMap;

// The default reason is the one expected wherever a switch takes effect. The revision is the
// current one, so a test that needs another has to overwrite it.
RecencyPolicy policy(std::string resolution, std::string arm, std::string reason = "configured") {
  return {std::move(resolution), std::move(arm), std::string(RECENCY_POLICY_REVISION), std::move(reason)};
}

// nullopt leaves the variable out of the map, which keeps an unset switch apart from one set to an
// off value.
EnvMap switches(std::optional<std::string> document, std::optional<std::string> code) {
  EnvMap env;
  if (document) env.emplace(std::string(DOCUMENT_ENV), *document);
  if (code) env.emplace(std::string(CODE_ENV), *code);
  return env;
}

TEST(RecencyPolicy, SwitchesResolveToOneClosedPolicy) {
  // After the mode the flags stand, as the cases bear out, for a code search, a late selector and
  // several paths. An unsupported mode or either of the last two flags stops "on" but not
  // "observe": ultra with both flags set still observes.
  const RecencySurface document_fast{"fast", false, false, false};
  const RecencySurface code_fast{"fast", true, false, false};
  struct Case {
    std::optional<std::string> document, code;
    RecencySurface surface;
    RecencyPolicy expected;
  };
  // Values are trimmed and case is ignored, so " Observe " counts. A value outside the accepted
  // words, such as true, yes or apply, disables everything and does not fall back to unset. Order
  // matters where several rules apply: with "2" and "yes" the document switch is reported, and two
  // active switches are a conflict before the search kind is compared.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, document_fast, policy("disabled", "none", "all_arms_disabled")},
      {" Observe ", std::nullopt, document_fast, policy("observe", "document_mtime")},
      {"ON", "OFF", document_fast, policy("apply", "document_mtime")},
      {"true", std::nullopt, document_fast, policy("disabled", "none", "invalid_document_env")},
      {"2", "yes", document_fast, policy("disabled", "none", "invalid_document_env")},
      {" 0 ", "apply", code_fast, policy("disabled", "none", "invalid_code_env")},
      {"observe", "1", document_fast, policy("disabled", "none", "conflicting_arms")},
      {std::nullopt, "1", code_fast, policy("apply", "code_git")},
      {"observe", std::nullopt, code_fast, policy("disabled", "none", "code_mode_mismatch")},
      {std::nullopt, "observe", document_fast, policy("disabled", "none", "code_mode_mismatch")},
      {"on", std::nullopt, {"ultra", false, false, false}, policy("disabled", "none", "unsupported_mode")},
      {"observe", std::nullopt, {"ultra", false, true, true}, policy("observe", "document_mtime")},
      {"on", std::nullopt, {"normal", false, true, false}, policy("disabled", "none", "late_selector_not_evaluated")},
      {"on", std::nullopt, {"normal", false, false, true}, policy("disabled", "none", "multi_path_not_evaluated")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.value_or("<unset>") + " / " + c.code.value_or("<unset>"));
    const RecencyPolicy got = resolve_recency_request_policy(switches(c.document, c.code), c.surface);
    EXPECT_EQ(got, c.expected);
    // A refusal has to pass as a valid policy too, not just the ones that take effect.
    EXPECT_TRUE(valid_recency_policy(got));
  }
}

TEST(RecencyPolicy, AnExplicitPolicyWinsButStillPassesTheGate) {
  // On their own these switches give conflicting_arms, so a different result shows that the
  // explicit policy was used in their place.
  const EnvMap conflicting = switches("observe", "1");
  const RecencySurface fast{"fast", false, false, false};
  EXPECT_EQ(resolve_recency_request_policy(conflicting, fast, policy("apply", "document_mtime")),
            policy("apply", "document_mtime"));
  RecencyPolicy old_revision = policy("observe", "document_mtime");
  old_revision.revision = "local-recency-v0";
  // Each of the three breaks one rule: observe needs an arm, disabled must have none, and the
  // revision must be the current one. The reason invalid_policy shows that a bad policy does not
  // fall back to the switches.
  for (const RecencyPolicy& bad : {policy("observe", "none"), policy("disabled", "code_git"), old_revision}) {
    EXPECT_EQ(resolve_recency_request_policy(conflicting, fast, bad), policy("disabled", "none", "invalid_policy"));
  }
  // A valid disabled policy keeps the caller's own reason.
  EXPECT_EQ(resolve_recency_request_policy(conflicting, fast, policy("disabled", "none", "mine")),
            policy("disabled", "none", "mine"));
}

TEST(RecencyPolicy, TheProtocolDescribesTheSwitchesBeforeTheGate) {
  const Json protocol = effective_recency_protocol(switches("observe", "1"));
  // Comparing text pins the key order and number forms such as 180.0 along with the values. The
  // requested part keeps both switches, with "1" shown as apply, although the effective part
  // refuses them.
  EXPECT_EQ(protocol.dump(),
            R"({"revision":"local-recency-v1","requested":{"local_doc_tie":"observe","code_git_demotion":"apply"},)"
            R"("effective":{"resolution":"disabled","arm":"none","reason":"conflicting_arms"},)"
            R"("parameters":{"document_mtime":{"quantization":"utc_day","time_source":"filesystem_mtime"},)"
            R"("code_git":{"floor":0.65,"half_life_days":180.0,"time_source":"git_last_change_or_working_tree_mtime"},)"
            R"("limits":{"subdeadline_ms":1000,"candidate_paths":128,"git_commits":4096,"subprocess_bytes":2097152}}})");
  // An empty map means that both switches are unset; leaving the argument out is different and
  // reads the request environment.
  const Json unset = effective_recency_protocol(EnvMap{});
  EXPECT_EQ(unset["requested"], (Json{{"local_doc_tie", "disabled"}, {"code_git_demotion", "disabled"}}));
  // Without a mapping the request environment is read.
  request_env::use_request_env env(switches("on", std::nullopt));
  EXPECT_EQ(effective_recency_protocol()["effective"]["arm"], "document_mtime");
  // nullopt reads the request environment as well. The reason proves it: the switch there is on,
  // so the ultra mode is refused, whereas an empty environment would give all_arms_disabled.
  EXPECT_EQ(resolve_recency_request_policy(std::nullopt, {"ultra", false, false, false}),
            policy("disabled", "none", "unsupported_mode"));
}

TEST(RecencyPolicy, ChildContextsAreDisabledAndShareTheCancelEvent) {
  RecencyRequestContext parent;
  parent.policy = policy("observe", "document_mtime");
  parent.request_started_at = std::chrono::system_clock::now();
  parent.deadline = rt::deadline::Deadline::after(5.0);
  const RecencyRequestContext child = disabled_recency_context(parent);
  EXPECT_EQ(child.policy, policy("disabled", "none", "child_ranking_disabled"));
  // The parent has no protocol yet, so the child reports the effective part alone. Once the parent
  // has one, as further down, its requested part is carried along.
  EXPECT_EQ(child.effective_protocol(),
            (Json{{"effective", {{"resolution", "disabled"}, {"arm", "none"}, {"reason", "child_ranking_disabled"}}}}));
  EXPECT_EQ(child.request_started_at, parent.request_started_at);
  EXPECT_EQ(child.deadline, parent.deadline);
  // The event is set after the child was made, so the child sees it only if both hold the same
  // event and not a copy of its state.
  parent.cancel_event->set();
  EXPECT_TRUE(child.cancel_event->is_set());

  parent.protocol = effective_recency_protocol(switches("observe", std::nullopt));
  const RecencyRequestContext late = disabled_recency_context(parent, "late_selector_not_evaluated");
  EXPECT_EQ(late.protocol["effective"]["reason"], "late_selector_not_evaluated");
  EXPECT_EQ(late.protocol["requested"]["local_doc_tie"], "observe");
  // The new reason must go into the child's own copy; the parent goes on ranking with its protocol
  // unchanged.
  EXPECT_EQ(parent.protocol["effective"]["arm"], "document_mtime");
}

}  // namespace
}  // namespace kavri::local_search::recency
