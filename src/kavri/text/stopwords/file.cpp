// The project stopword file: its digest, reader, renderer and atomic writer.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <utility>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/text/segmentation.h"
#include "kavri/text/stopwords/stopwords.h"
#include "kavri/text/tokenizer_utils.h"

namespace kavri::stopwords {
namespace {

namespace text = rt::text;

bool has_whitespace(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const text::Utf8Step step = text::decode_step(s, pos);
    if (step.valid && text::isspace(step.cp)) return true;
    // A step of length 0 still moves one byte, so the loop ends on any input. Invalid sequences
    // are passed over as not being white space.
    pos += step.len == 0 ? 1 : step.len;
  }
  return false;
}

// Python's "%g": six significant digits, trailing zeros dropped, exponent form for
// exponents below -4 or at least 6.
std::string general_notation(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

// One stopword line: its number serves error messages, the term as written goes to the segmenter,
// and the normalized key is what is compared and stored.
struct Entry {
  std::size_t line = 0;
  std::string term;
  std::string key;
};

}  // namespace

// The corpus counter, the file reader and the built-in list all take their keys from here, so
// terms from the three sources compare equal.
std::string normalize_term(std::string_view term) { return tokenizer_utils::normalize_stopword_term(term); }

// Line feeds stand between terms only: {"a", "b"} hashes "a\nb", and an empty set hashes the empty
// string.
std::string term_digest(const TermSet& terms) {
  std::string joined;
  bool first = true;
  for (const std::string& term : terms) {  // a std::set iterates in byte (code-point) order
    if (!first) joined.push_back('\n');
    joined += term;
    first = false;
  }
  return rt::digest::sha256_hex(joined);
}

// Returns normalized keys, so lines that differ only before normalization collapse into one. A
// single bad line refuses the whole file.
TermSet parse_stopword_file(const std::filesystem::path& path, const config::Settings* settings) {
  const std::string bytes = rt::fsio::read_file(path);
  if (auto failure = rt::text::strict_utf8_error(bytes)) throw rt::UnicodeError(*failure);

  // Every whitespace check runs before the segmenter sees any term.
  std::vector<Entry> entries;
  std::size_t number = 0;
  for (const std::string& raw : text::splitlines(bytes)) {
    // Counted before blank and comment lines are skipped, so error messages name the line as an
    // editor shows it.
    ++number;
    std::string line = text::strip(raw);
    // This also skips the header that render_stopword_file writes, so a rendered file can be read
    // back. A term that itself begins with "#" would be taken for a comment.
    if (line.empty() || line.front() == '#') continue;
    if (has_whitespace(line)) {
      throw rt::ValueError(fmt::format("{}:{}: stopword must be one token per line", path.string(), number));
    }
    // The key must be made before the line is moved into the entry below.
    std::string key = normalize_term(line);
    entries.push_back({number, std::move(line), std::move(key)});
  }

  std::vector<std::string> terms;
  terms.reserve(entries.size());
  for (const Entry& e : entries) terms.push_back(e.term);
  const auto tokens = segmentation::cut_batch(terms, settings);
  // The lists are matched to entries by position, so a differing count would blame the wrong line
  // or read past the end.
  if (tokens.size() != entries.size()) {
    throw rt::ValueError(fmt::format("{}: the segmenter returned {} token lists for {} stopwords", path.string(),
                                     tokens.size(), entries.size()));
  }

  TermSet result;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // One token must equal the whole stopword after normalization. If the segmenter cuts "foo-bar"
    // into "foo" and "bar", neither equals it and the line is refused, since such a term would
    // never meet a token. An empty key is refused as well.
    bool matched = false;
    for (const std::string& token : tokens[i]) {
      const std::string key = normalize_term(token);
      if (!key.empty() && key == entries[i].key) {
        matched = true;
        break;
      }
    }
    if (!matched) {
      throw rt::ValueError(fmt::format("{}:{}: stopword must match one runtime tokenizer token", path.string(),
                                       entries[i].line));
    }
    result.insert(entries[i].key);
  }
  return result;
}

// The output depends only on the arguments, and the set gives the terms in sorted order, so equal
// input yields identical bytes. derived_count is the caller's figure; total_count is the size of
// the set.
std::string render_stopword_file(const TermSet& terms, std::int64_t derived_count,
                                 std::optional<std::int64_t> cutoff_score, std::string_view corpus_fingerprint,
                                 const GenerationOptions& options) {
  std::string out;
  out += STOPWORDS_FORMAT_TAG;
  out += '\n';
  // The entropy limit has two fixed decimals, so 0.5 is written "0.50", while a slope of 1.0 is
  // written "1".
  out += fmt::format("# algorithm={} min_docs={} min_cf={} min_df={} min_entropy={} cutoff_slope={} max_derived={}\n",
                     detail::ALGORITHM, options.min_documents, options.min_collection_frequency,
                     options.min_document_frequency, rt::pyfmt::percent_format("%.2f", {options.min_entropy}),
                     general_notation(options.cutoff_slope), options.max_derived);
  out += "# cutoff_score=" + (cutoff_score ? std::to_string(*cutoff_score) : std::string("none")) + "\n";
  out += "# corpus_fingerprint=" + std::string(corpus_fingerprint) + "\n";
  out += fmt::format("# derived_count={} total_count={}\n", derived_count, terms.size());
  for (const std::string& term : terms) {
    out += term;
    out += '\n';
  }
  return out;
}

void write_atomic(const std::filesystem::path& path, std::string_view content) {
  rt::fsio::AtomicWriteOptions options;
  // Read and write for the owner only.
  options.mode = 0600;
  options.create_parents = true;
  options.parents_mode = std::nullopt;  // the default directory mode, less the umask
  options.temp_prefix = ".stopwords.";
  rt::fsio::atomic_write(path, content, options);
}

}  // namespace kavri::stopwords
