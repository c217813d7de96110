// The declared-unit judge: pages of declared units (files that declare themselves
// by a header, such as skill manifests) ask the decision judge, one card per unit,
// whether an agent doing the request would load that unit. Page rows the judge
// calls unused (use below USE_FLOOR) give their seats, in page order, to the
// off-page units of highest use; unused rows nobody replaces leave the page and
// take the rows below it along, so nothing backfills their seats. The judge never
// reorders the rows it keeps, never lengthens the page, and fails open: a failed
// card scan leaves the rows exactly as they came.
// Callers: the finalize stage of local search (outside code mode, every fused row
// judged by header), the ultra round's published page and the judge of pages
// merged from several roots.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/models/models.h"
#include "kavri/rt/deadline.h"
#include "kavri/search/local_search/types.h"

namespace kavri::clients {
class Clients;
}

namespace kavri::local_search::declared_unit_judge {

using models::SearchResult;
using types::HeaderMap;

inline constexpr double USE_FLOOR = 0.2;
inline constexpr std::size_t CARD_MAX_CHARS = 600;
inline constexpr double SCAN_CARD_OVERHEAD_TOKENS = 50.0;
inline constexpr std::string_view CARD_USE =
    "Would an agent carrying out the request load skill [{index}], because its instructions or knowledge apply "
    "directly to some part of the work?";

// Builds the row of a unit for the seat it takes; none when it cannot.
using Entrant = std::function<std::optional<SearchResult>(const std::string& key, const SearchResult& seat)>;
// Names the unit of a row, as keyed in the catalog and handed to the entrant.
using UnitKey = std::function<std::string(const SearchResult& row)>;

// The row's file_path as stored.
std::string file_path_key(const SearchResult& row);

// One card: (unit key, card text).
using Card = std::pair<std::string, std::string>;

// The header on one line, white space runs made single spaces, cut to CARD_MAX_CHARS.
std::string card(std::string_view header);
// The cards in order, cut into requests that fit the decision endpoint's input budget.
std::vector<std::vector<Card>> scan_batches(std::string_view query, const std::vector<Card>& cards);

struct ScanResult {
  std::vector<std::pair<std::string, double>> use;  // by unit key, in card order
  int calls = 0;
};
// Asks the decision judge of every card; any failure (a deadline reached before a
// batch: TimeoutError) ends the scan with that error and no partial result.
ScanResult scan(std::string_view query, const std::vector<Card>& cards, clients::Clients& clients,
                rt::deadline::Deadline deadline);

struct DeclaredUnitJudgeOptions {
  std::optional<double> deadline_s;  // absolute, on the monotonic clock; none: unbounded
  std::optional<HeaderMap> catalog;  // unit key -> declared header of every admitted unit
  Entrant entrant;
  UnitKey key = file_path_key;
};

// The new rows (the incoming ones, moved window rows and entrant rows) and the
// judge's diagnostics. `clients` may be null: the judge is then disabled. Errors of
// the key or the entrant reach the caller.
std::pair<std::vector<SearchResult>, nlohmann::ordered_json> apply_declared_unit_judge(
    const std::vector<SearchResult>& rows, std::string_view query, clients::Clients* clients, std::int64_t visible,
    const DeclaredUnitJudgeOptions& options);

// The entrant that seats a unit by the head of its file under query_root, with the
// seat's scores and the unit's declared header; project_path stamps the built rows
// of a page merged from several roots.
Entrant file_head_entrant(const std::filesystem::path& query_root, HeaderMap catalog,
                          std::optional<std::string> project_path = std::nullopt);

}  // namespace kavri::local_search::declared_unit_judge
