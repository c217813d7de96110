// Stopwords: the raw-query stoplist of a search root and the project stopword file
// that may replace the built-in list.
//
// A project owns its stoplist through `<dir>/.kavri/stopwords.txt`: the nearest such
// file at or above a search root holds the complete list for that root, and the
// built-in list applies where there is none. resolve_stopwords answers the list of a
// root with its digest, where it came from and which file was read; the search entry
// resolves once per request and keys shared plans by the digest, and local search
// resolves only when no prepared plan carries the list. The file is read with
// parse_stopword_file, which accepts a term only when the configured segmenter,
// cutting that term, yields a token with the same key; the stopword generator
// renders with render_stopword_file and publishes with write_atomic. Every term is
// stored and compared as its normalize_stopword_term key. Nothing here caches, starts
// a thread or takes a lock: each resolution reads and validates the file again.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavri::config {
struct Settings;
}

namespace kavri::stopwords {

// A set of normalized terms, kept in code-point order (UTF-8 byte order).
using TermSet = std::set<std::string, std::less<>>;

// Where a project's stopword file lives, relative to the project directory.
inline constexpr std::string_view STOPWORDS_RELATIVE_PATH = ".kavri/stopwords.txt";
inline constexpr std::string_view STOPWORDS_FORMAT_TAG = "# kavri-stopwords-v1";

// Controls of corpus-only project stopword induction; the generator checks the bounds.
struct GenerationOptions {
  std::int64_t min_documents = 20;
  std::int64_t min_collection_frequency = 3;
  std::int64_t min_document_frequency = 3;
  double min_entropy = 0.8;
  double cutoff_slope = -1.0;
  std::int64_t max_derived = 128;
  bool operator==(const GenerationOptions&) const = default;
};

// One selected term with its reviewable corpus statistics.
struct DerivedCandidate {
  std::string term;
  std::int64_t collection_frequency = 0;
  std::int64_t df = 0;
  double df_ratio = 0.0;
  double normalized_entropy = 0.0;
  std::int64_t score = 0;
  bool operator==(const DerivedCandidate&) const = default;
};

// The funnel from observed corpus terms to selected additions: every observed term
// is counted in exactly one of the later fields.
struct CandidateCounts {
  std::int64_t observed = 0;
  std::int64_t shape_rejected = 0;
  std::int64_t cf_rejected = 0;
  std::int64_t df_rejected = 0;
  std::int64_t entropy_rejected = 0;
  std::int64_t cutoff_rejected = 0;
  std::int64_t cap_rejected = 0;
  std::int64_t selected = 0;
  bool operator==(const CandidateCounts&) const = default;
};

// The raw-query stoplist of one request.
struct ResolvedStopwords {
  TermSet terms;
  std::string digest;                          // term_digest(terms)
  std::string source;                          // "project" or "builtin"
  std::optional<std::filesystem::path> path;   // the file read; none for "builtin"
  bool operator==(const ResolvedStopwords&) const = default;
};

// The stoplist of project_root: the nearest `.kavri/stopwords.txt` at or above it
// (a root naming a file starts at its directory), else the built-in list. The
// settings only choose the segmenter that validates the file. A file that fails
// validation raises; there is no fallback to a farther file or the built-in list.
ResolvedStopwords resolve_stopwords(const std::filesystem::path& project_root,
                                    const config::Settings* settings = nullptr);

// The comparison and storage key of a stopword term (normalize_stopword_term).
std::string normalize_term(std::string_view term);

// SHA-256 of the terms in code-point order joined by line feeds, as 64 lower-case
// hexadecimal digits.
std::string term_digest(const TermSet& terms);

// The normalized terms of a stopword file. ValueError "<path>:<line>: stopword must
// be one token per line" for a term line with inner whitespace, "<path>:<line>:
// stopword must match one runtime tokenizer token" for a term the segmenter does not
// yield as a token; I/O, decoding and segmenter errors propagate.
TermSet parse_stopword_file(const std::filesystem::path& path, const config::Settings* settings = nullptr);

// The complete text of a stopword file: five comment lines, then the terms in
// code-point order, every line ending in a line feed.
std::string render_stopword_file(const TermSet& terms, std::int64_t derived_count,
                                 std::optional<std::int64_t> cutoff_score, std::string_view corpus_fingerprint,
                                 const GenerationOptions& options);

// Publishes content at path by atomic rename of a fully written, synced
// ".stopwords.<random>.tmp" beside it; on any failure the temporary file is removed
// and the previous file stays as it was.
void write_atomic(const std::filesystem::path& path, std::string_view content);

// ---------------------------------------------------------------------------
// Inducing a project's own stoplist from its corpus. The corpus listing and the
// generator itself live with the file scan (scan/stopword_generation), since the
// corpus is exactly what search lists; the statistics below need only text.

// One document of a project corpus: its path relative to the root ("/" separators)
// and its whole decoded text.
struct CorpusDocument {
  std::string relative_path;
  std::string text;
};

// A single-pass, lazy sequence of corpus documents: each call answers the next
// document, or none at the end.
using DocumentPull = std::function<std::optional<CorpusDocument>()>;

// The term counts of one document: the SHA-256 (32 raw bytes) of its whole text and
// each normalized term with its number of occurrences (never zero, never an empty
// term).
struct DocumentTermFrequencies {
  std::string relative_path;
  std::string content_digest;
  std::unordered_map<std::string, std::int64_t> counts;
};

// What the derivation hands the generator.
struct Derivation {
  std::vector<DerivedCandidate> candidates;  // selected, highest score first, then term
  CandidateCounts counts;
  std::optional<std::int64_t> cutoff_score;
  std::int64_t document_count = 0;
  std::string corpus_fingerprint;
};

namespace detail {
inline constexpr std::string_view ALGORITHM = "tdf-knee-v1";

inline constexpr std::size_t DOCUMENT_CHUNK_CHARS = 128000;
inline constexpr std::size_t BATCH_SIZE = 32;
inline constexpr std::size_t BATCH_MAX_CHARS = 256000;

// Whether a term key may become a derived stopword: not empty, no whitespace, not
// numeric, no "/" or "\", no "0x"/"0b" lead, at least one letter or number.
bool candidate_is_allowed(std::string_view term);

// The knee of the distinct descending scores: the first point of the normalized
// curve that a line of `slope` (negative) touches from below. None for no scores.
std::optional<std::int64_t> geometric_cutoff(const std::vector<std::int64_t>& scores, double slope);

// The text cut into contiguous chunks of at most DOCUMENT_CHUNK_CHARS code points,
// each ending just after its window's last line feed where there is one past the
// window's start; one (possibly empty) chunk for a short text. Views into text.
std::vector<std::string_view> document_chunks(std::string_view text);

// The text with URL, Windows path and POSIX path spans each replaced by one space,
// so that path and address fragments never count as words.
std::string strip_nonlexical_spans(std::string_view text);

// (document count, corpus fingerprint): SHA-256 over each document's relative path,
// a zero byte and the SHA-256 of its text, in sequence order, as lower-case hex.
std::pair<std::int64_t, std::string> fingerprint_documents(const DocumentPull& documents);

// One term counter per document, in input order, from chunks blanked of spans and
// segmented in batches of at most BATCH_SIZE chunks and BATCH_MAX_CHARS code points
// (one cut_batch call per batch). A document is answered once the batch holding
// its last chunk is segmented, so reading runs at most one batch ahead.
class DocumentTermFrequencyStream {
 public:
  DocumentTermFrequencyStream(DocumentPull documents, const config::Settings* settings);
  std::optional<DocumentTermFrequencies> next();

 private:
  struct Pending {
    std::size_t document_index = 0;
    bool is_last = false;
    std::string text;
  };
  void flush();

  DocumentPull documents_;
  const config::Settings* settings_;
  bool exhausted_ = false;
  std::size_t next_index_ = 0;
  std::vector<Pending> pending_;
  std::size_t pending_chars_ = 0;
  std::unordered_map<std::size_t, std::pair<std::string, std::string>> metadata_;
  std::unordered_map<std::size_t, std::unordered_map<std::string, std::int64_t>> frequencies_;
  std::deque<DocumentTermFrequencies> completed_;
  std::unordered_map<std::string, std::string> keys_;  // token -> normalize_term(token)
};

// Reads and segments the whole corpus once and derives the ranked, filtered and
// capped stopword candidates; below options.min_documents it answers only the
// document count and fingerprint. `options` must already be validated.
Derivation derive_terms(const DocumentPull& documents, const config::Settings* settings,
                        const GenerationOptions& options);
}  // namespace detail

}  // namespace kavri::stopwords
