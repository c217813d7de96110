// Records of the shared search vocabulary: constructors, value equality, hashing.
// The rendering functions live in render.cpp.
#include "kavri/core/models/models.h"

#include <functional>

namespace kavri::models {

namespace {

// An absent value and a present JSON null are different. Once presence matches, an empty a means b
// is empty too, so both dereferences happen only when both hold a value.
bool optional_json_equal(const std::optional<nlohmann::ordered_json>& a,
                         const std::optional<nlohmann::ordered_json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || detail::json_equal(*a, *b);
}

// The hand-written equalities below must name every field; a field added to either
// record changes its size and stops the build here until the comparison is updated.
// (Defaulted equality cannot be used: nlohmann compares objects in member order.)
static_assert(sizeof(SearchResult) == 2192, "SearchResult changed: update SearchResult::operator==");
// The expected sizes also depend on the standard library and the target ABI, because strings,
// vectors and optionals differ in size between them. A build on another platform can stop here
// with no field changed.
static_assert(sizeof(CandidateChunk) == 888, "CandidateChunk changed: update CandidateChunk::operator==");

// Folds a record's fields into one running state, so the result depends on the order of the add
// calls. The overloads call each other for nested values: a vector of pairs goes through the
// vector, then the pair, then the element overload. They can do so in any order of declaration,
// since member bodies see the whole class.
class Hasher {
 public:
  // Takes every type without a closer overload and needs a std::hash for it. An integer lands here
  // as an exact match instead of being converted to double.
  template <class T>
  void add(const T& value) {
    mix(std::hash<T>{}(value));
  }
  void add(double value) {
    // Equal values hash alike: -0.0 == 0.0.
    mix(std::hash<double>{}(value == 0.0 ? 0.0 : value));
  }
  template <class T>
  void add(const std::optional<T>& value) {
    // Mixing in the presence flag keeps an empty optional apart from one that holds a value
    // hashing to 0: the first adds one step, the second adds two.
    mix(value.has_value() ? 1 : 0);
    if (value) add(*value);
  }
  template <class A, class B>
  void add(const std::pair<A, B>& value) {
    add(value.first);
    add(value.second);
  }
  template <class T>
  void add(const std::vector<T>& values) {
    // The length marks where one list ends and the next begins. Without it, the adjacent lists
    // {"a"}, {} and {}, {"a"} would feed the same sequence; with it they feed 1, a, 0 and 0, 1, a.
    mix(values.size());
    for (const auto& v : values) add(v);
  }
  std::size_t value() const noexcept { return state_; }

 private:
  // The constant makes even a zero hash change the state: from state 0, mixing 0 gives
  // 0x9e3779b97f4a7c15. The shifts bring the earlier state into each step, which is what makes the
  // order count.
  void mix(std::size_t h) noexcept {
    // boost::hash_combine's mixing, widened to 64 bits.
    state_ ^= h + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2);
  }
  std::size_t state_ = 0;
};

}  // namespace

// Parameters are taken by value and moved into place, so a caller that passes temporaries avoids a
// copy. The fields ranking_weight and anchor_char_offsets, which the hash below also reads, are
// not parameters and have to be set after construction.
MemoryEvidenceMetadata::MemoryEvidenceMetadata(MemorySourceClass source_class_, MemoryEvidenceRole role_,
                                               std::optional<MemoryMatchedRole> matched_role_,
                                               MemoryEvidenceStatus status_,
                                               std::optional<std::string> source_at_,
                                               std::vector<std::string> event_ids_,
                                               std::vector<std::int64_t> anchor_lines_)
    : source_class(std::move(source_class_)),
      role(std::move(role_)),
      matched_role(std::move(matched_role_)),
      status(std::move(status_)),
      source_at(std::move(source_at_)),
      event_ids(std::move(event_ids_)),
      anchor_lines(std::move(anchor_lines_)) {}

// Sets only the core fields; the many others that operator== compares are assigned afterwards. The
// two line numbers are neighbours of the same type, so swapping them compiles without an error,
// and their order is not checked here.
SearchResult::SearchResult(std::int64_t chunk_id_, std::string file_path_, std::string content_,
                           std::optional<std::string> title_, std::optional<std::string> header_,
                           std::int64_t start_line_, std::int64_t end_line_, double score_)
    : chunk_id(chunk_id_),
      file_path(std::move(file_path_)),
      content(std::move(content_)),
      title(std::move(title_)),
      header(std::move(header_)),
      start_line(start_line_),
      end_line(end_line_),
      score(score_) {}

// Compares field by field and stops at the first difference. Scores are compared exactly, with no
// tolerance, so a tiny rounding difference makes two results unequal, and a NaN score makes a
// result unequal even to itself. The remote_meta field goes through optional_json_equal so that
// the member order of its objects does not matter.
bool SearchResult::operator==(const SearchResult& other) const {
  return chunk_id == other.chunk_id &&
         file_path == other.file_path &&
         content == other.content &&
         title == other.title &&
         header == other.header &&
         start_line == other.start_line &&
         end_line == other.end_line &&
         score == other.score &&
         dedup_scope == other.dedup_scope &&
         document_header == other.document_header &&
         judge_context == other.judge_context &&
         judged_by_header == other.judged_by_header &&
         vec_score == other.vec_score &&
         fts_score == other.fts_score &&
         rerank_score == other.rerank_score &&
         rerank_norm == other.rerank_norm &&
         rrf_score == other.rrf_score &&
         prerank_score == other.prerank_score &&
         phase1_rrf_score == other.phase1_rrf_score &&
         llm_relevance == other.llm_relevance &&
         intent_used == other.intent_used &&
         rerank_intent == other.rerank_intent &&
         result_type == other.result_type &&
         short_summary == other.short_summary &&
         section_id == other.section_id &&
         nav_path == other.nav_path &&
         path_score == other.path_score &&
         hierarchy_applied == other.hierarchy_applied &&
         structure_context == other.structure_context &&
         domain_scope_paths == other.domain_scope_paths &&
         domain_context_preview == other.domain_context_preview &&
         symbol_name == other.symbol_name &&
         symbol_type == other.symbol_type &&
         keywords == other.keywords &&
         docid == other.docid &&
         project_path == other.project_path &&
         project_name == other.project_name &&
         display_path == other.display_path &&
         source_class == other.source_class &&
         memory_kind == other.memory_kind &&
         memory_date == other.memory_date &&
         entity_key == other.entity_key &&
         memory_evidence == other.memory_evidence &&
         scope_origin == other.scope_origin &&
         query_class == other.query_class &&
         source_score == other.source_score &&
         display_content == other.display_content &&
         is_orphan_cache == other.is_orphan_cache &&
         bridge_admitted == other.bridge_admitted &&
         is_web == other.is_web &&
         web_url == other.web_url &&
         remote_source_kind == other.remote_source_kind &&
         remote_source_id == other.remote_source_id &&
         remote_document_id == other.remote_document_id &&
         remote_url == other.remote_url &&
         optional_json_equal(remote_meta, other.remote_meta) &&
         source_kind == other.source_kind &&
         extractor == other.extractor &&
         text_owner == other.text_owner &&
         visual_state == other.visual_state &&
         line_semantics == other.line_semantics &&
         degrade_reasons == other.degrade_reasons &&
         retrieve_start_line == other.retrieve_start_line &&
         retrieve_end_line == other.retrieve_end_line &&
         retrieve_anchor_lines == other.retrieve_anchor_lines &&
         fused_score == other.fused_score &&
         content_scope == other.content_scope &&
         content_complete == other.content_complete &&
         truncation_reason == other.truncation_reason;
}

// The lines and the two scores are each a pair of neighbours with the same type, so a call with
// either pair swapped still compiles. Metadata, source and memory fields are left for the caller
// to assign.
CandidateChunk::CandidateChunk(std::string file_path_, std::string content_,
                               std::optional<std::string> display_content_,
                               std::optional<std::string> header_, std::int64_t start_line_,
                               std::int64_t end_line_, double lexical_score_, double path_score_)
    : file_path(std::move(file_path_)),
      content(std::move(content_)),
      display_content(std::move(display_content_)),
      header(std::move(header_)),
      start_line(start_line_),
      end_line(end_line_),
      lexical_score(lexical_score_),
      path_score(path_score_) {}

// Both web_meta and remote_meta need the JSON helper; a plain == on them would report chunks as
// different when only the member order differs. As in SearchResult, scores must match exactly.
bool CandidateChunk::operator==(const CandidateChunk& other) const {
  return file_path == other.file_path &&
         content == other.content &&
         display_content == other.display_content &&
         header == other.header &&
         start_line == other.start_line &&
         end_line == other.end_line &&
         lexical_score == other.lexical_score &&
         path_score == other.path_score &&
         dedup_scope == other.dedup_scope &&
         document_header == other.document_header &&
         judge_context == other.judge_context &&
         judged_by_header == other.judged_by_header &&
         is_orphan_cache == other.is_orphan_cache &&
         optional_json_equal(web_meta, other.web_meta) &&
         optional_json_equal(remote_meta, other.remote_meta) &&
         source_kind == other.source_kind &&
         extractor == other.extractor &&
         text_owner == other.text_owner &&
         visual_state == other.visual_state &&
         line_semantics == other.line_semantics &&
         degrade_reasons == other.degrade_reasons &&
         retrieve_anchor_lines == other.retrieve_anchor_lines &&
         memory_evidence == other.memory_evidence &&
         retrieve_match_terms == other.retrieve_match_terms;
}

// Nothing here checks that reason or final_rank fits the decision; the caller has to pass a
// consistent combination.
KeywordTraceItem::KeywordTraceItem(std::string text_, KeywordKind kind_, std::vector<KeywordOrigin> origins_,
                                   std::int64_t token_position_, KeywordDecision decision_,
                                   std::optional<KeywordDropReason> reason_,
                                   std::optional<std::int64_t> final_rank_)
    : text(std::move(text_)),
      kind(std::move(kind_)),
      origins(std::move(origins_)),
      token_position(token_position_),
      decision(std::move(decision_)),
      reason(std::move(reason_)),
      final_rank(final_rank_) {}

// The counts are stored as given, not derived from the lists, so selected_count may differ from
// the length of selected. The dropped_counts pairs keep the order they arrive in, and that order
// affects the hash.
KeywordSelectionTrace::KeywordSelectionTrace(std::string schema_, std::string revision_,
                                             std::int64_t generated_count_, std::int64_t embedded_count_,
                                             std::int64_t selected_count_,
                                             std::vector<KeywordTraceItem> selected_,
                                             std::vector<std::pair<std::string, std::int64_t>> dropped_counts_,
                                             std::vector<KeywordTraceItem> dropped_sample_)
    : schema(std::move(schema_)),
      revision(std::move(revision_)),
      generated_count(generated_count_),
      embedded_count(embedded_count_),
      selected_count(selected_count_),
      selected(std::move(selected_)),
      dropped_counts(std::move(dropped_counts_)),
      dropped_sample(std::move(dropped_sample_)) {}

// The order of the keywords is carried by the vector alone, since both maps sort by key. Nothing
// here ensures that each keyword has a score or an embedding, so a reader should look entries up
// with find.
QueryKeywordSelection::QueryKeywordSelection(std::vector<std::string> keywords_,
                                             std::map<std::string, double> scores_,
                                             std::map<std::string, std::vector<double>> embeddings_,
                                             KeywordSelectionTrace trace_)
    : keywords(std::move(keywords_)),
      scores(std::move(scores_)),
      embeddings(std::move(embeddings_)),
      trace(std::move(trace_)) {}

// Records the values it is given and does not look at the file itself.
FileInfo::FileInfo(std::string path_, double mtime_, std::int64_t size_, std::string file_type_)
    : path(std::move(path_)), mtime(mtime_), size(size_), file_type(std::move(file_type_)) {}

// Both arguments are strings, so a swapped call compiles; the path comes first.
ScopedDomainPart::ScopedDomainPart(std::string path_, std::string text_)
    : path(std::move(path_)), text(std::move(text_)) {}

namespace detail {

// Deep equality that ignores member order in objects but respects element order in arrays:
// {"a":1,"b":2} equals {"b":2,"a":1}, while [1,2] differs from [2,1]. It calls itself once per
// nesting level, so stack use grows with the depth of the data.
bool json_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  // Testing with "or" means that an object paired with anything else enters this block and is
  // rejected at once.
  if (a.is_object() || b.is_object()) {
    // The size check makes a one-way search enough: keys are unique within an object, so if the
    // sizes match and each key of a is in b, then b has no extra key.
    if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      // In ordered_json a lookup scans the members one by one, so the cost grows with the square
      // of the member count.
      auto found = b.find(it.key());
      if (found == b.end() || !json_equal(it.value(), *found)) return false;
    }
    return true;
  }
  // Neither value is an object by now, so only arrays and scalars remain.
  if (a.is_array() || b.is_array()) {
    if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  // Scalars: nlohmann compares integers with floats by value, keeps booleans apart
  // from numbers and compares doubles with ==, so NaN is unequal to itself.
  return a == b;
}

}  // namespace detail

}  // namespace kavri::models

// Equal records must give equal hashes, so each field added here must also take part in the
// record's equality. Leaving a compared field out is allowed and only causes more collisions.
std::size_t std::hash<kavri::models::MemoryEvidenceMetadata>::operator()(
    const kavri::models::MemoryEvidenceMetadata& m) const noexcept {
  kavri::models::Hasher h;
  h.add(m.source_class);
  h.add(m.role);
  h.add(m.matched_role);
  h.add(m.status);
  h.add(m.source_at);
  h.add(m.event_ids);
  h.add(m.anchor_lines);
  h.add(m.ranking_weight);
  h.add(m.anchor_char_offsets);
  return h.value();
}

// The trace hash below reaches this one for each selected and dropped item, through the generic
// add. An absent reason or rank still adds its presence flag, so it differs from a present one in
// what is mixed.
std::size_t std::hash<kavri::models::KeywordTraceItem>::operator()(
    const kavri::models::KeywordTraceItem& item) const noexcept {
  kavri::models::Hasher h;
  h.add(item.text);
  h.add(item.kind);
  h.add(item.origins);
  h.add(item.token_position);
  h.add(item.decision);
  h.add(item.reason);
  h.add(item.final_rank);
  return h.value();
}

// Walks every item in both lists on each call and stores nothing, so the cost grows with the size
// of the trace.
std::size_t std::hash<kavri::models::KeywordSelectionTrace>::operator()(
    const kavri::models::KeywordSelectionTrace& t) const noexcept {
  kavri::models::Hasher h;
  h.add(t.schema);
  h.add(t.revision);
  h.add(t.generated_count);
  h.add(t.embedded_count);
  h.add(t.selected_count);
  h.add(t.selected);
  // Goes through the vector and pair overloads, so the same counts listed in another order are
  // mixed in another sequence.
  h.add(t.dropped_counts);
  h.add(t.dropped_sample);
  h.add(t.candidate_policy);
  h.add(t.nested_candidate_count);
  h.add(t.literal_candidate_count);
  h.add(t.literal_corruption_count);
  h.add(t.fallback_reason);
  return h.value();
}

// Path and text are mixed one after the other, so swapping the two strings changes the sequence
// that is hashed.
std::size_t std::hash<kavri::models::ScopedDomainPart>::operator()(
    const kavri::models::ScopedDomainPart& part) const noexcept {
  kavri::models::Hasher h;
  h.add(part.path);
  h.add(part.text);
  return h.value();
}
