// `eval`: retrieval quality over a JSONL dataset of cases, with the gates a benchmark
// script sets on it. The parser only collects the thresholds; the evaluation applies
// them, and reads none, a negative drop and a zero count as "gate off".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/cli/parser/parser.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Value;

// The four metrics every gate family runs over, in this order: (option word, label).
constexpr std::pair<std::string_view, std::string_view> METRICS[] = {
    {"ndcg", "NDCG"}, {"recall", "Recall"}, {"mrr", "MRR"}, {"precision", "Precision"}};

// Turns an option into its record key: `--max-latency-p95-ms` loses its first two characters and
// becomes `max_latency_p95_ms`. The cut is unchecked, so only long options belong here: `-m` would
// give an empty key, and a string under two characters would throw.
std::string dest_of(std::string_view option) {
  std::string out(option.substr(2));
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

// The default is text rather than none, so the record holds a string under this key whether or not
// the option was typed.
void add_text(argparse::ArgumentParser& p, const std::string& option, std::string help) {
  p.add_argument({option}, {.default_value = Value(""), .help = std::move(help), .dest = dest_of(option)});
}

// The fallback goes in as a number while typed text passes through the int conversion, so the
// reader gets an integer either way.
void add_int(argparse::ArgumentParser& p, const std::string& option, std::int64_t fallback, std::string help) {
  p.add_argument({option}, {.default_value = Value(fallback),
                            .type = argparse::int_type(),
                            .help = std::move(help),
                            .dest = dest_of(option)});
}

// A number option; without a default it stays none, the mark of a gate that is off.
void add_number(argparse::ArgumentParser& p, const std::string& option, std::optional<Value> fallback,
                std::string help) {
  // The fallback may be text, which the float conversion turns into a number, or a double such as
  // -1.0, which is already one. With nullopt the key stays none, so an explicitly typed 0 can
  // still be told from an omitted option.
  p.add_argument({option}, {.default_value = std::move(fallback),
                            .type = argparse::float_type(),
                            .help = std::move(help),
                            .dest = dest_of(option)});
}

// Shared by the significance, regression and latency gates so that they keep the same two words
// and the same default. `--gate-mode` accepts more values and is declared on its own.
void add_scope(argparse::ArgumentParser& p, const std::string& option, std::string help) {
  p.add_argument({option}, {.default_value = Value("overall"),
                            .choices = std::vector<Value>{"overall", "all-modes"},
                            .help = std::move(help),
                            .dest = dest_of(option)});
}

}  // namespace

// Declares inputs and outputs first, then the gates. Five gate families are generated from
// METRICS, twenty options in all, and their record keys follow from the option names: `ndcg`
// yields `min_ndcg`, `max_ndcg_drop`, `min_ndcg_delta`, `min_prob_better_ndcg` and
// `min_win_rate_ndcg`. Renaming a metric word therefore renames five options and five keys at
// once, and the evaluation has to read the new keys.
argparse::ArgumentParser& add_eval_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(subparsers, "eval", std::string(catalog::PLUMBING),
                                                          {.help = "Evaluate retrieval quality from JSONL dataset"});
  // The one positional, without nargs or a default, so a call that omits it fails during parsing.
  p.add_argument({"dataset"}, {.help = "JSONL dataset path"});
  p.add_argument({"--path"}, {.default_value = Value("."), .help = "Default root path for cases without path (default: .)"});
  // Text, not a choice: one mode or a comma-separated sweep, checked by the evaluation.
  p.add_argument({"--mode"}, {.default_value = Value("normal"),
                              .help = "Mode or comma-separated modes to sweep (e.g. normal or fast,normal)"});
  p.add_argument({"-m", "--max-count"}, {.default_value = Value(10), .type = argparse::int_type(), .dest = "top_k"});
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"});
  // Help texts go through argparse's percent formatting, so the doubled sign prints as a single
  // `%`; a lone one would be read as the start of a format specifier.
  add_int(p, "--bootstrap-samples", 0, "Bootstrap sample count for 95%% confidence intervals (default: 0=disabled)");
  // A fixed default seed, the same as for significance below, so two runs with no seed typed are
  // handed the same one.
  add_int(p, "--bootstrap-seed", 42, "Bootstrap RNG seed (default: 42)");
  add_int(p, "--significance-samples", 0, "Paired bootstrap samples for baseline significance (default: 0=disabled)");
  add_int(p, "--significance-seed", 42, "Significance RNG seed (default: 42)");
  add_scope(p, "--significance-scope", "Significance/win-rate gate scope: overall or all paired modes");
  add_text(p, "--out", "Write summary JSON to file");
  add_text(p, "--failures-out", "Write hardest cases as JSONL");
  add_text(p, "--history", "Append run metrics to JSONL history file");
  add_text(p, "--trial-out", "Append quality-run trial ledger JSONL");
  add_text(p, "--trace-dir", "Write eval trace JSONL files into this directory");
  add_text(p, "--phase1-replay-dir", "Capture a complete no-gold Phase-1 replay trace under this directory");
  // Has a default of its own, so the record carries a level even when `--trace-dir` is omitted;
  // its presence does not show that tracing was asked for.
  p.add_argument({"--trace-level"}, {.default_value = Value("summary"),
                                     .choices = std::vector<Value>{"summary", "diagnostic", "full"},
                                     .help = "Trace detail level for --trace-dir (default: summary)",
                                     .dest = "trace_level"});
  add_text(p, "--baseline", "Baseline summary JSON for delta report");
  p.add_argument({"--regression-source"}, {.default_value = Value("auto"),
                                           .choices = std::vector<Value>{"auto", "baseline", "previous"},
                                           .help = "Source for regression gate deltas (default: auto)",
                                           .dest = "regression_source"});
  add_scope(p, "--regression-scope", "Regression gate scope: overall avg delta or per-mode deltas");
  // Three summary words come first, then the names from the common mode list, so a mode added
  // there becomes a valid gate mode without a change here. The vector is moved into the
  // declaration below and must not be used after that.
  std::vector<Value> gate_modes{"overall", "best", "all-modes"};
  for (const std::string& m : common::MODE_CHOICES()) gate_modes.emplace_back(m);
  p.add_argument({"--gate-mode"}, {.default_value = Value("overall"),
                                   .choices = std::move(gate_modes),
                                   .help = "Threshold scope: overall avg, best mode, all modes, or a specific mode",
                                   .dest = "gate_mode"});

  // Converted like a typed value, so the record holds the number 0.0.
  for (const auto& [word, label] : METRICS)
    add_number(p, "--min-" + std::string(word), Value("0.0"),
               "Fail if avg " + std::string(label) + "@k is below threshold");
  // None rather than a number marks these two limits as unset, which leaves every number, 0
  // included, usable as a real limit.
  add_number(p, "--max-latency-ms", std::nullopt, "Fail if avg latency (ms) exceeds threshold (disabled when omitted)");
  add_number(p, "--max-latency-p95-ms", std::nullopt,
             "Fail if p95 latency (ms) exceeds threshold (disabled when omitted)");
  add_scope(p, "--latency-scope", "Latency gate scope: overall or all modes");
  // The metric word sits in the middle here, giving `--max-recall-drop` and the key
  // `max_recall_drop`. Unlike the other optional gates, this family stores a number, -1.0, when
  // nothing is typed.
  for (const auto& [word, label] : METRICS)
    add_number(p, "--max-" + std::string(word) + "-drop", Value(-1.0),
               "Fail if " + std::string(label) +
                   "@k delta drops below this value (negative threshold, disabled when <0)");
  // A delta of 0 is a meaningful demand, namely no loss against the source, so a numeric default
  // could not stand for an omitted gate.
  for (const auto& [word, label] : METRICS)
    add_number(p, "--min-" + std::string(word) + "-delta", std::nullopt,
               "Require " + std::string(label) + "@k delta >= threshold vs regression source (disabled when omitted)");
  for (const auto& [word, label] : METRICS)
    add_number(p, "--min-prob-better-" + std::string(word), std::nullopt,
               "Require significance prob_better for " + std::string(label) +
                   "@k >= threshold (disabled when omitted)");
  // The metric word ends the name, as in `--min-win-rate-mrr` with the key `min_win_rate_mrr`.
  for (const auto& [word, label] : METRICS)
    add_number(p, "--min-win-rate-" + std::string(word), std::nullopt,
               "Require paired case win-rate for " + std::string(label) + "@k >= threshold (disabled when omitted)");
  // The counts use 0 as their default where the ratio gates use none, so for them an omitted
  // option and a typed 0 look the same in the record.
  add_int(p, "--min-paired-cases", 0,
          "Require at least this many paired cases for significance/win-rate gates (default: 0=disabled)");
  add_int(p, "--max-failed-cases", 0, "Fail if error case count exceeds threshold (default: 0)");
  add_int(p, "--top-failures", 10, "How many hardest cases to include in report (default: 10)");
  // Stores the handler under `func`, next to the parsed values, so the caller can run the command
  // without looking it up by name.
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

}  // namespace kavri::cli::parser
