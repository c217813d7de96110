// Small data carriers for local no-index search.
//
// The retrieval plan record that every stage from planning to fusion passes
// around, the keyword set of one merged ripgrep dispatch, the statistics of an
// independent plan scan, and the one predicate on plan names. Records are values:
// built once by their producer (the plan builders, the merged dispatch) and only
// read afterwards, also across worker threads, so no lock guards them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavri::local_search::types {

// One retrieval rewrite used by the noindex pipeline.
struct NoIndexQueryPlan {
  std::string name;
  std::string query_text;
  // Priority order: fixed strings, or regular expressions when match_mode is "regex".
  std::vector<std::string> keywords;
  double semantic_weight = 0.0;
  // Exact per-keyword scores; absent when consumers derive weights themselves.
  std::optional<std::map<std::string, double>> kw_scores;
  std::string match_mode = "fixed";  // "fixed" or "regex"
  bool independent_support = true;

  bool operator==(const NoIndexQueryPlan&) const = default;
};

// The keyword set of one merged ripgrep dispatch over all plans.
struct MergedKeywordSelection {
  std::vector<std::string> keywords;  // dispatch order
  // Plan name -> that plan's searched keywords, in plan order.
  std::vector<std::pair<std::string, std::vector<std::string>>> plan_keywords;
  std::int64_t merged_max = 0;  // per-file match limit of the merged scan
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
};

// DF and its matched-file population from an independent plan scan.
struct PlanLexicalStats {
  std::map<std::string, std::int64_t> doc_freqs;
  std::int64_t total_docs = 0;

  bool operator==(const PlanLexicalStats&) const = default;
};

// Whether a plan is one sentence group of a multi-ask request.
bool is_query_operand_plan(std::string_view name) noexcept;

}  // namespace kavri::local_search::types
