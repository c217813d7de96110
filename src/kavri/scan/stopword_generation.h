// Project stopword generation: a project's own raw-query stoplist, induced from the
// documents search can read under its root and written to `<root>/.kavri/stopwords.txt`.
//
// The corpus is the root's whole search universe as scanner::scan lists it, sorted by
// relative path; a converted document (PDF, office, HTML, spreadsheet) takes part
// only through a current, non-empty derived text, since text that search withholds
// must not shape document frequency. generate_stopwords lists it once, reads it in
// one lazy pass and hands it to the statistics of text/stopwords (derive_terms: TDF
// score, distribution entropy, a geometric knee over distinct scores); a corpus with
// fewer sources than the minimum is only read and fingerprinted. The list is written
// with stopwords::write_atomic, and the next search resolves it. The `gen-stopwords`
// command (cli/gen_stopwords) is the one caller. Nothing here caches, starts a
// thread or takes a lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kavri/text/stopwords/stopwords.h"

namespace kavri::config {
struct Settings;
}

namespace kavri::stopword_generation {

using stopwords::CandidateCounts;
using stopwords::DerivedCandidate;
using stopwords::GenerationOptions;

// The reviewable result of one generation.
struct GenerationReport {
  std::filesystem::path root;         // the resolved project root
  std::filesystem::path output_path;  // root / .kavri/stopwords.txt, written or not
  bool eligible = false;              // documents read reached min_documents
  bool written = false;               // eligible and not a dry run
  std::int64_t document_count = 0;    // documents actually read
  std::vector<std::string> derived_terms;
  std::vector<DerivedCandidate> candidates;  // the selected terms only, same order
  CandidateCounts candidate_counts;
  std::optional<std::int64_t> cutoff_score;
  std::int64_t term_count = 0;
  std::string digest;              // stopwords::term_digest of the list
  std::string corpus_fingerprint;  // of every document read
  GenerationOptions options;
};

// Induces the stoplist of project_root and, unless dry_run or ineligible, writes it.
// Failures: FileNotFoundError (the root does not exist, strict resolution),
// NotADirectoryError carrying the resolved path, ValueError for an out-of-range
// option ("min_documents must be at least 2", ...), FileExistsError "<path> already
// exists; pass --force to replace it" for an existing file without force or dry_run
// (before any document is read); listing, segmentation and write failures propagate
// and leave an existing file as it was.
GenerationReport generate_stopwords(const std::filesystem::path& project_root, const config::Settings* settings,
                                    const std::optional<GenerationOptions>& options = std::nullopt,
                                    bool dry_run = false, bool force = false);

namespace detail {

// One corpus source: the listed path, the file it names and the file that is read
// for it (the source itself, or a converted document's derived text.md).
struct CorpusSource {
  std::string relative_path;
  std::string source_path;
  std::string representation_path;
  bool operator==(const CorpusSource&) const = default;
};

// Every document search can read under root (absolute, resolved), sorted by relative
// path in code-point order. RipgrepListingUnavailable propagates.
std::vector<CorpusSource> corpus_sources(const std::string& root);

// A lazy pass over the sources: each file is read when asked for (UTF-8 with
// replacement, CR LF and CR read as LF); one that cannot be read is logged as a
// warning on kavri.stopwords and skipped.
stopwords::DocumentPull corpus_documents(std::vector<CorpusSource> sources);

}  // namespace detail

}  // namespace kavri::stopword_generation
