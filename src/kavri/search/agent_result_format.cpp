/*
 * Lays a fixed set of host-facing entries over the formatter's JSON record of one search result.
 * Title and source are chosen from the result itself through fallbacks, while snippet, score and
 * reference are read out of the record, which is finally stored whole in the hit.
 */
#include "kavri/search/agent_result_format.h"

#include <string>
#include <string_view>
#include <optional>

#include "kavri/search/formatter/formatter.h"

namespace kavri::agent_result_format {

namespace {

using json = nlohmann::ordered_json;

// A text entry of the compact record: empty when it is missing, null, false or
// an empty text; any other JSON value as its text.
std::string entry_text(const json& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean() && !it->get<bool>()) return "";
  return it->dump();
}

// An empty text counts as missing, so a title of "" falls through to the file path just as an
// absent one does.
std::string first_present(const std::optional<std::string>& value, std::string_view fallback) {
  return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

json result_to_agent_hit(const models::SearchResult& result, bool include_context) {
  json raw = formatter::result_to_json_dict(result, "normal", {.include_context = include_context});
  const std::string ref = entry_text(raw, "ref");
  double score = 0.0;
  if (const auto it = raw.find("score"); it != raw.end() && it->is_number()) score = it->get<double>();

  json hit = json::object();
  hit["title"] = first_present(result.title, result.file_path);
  hit["source"] = first_present(result.remote_source_id, first_present(result.source_kind, "filesystem"));
  hit["snippet"] = entry_text(raw, "content");
  hit["score"] = score;
  hit["citation"] = ref;
  hit["ref"] = ref;
  // Moved last, because the snippet above is still read from this record.
  hit["raw"] = std::move(raw);
  return hit;
}

}  // namespace kavri::agent_result_format
