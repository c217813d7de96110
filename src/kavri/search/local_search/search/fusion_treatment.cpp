// The phase-1 lexical treatment: BM25Q in place of BM25 and, in document
// requests, the hypothetical-answer plan's terms grounded in the pool.
#include "kavri/config/file_types.h"
#include "kavri/rank/lexical_recall.h"
#include "kavri/text/lexical_scoring.h"
#include "kavri/search/local_search/search/fusion.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search {

namespace {

// The code language of the path's lower-cased last extension, dot included.
std::optional<std::string> code_language(const std::string& file_path) {
  const std::size_t slash = file_path.rfind('/');
  // Cuts off the directories first, so that a dot in a folder name, as in v1.2/Makefile, is not
  // taken for an extension. In a.tar.gz only .gz counts.
  const std::string name = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string ext = rt::text::lower(name.substr(dot));
  for (const auto& [key, language] : config::CODE_LANG_MAP)
    if (key == ext) return std::string(language);
  return std::nullopt;
}

}  // namespace

// Rescores all fused rows against the query and returns those scores with the keyword groups,
// which differ from the input only when the hypothetical answer yields weights.
kernel::Phase1TreatmentResult FusionCall::phase1_lexical_treatment(const kernel::Phase1TreatmentArgs& args) {
  std::vector<std::string> documents;
  lexical_scoring::OptionalTexts languages;
  documents.reserve(args.chunk_results.size());
  languages.reserve(args.chunk_results.size());
  for (const auto& row : args.chunk_results) {
    documents.push_back(row.content);
    // Adds an entry even when the language is unknown, so that languages and documents stay
    // aligned by index.
    languages.push_back(code_language(row.file_path));
  }
  lexical_scoring::Bm25qOptions bm25q;
  bm25q.global_df = args.global_df ? &*args.global_df : nullptr;
  bm25q.global_n = args.global_n;
  // Points at the local vector, which must stay alive until the scoring call below has returned.
  bm25q.document_languages = &languages;
  bm25q.whole_split_identifiers = options.code_mode;
  std::vector<double> scores = lexical_recall::compute_bm25q_scores(args.query, documents, bm25q);

  std::vector<PreparedKeywordGroup> groups = args.prepared_groups;  // copies; the kernel's stay untouched
  const auto& hyde = options.hyde_document;
  if (!options.code_mode && hyde && !hyde->empty()) {
    std::vector<std::size_t> positions;
    if (args.prepared_group_names)
      for (std::size_t i = 0; i < args.prepared_group_names->size(); ++i)
        if ((*args.prepared_group_names)[i] == "hyde") positions.push_back(i);
    if (positions.size() > 1) throw rt::ValueError("lexical recall treatment requires at most one HyDE group");
    // Without a group of that name, or with a name beyond the end of the groups, the groups go
    // back as they came.
    if (positions.size() == 1 && positions[0] < groups.size()) {
      const auto weights = lexical_recall::compute_rocchio_hyde_weights(
          args.query, *hyde, documents, args.global_df ? &*args.global_df : nullptr, args.global_n);
      // Empty weights leave the group's own keywords in place instead of wiping them out.
      if (!weights.empty()) {
        PreparedKeywordGroup& group = groups[positions[0]];
        // Both forms of the group's keywords are replaced from the same weights, so that they
        // cannot disagree.
        group.keyword_weights.assign(weights.begin(), weights.end());
        group.keyword_scores = kernel::KeywordScores(weights.begin(), weights.end());
      }
    }
  }
  // Copies the scores into the record kept on the call object; this has to come before the return,
  // which moves them away.
  lexical_signal_variant = nlohmann::ordered_json{{"arm", options.lexical_recall_arm}, {"bm25_scores", scores}};
  return kernel::Phase1TreatmentResult{std::move(groups), {std::move(scores)}};
}

}  // namespace kavri::local_search::search
