// Corpus-grounded sparse query expansion (see indexed_sparse.h).
#include "kavri/search/local_search/indexed_sparse.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "kavri/config/settings.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/scan/bm25_index/nominate.h"
#include "kavri/scan/bm25_index/owner.h"
#include "kavri/scan/bm25_index/resolve.h"
#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::indexed_sparse {

namespace fs = std::filesystem;
namespace bm = bm25_index;

namespace {

const rt::log::Logger& log() {
  static const rt::log::Logger logger = rt::log::get_logger("kavri.local_search.indexed_sparse");
  return logger;
}

// Steps through code points instead of bytes, so letters outside ASCII count too. Empty text and
// pure digits such as "2024" give false.
bool has_alpha(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (rt::text::isalpha(rt::text::next_cp(text, pos))) return true;
  return false;
}

// Closes the store when the statistics step is left on any path.
struct ClosingStore {
  bm::sqlite_backend::SqliteBm25Backend store;
  ~ClosingStore() { store.close(); }
};

}  // namespace

// Keeps the tokens that the corpus holds but does not hold too widely, ranked by encoder weight
// times rarity. The two counts say why other tokens fell out; tokens beyond MAX_EXPANSION_TERMS
// are dropped without being counted.
std::pair<std::vector<Json>, std::vector<std::pair<std::string, std::int64_t>>> select_expansion_terms(
    const std::vector<sparse_encoder::SparseToken>& tokens, const bm::types::TermStatistics& statistics) {
  // Points into the statistics, which must outlive the map. If a term were listed twice, emplace
  // would keep the first entry.
  std::unordered_map<std::string, const bm::types::TermFrequency*> by_term;
  for (const auto& entry : statistics.terms) by_term.emplace(entry.term, &entry);
  std::int64_t absent = 0;
  std::int64_t broad = 0;
  const auto counts = [&] {
    return std::vector<std::pair<std::string, std::int64_t>>{{"absent", absent}, {"broad", broad}};
  };
  // Guards the division by the document count below and refuses partial counts, whose frequencies
  // would mislead the ranking. Both rejection counts are still zero here.
  if (!statistics.complete || statistics.documents == 0) return {{}, counts()};

  struct Scored {
    Json item;
    double score;
    std::string term;
  };
  std::vector<Scored> scored;
  for (const auto& token : tokens) {
    const std::string term = rg_contract::fold(token.term);
    const auto it = by_term.find(term);
    const bm::types::TermFrequency* entry = it == by_term.end() ? nullptr : it->second;
    if (!entry || entry->tf <= 0 || entry->df <= 0 || !entry->idf) {
      ++absent;
      continue;
    }
    // The casts prevent integer division, which would turn 30 of 120 documents into 0 instead of
    // 0.25. A share equal to BROAD_SHARE is already too broad.
    if (static_cast<double>(entry->df) / static_cast<double>(statistics.documents) >= BROAD_SHARE) {
      ++broad;
      continue;
    }
    // Rarity can outweigh the encoder: weight 0.5 with idf 4.0 scores 2.0 and passes weight 1.2
    // with idf 1.5, which scores 1.8.
    const double score = token.weight * *entry->idf;
    scored.push_back({Json{{"term", term},
                           {"weight", token.weight},
                           {"tf", entry->tf},
                           {"df", entry->df},
                           {"idf", *entry->idf},
                           {"score", score}},
                      score, term});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.term < b.term;  // bytes of UTF-8: code-point order
  });
  std::vector<Json> selected;
  for (std::size_t i = 0; i < scored.size() && i < MAX_EXPANSION_TERMS; ++i) selected.push_back(scored[i].item);
  return {std::move(selected), counts()};
}

// Returns the given build unchanged unless every step succeeds, in which case a copy with one
// extra plan comes back. The report's status names the step that ended the call, and fields filled
// before that step stay in it. Index, operating-system and value errors are turned into a status,
// so expansion failing in those ways does not fail the search.
std::pair<PlanBuildResult, Json> extend_fast_plans(const std::string& query, const std::string& path,
                                                   const PlanBuildResult& build, const config::Settings* settings,
                                                   const ExtendOptions& options) {
  // 1. The budget and the report.
  const double started = sparse_encoder::monotonic_seconds();
  // The caller's deadline is compared directly with monotonic_seconds(), so it must be a point on
  // that same clock. The earlier of the two limits then covers encoding and statistics together:
  // time spent in the encoder is gone for the index.
  double expansion_deadline = started + EXPANSION_BUDGET_S;
  if (options.deadline_s) expansion_deadline = std::min(expansion_deadline, *options.deadline_s);
  Json report{{"status", "disabled"}, {"selected", Json::array()}};
  std::optional<PlanBuildResult> extended;
  // Moves the report and the extended build out, so it may run only once; each use is therefore a
  // return.
  const auto finish = [&](const char* status) {
    report["status"] = status;
    report["elapsed_s"] = rt::pyfmt::py_round(sparse_encoder::monotonic_seconds() - started, 6);
    return std::pair<PlanBuildResult, Json>{extended ? std::move(*extended) : build, std::move(report)};
  };

  // 2-5. The cheap checks: nothing of the index is loaded or looked up before them.
  if (!settings || !settings->fast_sparse_expansion || settings->sparse_url.empty() ||
      settings->sparse_tokenizer_path.empty())
    return finish("disabled");
  // Stripping and lowering let a value such as " SQLite " match. An unset variable reads as "none"
  // and ends the call with no_index.
  const std::string backend =
      rt::text::lower(rt::text::strip(request_env::request_env_get("KAVRI_BM25_INDEX_BACKEND", "none").value_or("")));
  if (backend != "sqlite") return finish("no_index");
  if (build.plans.empty() || std::any_of(build.plans.begin(), build.plans.end(), [](const auto& plan) {
        return plan.name.starts_with("grep_");
      }))
    return finish("literal_query");
  // Filters and include patterns are not passed on when the scan scope is built below, so the
  // counts would describe more files than the search looks at.
  if (options.has_path_filters || options.has_include_patterns) return finish("unsupported_scope");

  // 6. From here an index decline, an operating-system error (a timeout included) or
  // a value error ends the call; the encoder's own failures are told apart below.
  try {
    // 7-8. The indexed root, and only a search of the whole of it.
    const bm::resolve::IndexConfig config = bm::resolve::load_config();
    const auto root = bm::resolve::discover_root({path}, config, DISCOVERY_READ_TIMEOUT_S);
    if (!root) return finish("no_index");
    // Both sides are compared as resolved paths. With an index rooted at /data, a search of
    // /data/docs is declined, because the root's frequencies are not those of the subfolder.
    if (paths::resolve_nonstrict(rt::fsio::expand_user(path)) != *root) return finish("unsupported_scope");

    // 9. The live owner's generation; only its digest is reported.
    const auto generation = bm::owner::maintained_generation(*root, config);
    // The generation is kept, not just checked: the store is compared with it before and after it
    // is read.
    if (!generation) return finish("no_owner");
    report["index_generation_sha256"] = rt::digest::sha256_hex(*generation);

    // 10. The scan scope of the target.
    const bm::types::ScanScope scope =
        bm::nominate::scope_for(options.file_type, "none", std::nullopt, *root, {path});

    // 11. Encode.
    sparse_encoder::SparseEncoding encoding;
    // Without this inner block an encoder timeout would reach the outer handlers and be reported
    // as an index problem. The outer handlers do not name rt::RuntimeError, so the encoder's must
    // be caught here.
    try {
      encoding = sparse_encoder::encode_sparse_query(query, *settings, expansion_deadline);
    } catch (const rt::ValueError& failure) {
      report["encoding_error_type"] = failure.type_name();
      return finish("encoding_failed");
    } catch (const rt::OSError& failure) {  // timeouts included
      report["encoding_error_type"] = failure.type_name();
      return finish("encoding_failed");
    } catch (const rt::RuntimeError& failure) {
      report["encoding_error_type"] = failure.type_name();
      return finish("encoding_failed");
    }
    report["model"] = encoding.model;
    report["tokenizer_sha256"] = encoding.tokenizer_sha256;
    report["raw_terms"] = encoding.raw_terms;
    report["decoded_terms"] = static_cast<std::int64_t>(encoding.terms.size());
    report["input_tokens"] = encoding.input_tokens;
    report["windows"] = encoding.windows;
    report["input_terms_filtered"] = encoding.input_terms_filtered;

    // 12-13. Words the request already has, and tokens that cannot be new keywords.
    std::set<std::string> original;
    // Query, plan keywords and encoder tokens all go through the same fold, so case variants of a
    // word already searched for are not taken as new.
    for (auto& word : rg_contract::word_runs(rg_contract::fold(query))) original.insert(std::move(word));
    for (const auto& plan : build.plans)
      for (const auto& keyword : plan.keywords)
        for (auto& word : rg_contract::word_runs(rg_contract::fold(keyword))) original.insert(std::move(word));
    std::set<std::string> stopped;
    for (const auto& word : options.stopwords) stopped.insert(rg_contract::fold(word));
    std::int64_t rejected_query = 0;
    std::int64_t rejected_stopword = 0;
    std::int64_t rejected_unsupported = 0;
    std::vector<sparse_encoder::SparseToken> novel;
    // The order of the tests decides which counter a token lands in: one that is both a query word
    // and a stopword counts as a query word only. Length is measured in code points, so "é" counts
    // as one character although it takes two bytes in UTF-8.
    for (const auto& token : encoding.terms) {
      const std::string term = rg_contract::fold(token.term);
      if (original.count(term)) {
        ++rejected_query;
      } else if (stopped.count(term) || rt::text::cp_len(term) < MIN_TERM_CHARS || !has_alpha(term)) {
        ++rejected_stopword;
      } else if (!rg_contract::is_word_keyword(term)) {
        ++rejected_unsupported;
      } else {
        novel.push_back(token);
      }
    }

    // 14. One read-only store, vouched for before and after the statistics.
    bm::types::TermStatistics statistics;
    {
      // Opened read-only and without creation, so a missing database is not brought into being by
      // a lookup. The inner scope closes the store before selection starts, while the statistics
      // are declared outside it and survive.
      ClosingStore opened{
          bm::sqlite_backend::SqliteBm25Backend(bm::resolve::db_path_for(*root, config), root->string(),
                                                {.create = false, .read_only = true})};
      // Asks for the generation again, this time tied to the identity of the store actually
      // opened. A vanished owner yields no generation and so also compares unequal to the one
      // held.
      const auto vouched = [&] {
        return bm::owner::maintained_generation(*root, std::nullopt, opened.store.maintenance_identity()) ==
               generation;
      };
      if (!vouched()) return finish("changed_snapshot");
      std::vector<std::string> terms;
      terms.reserve(novel.size());
      for (const auto& token : novel) terms.push_back(token.term);
      statistics = opened.store.term_statistics(terms, scope, {.deadline_s = expansion_deadline, .prefix = true});
      // The second check catches an index replaced while the terms were being counted; the first
      // alone would let numbers from two generations mix.
      if (!vouched()) return finish("changed_snapshot");
    }

    // 15-16. The corpus counts; partial counts select nothing.
    report["documents"] = statistics.documents;
    report["complete"] = statistics.complete;
    report["unavailable_documents"] = statistics.unavailable_documents;
    report["unreadable_paths"] = static_cast<std::int64_t>(statistics.unreadable_paths.size());
    Json kinds = Json::array();
    for (const auto kind : scope.kinds) kinds.push_back(std::string(bm::types::file_kind_value(kind)));
    report["scope_kinds"] = std::move(kinds);
    // Comes after the counts are written, so the report still shows how many documents were
    // unavailable.
    if (!statistics.complete) return finish("incomplete_stats");

    // 17-19. Selection and the plan.
    auto [selected, corpus_rejections] = select_expansion_terms(novel, statistics);
    Json rejected{{"query", rejected_query}, {"stopword", rejected_stopword}, {"unsupported_match", rejected_unsupported}};
    // Adds the corpus reasons, absent and broad, beside the three counted during filtering.
    for (const auto& [reason, count] : corpus_rejections) rejected[reason] = count;
    report["rejected_terms"] = std::move(rejected);
    report["selected"] = Json(selected);
    if (selected.empty()) return finish("no_terms");

    types::NoIndexQueryPlan plan;
    plan.name = "sparse";
    plan.query_text = query;
    // Keywords go in by descending score, which matters wherever a keyword's weight decays with
    // its position in the plan.
    for (const auto& item : selected) plan.keywords.push_back(item["term"].get<std::string>());
    plan.semantic_weight = PLAN_WEIGHT;
    plan.independent_support = false;
    // The build is copied only now, so the earlier exits hand back the original plans, and the
    // sparse plan goes last, leaving existing plan positions unchanged.
    extended = build;
    extended->plans.push_back(std::move(plan));
    return finish("active");
  } catch (const bm::types::IndexUnavailable& failure) {
    log().debug("Sparse expansion unavailable: {}", failure.what());
  } catch (const rt::OSError& failure) {
    log().debug("Sparse expansion unavailable: {}", failure.what());
  } catch (const rt::ValueError& failure) {
    log().debug("Sparse expansion unavailable: {}", failure.what());
  }
  // Reached only from the three handlers above, since each path through the try block returns.
  return finish("index_unavailable");
}

}  // namespace kavri::local_search::indexed_sparse
