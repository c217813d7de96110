// `eval`: its defaults mark every gate off, and values are only typed, never judged.
#include <gtest/gtest.h>

#include "command_cases.h"

namespace {

using namespace kavri_test_cli;
using argparse::Namespace;
using argparse::Value;

// Suffixes for the five per-metric option families built in the loop below; four names times five
// families give twenty expected fields. A metric added here without its options in the parser
// fails the defaults test.
const char* const METRICS[] = {"ndcg", "recall", "mrr", "precision"};

TEST(EvalCommand, ADatasetAloneLeavesEveryGateOff) {
  // Only the required positional is given, so every other field below comes from a declared
  // default.
  Namespace ns = parsed({"eval", "cases.jsonl"});
  EXPECT_EQ(handler_name(ns), "cmd_eval");
  // Value() is the none value, distinct from 0 and from an empty text: the two latency limits
  // start as none, while counts such as min_paired_cases start at 0.
  Fields expected{{"dataset", "cases.jsonl"},    {"path", "."},
                  {"mode", "normal"},            {"top_k", 10},
                  {"json_output", false},        {"bootstrap_samples", 0},
                  {"bootstrap_seed", 42},        {"significance_samples", 0},
                  {"significance_seed", 42},     {"significance_scope", "overall"},
                  {"trace_level", "summary"},    {"regression_source", "auto"},
                  {"regression_scope", "overall"}, {"gate_mode", "overall"},
                  {"max_latency_ms", Value()},   {"max_latency_p95_ms", Value()},
                  {"latency_scope", "overall"},  {"min_paired_cases", 0},
                  {"max_failed_cases", 0},       {"top_failures", 10}};
  // These path fields default to an empty text rather than none, so a check for none would miss an
  // omitted path.
  for (const char* path : {"out", "failures_out", "history", "trial_out", "trace_dir", "phase1_replay_dir", "baseline"})
    expected.emplace_back(path, "");
  // The off value differs by family: a minimum is off at 0.0 and a drop limit at -1.0, while the
  // delta, probability and win-rate gates are off when none. For ndcg that gives min_ndcg 0.0,
  // max_ndcg_drop -1.0 and min_ndcg_delta none.
  for (const char* m : METRICS) {
    expected.emplace_back(std::string("min_") + m, 0.0);
    expected.emplace_back(std::string("max_") + m + "_drop", -1.0);
    expected.emplace_back(std::string("min_") + m + "_delta", Value());
    expected.emplace_back(std::string("min_prob_better_") + m, Value());
    expected.emplace_back(std::string("min_win_rate_") + m, Value());
  }
  for (const auto& [k, v] : expected) {
    // ASSERT ends the test at the first field that is not stored, so at() is reached just for
    // names known to exist.
    ASSERT_TRUE(ns.contains(k)) << k;
    EXPECT_EQ(ns.at(k), v) << k;
  }
  // The average thresholds are numbers, not the texts they were declared as.
  EXPECT_TRUE(ns.at("min_ndcg").is_double());
  // Nothing else is stored: no machine output switch, no stray gate.
  EXPECT_EQ(ns.size(), expected.size() + 3) << ns.repr();  // + func, verbose, command
}

TEST(EvalCommand, ValuesPassUnjudged) {
  // A row pairs options with the fields they change. Text is converted to the field's type, so "1"
  // for a probability becomes 1.0, but its range is not checked: a top_k of -3 and the mode "warp"
  // both pass. A negative number after an option is read as its value, not as another option.
  const std::vector<std::pair<std::vector<std::string>, Fields>> cases{
      {{"--gate-mode", "fast"}, {{"gate_mode", "fast"}}},
      {{"--gate-mode", "best"}, {{"gate_mode", "best"}}},
      {{"--gate-mode", "all-modes", "--latency-scope", "all-modes"},
       {{"gate_mode", "all-modes"}, {"latency_scope", "all-modes"}}},
      {{"--mode", "fast,normal"}, {{"mode", "fast,normal"}}},
      {{"--mode", "warp"}, {{"mode", "warp"}}},
      {{"-m", "500"}, {{"top_k", 500}}},
      {{"--max-count", "-3"}, {{"top_k", -3}}},
      {{"--max-ndcg-drop", "-0.02"}, {{"max_ndcg_drop", -0.02}}},
      {{"--min-recall", "0.8", "--min-win-rate-mrr", "0.5", "--min-prob-better-precision", "1"},
       {{"min_recall", 0.8}, {"min_win_rate_mrr", 0.5}, {"min_prob_better_precision", 1.0}}},
      {{"--max-latency-p95-ms", "250", "--min-precision-delta", "-0.01"},
       {{"max_latency_p95_ms", 250.0}, {"min_precision_delta", -0.01}}},
      {{"--regression-source", "previous", "--significance-scope", "all-modes", "--trace-level", "full"},
       {{"regression_source", "previous"}, {"significance_scope", "all-modes"}, {"trace_level", "full"}}},
      {{"--bootstrap-samples", "1000", "--history", "h.jsonl", "--json"},
       {{"bootstrap_samples", 1000}, {"history", "h.jsonl"}, {"json_output", true}}},
  };
  for (const auto& [options, fields] : cases) {
    // argv is rebuilt for each row with the required dataset first, so a failure can come just
    // from the options under test.
    std::vector<std::string> argv{"eval", "d.jsonl"};
    argv.insert(argv.end(), options.begin(), options.end());
    expect_fields(argv, fields);
  }
}

TEST(EvalCommand, UsageErrors) {
  // Options with a fixed choice list are refused here, unlike --mode, which takes free text. "2.5"
  // is an error for an integer rather than being cut to 2, and --min-ndcg-del is not completed to
  // the longer delta option, so both it and its value are reported as unrecognized.
  expect_reasons({
      {{"eval"}, "the following arguments are required: dataset"},
      {{"eval", "d", "--gate-mode", "turbo"},
       "argument --gate-mode: invalid choice: 'turbo' (choose from 'overall', 'best', 'all-modes', 'fast', 'normal', "
       "'ultra')"},
      {{"eval", "d", "--regression-source", "last"},
       "argument --regression-source: invalid choice: 'last' (choose from 'auto', 'baseline', 'previous')"},
      {{"eval", "d", "--latency-scope", "best"},
       "argument --latency-scope: invalid choice: 'best' (choose from 'overall', 'all-modes')"},
      {{"eval", "d", "--trace-level", "all"},
       "argument --trace-level: invalid choice: 'all' (choose from 'summary', 'diagnostic', 'full')"},
      {{"eval", "d", "-m", "ten"}, "argument -m/--max-count: invalid int value: 'ten'"},
      {{"eval", "d", "--min-ndcg", "high"}, "argument --min-ndcg: invalid float value: 'high'"},
      {{"eval", "d", "--top-failures", "2.5"}, "argument --top-failures: invalid int value: '2.5'"},
      {{"eval", "d", "--min-ndcg-del", "0.1"}, "unrecognized arguments: --min-ndcg-del 0.1"},
  });
}

TEST(EvalCommand, HelpTexts) {
  const std::string help = parse({"eval", "--help"}).out;
  // The doubled percent sign of the template prints once.
  EXPECT_NE(help.find("Bootstrap sample count for 95% confidence intervals\n"), std::string::npos) << help;
  // A doubled percent sign left anywhere in the output would mean that some help text was printed
  // without being formatted.
  EXPECT_EQ(help.find("%%"), std::string::npos);
  // -m has no help text: only its value form is listed.
  EXPECT_NE(help.find("\n  -m TOP_K, --max-count TOP_K\n"), std::string::npos) << help;
  EXPECT_NE(help.find("\n\nEvaluate retrieval quality from JSONL dataset\n"), std::string::npos);
}

}  // namespace
