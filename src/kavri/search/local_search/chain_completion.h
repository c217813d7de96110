// Reasoning-chain completion: judged next-hop passages for an ultra-mode document
// page.
//
// A later-hop passage of a multi-hop question shares no words with the question; it
// is linked to it only by an entity that the previous hop's passage names, and that
// passage is by then on the page. Such an entity occurs in few files, so once the
// right one is known its retrieval is exact and cheap; what this stage adds is a
// judgement with the whole chain in view. The decision judge cannot generate names,
// so it chooses among entity spans the page itself already names.
//
// One round takes the entity spans of the visible page that the question does not
// name, searches all of them in one ripgrep dispatch through the search's source,
// keeps the rare ones that reach beyond the page, asks the judge (call A) which are
// intermediate entities whose own facts are still missing, windows and fuses the
// off-page passages of the chosen ones into a bounded pool, asks the judge (call B)
// how needed every page row and every candidate is, and swaps at most one row: the
// most-needed candidate for the least-needed row of the unprotected half, only when
// judged more needed, and only when the terminal weak-tail gate keeps the swapped
// page unchanged. The page never grows. Rounds repeat on the new page (a swap
// completes one link and changes which hop is missing) and stop at the first round
// without a swap, after MAX_ROUNDS at most.
//
// Caller: the ultra feedback round of the local search pipeline driver, once per
// document search after every late selector has settled the page; it keeps the
// returned page and stores the record under "chain_completion" of its ultra
// feedback meta. Without a configured decision judge the stage makes no call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/models/models.h"
#include "kavri/search/local_search/normal_bridge.h"
#include "kavri/search/local_search/types.h"

namespace kavri::clients {
class Clients;
}  // namespace kavri::clients

namespace kavri::local_search::chain_completion {

using models::CandidateChunk;
using models::SearchResult;
using types::NamedList;
using types::NoIndexQueryPlan;
using types::RgMatch;

// ---- Module constants ----------------------------------------------------------------

// An entity is reachable only when it matches in 1..MAX_ENTITY_FILES distinct files.
inline constexpr std::size_t MAX_ENTITY_FILES = 60;
// Lowest call-A probability at which an entity can be chosen (inclusive).
inline constexpr double ENTITY_FLOOR = 0.3;
inline constexpr std::size_t MAX_ENTITIES = 4;
// The candidate pool's size cap; also each entity's file and chunk cap.
inline constexpr std::int64_t MAX_CANDIDATES = 24;
// Both raw match caps of the entity dispatch.
inline constexpr std::int64_t RAW_MATCHES = 400;
// Wall budget of one round, seconds.
inline constexpr double WALL_S = 6.0;
inline constexpr int MAX_ROUNDS = 2;

// Splits a span at a lowercase relational connector with white space on both sides
// (case-sensitive).
inline constexpr std::string_view RELATIONAL_SPLIT = R"(\s+(?:in|at|from|to|on|with|for|a|an)\s+)";

// The question of judge call A, with the placeholder {entity}.
inline constexpr std::string_view ENTITY_QUESTION =
    "Is \"{entity}\" an intermediate entity of the reasoning chain whose own facts, stated in a further "
    "passage that mentions it, are still needed to answer the question and are not already given by the "
    "passages above?";

// Fuses one entity's candidate chunks: (query, chunks, target entity) -> ranked rows.
using ChainFusion = std::function<std::vector<SearchResult>(
    const std::string& query, const std::vector<CandidateChunk>& chunks, const std::string& target)>;

// The source-owned acquisition the stage uses, and nothing else: the bridge pass's
// merged dispatch and windowed chunk building, and the file a match names.
struct ChainSource : normal_bridge::BridgeSource {
  // The file a match names, as page rows name files (a ripgrep path may be absolute
  // where rows carry a display path); absent: the match path itself.
  std::function<std::string(const std::string& match_path)> match_file;
};

// The ChainSource of a search's source; `source` must outlive it.
template <types::LocalFeedbackSource S>
ChainSource chain_source(S& source) {
  ChainSource out;
  static_cast<normal_bridge::BridgeSource&>(out) = normal_bridge::bridge_source(source);
  return out;
}

// ---- The stage --------------------------------------------------------------------------

// The new page (visible rows, at most one replaced per swapping round, then the
// overflow rows unchanged; always as many rows as `page`) and the stage record:
// {"enabled": false} without a decision judge; {"enabled": true, "swaps": 0,
// "reason": "page_too_short", "rounds": []} when no visible row is unprotected;
// otherwise {"enabled": true, "swaps", "reason" (the last round's), "rounds"}.
// `clients` may be null (no judge). `deadline_s`: absolute monotonic seconds,
// none for no caller deadline.
std::pair<std::vector<SearchResult>, nlohmann::ordered_json> complete_reasoning_chain(
    const std::string& query, const std::vector<SearchResult>& page, const ChainSource& source,
    const ChainFusion& fuse, clients::Clients* clients, std::int64_t top_k,
    std::optional<double> deadline_s = std::nullopt);

namespace detail {

// One round over the visible rows: the rows after it and its round record. The
// first `protect` rows are never displaced.
std::pair<std::vector<SearchResult>, nlohmann::ordered_json> complete_once(
    const std::string& query, const std::vector<SearchResult>& rows, const ChainSource& source,
    const ChainFusion& fuse, clients::Clients& clients, std::int64_t top_k, std::size_t protect,
    std::optional<double> deadline_s);

// The entity spans the rows name and the query does not, in order of first
// occurrence, one per case-folded key, the form met first kept.
std::vector<std::string> page_entities(const std::string& query, const std::vector<SearchResult>& page);

}  // namespace detail

}  // namespace kavri::local_search::chain_completion
