// The replay capture: canonical records, the case capture, and the trace files.

#include "kavri/core/phase1_trace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "kavri/rt/digest.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::phase1_trace {

namespace fs = std::filesystem;
using models::SearchResult;

// Holds null outside a capture scope. Phase1CaseScope binds it, and current_phase1_capture is how
// other code reads it.
const rt::context::ContextVar<std::shared_ptr<Phase1CaseCapture>> ACTIVE_CAPTURE{"kavri_phase1_case_capture",
                                                                                 nullptr};

// The versions load_phase1_trace accepts in a manifest. finalize_phase1_trace writes
// CAPTURE_IMPLEMENTATION_VERSION, which is a member through its constant, so a trace written by
// this code passes the version test. Removing an entry makes stored traces of that version
// unloadable, even when their hashes still match.
const std::set<std::string>& SUPPORTED_CAPTURE_IMPLEMENTATION_VERSIONS() {
  static const std::set<std::string> versions{
      "phase1-capture-v2", "phase1-capture-v3", "phase1-capture-v4", "phase1-capture-v5",
      "phase1-capture-v6", "phase1-capture-v7", "phase1-capture-v8", "phase1-capture-v9",
      "phase1-capture-v13", std::string(CAPTURE_IMPLEMENTATION_VERSION)};
  return versions;
}

// Fields that identify a row and so must not appear in a representative's rank_state;
// check_case_bytes refuses a case where one does. serialize_rank_state leaves out these six, and
// adding one of them there would make new cases with file descriptions fail to load.
const std::vector<std::string>& RESULT_IDENTITY_FIELDS() {
  static const std::vector<std::string> fields{"file_path", "start_line", "end_line",
                                               "content",   "source_kind", "extractor"};
  return fields;
}

// Compared with the casefolded key, so entries must be written in lower case. The match covers the
// whole key: "Answer" is refused, "answer_count" passes.
const std::set<std::string>& FORBIDDEN_KEYS() {
  static const std::set<std::string> keys{"gold",    "gold_files",      "gold_check", "resolved_gold_paths",
                                          "expected_files", "qrels", "supporting_pids", "answer", "oracle"};
  return keys;
}

namespace {

[[noreturn]] void fail(const std::string& message) { throw Phase1TraceError(message); }

// ---- canonical JSON -----------------------------------------------------------------

void check_encodable(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        if (!rt::text::is_valid_utf8(key)) fail("capture serialization failed: key is not valid UTF-8");
        check_encodable(member);
      }
      return;
    case Json::value_t::array:
      for (const auto& element : value) check_encodable(element);
      return;
    case Json::value_t::string:
      if (!rt::text::is_valid_utf8(value.get_ref<const std::string&>()))
        fail("capture serialization failed: text is not valid UTF-8");
      return;
    case Json::value_t::number_float:
      if (!std::isfinite(value.get<double>()))
        fail("capture serialization failed: Out of range float values are not JSON compliant");
      return;
    // serialize_rank_state puts an empty binary value into the state of a row with memory
    // evidence; hashing such a state stops here.
    case Json::value_t::binary:
      fail("capture serialization failed: a record value has no JSON form");
    case Json::value_t::discarded:
      fail("capture serialization failed: a discarded value has no JSON form");
    default:
      return;
  }
}

// An absent value becomes null and its key stays in the record, so the set of keys does not depend
// on which optionals a row fills.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
template <class T>
Json opt_num(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
template <class T>
Json opt_list(const std::optional<std::vector<T>>& v) {
  // An absent list is null and an empty one is [], so the two hash differently.
  if (!v) return nullptr;
  Json out = Json::array();
  for (const auto& e : *v) out.push_back(e);
  return out;
}

// A value that reads as a number the way float() reads it; anything else is a
// conversion error of its own kind, not a capture contract failure.
double to_float(const Json& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text(rt::text::strip(value.get<std::string>()));
    // stod stops at the first character it cannot use, so the consumed length must equal the text:
    // "1.5x" uses 3 of 4 characters and is refused. Its own exceptions are swallowed here and end
    // in the same ValueError. Text such as "inf" does parse, so callers that need a finite number
    // test for it.
    try {
      std::size_t used = 0;
      const double d = std::stod(text, &used);
      if (used == text.size()) return d;
    } catch (const std::exception&) {
    }
    throw rt::ValueError(fmt::format("could not convert string to float: {}", rt::json_text::dumps_default(value)));
  }
  throw rt::TypeError(fmt::format("{} must be a number, not {}", what, rt::json_text::python_type_name(value)));
}

// Unlike to_float it takes no text. Floats are cut toward zero, so 2.9 reads as 2 and -0.5 as 0.
std::int64_t to_int(const Json& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw rt::ValueError(fmt::format("cannot convert float {} to integer", d));
    return static_cast<std::int64_t>(std::trunc(d));
  }
  throw rt::TypeError(fmt::format("{} must be an integer, not {}", what, rt::json_text::python_type_name(value)));
}

// The evidence spelled out as JSON for stable_candidate_id, so a row that carries it can have an
// id even though its rank state cannot be hashed.
Json memory_evidence_object(const models::MemoryEvidenceMetadata& m) {
  Json offsets = Json::array();
  for (const auto& [a, b] : m.anchor_char_offsets) offsets.push_back(Json::array({a, b}));
  return Json{{"source_class", m.source_class},
              {"role", m.role},
              {"matched_role", opt(m.matched_role)},
              {"status", m.status},
              {"source_at", opt(m.source_at)},
              {"event_ids", m.event_ids},
              {"anchor_lines", m.anchor_lines},
              {"ranking_weight", m.ranking_weight},
              {"anchor_char_offsets", std::move(offsets)}};
}

// ---- paths ---------------------------------------------------------------------------

struct PosixParts {
  bool absolute = false;
  std::vector<std::string> parts;
};

// Purely lexical: empty and "." segments are dropped and ".." is kept, so "/a//./b/../c" gives an
// absolute path with the parts a, b, .., c.
PosixParts posix_parts(std::string_view path) {
  PosixParts out;
  out.absolute = !path.empty() && path.front() == '/';
  std::size_t start = 0;
  // The bound includes path.size() because start may land exactly on it after a trailing slash.
  // When no slash is left, end is the size and start moves one past it, which ends the loop.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.parts.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// The from argument skips the root's segments. When nothing remains, as for a path equal to its
// root, the result is "." and not an empty string.
std::string join_parts(const std::vector<std::string>& parts, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out.empty() ? std::string(".") : out;
}

// The resolved absolute path relative to the resolved root, or none when outside.
std::optional<std::string> resolved_relative(const std::string& file_path, const fs::path& root) {
  // Resolves symlinks in the part that exists and collapses "..", so the comparison below uses the
  // real location. The root goes through absolute() first, which lets it be relative to the
  // working directory.
  const fs::path resolved = fs::weakly_canonical(fs::path(file_path));
  const fs::path resolved_root = fs::weakly_canonical(fs::absolute(root));
  const PosixParts path_parts = posix_parts(resolved.generic_string());
  const PosixParts root_parts = posix_parts(resolved_root.generic_string());
  // Compared segment by segment and not as a text prefix: with the root /data/a, the path
  // /data/ab/x is outside, while /data/a/src/m.py gives src/m.py.
  if (root_parts.parts.size() > path_parts.parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < root_parts.parts.size(); ++i)
    if (root_parts.parts[i] != path_parts.parts[i]) return std::nullopt;
  return join_parts(path_parts.parts, root_parts.parts.size());
}

// Either the rule's relative form or its failure, for the two path rules.
std::string relative_path_rule(const std::string& file_path, const std::optional<fs::path>& root,
                               std::string_view escape_message) {
  // URL-like paths pass through unchanged and need no root. Relative paths are only normalized by
  // segments, without touching the file system, so "./src//a.py" becomes "src/a.py".
  if (file_path.find("://") != std::string::npos) return file_path;
  const PosixParts parts = posix_parts(file_path);
  if (!parts.absolute) return join_parts(parts.parts);
  if (!root) fail("capture path is absolute but no corpus root was declared");
  std::optional<std::string> relative;
  try {
    relative = resolved_relative(file_path, *root);
    // Thrown inside the try so that a path outside the root and a file system error take the same
    // way out: a Phase1TraceError with the cause nested in it.
    if (!relative) throw rt::ValueError(fmt::format("{} is not in the subpath of {}", file_path, root->string()));
  } catch (const std::exception&) {
    std::throw_with_nested(Phase1TraceError(std::string(escape_message) + file_path));
  }
  return *relative;
}

// The suffix of the last segment, its leading dots set aside; empty when none.
std::string path_suffix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  // The result includes the dot: "src/a.tar.gz" gives ".gz". A name like ".bashrc" has lost its
  // leading dot by now and gives an empty suffix.
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// The scope's corpus-relative form, read lexically against the root as passed.
Json scope_member(const std::optional<std::string>& scope, const std::optional<fs::path>& corpus_root) {
  // A scope below the root becomes relative, so /data/corpus/a with the root /data/corpus is
  // recorded as "a" and this part of the id does not change when the corpus is moved. A scope
  // elsewhere, or one given without a root, is kept as it is.
  if (!scope || scope->empty() || !corpus_root) return opt(scope);
  const PosixParts s = posix_parts(*scope);
  const PosixParts r = posix_parts(corpus_root->generic_string());
  if (s.absolute != r.absolute || r.parts.size() > s.parts.size()) return *scope;
  for (std::size_t i = 0; i < r.parts.size(); ++i)
    if (r.parts[i] != s.parts[i]) return *scope;
  return join_parts(s.parts, r.parts.size());
}

// ---- helpers of the pass record ----------------------------------------------------------

Json float_list(const std::vector<double>& values) {
  Json out = Json::array();
  for (double v : values) out.push_back(v);
  return out;
}

Json id_list(const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

// The hash of records throughout this code. Object keys are sorted before hashing, so the order in
// which a record is filled does not matter; the order of array elements does.
std::string hex_of_canonical(const Json& value) { return sha256_bytes(canonical_json_bytes(value)); }

bool is_sequence(const Json* value) { return value != nullptr && value->is_array(); }

// Null means that the key is absent or the value is no object; a key that holds JSON null gives a
// valid pointer, and several callers treat the two differently. The pointer refers into the
// object, so changing the object can invalidate it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Hashing the id gives a name of fixed length, whatever characters the id holds. The writer and
// finalize_phase1_trace both derive the name here, which is how a case is found again by its id.
std::string case_file_name(const std::string& case_id) { return sha256_bytes(case_id) + ".json.gz"; }

}  // namespace

// ---- encoding and hashes ------------------------------------------------------------------

std::string canonical_json_bytes(const Json& value) {
  // Comes before the dump because the checks cover what the dump options do not, such as the UTF-8
  // validity of keys and text.
  check_encodable(value);
  // These options are part of the hash format: no spaces, sorted keys, raw UTF-8. An object filled
  // with b = 1 and then a = [1,2] is written as {"a":[1,2],"b":1}. Changing one of them would make
  // stored traces fail their hash checks.
  rt::json_text::DumpOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  options.sort_keys = true;
  options.ensure_ascii = false;
  options.allow_nan = false;
  try {
    return rt::json_text::dumps(value, options);
  } catch (const std::exception& e) {
    std::throw_with_nested(Phase1TraceError(std::string("capture serialization failed: ") + e.what()));
  }
}

std::string sha256_bytes(std::string_view payload) { return rt::digest::sha256_hex(payload); }

// Only keys are tested, at any depth; a text value that equals a forbidden word passes. The path
// argument grows on the way down, so the error names the place, as in
// "$.metadata.items[2].answer".
void assert_no_forbidden_keys(const Json& value, const std::string& path) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (FORBIDDEN_KEYS().count(rt::text::casefold(key)))
        fail("gold_contamination: forbidden key " + path + "." + key);
      assert_no_forbidden_keys(member, path + "." + key);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) assert_no_forbidden_keys(value[i], fmt::format("{}[{}]", path, i));
  }
}

// Builds the id from where the row comes from and what it shows, leaving out the row's score
// fields, so a row that was only rescored keeps its id. candidate_ids depends on this when it
// matches ranked rows against the pool. A change to the header, the display text or the degrade
// reasons does give a new id.
std::string stable_candidate_id(const SearchResult& result, const std::string& relative_path,
                                const std::optional<fs::path>& corpus_root) {
  std::string body = relative_path;
  for (const std::string& part :
       {std::to_string(result.start_line), std::to_string(result.end_line), sha256_bytes(result.content),
        result.source_kind.value_or(""), result.extractor.value_or("")}) {
    body.push_back('\0');
    body += part;
  }
  Json identity = Json::object();
  identity["body"] = body;
  identity["scope"] = scope_member(result.dedup_scope, corpus_root);
  identity["display_content"] = opt(result.display_content);
  identity["header"] = opt(result.header);
  identity["document_header"] = opt(result.document_header);
  identity["judged_by_header"] = result.judged_by_header;
  identity["text_owner"] = opt(result.text_owner);
  identity["line_semantics"] = opt(result.line_semantics);
  identity["visual_state"] = opt(result.visual_state);
  identity["is_orphan_cache"] = result.is_orphan_cache;
  identity["degrade_reasons"] = opt_list(result.degrade_reasons);
  identity["retrieve_anchor_lines"] = opt_list(result.retrieve_anchor_lines);
  // Written out in full here, whereas serialize_rank_state puts only a binary marker in its place.
  identity["memory_evidence"] = result.memory_evidence ? memory_evidence_object(*result.memory_evidence) : Json();
  return hex_of_canonical(identity);
}

namespace detail {

// Hashes a copy without the top-level key named by omit, so a record can carry its own hash. The
// writer calls it before that key is added and the reader while it is present, and both get the
// same result. Hashes inside nested records stay in and are covered by the outer one.
std::string payload_hash(const Json& value, std::string_view omit) {
  Json copy = value;
  if (copy.is_object()) copy.erase(std::string(omit));
  return hex_of_canonical(copy);
}

// Stored as [key, score] pairs because canonical JSON sorts object keys, which would lose the
// order of the scores. An absent list is null.
Json ordered_scores(const std::optional<OrderedScores>& values) {
  if (!values) return nullptr;
  Json out = Json::array();
  for (const auto& [key, score] : *values) out.push_back(Json::array({key, score}));
  return out;
}

std::string relative_candidate_path(const std::string& file_path, const std::optional<fs::path>& corpus_root) {
  return relative_path_rule(file_path, corpus_root, "capture path escapes corpus root: ");
}

// Differs from the candidate rule in that a root is passed on in every case, so an absolute path
// is resolved against it and cannot fail for want of a root.
std::string stage_file_path(const std::string& file_path, const std::string& root) {
  return relative_path_rule(file_path, fs::path(root), "capture stage path escapes root: ");
}

// Everything recorded about a row except the fields named in RESULT_IDENTITY_FIELDS. It is used
// for candidates, extra lists and description representatives. The reader hashes the state as
// stored and does not rebuild it, so a key added here changes new hashes but leaves old cases
// valid.
Json serialize_rank_state(const SearchResult& r) {
  Json s = Json::object();
  s["chunk_id"] = r.chunk_id;
  s["title"] = opt(r.title);
  s["header"] = opt(r.header);
  s["score"] = r.score;
  s["dedup_scope"] = opt(r.dedup_scope);
  s["document_header"] = opt(r.document_header);
  s["judge_context"] = opt(r.judge_context);
  s["judged_by_header"] = r.judged_by_header;
  s["vec_score"] = r.vec_score;
  s["fts_score"] = r.fts_score;
  s["rerank_score"] = r.rerank_score;
  s["rerank_norm"] = opt_num(r.rerank_norm);
  s["rrf_score"] = r.rrf_score;
  s["prerank_score"] = r.prerank_score;
  s["phase1_rrf_score"] = r.phase1_rrf_score;
  s["llm_relevance"] = opt_num(r.llm_relevance);
  s["intent_used"] = opt(r.intent_used);
  s["rerank_intent"] = opt(r.rerank_intent);
  s["result_type"] = r.result_type;
  s["short_summary"] = opt(r.short_summary);
  s["section_id"] = opt_num(r.section_id);
  s["nav_path"] = opt(r.nav_path);
  s["path_score"] = opt_num(r.path_score);
  s["hierarchy_applied"] = r.hierarchy_applied;
  s["structure_context"] = opt(r.structure_context);
  s["domain_scope_paths"] = opt_list(r.domain_scope_paths);
  s["domain_context_preview"] = opt(r.domain_context_preview);
  s["symbol_name"] = opt(r.symbol_name);
  s["symbol_type"] = opt(r.symbol_type);
  s["keywords"] = opt(r.keywords);
  s["docid"] = opt(r.docid);
  s["project_path"] = opt(r.project_path);
  s["project_name"] = opt(r.project_name);
  s["display_path"] = opt(r.display_path);
  s["source_class"] = opt(r.source_class);
  s["memory_kind"] = opt(r.memory_kind);
  s["memory_date"] = opt(r.memory_date);
  s["entity_key"] = opt(r.entity_key);
  // The record itself, as the row holds it: it has no JSON form, so a row that
  // carries one cannot be hashed into a case.
  s["memory_evidence"] = r.memory_evidence ? Json::binary({}) : Json();
  s["scope_origin"] = opt(r.scope_origin);
  s["query_class"] = opt(r.query_class);
  s["source_score"] = r.source_score;
  s["display_content"] = opt(r.display_content);
  s["is_orphan_cache"] = r.is_orphan_cache;
  s["bridge_admitted"] = r.bridge_admitted;
  s["is_web"] = r.is_web;
  s["web_url"] = opt(r.web_url);
  s["remote_source_kind"] = opt(r.remote_source_kind);
  s["remote_source_id"] = opt(r.remote_source_id);
  s["remote_document_id"] = opt(r.remote_document_id);
  s["remote_url"] = opt(r.remote_url);
  s["remote_meta"] = r.remote_meta ? *r.remote_meta : Json();
  s["text_owner"] = opt(r.text_owner);
  s["visual_state"] = opt(r.visual_state);
  s["line_semantics"] = opt(r.line_semantics);
  s["degrade_reasons"] = opt_list(r.degrade_reasons);
  s["retrieve_start_line"] = opt_num(r.retrieve_start_line);
  s["retrieve_end_line"] = opt_num(r.retrieve_end_line);
  s["retrieve_anchor_lines"] = opt_list(r.retrieve_anchor_lines);
  s["fused_score"] = opt_num(r.fused_score);
  s["content_scope"] = opt(r.content_scope);
  s["content_complete"] = opt_num(r.content_complete);
  s["truncation_reason"] = opt(r.truncation_reason);
  return s;
}

Json serialize_candidate(const SearchResult& result, const std::optional<fs::path>& corpus_root,
                         const LanguageOf& language_of) {
  // Computed first because the id is built from the relative path, which keeps the absolute
  // location of the corpus out of it.
  const std::string relative = relative_candidate_path(result.file_path, corpus_root);
  const std::string content_sha = sha256_bytes(result.content);
  std::optional<std::string> language;
  const std::string suffix = path_suffix(relative);
  // The lookup needs both a suffix and a callback, otherwise the language is null. The suffix is
  // lowered first, so "Main.PY" is looked up as ".py".
  if (!suffix.empty() && language_of) language = language_of(rt::text::lower(suffix));
  Json record = Json::object();
  record["candidate_id"] = stable_candidate_id(result, relative, corpus_root);
  record["file_path"] = relative;
  record["content"] = result.content;
  record["display_content"] = opt(result.display_content);
  record["header"] = opt(result.header);
  record["title"] = opt(result.title);
  record["start_line"] = result.start_line;
  record["end_line"] = result.end_line;
  record["language"] = opt(language);
  record["source_kind"] = opt(result.source_kind);
  record["extractor"] = opt(result.extractor);
  record["text_owner"] = opt(result.text_owner);
  record["line_semantics"] = opt(result.line_semantics);
  record["content_sha256"] = content_sha;
  record["result"] = serialize_rank_state(result);
  return record;
}

// Gives one id per row in row order, repeats included. One row outside the pool fails the whole
// call. Since the id covers display text and headers, a ranked row whose header changed after the
// pool was taken counts as outside.
std::vector<std::string> candidate_ids(const Rows& rows, const std::optional<fs::path>& corpus_root,
                                       const std::set<std::string>& known_ids) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::string id = stable_candidate_id(row, relative_candidate_path(row.file_path, corpus_root), corpus_root);
    if (!known_ids.count(id)) fail("capture ranking references a candidate outside the post-precap pool");
    out.push_back(std::move(id));
  }
  return out;
}

Json serialize_signals(const SignalsSnapshot& signals) {
  Json out = Json::object();
  out["bm25_scores"] = float_list(signals.bm25_scores);
  out["jac_scores"] = float_list(signals.jac_scores);
  // Pairs and not an object: the indices stay numbers and their order is kept.
  Json rerank = Json::array();
  for (const auto& [index, score] : signals.rerank_scores) rerank.push_back(Json::array({index, score}));
  out["rerank_scores"] = std::move(rerank);
  out["rerank_model"] = signals.rerank_model;
  out["channel_scores"] = float_list(signals.channel_scores);
  out["web_prior_scores"] = float_list(signals.web_prior_scores);
  out["phrase_bonuses"] = float_list(signals.phrase_bonuses);
  Json weights = Json::array();
  for (const auto& [name, weight] : signals.weights) weights.push_back(Json::array({name, weight}));
  out["weights"] = std::move(weights);
  return out;
}

// Null is refused like any other value that is not an object, so callers that allow it test for it
// first.
Json plain_mapping(const Json& value, std::string_view label) {
  if (!value.is_object()) fail(fmt::format("capture serialization failed: {} must be a mapping", label));
  return value;  // a deep copy; keys are already text
}

// Reduces a chunk to a fixed set of keys and drops others without an error. A chunk that is no
// object gives an empty row and fails at the file_path check.
Json serialize_stage_chunk(const Json& chunk, const std::string& root) {
  static const std::set<std::string> kept{"status",     "source_kind",    "reason",  "extractor", "file_path",
                                          "start_line", "end_line", "content_sha256", "content", "rank"};
  Json row = Json::object();
  if (chunk.is_object())
    for (const auto& [key, value] : chunk.items())
      if (kept.count(key)) row[key] = value;
  const Json* path = member(row, "file_path");
  if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty())
    fail("capture stage chunk requires file_path");
  row["file_path"] = stage_file_path(path->get<std::string>(), root);
  // Content is swapped for its hash, which keeps chunk text out of the case. A chunk that brings
  // its own content_sha256 is left as given.
  if (row.contains("content") && !row.contains("content_sha256")) {
    // A copy, because the member is erased before it is hashed. Text is hashed as its raw bytes,
    // other values as their JSON text.
    const Json content = row["content"];
    row.erase("content");
    row["content_sha256"] = sha256_bytes(content.is_string() ? content.get<std::string>()
                                                             : rt::json_text::dumps_default(content));
  }
  // Built after the path was made relative and the content hashed. A missing key counts as null,
  // so both forms give the same id. Rank, status and reason are left out, so the same chunk at
  // another rank keeps its chunk_id.
  Json identity = Json::object();
  for (const char* key : {"file_path", "start_line", "end_line", "content_sha256", "source_kind", "extractor"}) {
    const Json* v = member(row, key);
    identity[key] = v ? *v : Json();
  }
  row["chunk_id"] = hex_of_canonical(identity);
  return row;
}

// Records how file descriptions entered the ranking. It normalizes the description records, turns
// the representatives into pool ids, and then looks among the ranking's extra lists for the one
// with exactly those ids to learn the weight that was really used. When that list is missing,
// ambiguous or disagrees with alpha, the call throws and nothing is recorded.
Json serialize_file_descriptions(const FileDescriptionCaptureValue& value, const Rows& chunk_results,
                                 const std::set<std::string>& known_ids, const std::optional<fs::path>& corpus_root,
                                 const RankingSnapshot* ranking) {
  if (!value.fields.is_object()) fail("capture serialization failed: file_descriptions");
  const Json& fields = value.fields;

  // 2-3. Description records.
  const Json* descriptions = member(fields, "records");
  // The second name is tried only when "records" is absent; a null "records" counts as present and
  // fails the array check below.
  if (descriptions == nullptr) descriptions = member(fields, "descriptions");
  const Json empty = Json::array();
  if (descriptions == nullptr) descriptions = &empty;
  if (!descriptions->is_array()) fail("capture serialization failed: file description records");
  Json records = Json::array();
  for (const Json& description : *descriptions) {
    Json record = plain_mapping(description, "file description record");
    // file_id is read as the path when it is text, otherwise file_path is; the one chosen is made
    // relative to the corpus.
    const char* path_key = record.contains("file_id") && record["file_id"].is_string() ? "file_id" : "file_path";
    if (record.contains(path_key) && record[path_key].is_string())
      record[path_key] = relative_candidate_path(record[path_key].get<std::string>(), corpus_root);
    if (record.contains("source_path") && record["source_path"].is_string())
      record["source_path"] = relative_candidate_path(record["source_path"].get<std::string>(), corpus_root);
    // A hash is added only when the record has none. The description text itself stays in the
    // record.
    if (record.contains("description") && record["description"].is_string() && !record.contains("description_sha256"))
      record["description_sha256"] = sha256_bytes(record["description"].get<std::string>());
    records.push_back(std::move(record));
  }

  // 4-6. Representatives.
  Rows representatives;
  const Json* indices = member(fields, "ranked_representative_indices");
  const Json* given = member(fields, "representatives");
  // Indices take precedence over rows passed in directly. They point into chunk_results, so with
  // indices 2 and 0 the representatives are the third and the first row of the pool, in that
  // order.
  if (is_sequence(indices)) {
    for (const Json& element : *indices) {
      const std::int64_t index = to_int(element, "representative index");
      if (index < 0 || static_cast<std::size_t>(index) >= chunk_results.size())
        fail("capture file description representative index is out of range");
      representatives.push_back(chunk_results[static_cast<std::size_t>(index)]);
    }
  } else if (value.representatives) {
    representatives = *value.representatives;
  } else if (is_sequence(given) && !given->empty()) {
    // Representatives given only as JSON cannot be turned into row ids, so a filled list is
    // refused; an empty one means there are none.
    fail("capture file description representatives must be SearchResult rows");
  }
  // Taken in order, because the search for the matching extra list compares whole id sequences.
  const std::vector<std::string> representative_ids = candidate_ids(representatives, corpus_root, known_ids);
  Json entries = Json::array();
  for (std::size_t i = 0; i < representatives.size(); ++i) {
    Json state = serialize_rank_state(representatives[i]);
    // Hashed before the state is moved into the entry. check_case_bytes recomputes it from the
    // stored rank_state.
    const std::string quality = hex_of_canonical(state);
    entries.push_back(Json{{"candidate_id", representative_ids[i]},
                           {"rank_state", std::move(state)},
                           {"non_description_quality_sha256", quality}});
  }

  // 7-9. Alpha and the plan weight sum.
  const Json* alpha_value = member(fields, "alpha");
  // A missing alpha counts as 0. The finiteness test is needed because to_float accepts text such
  // as "nan".
  const double alpha = alpha_value ? to_float(*alpha_value, "alpha") : 0.0;
  if (!std::isfinite(alpha) || alpha < 0.0) fail("capture file description alpha must be finite and non-negative");
  std::optional<double> plan_weight_sum;
  if (const Json* v = member(fields, "effective_plan_weight_sum"); v && !v->is_null()) {
    plan_weight_sum = to_float(*v, "effective_plan_weight_sum");
    if (!std::isfinite(*plan_weight_sum) || *plan_weight_sum < 0.0)
      fail("capture file description plan weight sum must be finite and non-negative");
  }
  std::optional<double> expected_weight;
  // With alpha 0.5 and a plan weight sum of 3 the descriptions should weigh 1.5. Without a sum
  // there is no expectation, and the later comparison is skipped.
  if (plan_weight_sum) expected_weight = alpha * *plan_weight_sum;

  // 10. The declared extra weight.
  const Json* declared_value = member(fields, "effective_extra_weight");
  // Kept apart from declared_weight because a key present as null and a missing key take different
  // branches below.
  const bool declared = declared_value != nullptr;
  std::optional<double> declared_weight;
  if (declared && !declared_value->is_null()) {
    declared_weight = to_float(*declared_value, "effective_extra_weight");
    if (!std::isfinite(*declared_weight) || *declared_weight < 0.0)
      fail("capture file description extra weight must be finite and non-negative");
    if (representatives.empty()) fail("capture file description extra weight has no representatives");
  }

  // 11. Extra lists that hold exactly the representatives.
  std::vector<double> matching_weights;
  // An extra list qualifies only when its ids equal the representatives' in content and order.
  // Several lists can qualify, so their weights are gathered and narrowed down in the next step.
  if (ranking) {
    for (const auto& [rows, weight] : ranking->extra_rank_lists) {
      std::vector<std::string> ids;
      try {
        ids = candidate_ids(rows, corpus_root, known_ids);
      } catch (const Phase1TraceError&) {
        continue;  // a list with a row outside the pool cannot be the description list
      }
      if (ids == representative_ids) matching_weights.push_back(weight);
    }
  }

  // 12. The matched extra weight.
  constexpr double TOLERANCE = 1e-12;
  // Needs exactly one weight near the target. For the target 1.5, the weights 1.5 and 2.0 give
  // 1.5, while 1.5 twice fails because it is unclear which list was meant.
  auto the_one_within = [&](double target) {
    std::optional<double> found;
    int count = 0;
    for (double w : matching_weights)
      if (std::fabs(w - target) <= TOLERANCE) {
        ++count;
        found = w;
      }
    if (count != 1) fail("capture file description extra list is missing or ambiguous");
    return *found;
  };
  std::optional<double> matched;
  // Three cases. A weight declared as null is accepted unless representatives and a positive
  // expected weight say there should be one. A declared number must match one list. With nothing
  // declared, representatives must match the expected weight, or, when that is unknown, be the
  // only qualifying list.
  if (declared && !declared_weight) {
    if (!representatives.empty() && expected_weight && *expected_weight > TOLERANCE)
      fail("capture file description missing positive extra weight");
  } else if (declared) {
    matched = the_one_within(*declared_weight);
  } else if (!representatives.empty()) {
    if (expected_weight) {
      matched = the_one_within(*expected_weight);
    } else {
      if (matching_weights.size() != 1) fail("capture file description extra list is missing or ambiguous");
      matched = matching_weights.front();
    }
  }

  // 13-15. Versions, hashes and the alpha/weight check.
  Json representation_version = nullptr;
  // A null here falls through to the other two names, while those are taken as they are, null
  // included.
  if (const Json* v = member(fields, "representation_version"); v && !v->is_null()) {
    representation_version = *v;
  } else if (const Json* d = member(fields, "description_representation_version")) {
    representation_version = *d;
  } else if (const Json* w = member(fields, "version")) {
    representation_version = *w;
  }
  Json representative_rule = nullptr;
  if (const Json* v = member(fields, "representative_rule")) {
    representative_rule = *v;
  } else if (const Json* w = member(fields, "representative_version")) {
    representative_rule = *w;
  }
  const std::string records_sha = hex_of_canonical(records);
  // A hash supplied by the caller wins unless it is null or empty text. The hash computed from the
  // stored records is kept under capture_records_sha256 in either case, and that is the one the
  // reader checks.
  Json description_set_sha = records_sha;
  if (const Json* v = member(fields, "description_set_sha256");
      v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty()))
    description_set_sha = *v;
  // Catches a declared weight that matches a list but not alpha times the plan sum, such as 1.4
  // declared where 0.5 times 3 gives 1.5.
  if (expected_weight && matched && std::fabs(*expected_weight - *matched) > TOLERANCE)
    fail("capture file description alpha/weight mismatch");

  // 16. The record.
  Json out = Json::object();
  out["schema"] = FILE_DESCRIPTION_CAPTURE_SCHEMA;
  const Json* status = member(fields, "status");
  // A missing status means "present". Other values end up as text: null becomes "None" and the
  // number 1 becomes "1".
  out["status"] = status == nullptr ? Json("present")
                  : status->is_string() ? *status
                  : status->is_null()   ? Json("None")
                                        : Json(rt::json_text::dumps_default(*status));
  const Json* complete = member(fields, "complete");
  // Reduced to a boolean by truthiness: a missing key is true; null, zero, empty text and empty
  // containers are false.
  out["complete"] = complete == nullptr ? true
                    : complete->is_boolean() ? complete->get<bool>()
                    : complete->is_null()    ? false
                    : complete->is_number()  ? complete->get<double>() != 0.0
                    : complete->is_string()  ? !complete->get_ref<const std::string&>().empty()
                                             : !complete->empty();
  out["representation_version"] = std::move(representation_version);
  out["representative_rule"] = std::move(representative_rule);
  out["alpha"] = alpha;
  out["effective_plan_weight_sum"] = opt_num(plan_weight_sum);
  const Json* masked = member(fields, "masked_query_sha256");
  out["masked_query_sha256"] = masked ? *masked : Json();
  out["records"] = std::move(records);
  out["description_set_sha256"] = std::move(description_set_sha);
  out["capture_records_sha256"] = records_sha;
  out["representatives"] = std::move(entries);
  // The weight found in the ranking, not the declared number, which may differ from it by up to
  // the tolerance. It is null when no list was matched.
  out["effective_extra_weight"] = opt_num(matched);
  assert_no_forbidden_keys(out, "$");
  return out;
}

void atomic_write(const fs::path& path, std::string_view payload) {
  // Cases hold query and document text, so the file mode admits the owner only. Missing parent
  // directories are created, and the directory is synced as well, so that the new name is durable
  // and not just the contents.
  rt::fsio::AtomicWriteOptions options;
  options.mode = 0600;
  options.fsync_directory = true;
  options.create_parents = true;
  options.parents_mode = std::nullopt;
  rt::fsio::atomic_write(path, payload, options);
}

// Verifies a case from the outside in: readable text, schema, forbidden keys, the hash of the
// whole, then the hash of each fusion pass, its file descriptions and each stage observation.
// Returns the parsed value only when nothing failed. path_text serves just the error messages.
Json check_case_bytes(std::string_view bytes, const std::string& path_text) {
  Json value;
  try {
    // Failures to unpack, decode or parse are reported alike as an unreadable case, with the
    // original error nested.
    const std::string text = rt::digest::gzip_decompress(bytes);
    if (!rt::text::is_valid_utf8(text)) throw rt::UnicodeError("case text is not valid UTF-8");
    value = rt::json_text::loads(text);
  } catch (const std::exception&) {
    std::throw_with_nested(Phase1TraceError("capture_hash_mismatch: unreadable case " + path_text));
  }
  const Json* schema = member(value, "schema");
  // Tested before the hash, so a case of another schema is reported as unsupported and not as
  // damaged.
  if (!value.is_object() || schema == nullptr || *schema != Json(CASE_SCHEMA))
    fail("unsupported_schema: " + path_text);
  assert_no_forbidden_keys(value);
  // A missing hash reads as null, which does not equal a hex text, so it counts as a mismatch.
  if (value.value("capture_sha256", Json()) != Json(payload_hash(value))) fail("capture_hash_mismatch: " + path_text);

  const Json* passes = member(value, "fusion_passes");
  if (!is_sequence(passes)) fail("capture_incomplete: fusion_passes missing in " + path_text);
  for (const Json& pass : *passes) {
    if (!pass.is_object() || pass.value("capture_sha256", Json()) != Json(payload_hash(pass)))
      fail("capture_hash_mismatch: fusion pass in " + path_text);
    const Json* descriptions = member(pass, "file_descriptions");
    if (descriptions == nullptr || descriptions->is_null()) continue;
    if (!descriptions->is_object() ||
        descriptions->value("schema", Json()) != Json(FILE_DESCRIPTION_CAPTURE_SCHEMA))
      fail("unsupported_schema: file descriptions in " + path_text);
    // Prefers the hash taken from the stored records. A case without that key must have the
    // records hash in description_set_sha256 instead.
    const Json expected = descriptions->contains("capture_records_sha256")
                              ? descriptions->at("capture_records_sha256")
                              : descriptions->value("description_set_sha256", Json());
    const Json* records = member(*descriptions, "records");
    if (!is_sequence(records) || Json(hex_of_canonical(*records)) != expected)
      fail("capture_hash_mismatch: file descriptions in " + path_text);
    const Json* representatives = member(*descriptions, "representatives");
    if (!is_sequence(representatives))
      fail("unsupported_schema: file description representatives in " + path_text);
    for (const Json& representative : *representatives) {
      const Json* state = member(representative, "rank_state");
      if (state == nullptr || !state->is_object())
        fail("unsupported_schema: file description representative in " + path_text);
      // The state is meant to add to a candidate, not to redefine it, so even one identity field
      // makes the case unsupported.
      for (const auto& field : RESULT_IDENTITY_FIELDS())
        if (state->contains(field)) fail("unsupported_schema: representative identity override in " + path_text);
      if (representative.value("non_description_quality_sha256", Json()) != Json(hex_of_canonical(*state)))
        fail("capture_hash_mismatch: representative quality in " + path_text);
    }
  }

  const Json* observations = member(value, "stage_observations");
  // Unlike fusion_passes this key may be missing altogether; when it is present it must be an
  // array, so null is refused.
  if (observations != nullptr) {
    if (!observations->is_array()) fail("capture_incomplete: stage_observations malformed in " + path_text);
    for (const Json& observation : *observations)
      if (!observation.is_object() || observation.value("capture_sha256", Json()) != Json(payload_hash(observation)))
        fail("capture_hash_mismatch: stage observation in " + path_text);
  }
  return value;
}

// Keeps the compressed bytes beside the parsed value, because the manifest records the hash and
// size of the file as stored.
LoadedCase load_case_bytes(const fs::path& path) {
  LoadedCase loaded;
  loaded.bytes = rt::fsio::read_file(path);
  loaded.value = check_case_bytes(loaded.bytes, path.string());
  return loaded;
}

}  // namespace detail

// ---- the case capture ----------------------------------------------------------------------

Phase1CaseCapture::Phase1CaseCapture(CaptureOptions options) : options_(std::move(options)) {}

// Stores one stage's files, chunks and metadata within limits per stage and per case. What exceeds
// them is cut or replaced and the observation is marked incomplete; it is not an error.
// Serializing and path checks run before the lock, and only the budget arithmetic and the storing
// need it.
void Phase1CaseCapture::capture_stage(const StageObservationInput& observation) {
  if (observation.stage.empty() || observation.round_id < 0)
    fail("capture stage requires a stage and a non-negative round");
  const std::string root = observation.root.empty() ? std::string(".") : observation.root;

  // Work that depends on nothing stored.
  std::vector<Json> chunk_rows;
  chunk_rows.reserve(observation.chunks.size());
  for (const auto& chunk : observation.chunks) chunk_rows.push_back(detail::serialize_stage_chunk(chunk, root));
  std::vector<std::string> files;
  std::set<std::string> seen;
  for (const auto& file : observation.files) {
    std::string relative = detail::stage_file_path(file, root);
    // Duplicates are judged by the relative form, so two spellings of one path count once. Files
    // named only by chunks follow in first-seen order: files a, b and chunks in b, c give a, b, c.
    if (seen.insert(relative).second) files.push_back(std::move(relative));
  }
  for (const auto& row : chunk_rows) {
    const std::string& path = row.at("file_path").get_ref<const std::string&>();
    if (seen.insert(path).second) files.push_back(path);
  }
  Json metadata = observation.metadata.is_null() || observation.metadata.empty()
                      ? Json::object()
                      : detail::plain_mapping(observation.metadata, "stage metadata");
  assert_no_forbidden_keys(metadata);
  // Measured in the canonical form, the same one used to charge the case budget below.
  const auto metadata_bytes = static_cast<std::int64_t>(canonical_json_bytes(metadata).size());

  std::lock_guard lock(mu_);
  // Files and chunks draw on one shared budget for the whole case.
  const std::int64_t remaining_members = std::max<std::int64_t>(0, CASE_STAGE_MEMBER_LIMIT - stage_members_used_);
  const std::int64_t remaining_metadata =
      std::max<std::int64_t>(0, CASE_STAGE_METADATA_BYTES_LIMIT - stage_metadata_bytes_used_);
  const auto file_count = static_cast<std::int64_t>(files.size());
  const auto chunk_count = static_cast<std::int64_t>(chunk_rows.size());
  // Files are served first and chunks get what is left. If 10 members remain and the stage limits
  // do not bite, 7 files and 6 chunks become 7 files and 3 chunks.
  const std::int64_t files_kept = std::min({file_count, STAGE_FILE_LIMIT, remaining_members});
  const std::int64_t chunks_kept =
      std::min({chunk_count, STAGE_CHUNK_LIMIT, std::max<std::int64_t>(0, remaining_members - files_kept)});
  // Metadata is kept whole or not at all, whereas files and chunks can be cut to a prefix.
  const bool metadata_too_large = metadata_bytes > STAGE_METADATA_BYTES_LIMIT || metadata_bytes > remaining_metadata;
  const bool oversized = files_kept < file_count || chunks_kept < chunk_count;

  Json stored = Json::object();
  stored["stage"] = observation.stage;
  stored["root"] = root;
  stored["round_id"] = observation.round_id;
  stored["plan"] = observation.plan;
  // True only when the caller says so and nothing was cut. The two counts below give the full
  // sizes, so a reader can tell how much is missing.
  stored["complete"] = observation.complete && !oversized && !metadata_too_large;
  stored["file_count"] = file_count;
  stored["chunk_count"] = chunk_count;
  stored["files"] = Json(std::vector<std::string>(files.begin(), files.begin() + files_kept));
  Json chunks = Json::array();
  for (std::int64_t i = 0; i < chunks_kept; ++i) chunks.push_back(std::move(chunk_rows[static_cast<std::size_t>(i)]));
  stored["chunks"] = std::move(chunks);
  stored["metadata"] = metadata_too_large ? Json{{"capture_error", "metadata_too_large"}, {"original_bytes", metadata_bytes}}
                                          : std::move(metadata);
  // Taken once the other fields are in place. The key check after it comes before the budgets
  // change, so a refused observation uses up nothing.
  stored["capture_sha256"] = detail::payload_hash(stored);
  assert_no_forbidden_keys(stored);
  // Stored observations never change, so the case budgets are kept as running sums.
  stage_members_used_ += files_kept + chunks_kept;
  // Charges what was stored, so oversized metadata costs only its small marker. The marker is
  // charged even when the budget is used up, so the sum can pass the limit, which is why the
  // remainder above is clamped to zero.
  stage_metadata_bytes_used_ += static_cast<std::int64_t>(canonical_json_bytes(stored.at("metadata")).size());
  stage_observations_.push_back(std::move(stored));
}

// Replaces the whole record at each call, so the last call before the case is written counts. An
// empty document is recorded as null together with a null hash.
void Phase1CaseCapture::capture_prepared_semantics(const PreparedSemantics& semantics) {
  const bool present = !semantics.hyde_document.empty();
  Json record = Json::object();
  record["hyde_document"] = present ? Json(semantics.hyde_document) : Json();
  record["hyde_sha256"] = present ? Json(sha256_bytes(semantics.hyde_document)) : Json();
  record["hyde_generator_fingerprint"] =
      semantics.hyde_generator_fingerprint.is_object() ? semantics.hyde_generator_fingerprint : Json::object();
  // The caller's state wins when it is not empty; otherwise it follows from whether there is a
  // document.
  record["hyde_state"] = !semantics.hyde_state.empty() ? semantics.hyde_state : present ? "present" : "absent";
  record["current_hyde_terms"] = semantics.current_hyde_terms;
  std::optional<OrderedScores> scores;
  if (semantics.current_hyde_term_scores)
    scores = OrderedScores(semantics.current_hyde_term_scores->begin(), semantics.current_hyde_term_scores->end());
  record["current_hyde_term_scores"] = detail::ordered_scores(scores);
  record["current_hyde_trace"] =
      semantics.current_hyde_trace && semantics.current_hyde_trace->is_object() ? *semantics.current_hyde_trace
                                                                                : Json::object();
  record["current_hyde_plan_weight"] = opt_num(semantics.current_hyde_plan_weight);
  std::lock_guard lock(mu_);
  prepared_semantics_ = std::move(record);
}

// Builds the record of one fusion pass. The pool comes first because its ids are the reference for
// each later list: a ranked row that is not in the pool fails the pass. Work that does not depend
// on earlier passes is done before the lock, and a failure there stores nothing.
void Phase1CaseCapture::capture_pass(const FusionPassInput& pass) {
  const auto& corpus = options_.corpus_root;
  // 1-3. Candidates and the pool's known ids.
  Json candidates = Json::array();
  std::set<std::string> known;
  for (const auto& row : pass.chunk_results) {
    Json candidate = detail::serialize_candidate(row, corpus, options_.language_of);
    known.insert(candidate.at("candidate_id").get<std::string>());
    candidates.push_back(std::move(candidate));
  }
  // A set smaller than the row count means two rows share an id, and rankings written as ids could
  // not tell them apart.
  if (known.size() < pass.chunk_results.size()) fail("capture contains duplicate stable candidate ids");
  auto ids = [&](const Rows& rows) { return id_list(detail::candidate_ids(rows, corpus, known)); };
  auto rank_rows = [&](const Rows& rows) {
    const std::vector<std::string> row_ids = detail::candidate_ids(rows, corpus, known);
    Json out = Json::array();
    for (std::size_t i = 0; i < rows.size(); ++i)
      out.push_back(Json{{"candidate_id", row_ids[i]}, {"rank_state", detail::serialize_rank_state(rows[i])}});
    return out;
  };

  // 5. Prepared groups.
  if (pass.prepared_groups.size() != pass.prepared_group_names.size())
    throw rt::ValueError("prepared groups and their names differ in length");
  Json prepared = Json::array();
  // Group and name are paired by position, which the length check above makes valid.
  for (std::size_t i = 0; i < pass.prepared_groups.size(); ++i) {
    const auto& group = pass.prepared_groups[i];
    prepared.push_back(Json{{"name", opt(pass.prepared_group_names[i])},
                            {"keyword_weights", detail::ordered_scores(group.keyword_weights)},
                            {"keyword_scores", detail::ordered_scores(group.keyword_scores)},
                            {"weight", group.weight}});
  }

  // 6-7. Signals and the lexical signal variant.
  Json signals = detail::serialize_signals(pass.signals);
  Json variant;
  // Null stands for the control arm and a text names an arm, both without scores of their own. An
  // object is taken whole, and other types are refused.
  if (pass.lexical_signal_variant.is_null()) {
    variant = Json{{"arm", "control"}, {"bm25_scores", nullptr}};
  } else if (pass.lexical_signal_variant.is_string()) {
    variant = Json{{"arm", pass.lexical_signal_variant}, {"bm25_scores", nullptr}};
  } else {
    variant = detail::plain_mapping(pass.lexical_signal_variant, "lexical signal variant");
  }
  // Replacement scores must give one number per pool row, in pool order. They are normalized
  // first, so numeric text such as "1.5" is stored as 1.5.
  if (const Json* bm25 = member(variant, "bm25_scores"); bm25 && !bm25->is_null()) {
    if (!bm25->is_array()) fail("capture serialization failed: lexical variant BM25 scores");
    Json scores = Json::array();
    for (const Json& v : *bm25) scores.push_back(to_float(v, "BM25 score"));
    if (scores.size() != pass.chunk_results.size()) fail("capture lexical variant BM25 vector length mismatch");
    variant["bm25_scores"] = std::move(scores);
  }
  // Ties the variant to the base scores and prepared groups it belongs to. Values supplied under
  // these keys are overwritten.
  variant["base_bm25_sha256"] = hex_of_canonical(signals.at("bm25_scores"));
  variant["prepared_groups_sha256"] = hex_of_canonical(prepared);
  const Json* code_mode = member(options_.request, "code_mode");
  // Reduced to a boolean by truthiness: a nonzero number or filled text is true; a missing key,
  // null, list or object is false.
  variant["code_mode"] = code_mode != nullptr && code_mode->is_boolean() ? code_mode->get<bool>()
                         : code_mode != nullptr && code_mode->is_number() ? code_mode->get<double>() != 0.0
                         : code_mode != nullptr && code_mode->is_string() ? !code_mode->get<std::string>().empty()
                                                                          : false;

  // 8. The record, apart from what depends on the stored passes.
  Json keyword_groups = Json::array();
  for (const auto& group : pass.keyword_groups)
    keyword_groups.push_back(Json{{"keywords", group.keywords},
                                  {"weight", group.weight},
                                  {"keyword_scores", detail::ordered_scores(group.keyword_scores)}});
  // Pairs keep the given order. Absent frequencies are recorded as an empty list, the same as
  // frequencies given but empty.
  Json doc_freqs = Json::array();
  if (pass.doc_freqs)
    for (const auto& [term, count] : *pass.doc_freqs) doc_freqs.push_back(Json::array({term, count}));
  const auto& ranking = pass.ranking;
  Json policy = Json{{"rrf_k", pass.rrf_k},
                     {"rerank_cap", pass.rerank_cap},
                     {"per_file_cap", pass.per_file_cap},
                     {"tail_quota", pass.tail_quota},
                     {"tail_per_plan_k", pass.tail_per_plan_k},
                     {"tail_eligible_groups", opt_list(ranking.tail_eligible_groups)},
                     {"head_frontload", pass.head_frontload},
                     {"rank_by_file", pass.rank_by_file},
                     {"rank_priors_only", pass.rank_priors_only},
                     {"contextual_dedup", pass.contextual_dedup}};
  Json extra = Json::array();
  // Extra lists keep each row's rank state beside its id, while the observed lists below hold ids
  // alone.
  for (const auto& [rows, weight] : ranking.extra_rank_lists)
    extra.push_back(Json{{"rows", rank_rows(rows)}, {"weight", weight}});
  Json per_plan = Json::array();
  for (const auto& rows : ranking.plan_ranked_lists) per_plan.push_back(ids(rows));
  Json observed = Json{{"per_plan_ranks", std::move(per_plan)},
                       {"prefused_rank", ids(ranking.prefused)},
                       {"head", ids(ranking.head)},
                       {"tail", ids(ranking.tail)},
                       {"survivors", ids(ranking.survivors)},
                       {"tail_budget", ranking.tail_budget},
                       {"tail_p1", ranking.tail_p1},
                       {"tail_p2", ranking.tail_p2}};
  // Computed after the pool ids are complete and given the ranking, since the description weight
  // is looked up among its extra lists.
  std::optional<Json> descriptions;
  if (pass.file_descriptions)
    descriptions = detail::serialize_file_descriptions(*pass.file_descriptions, pass.chunk_results, known, corpus,
                                                       &ranking);

  std::lock_guard lock(mu_);
  // Read under the same lock that later appends the record, so passes captured in parallel get
  // distinct, consecutive numbers: p000, p001 and so on.
  const auto ordinal = static_cast<std::int64_t>(fusion_passes_.size());
  Json record = Json::object();
  record["pass_id"] = fmt::format("p{:03d}", ordinal);
  record["ordinal"] = ordinal;
  // An explicit role wins when it is not empty. Otherwise the first stored pass is "initial" and
  // later ones are "additional".
  record["role"] = pass.role && !pass.role->empty() ? *pass.role : ordinal == 0 ? "initial" : "additional";
  record["query"] = pass.query;
  record["query_phrases"] = pass.query_phrases ? Json(*pass.query_phrases) : Json::array();
  record["intent"] = opt(pass.intent);
  record["two_phase"] = pass.two_phase;
  record["candidates"] = std::move(candidates);
  record["keyword_groups"] = std::move(keyword_groups);
  record["prepared_groups"] = std::move(prepared);
  record["kw_doc_freqs"] = std::move(doc_freqs);
  record["total_docs"] = pass.total_docs;
  record["signals"] = std::move(signals);
  record["lexical_signal_variant"] = std::move(variant);
  record["policy"] = std::move(policy);
  record["extra_rank_lists"] = std::move(extra);
  record["observed"] = std::move(observed);
  // Left out entirely, not null, when the pass has no descriptions; the reader accepts both forms.
  if (descriptions) record["file_descriptions"] = std::move(*descriptions);
  // Must follow the last field: anything added to the record afterwards would make
  // check_case_bytes report a mismatch.
  record["capture_sha256"] = detail::payload_hash(record);
  assert_no_forbidden_keys(record);
  fusion_passes_.push_back(std::move(record));
}

// Assembles the case as it stands now. It changes nothing in the capture, so it can be called
// again after more passes were added.
Json Phase1CaseCapture::payload() const {
  Json out = Json::object();
  out["schema"] = CASE_SCHEMA;
  out["trace_id"] = options_.trace_id;
  out["case_id"] = options_.case_id;
  out["query"] = Json{{"text", options_.query}, {"sha256", sha256_bytes(options_.query)}};
  out["request"] = options_.request.is_object() ? options_.request : Json::object();
  out["content_class"] = options_.content_class;
  {
    // Held across the three copies so that they belong to one moment. Hashing the copy runs after
    // the lock is released.
    std::lock_guard lock(mu_);
    out["prepared_semantics"] = prepared_semantics_;
    out["fusion_passes"] = Json(fusion_passes_);
    out["stage_observations"] = Json(stage_observations_);
  }
  // Covers the passes and observations together with the hashes they carry, so swapping a whole
  // record for another valid one also shows.
  out["capture_sha256"] = detail::payload_hash(out);
  assert_no_forbidden_keys(out);
  return out;
}

fs::path Phase1CaseCapture::case_path() const {
  return options_.trace_root / "cases" / case_file_name(options_.case_id);
}

// The payload is built and encoded before the path is touched, so a capture that cannot be
// serialized leaves an earlier file in place. A repeated call replaces the case at the same path.
fs::path Phase1CaseCapture::write() const {
  const std::string bytes = canonical_json_bytes(payload());
  const fs::path path = case_path();
  detail::atomic_write(path, deterministic_gzip(bytes));
  return path;
}

std::shared_ptr<Phase1CaseCapture> current_phase1_capture() {
  auto bound = ACTIVE_CAPTURE.get_ptr();
  return bound ? *bound : nullptr;
}

Phase1CaseScope::Phase1CaseScope(std::shared_ptr<Phase1CaseCapture> capture) : capture_(std::move(capture)) {
  // Tested before binding, because a second scope would draw records meant for the outer case into
  // its own.
  if (current_phase1_capture()) fail("nested phase1 capture sessions are not supported");
  binding_.emplace(ACTIVE_CAPTURE.set(capture_));
}

fs::path Phase1CaseScope::commit() {
  if (!binding_) throw rt::RuntimeError("the phase1 capture scope has already ended");
  // Ends the binding when the function is left, after the write and also when the write throws.
  // The capture therefore stays current during the write, and a second commit fails even if the
  // first one did.
  struct End {
    std::optional<rt::context::Scope>& binding;
    ~End() { binding.reset(); }
  } end{binding_};
  return capture_->write();
}

// ---- trace files ---------------------------------------------------------------------------

std::string deterministic_gzip(std::string_view payload) { return rt::digest::gzip_compress(payload, 6, true); }

namespace {

Json fingerprint_copy(const Json& value, std::string_view label) {
  if (value.is_null()) return Json::object();
  return detail::plain_mapping(value, label);
}

// The one definition of what the fingerprint covers, used both when writing and when loading.
// Changing its keys would make existing manifests fail their check.
Json capture_fingerprint(const Json& version, const Json& corpus, const Json& payload_sha, const Json& product) {
  return Json{{"capture_implementation_version", version},
              {"corpus_fingerprint", corpus},
              {"payload_sha256", payload_sha},
              {"product_fingerprint", product}};
}

}  // namespace

// Closes a trace: checks that each expected case is on disk, intact and belongs to this trace,
// then writes the manifest that lists them. Files in the cases directory that were not expected
// are not looked at.
fs::path finalize_phase1_trace(const fs::path& trace_root, const std::string& trace_id,
                               const std::vector<std::string>& expected_case_ids, const Json& product_fingerprint,
                               const Json& corpus_fingerprint, const std::string& content_class) {
  std::vector<std::string> ids = expected_case_ids;
  // Sorting puts duplicates side by side for adjacent_find, so b, a, b becomes a, b, b and is
  // refused. It also makes the case list, and with it the payload hash, independent of the
  // caller's order.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) fail("capture_incomplete: duplicate expected case ids");
  Json cases = Json::array();
  for (const auto& case_id : ids) {
    const std::string relative = "cases/" + case_file_name(case_id);
    const fs::path path = trace_root / "cases" / case_file_name(case_id);
    std::error_code ec;
    // With the error code form a file system error gives false instead of an exception, so it is
    // reported as a missing case.
    if (!fs::is_regular_file(path, ec)) fail("capture_incomplete: missing case " + case_id);
    const LoadedCase loaded = detail::load_case_bytes(path);
    // The file name proves only the case id it was derived from. This catches a file left over
    // from another trace or stored under the wrong name.
    if (loaded.value.value("trace_id", Json()) != Json(trace_id) || loaded.value.value("case_id", Json()) != Json(case_id))
      fail("capture_hash_mismatch: case identity " + case_id);
    cases.push_back(Json{{"case_id", case_id},
                         {"path", relative},
                         {"sha256", sha256_bytes(loaded.bytes)},
                         {"bytes", static_cast<std::int64_t>(loaded.bytes.size())}});
  }
  // The list holds the hash of each case file, so this one hash stands for the contents of the
  // listed cases.
  const std::string payload_sha = hex_of_canonical(cases);
  const Json product = fingerprint_copy(product_fingerprint, "product fingerprint");
  const Json corpus = fingerprint_copy(corpus_fingerprint, "corpus fingerprint");
  const std::string fingerprint_sha =
      hex_of_canonical(capture_fingerprint(CAPTURE_IMPLEMENTATION_VERSION, corpus, payload_sha, product));
  Json manifest = Json::object();
  manifest["schema"] = TRACE_SCHEMA;
  manifest["trace_id"] = trace_id;
  manifest["state"] = "complete";
  // The time is outside both the payload hash and the fingerprint, so finalizing unchanged cases
  // again with the same fingerprints gives the same two hashes.
  manifest["created_at"] = rt::pyfmt::utc_now_isoformat();
  manifest["no_gold"] = true;
  manifest["capture_contract"] = CAPTURE_CONTRACT;
  manifest["capture_implementation_version"] = CAPTURE_IMPLEMENTATION_VERSION;
  manifest["content_class"] = content_class;
  manifest["product_fingerprint"] = product;
  manifest["corpus_fingerprint"] = corpus;
  manifest["cases"] = std::move(cases);
  manifest["payload_sha256"] = payload_sha;
  manifest["capture_fingerprint_sha256"] = fingerprint_sha;
  assert_no_forbidden_keys(manifest);
  const fs::path manifest_path = trace_root / "manifest.json";
  // Written last, after the listed cases were verified. An error before this point leaves no new
  // manifest, and load_phase1_trace refuses a directory that has none.
  detail::atomic_write(manifest_path, canonical_json_bytes(manifest));
  return manifest_path;
}

// Repeats the checks from the manifest down to the single case and returns a trace only when they
// hold throughout; one bad case fails the load. Cases come back in manifest order.
LoadedTrace load_phase1_trace(const fs::path& trace_root) {
  LoadedTrace trace;
  std::string text;
  try {
    // Only a missing file is turned into a capture error here; other read errors pass through
    // unchanged.
    text = rt::fsio::read_file(trace_root / "manifest.json");
  } catch (const rt::FileNotFoundError&) {
    std::throw_with_nested(Phase1TraceError("capture_incomplete: manifest is missing or unreadable"));
  }
  try {
    if (!rt::text::is_valid_utf8(text)) throw rt::UnicodeError("manifest is not valid UTF-8");
    trace.manifest = rt::json_text::loads(text);
  } catch (const std::exception&) {
    std::throw_with_nested(Phase1TraceError("capture_incomplete: manifest is missing or unreadable"));
  }
  const Json& manifest = trace.manifest;
  // The object test must come first, since value() throws a JSON type error on anything else.
  if (!manifest.is_object() || manifest.value("schema", Json()) != Json(TRACE_SCHEMA))
    fail("unsupported_schema: manifest");
  const Json version = manifest.value("capture_implementation_version", Json());
  if (!version.is_string() || !SUPPORTED_CAPTURE_IMPLEMENTATION_VERSIONS().count(version.get<std::string>()))
    fail("unsupported_schema: capture implementation version");
  if (manifest.value("state", Json()) != Json("complete")) fail("capture_incomplete: manifest state is not complete");
  assert_no_forbidden_keys(manifest);
  const Json* cases = member(manifest, "cases");
  if (!is_sequence(cases) || manifest.value("payload_sha256", Json()) != Json(hex_of_canonical(*cases)))
    fail("capture_hash_mismatch: manifest payload");
  // Built from the manifest's own version and not from the current constant, so a trace of an
  // older supported version still verifies.
  const Json rebuilt = capture_fingerprint(version, manifest.value("corpus_fingerprint", Json()),
                                           manifest.value("payload_sha256", Json()),
                                           manifest.value("product_fingerprint", Json()));
  if (manifest.value("capture_fingerprint_sha256", Json()) != Json(hex_of_canonical(rebuilt)))
    fail("capture_hash_mismatch: capture fingerprint");
  for (const Json& reference : *cases) {
    if (!reference.is_object()) fail("capture_hash_mismatch: malformed case reference");
    const Json* path = member(reference, "path");
    if (path == nullptr || !path->is_string()) fail("capture_hash_mismatch: unsafe case path");
    const std::string relative = path->get<std::string>();
    // The path is checked by segments before a file is read: an absolute path or one with ".."
    // could lead outside the trace root.
    const PosixParts parts = posix_parts(relative);
    if (parts.absolute || std::find(parts.parts.begin(), parts.parts.end(), "..") != parts.parts.end())
      fail("capture_hash_mismatch: unsafe case path");
    const LoadedCase loaded = detail::load_case_bytes(trace_root / relative);
    // Compares the compressed file with the manifest, which ties the case to this trace; the hash
    // inside the case proves only that it agrees with itself.
    if (reference.value("sha256", Json()) != Json(sha256_bytes(loaded.bytes)) ||
        reference.value("bytes", Json()) != Json(static_cast<std::int64_t>(loaded.bytes.size())))
      fail("capture_hash_mismatch: " + relative);
    // The reference and the case must name the same id, because results are joined to cases by it.
    if (reference.value("case_id", Json()) != loaded.value.value("case_id", Json()))
      fail("evaluation_join_failed: " + relative);
    trace.cases.push_back(loaded.value);
  }
  return trace;
}

}  // namespace kavri::phase1_trace
