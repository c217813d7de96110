/*
 * Builds a project's stopword list from its documents in one pass and reports the outcome.
 * generate_stopwords settles the root, the options and the overwrite question first, so a refused
 * run lists nothing. corpus_sources then fixes the order and the readable form of each document,
 * and corpus_documents turns that list into a pull that the statistics drain. What was read, not
 * what was listed, decides whether the result is kept, and a dry run follows the same path up to
 * the write.
 */
#include "kavri/scan/stopword_generation.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include "kavri/config/sections.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"
#include "kavri/scan/scanner.h"

namespace kavri::stopword_generation {
namespace {

namespace fs = std::filesystem;

const rt::log::Logger& logger() {
  // The function-local static is built on first use, and the language makes that initialization
  // safe when threads race to it.
  static const rt::log::Logger log = rt::log::get_logger("kavri.stopwords");
  return log;
}

// The root expanded and resolved strictly: every link resolved, the path required.
fs::path resolve_root(const fs::path& project_root) {
  const std::string expanded = rt::fsio::expand_user(project_root.string());
  char buffer[PATH_MAX];
  // A null buffer argument is not used, so the result must fit PATH_MAX; errno is read at once,
  // before another call can change it.
  if (::realpath(expanded.c_str(), buffer) == nullptr) rt::raise_errno(expanded);
  fs::path root(buffer);
  std::error_code ec;
  // With the error_code overload a failed status check yields false, so it too ends in
  // NotADirectoryError.
  if (!fs::is_directory(root, ec)) throw rt::NotADirectoryError(root.string());
  return root;
}

void validate(const GenerationOptions& o) {
  if (o.min_documents < 2) throw rt::ValueError("min_documents must be at least 2");
  if (o.min_collection_frequency < 1) throw rt::ValueError("min_collection_frequency must be at least 1");
  if (o.min_document_frequency < 2) throw rt::ValueError("min_document_frequency must be at least 2");
  // The negated form also rejects NaN, for which both comparisons are false; `min < 0 || min > 1`
  // would let it through.
  if (!(o.min_entropy >= 0.0 && o.min_entropy <= 1.0)) throw rt::ValueError("min_entropy must be between 0 and 1");
  if (!(o.cutoff_slope < 0.0)) throw rt::ValueError("cutoff_slope must be negative");
  if (o.max_derived < 0) throw rt::ValueError("max_derived must not be negative");
}

}  // namespace

namespace detail {

std::vector<CorpusSource> corpus_sources(const std::string& root) {
  const config::Config config = config::load_config(root);
  std::vector<models::FileInfo> listed;
  scanner::FileScan files = scanner::scan(root, config);
  while (std::optional<models::FileInfo> info = files.next()) listed.push_back(std::move(*info));
  // The scan yields code-point order already; the corpus order must not depend on it.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const models::FileInfo& a, const models::FileInfo& b) { return a.path < b.path; });

  const auto& converted = conversion_cache::BINARY_CONVERTIBLE_TYPES();
  std::vector<CorpusSource> sources;
  sources.reserve(listed.size());
  for (const models::FileInfo& info : listed) {
    std::string source_path = rt::fsio::join_path(root, info.path);
    std::string representation = source_path;
    if (converted.contains(info.file_type)) {
      std::optional<std::string> text_md = conversion_cache::cache_path(source_path);
      // A document dropped here leaves no warning and does not count towards the listed sources
      // that generate_stopwords compares with min_documents.
      if (!text_md || !conversion_cache::has_fresh_text_cache(source_path)) continue;
      representation = std::move(*text_md);
    }
    sources.push_back({info.path, std::move(source_path), std::move(representation)});
  }
  return sources;
}

stopwords::DocumentPull corpus_documents(std::vector<CorpusSource> sources) {
  // The list and the position live behind a shared pointer, so copies of the returned callable
  // continue one pass instead of each starting again.
  auto state = std::make_shared<std::pair<std::vector<CorpusSource>, std::size_t>>(std::move(sources), 0);
  return [state]() -> std::optional<stopwords::CorpusDocument> {
    auto& [list, position] = *state;
    while (position < list.size()) {
      // The position moves on before the read, so a file that throws is passed over: if item 0
      // fails, the loop goes on with item 1 rather than retrying forever.
      const CorpusSource& source = list[position++];
      try {
        std::string bytes = rt::fsio::read_file(source.representation_path);
        return stopwords::CorpusDocument{source.relative_path,
                                         rt::text::universal_newlines(rt::text::decode_utf8(bytes))};
      } catch (const rt::OSError& e) {
        // Names the original document, even when the file that failed to read was its derived
        // text.
        logger().warning("Cannot read stopword corpus document {}: {}", source.source_path, e.what());
      }
    }
    return std::nullopt;
  };
}

}  // namespace detail

GenerationReport generate_stopwords(const fs::path& project_root, const config::Settings* settings,
                                    const std::optional<GenerationOptions>& options, bool dry_run, bool force) {
  GenerationReport report;
  report.root = resolve_root(project_root);
  report.options = options.value_or(GenerationOptions{});
  validate(report.options);
  report.output_path = report.root / stopwords::STOPWORDS_RELATIVE_PATH;
  std::error_code ec;
  if (fs::exists(report.output_path, ec) && !force && !dry_run) {
    throw rt::FileExistsError(report.output_path.string() + " already exists; pass --force to replace it");
  }

  std::vector<detail::CorpusSource> sources = detail::corpus_sources(report.root.string());
  stopwords::Derivation derived;
  // Segmentation, the expensive step, runs only when enough sources are listed; a
  // smaller corpus is only read and hashed.
  if (static_cast<std::int64_t>(sources.size()) >= report.options.min_documents) {
    derived = stopwords::detail::derive_terms(detail::corpus_documents(std::move(sources)), settings, report.options);
  } else {
    std::tie(derived.document_count, derived.corpus_fingerprint) =
        stopwords::detail::fingerprint_documents(detail::corpus_documents(std::move(sources)));
  }

  report.document_count = derived.document_count;
  report.corpus_fingerprint = derived.corpus_fingerprint;
  // Checked again on documents read: with a minimum of 5, five listed sources start the
  // derivation, but if one is unreadable the count is 4 and the derived terms are discarded.
  report.eligible = derived.document_count >= report.options.min_documents;
  if (report.eligible) {
    report.candidates = std::move(derived.candidates);
    report.candidate_counts = derived.counts;
    report.cutoff_score = derived.cutoff_score;
  }
  stopwords::TermSet terms;
  for (const DerivedCandidate& c : report.candidates) {
    // Keeps the candidates' order for the report, while the set feeds the digest, the count and
    // the file.
    report.derived_terms.push_back(c.term);
    terms.insert(c.term);
  }
  // An ineligible run has no candidates, so this is the digest of an empty set and term_count is
  // 0.
  report.digest = stopwords::term_digest(terms);
  report.term_count = static_cast<std::int64_t>(terms.size());
  report.written = report.eligible && !dry_run;
  if (report.written) {
    stopwords::write_atomic(report.output_path,
                            stopwords::render_stopword_file(terms, static_cast<std::int64_t>(report.derived_terms.size()),
                                                            report.cutoff_score, report.corpus_fingerprint,
                                                            report.options));
  }
  return report;
}

}  // namespace kavri::stopword_generation
