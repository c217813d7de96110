// Corpus statistics of stopword induction: chunking and span blanking of document
// text, batched term counting, the shape test, the filter funnel and the knee.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/text/segmentation.h"
#include "kavri/text/stopwords/stopwords.h"

namespace kavri::stopwords::detail {
namespace {

namespace text = rt::text;

// UTF-8 continuation bytes have the bit pattern 10xxxxxx; masking the top two bits tells them from
// lead bytes and ASCII.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

// The byte offset `count` code points after byte `from` (or the end).
std::size_t advance(std::string_view s, std::size_t from, std::size_t count) {
  // Each step takes one lead byte and then its continuation bytes, so the result never falls
  // inside a character as long as `from` is at the start of one.
  std::size_t pos = from;
  while (pos < s.size() && count > 0) {
    ++pos;
    while (pos < s.size() && is_continuation(s[pos])) ++pos;
    --count;
  }
  return pos;
}

// The running corpus fingerprint: relative path, a zero byte, the text's digest.
class Fingerprint {
 public:
  // The order of calls is part of the result: the same documents in another order give another
  // fingerprint. The zero byte marks where the path ends and the digest begins.
  void add(std::string_view relative_path, std::string_view content_digest) {
    hasher_.update(relative_path);
    hasher_.update(std::string_view("\0", 1));
    hasher_.update(content_digest);
  }
  std::string hex() const { return hasher_.hexdigest(); }

 private:
  rt::digest::Sha256Hasher hasher_;
};

// The running sums for one term: documents holding it, occurrences overall, and the sum of f * ln
// f over its per-document counts f. They suffice for the entropy in derive_terms without keeping
// the counts of each document.
struct Accumulator {
  std::int64_t df = 0;
  std::int64_t cf = 0;
  double weighted_log = 0.0;
};

}  // namespace

// Refuses "2024" (numeric throughout), "a/b", "0xff" and "--" (nothing alphanumeric), while "v2"
// passes because one character is not numeric.
bool candidate_is_allowed(std::string_view term) {
  if (term.empty()) return false;
  bool all_numeric = true;
  bool any_alnum = false;
  std::size_t pos = 0;
  while (pos < term.size()) {
    const char32_t cp = text::next_cp(term, pos);
    if (text::isspace(cp)) return false;
    all_numeric = all_numeric && text::isnumeric(cp);
    any_alnum = any_alnum || text::isalnum(cp);
  }
  // Can be judged only after the loop, since a single non-numeric character anywhere lets the term
  // go on to the next tests.
  if (all_numeric) return false;
  if (term.find('/') != std::string_view::npos || term.find('\\') != std::string_view::npos) return false;
  if (term.starts_with("0x") || term.starts_with("0b")) return false;
  return any_alnum;
}

std::optional<std::int64_t> geometric_cutoff(const std::vector<std::int64_t>& scores, double slope) {
  std::vector<std::int64_t> distinct(scores);
  std::sort(distinct.begin(), distinct.end(), std::greater<>());
  // Works only on sorted input, as unique removes adjacent repeats. Terms that share a score thus
  // count as one step, and an empty list gives no cutoff.
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.empty()) return std::nullopt;
  const double top = static_cast<double>(distinct.front());
  const double n = static_cast<double>(distinct.size());
  std::size_t knee = 0;
  double best = 0.0;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    const double y = static_cast<double>(distinct[i]) / top;
    const double x = static_cast<double>(i + 1) / n;
    const double key = y - slope * x;
    if (i == 0 || key < best) {
      best = key;
      knee = i;
    }
  }
  return distinct[knee];
}

// The chunks are views into `text`, which must outlive them; joined in order they give it back
// whole. Empty text still gives one empty chunk, which the stream needs to mark a document's last
// chunk and complete it.
std::vector<std::string_view> document_chunks(std::string_view text) {
  std::vector<std::string_view> chunks;
  // Fewer bytes than the limit means fewer code points too; counting is needed only
  // for a longer text.
  if (text.size() <= DOCUMENT_CHUNK_CHARS || code_points(text) <= DOCUMENT_CHUNK_CHARS) {
    chunks.push_back(text);
    return chunks;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t hard_end = advance(text, start, DOCUMENT_CHUNK_CHARS);
    std::size_t end = hard_end;
    // A line feed is one byte and never inside a multi-byte character, so the last
    // one strictly after the window's start can be found on bytes.
    if (hard_end - start >= 2) {
      // If the window holds "abc\nde" from start 0, the search runs over "bc\nde" and finds p = 2,
      // so end = 0 + 1 + 2 + 1 = 4 and the chunk is "abc\n". The end always lies beyond the start,
      // so the loop advances.
      const std::size_t p = text.substr(start + 1, hard_end - start - 1).rfind('\n');
      if (p != std::string_view::npos) end = start + 1 + p + 1;
    }
    chunks.push_back(text.substr(start, end - start));
    start = end;
  }
  return chunks;
}

std::string strip_nonlexical_spans(std::string_view input) {
  using rt::re::Flags;
  static const rt::re::Pattern url = rt::re::compile(R"(\b[a-z][a-z0-9+.-]*://[^\s<>()\[\]{}\"']+)", Flags::IGNORECASE);
  // Needs at least one directory between the drive and the last name: "C:\a\b" matches, "C:\a"
  // does not.
  static const rt::re::Pattern windows_path =
      rt::re::compile(R"((?<!\w)[a-z]:\\(?:[^\\/\s]+\\)+[^\\/\s]+)", Flags::IGNORECASE);
  // Any two names joined by a slash count as a path, so "either/or" is blanked as well.
  static const rt::re::Pattern posix_path =
      rt::re::compile(R"((?<![\w.])(?:\.{0,2}/|/)?(?:[A-Za-z0-9_.-]+/)+[A-Za-z0-9_.-]+)");
  // Most text holds none of the three; the cheap byte tests skip the engine then.
  std::string out(input);
  // Each guard looks for text its pattern cannot match without. A change to a pattern must keep
  // that true, or matches would be skipped silently.
  if (out.find("://") != std::string::npos) out = url.sub(" ", out);
  if (out.find(":\\") != std::string::npos) out = windows_path.sub(" ", out);
  if (out.find('/') != std::string::npos) out = posix_path.sub(" ", out);
  return out;
}

// Reads the source to its end. It gives the same fingerprint as derive_terms for the same
// documents in the same order, without segmenting anything.
std::pair<std::int64_t, std::string> fingerprint_documents(const DocumentPull& documents) {
  Fingerprint fingerprint;
  std::int64_t count = 0;
  while (std::optional<CorpusDocument> doc = documents()) {
    fingerprint.add(doc->relative_path, rt::digest::sha256(doc->text));
    ++count;
  }
  return {count, fingerprint.hex()};
}

// The settings are used at each flush, so they must stay valid for as long as the stream is read.
DocumentTermFrequencyStream::DocumentTermFrequencyStream(DocumentPull documents, const config::Settings* settings)
    : documents_(std::move(documents)), settings_(settings) {}

void DocumentTermFrequencyStream::flush() {
  if (pending_.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(pending_.size());
  // Only the text is moved out; document_index and is_last of each pending entry are still needed
  // below.
  for (Pending& entry : pending_) texts.push_back(std::move(entry.text));
  const std::vector<std::vector<std::string>> tokens = segmentation::cut_batch(texts, settings_);
  // Checked before tokens[i] is read, because a shorter answer would be indexed past its end and a
  // count could land on the wrong document.
  if (tokens.size() != pending_.size()) {
    throw rt::ValueError(fmt::format("the segmenter returned {} token lists for {} corpus chunks", tokens.size(),
                                     pending_.size()));
  }
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    // Creates the counter even when the chunk has no tokens, so an empty document still completes,
    // with no counts. A document split over several flushes finds its earlier counts here.
    auto& counter = frequencies_[pending_[i].document_index];
    for (const std::string& token : tokens[i]) {
      auto it = keys_.find(token);
      // Each distinct token is normalized once and remembered. Tokens that normalize to nothing
      // are remembered too, and are not counted.
      if (it == keys_.end()) it = keys_.emplace(token, normalize_term(token)).first;
      if (!it->second.empty()) ++counter[it->second];
    }
    // Chunks are queued in document order, so the last one arrives after all the others have been
    // counted, and documents complete in the order they were pulled.
    if (pending_[i].is_last) {
      auto meta = metadata_.find(pending_[i].document_index);
      // The counter is moved out before its map entry is erased; after the erase the `counter`
      // reference is dead.
      DocumentTermFrequencies done{std::move(meta->second.first), std::move(meta->second.second),
                                   std::move(counter)};
      metadata_.erase(meta);
      frequencies_.erase(pending_[i].document_index);
      completed_.push_back(std::move(done));
    }
  }
  pending_.clear();
  pending_chars_ = 0;
}

// Pulls documents until one is complete, which may take several, since counting happens only when
// a batch is flushed. One flush can complete many documents; later calls hand those out first.
std::optional<DocumentTermFrequencies> DocumentTermFrequencyStream::next() {
  while (completed_.empty() && !exhausted_) {
    std::optional<CorpusDocument> doc = documents_();
    if (!doc) {
      exhausted_ = true;
      flush();
      break;
    }
    const std::size_t index = next_index_++;
    // The digest covers the text before blanking. This entry must exist before the document's last
    // chunk is queued, because the flush that counts that chunk reads it.
    metadata_[index] = {doc->relative_path, rt::digest::sha256(doc->text)};
    const std::vector<std::string_view> chunks = document_chunks(doc->text);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      std::string blanked = strip_nonlexical_spans(chunks[c]);
      const std::size_t chars = code_points(blanked);
      // Flushes before adding, so a batch does not pass the limits. If the character limit were
      // 100, with 80 pending, a chunk of 30 would start a new batch. A chunk too large by itself
      // goes alone, as an empty batch is not flushed.
      if (!pending_.empty() && (pending_.size() >= BATCH_SIZE || pending_chars_ + chars > BATCH_MAX_CHARS)) flush();
      pending_.push_back({index, c + 1 == chunks.size(), std::move(blanked)});
      pending_chars_ += chars;
    }
  }
  if (completed_.empty()) return std::nullopt;
  DocumentTermFrequencies out = std::move(completed_.front());
  completed_.pop_front();
  return out;
}

Derivation derive_terms(const DocumentPull& documents, const config::Settings* settings,
                        const GenerationOptions& options) {
  std::unordered_map<std::string, Accumulator> stats;
  Fingerprint fingerprint;
  Derivation result;
  DocumentTermFrequencyStream stream(documents, settings);
  while (std::optional<DocumentTermFrequencies> item = stream.next()) {
    fingerprint.add(item->relative_path, item->content_digest);
    ++result.document_count;
    for (const auto& [term, f] : item->counts) {
      Accumulator& a = stats[term];
      // A term occurs once in a document's counts, so this adds one per document. Its f is at
      // least 1, which keeps the logarithm finite.
      a.df += 1;
      a.cf += f;
      a.weighted_log += static_cast<double>(f) * std::log(static_cast<double>(f));
    }
  }
  result.corpus_fingerprint = fingerprint.hex();
  // With too few documents the result carries just the document count and the fingerprint, with no
  // candidates and no cutoff.
  if (result.document_count < options.min_documents) return result;

  CandidateCounts& counts = result.counts;
  std::vector<DerivedCandidate> ranked;
  for (const auto& [term, a] : stats) {
    // A term leaves at the first test it fails, so it is counted in one rejection only, and the
    // order of the tests decides which.
    ++counts.observed;
    if (!candidate_is_allowed(term)) {
      ++counts.shape_rejected;
      continue;
    }
    if (a.cf < options.min_collection_frequency) {
      ++counts.cf_rejected;
      continue;
    }
    if (a.df < options.min_document_frequency) {
      ++counts.df_rejected;
      continue;
    }
    const double cf = static_cast<double>(a.cf);
    const double df_ratio = static_cast<double>(a.df) / static_cast<double>(result.document_count);
    // Entropy of the term's spread over documents, from the running sums. Counts 3 and 1 give ln 4
    // - 3 ln 3 / 4 = 0.562, and dividing by ln 2 gives 0.811; counts 2 and 2 give exactly even
    // use, 1. The division needs a df of at least 2, since ln 1 is 0.
    const double entropy = std::log(cf) - a.weighted_log / cf;
    const double normalized = entropy / std::log(static_cast<double>(a.df));
    if (normalized < options.min_entropy) {
      ++counts.entropy_rejected;
      continue;
    }
    ranked.push_back({term, a.cf, a.df, df_ratio, normalized, a.cf * a.df});
  }
  // The map above iterates in no fixed order, so the tie-break on the term is what makes the
  // result repeatable. The descending scores are also what the count of terms above the cutoff
  // relies on.
  std::stable_sort(ranked.begin(), ranked.end(), [](const DerivedCandidate& a, const DerivedCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.term < b.term;  // UTF-8 byte order is code-point order
  });

  std::vector<std::int64_t> scores;
  scores.reserve(ranked.size());
  for (const DerivedCandidate& c : ranked) scores.push_back(c.score);
  result.cutoff_score = geometric_cutoff(scores, options.cutoff_slope);

  std::size_t above = 0;
  if (result.cutoff_score) {
    while (above < ranked.size() && ranked[above].score >= *result.cutoff_score) ++above;
  }
  // A negative max_derived becomes 0 and keeps nothing; cast directly, it would turn into a huge
  // cap.
  const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(options.max_derived, 0));
  const std::size_t kept = std::min(above, cap);
  // With 150 ranked, 120 at or above the cutoff and a cap of 100, this gives 30 rejected by the
  // cutoff, 20 by the cap and 100 selected.
  counts.cutoff_rejected = static_cast<std::int64_t>(ranked.size() - above);
  counts.cap_rejected = static_cast<std::int64_t>(above - kept);
  counts.selected = static_cast<std::int64_t>(kept);
  ranked.resize(kept);
  result.candidates = std::move(ranked);
  return result;
}

}  // namespace kavri::stopwords::detail
