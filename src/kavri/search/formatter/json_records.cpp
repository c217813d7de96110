// The machine-readable side of the formatter: JSON projections of one row and the
// structured error object.
#include "kavri/search/formatter/formatter.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/web/web_evidence.h"

namespace kavri::formatter {

namespace text = rt::text;
using Json = nlohmann::ordered_json;

namespace {

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

double round4(double value) { return rt::pyfmt::py_round(value, 4); }

// Keeps absent (null) apart from empty (""); put_non_empty drops both.
Json opt_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The page address of a web row.
std::string web_link(const SearchResult& result) {
  // The page address comes first here, while display_file_path prefers remote_url. For a row that
  // carries both, the source url can therefore differ from its ref.
  if (non_empty(result.web_url)) return *result.web_url;
  if (non_empty(result.remote_url)) return *result.remote_url;
  return result.file_path;
}

// The kind and url keys are written for any row; the metadata adds only the keys listed here, so
// other provider fields do not reach the output.
Json web_source(const SearchResult& result) {
  Json source = Json::object();
  source["kind"] = "web";
  source["url"] = web_link(result);
  if (result.remote_meta && result.remote_meta->is_object()) {
    const Json& meta = *result.remote_meta;
    for (const char* key : {"published_date", "evidence_level", "provider_requested", "provider_actual"}) {
      const auto entry = meta.find(key);
      // The type is checked before the conversion because get<std::string>() throws on a number or
      // null. A value of blanks alone is dropped after stripping.
      if (entry == meta.end() || !entry->is_string()) continue;
      const std::string value = text::strip(entry->get<std::string>());
      if (!value.empty()) source[key] = value;
    }
    // Only real booleans: a "true" string or a 1 claims nothing.
    for (const char* key : {"answer_ready", "has_full_text"}) {
      const auto entry = meta.find(key);
      if (entry != meta.end() && entry->is_boolean()) source[key] = entry->get<bool>();
    }
  }
  return source;
}

// Returns a pointer into the row's own metadata, so it must not outlive the row. Null covers all
// the misses alike: another source kind, no metadata, or a "metadata" entry that is not an object.
const Json* stdin_record_metadata(const SearchResult& result) {
  if (result.remote_source_kind.value_or("") != "stdin_record") return nullptr;
  if (!result.remote_meta || !result.remote_meta->is_object()) return nullptr;
  const auto metadata = result.remote_meta->find("metadata");
  if (metadata == result.remote_meta->end() || !metadata->is_object()) return nullptr;
  return &*metadata;
}

// The null for a missing key is meant for put_non_empty, which then writes nothing.
Json field_or_null(const Json& object, const char* key) {
  const auto entry = object.find(key);
  return entry == object.end() ? Json(nullptr) : *entry;
}

// The docid and mode keys are present even for a bare row; scores, channels and the text fields
// appear only when they hold something.
Json debug_object(const SearchResult& result, std::string_view search_mode) {
  Json debug = Json::object();
  debug["docid"] = stable_docid(result);
  debug["mode"] = std::string(search_mode);
  Json scores = result_score_details(result);
  if (!scores.empty()) debug["scores"] = std::move(scores);
  const std::vector<std::string> channels = result_channels(result);
  if (!channels.empty()) debug["channels"] = channels;
  // The table holds pointers to the row's optionals, so nothing is copied until a value is
  // written. In the loop the first asterisk reaches the optional and the second its string.
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"source_kind", &result.source_kind},   {"extractor", &result.extractor},
      {"text_owner", &result.text_owner},     {"visual_state", &result.visual_state},
      {"line_semantics", &result.line_semantics}, {"project_path", &result.project_path},
      {"source_class", &result.source_class}, {"memory_kind", &result.memory_kind},
      {"memory_date", &result.memory_date},   {"entity_key", &result.entity_key},
      {"scope_origin", &result.scope_origin}, {"query_class", &result.query_class},
      {"intent_used", &result.intent_used},
  };
  for (const auto& [key, value] : fields)
    if (non_empty(*value)) debug[key] = **value;
  return debug;
}

}  // namespace

std::string json_line(const Json& value) {
  rt::json_text::DumpOptions options;
  options.ensure_ascii = false;
  return rt::json_text::dumps(value, options);
}

// The type tests come first because get_ref throws on anything but a string. Numbers and booleans
// pass all three checks, so 0 and false are kept. A dropped value leaves an entry already under
// the key untouched, while a written one replaces it.
void put_non_empty(Json& target, const std::string& key, Json value) {
  if (value.is_null()) return;
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return;
  if ((value.is_array() || value.is_object()) && value.empty()) return;
  target[key] = std::move(value);
}

// The id depends on display_path, so a row hashed before assign_multi_root_display_paths and again
// after it can get two different ids. Compute ids only once the paths are settled.
std::string stable_docid(const SearchResult& result) {
  // The shown path names the root on a multi-root page, where the same relative
  // path under two roots would otherwise share one id.
  if (non_empty(result.display_path)) return rt::digest::sha1_hex(*result.display_path).substr(0, 8);
  if (result.docid) {
    const std::string docid = text::strip(*result.docid);
    // The cut is by code points, so a multi-byte character is not split. The hashes are plain
    // hexadecimal, where substr does the same. A docid of blanks alone falls through to the hash
    // of file_path.
    if (!docid.empty()) return text::cp_prefix(docid, 8);
  }
  return rt::digest::sha1_hex(result.file_path).substr(0, 8);
}

std::string result_summary(const SearchResult& result) {
  if (non_empty(result.short_summary)) return text::strip(*result.short_summary);
  // Rows with virtual lines are summarised from raw_content, the others from display_content with
  // its image references rewritten.
  const std::string content = text::strip(uses_virtual_lines(result) ? raw_content(result) : display_content(result));
  if (content.empty()) return "";
  // Lines are joined before the cut so that the 160 characters are counted on the flattened text.
  // The outer strip removes a blank that the cut may leave at the end.
  return text::strip(safe_truncate_snippet(text::join(" ", text::splitlines(content)), 160));
}

// For "a.md", start 12 and end 20 give "a.md:12-20", while an end of 12 or none gives "a.md:12". A
// start of zero or less gives the path alone. A missing end is nullopt here, whereas
// format_result_location reads an end of 0 as missing.
std::string result_ref(std::string_view file_path, std::int64_t start_line, std::optional<std::int64_t> end_line) {
  if (file_path.empty()) return "";
  const std::string path(file_path);
  if (start_line <= 0) return path;
  if (end_line && *end_line != start_line)
    return path + ":" + std::to_string(start_line) + "-" + std::to_string(*end_line);
  return path + ":" + std::to_string(start_line);
}

std::vector<std::string> result_channels(const SearchResult& result) {
  std::vector<std::string> channels;
  if (result.vec_score > 0) channels.emplace_back("embedding");
  if (result.fts_score > 0) channels.emplace_back("bm25");
  // A null normalized score means the row was never validly reranked.
  if (result.rerank_norm) channels.emplace_back("rerank");
  return channels;
}

// The plain doubles have no absent state, so zero stands for it and is left out; the two optionals
// are written whenever set, even at zero. The zero test runs before rounding, so 0.00004 still
// appears, as 0.0.
Json result_score_details(const SearchResult& result) {
  Json scores = Json::object();
  const std::pair<const char*, double> nonzero[] = {{"vec", result.vec_score},
                                                    {"fts", result.fts_score},
                                                    {"rerank", result.rerank_score},
                                                    {"rrf", result.rrf_score},
                                                    {"source", result.source_score}};
  for (const auto& [key, value] : nonzero)
    if (value != 0) scores[key] = round4(value);
  if (result.rerank_norm) scores["rerank_norm"] = round4(*result.rerank_norm);
  if (result.llm_relevance) scores["llm"] = round4(*result.llm_relevance);
  return scores;
}

// Keys come out in the order they are first set, since ordered_json keeps insertion order; moving
// a step moves its key in the output. Optional parts are left out rather than written as null.
Json result_to_json_dict(const SearchResult& result, std::string_view search_mode, const JsonRecordOptions& options) {
  Json out = Json::object();
  out["ref"] = format_result_location(result, true, "");
  out["score"] = round4(result.score);
  out["type"] = result.result_type;
  out["content"] = formatted_content(result);
  // The scope gates the whole group: without it, completeness, truncation reason and retrieve
  // range are not written even when the row has them.
  if (non_empty(result.content_scope)) {
    out["content_scope"] = *result.content_scope;
    if (result.content_complete) out["content_complete"] = *result.content_complete;
    if (non_empty(result.truncation_reason)) out["truncation_reason"] = *result.truncation_reason;
    // Both bounds are required, so a reader of retrieve_range never meets half a range.
    if (result.retrieve_start_line && result.retrieve_end_line)
      out["retrieve_range"] = Json{{"start_line", *result.retrieve_start_line}, {"end_line", *result.retrieve_end_line}};
  }
  // Web rows are kept out because they fill the same "context" key further down with title and
  // header; the two shapes never mix in one record.
  if (options.include_context && !result.is_web) {
    Json context = Json::object();
    put_non_empty(context, "domain", opt_text(result.domain_context_preview));
    put_non_empty(context, "domain_scope_paths",
                  result.domain_scope_paths ? Json(*result.domain_scope_paths) : Json(nullptr));
    if (result.hierarchy_applied) context["hierarchy_applied"] = true;
    if (!context.empty()) out["context"] = std::move(context);
  }
  if (result.is_web) {
    // An end of 0 means none, so start 5 and end 0 give the range 5 to 5. The ref of a web row
    // carries no line numbers, which makes this object the place to find them.
    const std::int64_t end = result.end_line == 0 ? result.start_line : result.end_line;
    out["location"] = Json{{"path", web_link(result)}, {"start_line", result.start_line}, {"end_line", end}};
    Json context = Json::object();
    put_non_empty(context, "title", opt_text(result.title));
    put_non_empty(context, "header", opt_text(result.header));
    if (!context.empty()) out["context"] = std::move(context);
    // web_search_result_to_json_dict relies on this object and throws when it is missing.
    out["source"] = web_source(result);
  }
  // Orphan state and degrade reasons share one flat list, with the orphan flag first; a row with
  // neither has no "flags" key.
  Json flags = Json::array();
  if (result.is_orphan_cache) flags.push_back("orphan_cache");
  if (result.degrade_reasons)
    for (const std::string& reason : *result.degrade_reasons) flags.push_back(reason);
  if (!flags.empty()) out["flags"] = std::move(flags);
  if (const Json* metadata = stdin_record_metadata(result)) {
    const auto ref = metadata->find("ref");
    // A record read from standard input may name its own reference, which replaces the location
    // set at the top. The key keeps its place at the head of the object. An empty or non-text
    // reference leaves the computed one standing.
    if (ref != metadata->end() && ref->is_string() && !ref->get<std::string>().empty()) out["ref"] = *ref;
    Json record = Json::object();
    put_non_empty(record, "format", field_or_null(*metadata, "record_format"));
    put_non_empty(record, "kind", field_or_null(*metadata, "record_kind"));
    put_non_empty(record, "id", field_or_null(*metadata, "record_id"));
    if (!record.empty()) out["record"] = std::move(record);
  }
  if (non_empty(result.short_summary)) out["summary"] = *result.short_summary;
  // Either field is enough to open the object, so the symbol written below has at least one key.
  if (non_empty(result.symbol_name) || non_empty(result.symbol_type)) {
    Json symbol = Json::object();
    put_non_empty(symbol, "name", opt_text(result.symbol_name));
    put_non_empty(symbol, "type", opt_text(result.symbol_type));
    out["symbol"] = std::move(symbol);
  }
  if (options.include_debug) out["debug"] = debug_object(result, search_mode);
  return out;
}

// Builds the ordinary record first and then corrects its source in place. The options stay at
// their defaults, so there is no debug object, and search_mode, which is used only there, does not
// change the result.
Json web_search_result_to_json_dict(const SearchResult& result, std::string_view search_mode) {
  Json out = result_to_json_dict(result, search_mode);
  const auto source = out.find("source");
  // The order of the tests matters: value() throws on anything but an object. A missing kind reads
  // as null, which differs from "web" and ends in the ValueError too.
  if (source == out.end() || !source->is_object() || source->value("kind", Json()) != "web")
    throw rt::ValueError("web-search result must carry a web source");
  // Web search never reads the page: whatever the metadata claims, the text is the
  // provider's snippet.
  const Json evidence = web_evidence::PUBLIC_WEB_SEARCH_EVIDENCE.to_metadata();
  // Assignment overwrites what web_source copied under the same names. Keys that the evidence does
  // not name stay as they were.
  for (const auto& [key, value] : evidence.items()) (*source)[key] = value;
  return out;
}

std::string format_json(const SearchResult& result, std::string_view search_mode) {
  return json_line(result_to_json_dict(result, search_mode));
}

// A listing record without the body: "file" stays the local path even for a remote row, whose
// address goes under "url", and "ref" gives only the start line.
Json result_to_files_dict(const SearchResult& result) {
  Json out = Json::object();
  out["docid"] = stable_docid(result);
  out["file"] = local_display_path(result);
  out["ref"] = format_result_location(result, false, "");
  out["score"] = round4(result.score);
  out["summary"] = result_summary(result);
  // A remote_url counts for any row, a web_url only for a web row. Unlike web_link there is no
  // fall back to file_path, so without either address the key is left out.
  std::string url;
  if (non_empty(result.remote_url))
    url = *result.remote_url;
  else if (result.is_web && non_empty(result.web_url))
    url = *result.web_url;
  if (!url.empty()) out["url"] = url;
  if (non_empty(result.project_name)) out["project"] = *result.project_name;
  if (non_empty(result.project_path)) out["project_path"] = *result.project_path;
  if (non_empty(result.structure_context)) out["structure_context"] = *result.structure_context;
  if (non_empty(result.domain_context_preview)) out["domain_context"] = *result.domain_context_preview;
  // Presence and emptiness are tested apart because the list itself is optional; an empty list is
  // not written.
  if (result.domain_scope_paths && !result.domain_scope_paths->empty())
    out["domain_scope_paths"] = *result.domain_scope_paths;
  const std::pair<const char*, const std::optional<std::string>*> tail[] = {
      {"source_class", &result.source_class}, {"memory_kind", &result.memory_kind},
      {"memory_date", &result.memory_date},   {"entity_key", &result.entity_key},
      {"scope_origin", &result.scope_origin}};
  for (const auto& [key, value] : tail)
    if (non_empty(*value)) out[key] = **value;
  return out;
}

// The text is built as a JSON object rather than pasted together, so quotes and line breaks in the
// message are escaped and the result remains one line.
std::string format_error_json(std::string_view code, std::string_view message, std::string_view action) {
  Json inner = Json::object();
  inner["code"] = std::string(code);
  inner["message"] = std::string(message);
  inner["action"] = std::string(action);
  Json doc = Json::object();
  doc["error"] = std::move(inner);
  return json_line(doc);
}

}  // namespace kavri::formatter
