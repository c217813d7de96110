// The built `kavri search --mode ultra` program sends its feedback round's window
// to the configured chat endpoint as the model final sort, and the guard chain
// repairs the selector's answer before the page is published. The scripted
// endpoint answers the selector from the window it was shown: once in the visible
// order, once with the head churned (the visible page's first two rows put last,
// rows the feedback round did not admit put first). The explained trace shows the
// chain's diagnostics either way, and the churned head is put back.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri_program.h"
#include "model_endpoint_server.h"
#include "test_files.h"

namespace {

namespace ts = kavri::test_support;
using nlohmann::ordered_json;

constexpr std::string_view SELECTOR_MARK = "ranking retrieved passages for a multi-hop question";

// The selector's prompt: the user message that carries the candidate cards.
std::optional<ordered_json> selector_payload(const ts::RecordedRequest& request) {
  if (request.body.find(SELECTOR_MARK) == std::string::npos) return std::nullopt;
  const ordered_json body = request.json();
  for (const ordered_json& message : body.at("messages")) {
    if (message.value("role", "") != "user") continue;
    const ordered_json payload = ordered_json::parse(message.at("content").get<std::string>(), nullptr, false);
    if (payload.is_object() && payload.contains("candidates")) return payload;
  }
  return std::nullopt;
}

bool feedback_admitted(const ordered_json& card) {
  return card.at("candidate_source").get<std::string>().find("feedback_admitted") != std::string::npos;
}

// The ids the selector answers: the window in visible order, or churned so that
// the rows the feedback round did not admit and the visible head does not hold
// come first and the visible head comes last.
std::vector<std::string> selector_answer(const ordered_json& payload, bool churn_head) {
  std::vector<std::pair<int, std::string>> ranked;
  for (const ordered_json& card : payload.at("candidates")) {
    const ordered_json& visible = card.at("visible_rank");
    const int rank = visible.is_number() ? visible.get<int>() : 1000;
    int order = rank;
    if (churn_head) order = rank <= 2 ? 2000 + rank : (feedback_admitted(card) ? 1000 + rank : rank);
    ranked.emplace_back(order, card.at("id").get<std::string>());
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> ids;
  const auto expected = payload.at("expected_count").get<std::size_t>();
  for (const auto& [order, id] : ranked) {
    if (ids.size() < expected) ids.push_back(id);
  }
  return ids;
}

class FinalSortGuardChainProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ts::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
    tree_.write("history/bridge.md",
                "# Kestrel Bridge\n\nThe Kestrel Bridge was designed by Marta Vellacourt and opened in 1931.\n");
    tree_.write("history/engineer.md",
                "# Engineers of the valley\n\nMarta Vellacourt studied engineering at Orvane Polytechnic.\n");
    for (const char* topic : {"traffic", "repairs", "tolls", "lighting", "paint", "flooding", "railings", "piers"}) {
      // Query words without the bridge's name: the feedback round, which follows
      // the names it found, admits none of these pages.
      tree_.write(std::string("history/") + topic + ".md",
                  std::string("# Bridge ") + topic + "\n\nThe " + topic +
                      " of the old bridge were designed by the river board; a kestrel nests under it.\n");
    }
    tree_.write("other/notes.md", "# Notes\n\nThe kestrel is a small falcon.\n");
    home_.write("home/.keep", "");
  }

  // The model final sort's meta of an explained ultra search whose selector the
  // endpoint answers as `churn_head` says; `prompt` receives the selector's window.
  ordered_json final_sort_meta(bool churn_head, ordered_json& prompt) {
    ts::ModelEndpointServer server;
    server.on("/v1/chat/completions", [churn_head](const ts::RecordedRequest& request) {
      const std::optional<ordered_json> payload = selector_payload(request);
      const std::string content =
          payload ? ordered_json{{"ranked_result_ids", selector_answer(*payload, churn_head)}}.dump() : "ok";
      if (request.json().value("stream", false)) return ts::make_chat_stream({content});
      return ts::make_chat_completion(content);
    });
    std::vector<std::string> env = ts::private_program_env(home_.path("home"));
    env.push_back("NLTK_DATA=" + ts::write_test_tagger(home_.path("nltk")));
    env.push_back("KAVRI_LLM_URL=" + server.base_url() + "/v1");
    env.push_back("KAVRI_LLM_MODEL=chat");
    const ts::KavriRun run =
        ts::run_kavri({"search", "--mode", "ultra", "--json", "--explain", "who designed the kestrel bridge",
                       tree_.path("history"), tree_.path("other")},
                      std::nullopt, std::chrono::seconds(120), env);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const auto& request : server.requests("/v1/chat/completions")) {
      if (auto payload = selector_payload(request)) prompt = std::move(*payload);
    }
    // Two roots, so that the explained page carries each root's own trace.
    const ordered_json page = ordered_json::parse(run.out);
    for (const ordered_json& root : page.at("_meta").at("path_traces")) {
      if (!root.at("path").get<std::string>().ends_with("history")) continue;
      return root.at("trace").at("noindex").at("ultra_feedback").at("llm_final_sort");
    }
    ADD_FAILURE() << "no trace of the history root in " << run.out;
    return ordered_json::object();
  }

  static std::set<std::string> head_files(const ordered_json& files) {
    std::set<std::string> head;
    for (std::size_t i = 0; i < 2 && i < files.size(); ++i) head.insert(files.at(i).get<std::string>());
    return head;
  }

  ts::TempTree tree_{"kavri-guard-chain-tree"};
  ts::TempTree home_{"kavri-guard-chain-home"};
};

TEST_F(FinalSortGuardChainProgram, TheChainRecordsItsGuardsAndTheHeadGuardUndoesAChurnedHead) {
  struct Case {
    bool churn_head;
    bool head_restored;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.churn_head ? "churned head" : "visible order");
    ordered_json prompt;
    const ordered_json meta = final_sort_meta(c.churn_head, prompt);
    SCOPED_TRACE(meta.dump());
    ASSERT_TRUE(prompt.is_object()) << "the selector was asked";
    ASSERT_EQ(meta.at("reason"), "selected");

    // Every guard of the chain left its count, and the chain its provenance.
    for (const char* key : {"head_guard_restored", "visible_guard_restored", "relation_tail_promoted",
                            "tail_coverage_promoted", "feedback_tail_promoted", "visible_feedback_tail_promoted",
                            "feedback_top5_promoted", "relation_entity_tail_promoted", "feedback_top5_candidates",
                            "visible_feedback_tail_candidates", "relation_entity_tail_candidates",
                            "selected_state_restored", "selected_membership_restored", "page_diversity_dropped"}) {
      EXPECT_TRUE(meta.at(key).is_number_integer()) << key;
    }
    const ordered_json& ordered = meta.at("ordered_files");
    ASSERT_EQ(meta.at("selection_provenance").size(), ordered.size());
    EXPECT_EQ(meta.at("selected"), prompt.at("expected_count"));

    // The published head holds the fallback page's first two rows: the selector
    // kept them, or the head guard put them back.
    ASSERT_GE(meta.at("fallback_files").size(), 3u);
    EXPECT_EQ(head_files(ordered), head_files(meta.at("fallback_files")));
    EXPECT_EQ(meta.at("head_guard_restored").get<std::int64_t>() > 0, c.head_restored);
  }
}

}  // namespace
