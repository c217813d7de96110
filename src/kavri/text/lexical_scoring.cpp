/*
 * Turns text into stopword-filtered tokens and ranks a pool of documents against a query with
 * them. Both public scorers run through score_pool, which tokenizes the query, takes each
 * document's counts from detail::token_counts, derives length averages and IDF, and only then
 * scores document by document. token_counts calls bm25_tokenize on the whole text or, while a
 * Bm25TokenScope is bound to the context, line by line through a mutex-guarded memo. The scope
 * must therefore exist before scoring starts for lines to be shared, but the scores are the same
 * without it.
 */
#include "kavri/text/lexical_scoring.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::lexical_scoring {
namespace {

const StopwordSet& base_stopwords() {
  static const StopwordSet words = [] {
    StopwordSet s = {"a",    "an",   "and",  "are",   "as",   "at",   "be",    "but",  "by",   "for",  "if",
                     "in",   "into", "is",   "it",    "no",   "not",  "of",    "on",   "or",   "such", "that",
                     "the",  "their", "then", "there", "these", "they", "this", "to",   "was",  "will", "with"};
    static constexpr std::u32string_view CJK =
        U"一与且个临为乃么之乎乘也了于从他以们任但何你依俺倘像兮其冒冲几凭则别到即又及另叫可各同向吓吗吧吱呀呃呕呗呜呢呵呸咋和咚咦咱咳哇哈哉哎哗哟哦哩哪哼唉啊啐啥啦喂喏嗬嗯嗳嘎嘘嘛嘻嘿因在地多她如宁它对将就尽己并归当彼往待得怎您我或所打把拿按据故既是替有望朝本来某此每比沿焉照用由的着矣离第等管纵经给者而能腾自至若虽被要让论该谁赶起趁跟较边过这连那阿除随靠顺";
    // Each ideograph becomes a stopword of its own, matching the single-ideograph tokens that
    // append_cjk_split looks up.
    for (char32_t c : CJK) {
      std::string w;
      rt::text::append_utf8(w, c);
      s.insert(std::move(w));
    }
    return s;
  }();
  return words;
}

bool is_ascii(std::string_view s) noexcept {
  // The cast matters where char is signed: a byte of 0x80 or more would be negative and pass the
  // comparison.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower(std::string_view s) {
  if (!is_ascii(s)) return rt::text::lower(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Letters, numbers and the underscore; marks are not word characters here.
bool is_token_char(char32_t c) noexcept {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  // Values beyond the Unicode range are rejected before they reach the ICU property lookup.
  if (c > 0x10FFFF) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Maximal runs of two or more word characters.
std::vector<std::string_view> words_of(std::string_view text) {
  // The views point into text, so the caller must keep it alive while using them.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t run_byte = 0;
  // Counts code points, while run_byte is a byte offset; a single two-byte letter is therefore
  // still too short to be a word.
  std::size_t run_len = 0;
  while (pos < text.size()) {
    const std::size_t byte = pos;
    const char32_t c = rt::text::next_cp(text, pos);
    if (is_token_char(c)) {
      if (run_len == 0) run_byte = byte;
      ++run_len;
      continue;
    }
    if (run_len >= 2) out.push_back(text.substr(run_byte, byte - run_byte));
    run_len = 0;
  }
  // A run that reaches the end of the text has no following separator to close it.
  if (run_len >= 2) out.push_back(text.substr(run_byte));
  return out;
}

bool has_cjk(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (rt::text::is_cjk_ideograph(rt::text::next_cp(s, pos))) return true;
  }
  return false;
}

// Runs of two or more non-CJK characters, or single CJK characters; a lone
// non-CJK character is skipped.
void append_cjk_split(std::string_view word, const StopwordSet& stop, std::vector<std::string>& out) {
  // Expects an already lowercased word, since the pieces are compared with lowercase stopwords.
  // For example "db数据库" gives "db", "数" and "库", because "据" is a stopword.
  const std::u32string cps = rt::text::to_u32(word);
  std::size_t i = 0;
  while (i < cps.size()) {
    if (rt::text::is_cjk_ideograph(cps[i])) {
      std::string piece;
      rt::text::append_utf8(piece, cps[i]);
      if (!stop.contains(piece)) out.push_back(std::move(piece));
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < cps.size() && !rt::text::is_cjk_ideograph(cps[j])) ++j;
    if (j - i >= 2) {
      std::string piece = rt::text::from_u32(std::u32string_view(cps).substr(i, j - i));
      if (!stop.contains(piece)) out.push_back(std::move(piece));
    }
    i = j;
  }
}

// These plain range tests ignore the locale and reject the bytes of multi-byte UTF-8 characters,
// so split_pass never cuts inside such a character when they decide the boundary.
bool ascii_lower_c(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper_c(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit_c(char c) { return c >= '0' && c <= '9'; }
bool ascii_alpha_c(char c) { return ascii_lower_c(c) || ascii_upper_c(c); }

// Inserts a space at every position i (0 < i < size) where boundary(s, i) holds,
// all positions judged on the text as it was before this pass.
template <class Boundary>
std::string split_pass(const std::string& s, Boundary boundary) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && boundary(s, i)) out += ' ';
    out += s[i];
  }
  return out;
}

// The line-token memo of one request: (language, code mode) -> line -> tokens.
struct LineMemo {
  using Tokens = std::shared_ptr<const std::vector<std::string>>;
  using Inner = std::unordered_map<std::string, Tokens, code_keywords::WordHash, std::equal_to<>>;
  // Guards maps only. The token vectors are const and shared, so they can be read after the lock
  // is released.
  std::mutex mutex;
  std::map<std::pair<std::optional<std::string>, bool>, Inner> maps;
};

const rt::context::ContextVar<std::shared_ptr<LineMemo>> LINE_TOKENS{"kavri_bm25_line_tokens"};

std::shared_ptr<LineMemo> active_memo() {
  // Returns an owning copy, which keeps the memo alive for as long as the caller uses it; null
  // means that no scope is active.
  auto bound = LINE_TOKENS.get_ptr();
  return bound ? *bound : nullptr;
}

std::optional<std::string> opt_string(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

std::optional<std::string_view> opt_view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

std::vector<double> score_pool(std::string_view query, const std::vector<std::string>& documents, const DfMap* global_df,
                               std::int64_t global_n, const OptionalTexts* document_languages,
                               const OptionalTexts* document_headers, bool query_weighted,
                               bool whole_split_identifiers) {
  const auto query_tokens = bm25_tokenize(query, std::nullopt, whole_split_identifiers);
  const std::size_t n = documents.size();
  // Comes before the header check, so a query of nothing but stopwords scores zero everywhere
  // whatever the headers are.
  if (query_tokens.empty()) return std::vector<double>(n, 0.0);
  if (document_headers && document_headers->size() != n) {
    throw rt::ValueError("document_headers must align with documents");
  }
  if (n == 0) return {};

  std::vector<std::string> terms;
  std::vector<std::int64_t> query_counts;
  std::unordered_map<std::string, std::size_t> term_index;
  for (const auto& token : query_tokens) {
    // Gives each distinct term a dense index in first-seen order, shared by all the per-term
    // vectors below. Tokens x1, y1, x1 give terms x1, y1 with counts 2, 1.
    auto [it, inserted] = term_index.emplace(token, terms.size());
    if (inserted) {
      terms.push_back(token);
      query_counts.push_back(0);
    }
    ++query_counts[it->second];
  }
  const std::size_t t = terms.size();
  const bool use_languages = document_languages && !document_languages->empty() && document_languages->size() == n;

  // Per document: its length and the counts of the query terms only.
  std::vector<std::int64_t> lengths(n, 0);
  std::vector<std::int64_t> header_lengths(n, 0);
  std::vector<std::vector<std::int64_t>> body(n, std::vector<std::int64_t>(t, 0));
  // Has no rows when there are no headers, so every read of head must first test document_headers.
  std::vector<std::vector<std::int64_t>> head(document_headers ? n : 0, std::vector<std::int64_t>(t, 0));
  std::vector<std::int64_t> local_df(t, 0);
  for (std::size_t d = 0; d < n; ++d) {
    const auto language = use_languages ? opt_view((*document_languages)[d]) : std::nullopt;
    const auto counts = detail::token_counts(documents[d], language, whole_split_identifiers);
    lengths[d] = counts.total;
    for (std::size_t i = 0; i < t; ++i) {
      if (auto it = counts.counts.find(terms[i]); it != counts.counts.end()) body[d][i] = it->second;
    }
    if (document_headers) {
      const auto& header = (*document_headers)[d];
      // A missing header counts as empty text. Headers are tokenized without a language and in
      // plain mode, whatever the body uses.
      const auto hc = detail::token_counts(header ? std::string_view(*header) : std::string_view(), std::nullopt, false);
      header_lengths[d] = hc.total;
      for (std::size_t i = 0; i < t; ++i) {
        if (auto it = hc.counts.find(terms[i]); it != hc.counts.end()) head[d][i] = it->second;
      }
    }
    for (std::size_t i = 0; i < t; ++i) {
      // A document counts once per term, whether the term is in its body, its header or both.
      if (body[d][i] > 0 || (document_headers && head[d][i] > 0)) ++local_df[i];
    }
  }

  auto mean = [n](const std::vector<std::int64_t>& v) {
    std::int64_t sum = 0;
    for (auto x : v) sum += x;
    // A pool without a single token gets an average of 1, which keeps the length norms from
    // dividing by zero.
    return sum == 0 ? 1.0 : static_cast<double>(sum) / static_cast<double>(n);
  };
  const double avgdl = mean(lengths);
  const double header_avg = document_headers ? mean(header_lengths) : 1.0;

  std::vector<double> idf(t, 0.0);
  for (std::size_t i = 0; i < t; ++i) {
    // The default iterator is only a placeholder; the next condition repeats the same guard before
    // hit is compared or read.
    const DfMap::const_iterator hit =
        (global_df && global_n > 0) ? global_df->find(terms[i]) : DfMap::const_iterator{};
    if (global_df && global_n > 0 && hit != global_df->end()) {
      idf[i] = bm25_idf(hit->second, global_n);
    } else {
      // A term missing from the corpus statistics falls back to this pool, and then both numbers
      // come from the pool: mixing local_df with global_n would make the term look far too rare.
      idf[i] = bm25_idf(local_df[i], static_cast<std::int64_t>(n));
    }
  }
  std::vector<double> query_factor(t, 1.0);
  if (query_weighted) {
    // The query is treated like a document and its length is measured against the average document
    // length.
    const double query_norm =
        1.0 - DOCUMENT_B + DOCUMENT_B * static_cast<double>(query_tokens.size()) / avgdl;
    for (std::size_t i = 0; i < t; ++i) {
      // Repeated query terms saturate: with query_norm 1, a count of 1 gives 2.5 / 2.5 = 1 and a
      // count of 2 gives 5 / 3.5, about 1.43.
      query_factor[i] = bm25_tf(static_cast<double>(query_counts[i]), DOCUMENT_K1, query_norm, DOCUMENT_K1 + 1.0);
    }
  }

  std::vector<double> scores(n, 0.0);
  for (std::size_t d = 0; d < n; ++d) {
    // An average-length document gets 1, one twice as long 1.75 and an empty one 0.25. The norm is
    // thus never zero and can be divided by below.
    const double norm = 1.0 - DOCUMENT_B + DOCUMENT_B * static_cast<double>(lengths[d]) / avgdl;
    const double header_norm =
        1.0 - DOCUMENT_B + DOCUMENT_B * static_cast<double>(header_lengths[d]) / header_avg;
    double sum = 0.0;
    for (std::size_t i = 0; i < t; ++i) {
      const auto bc = body[d][i];
      const auto hc = document_headers ? head[d][i] : 0;
      if (bc == 0 && hc == 0) continue;
      double term_score = 0.0;
      if (document_headers) {
        // The fields are length-normalized and added before the single saturation, so a term in
        // both is not rewarded twice in full. With both norms 1, one hit in each gives pf 3 and 3
        // / 4.5, about 0.67, against 0.4 for the body hit alone.
        const double pf = static_cast<double>(bc) / norm + DECLARED_FIELD_WEIGHT * static_cast<double>(hc) / header_norm;
        term_score = bm25_tf(pf, DOCUMENT_K1);
      } else {
        term_score = bm25_tf(static_cast<double>(bc), DOCUMENT_K1, norm);
      }
      if (query_weighted) {
        sum += idf[i] * idf[i] * term_score * query_factor[i];
      } else {
        sum += idf[i] * term_score;
      }
    }
    scores[d] = bm25_normalize(sum);
  }
  return scores;
}

}  // namespace

const StopwordSet& bm25_stopwords_for_language(std::optional<std::string_view> language) {
  static std::mutex mutex;
  // Entries are never removed and each set sits behind its own pointer, so the returned references
  // stay valid as the map grows. No language is a key of its own, distinct from an empty string.
  static std::map<std::optional<std::string>, std::unique_ptr<const StopwordSet>> memo;
  std::optional<std::string> key = opt_string(language);
  {
    std::lock_guard lock(mutex);
    if (auto it = memo.find(key); it != memo.end()) return *it->second;
  }
  // Built outside the lock, so two threads may build the same set at once; emplace keeps the
  // first, and both return that one.
  auto built = std::make_unique<StopwordSet>(base_stopwords());
  const auto& reserved = code_keywords::language_keywords(language);
  built->insert(reserved.begin(), reserved.end());
  std::lock_guard lock(mutex);
  auto [it, inserted] = memo.emplace(std::move(key), std::move(built));
  return *it->second;
}

std::vector<std::string> bm25_tokenize(std::string_view text, std::optional<std::string_view> language,
                                       bool whole_split_identifiers) {
  const StopwordSet& stop = bm25_stopwords_for_language(language);
  std::vector<std::string> tokens;
  // Code mode must keep the original case, because identifier_parts finds word boundaries by it;
  // plain mode can lowercase everything up front.
  const std::string lowered = whole_split_identifiers ? std::string() : lower(text);
  const std::string_view source = whole_split_identifiers ? text : std::string_view(lowered);
  for (std::string_view word : words_of(source)) {
    std::string token = lower(word);
    // Words with ideographs are never split as identifiers, not even in code mode.
    if (has_cjk(token)) {
      append_cjk_split(token, stop, tokens);
      continue;
    }
    // In code mode this drops the word before it is split, so a stopword contributes no parts
    // either.
    if (stop.contains(token)) continue;
    if (!whole_split_identifiers) {
      tokens.push_back(std::move(token));
      continue;
    }
    // Takes word rather than token, whose capitals are already gone.
    auto parts = detail::identifier_parts(word);
    tokens.push_back(token);
    for (auto& part : parts) {
      // Skipping a part equal to the whole word keeps a simple name from counting twice. Parts
      // have no minimum length, so "x_pos" can also yield "x".
      if (part != token && !stop.contains(part)) tokens.push_back(std::move(part));
    }
  }
  return tokens;
}

std::set<std::string> path_tokens(std::string_view text) {
  const std::string lowered = lower(text);
  std::set<std::string> out;
  // Every other byte separates words, non-ASCII ones included: "src/DB_utils.cpp" gives cpp,
  // db_utils and src.
  auto is_path_char = [](char c) { return ascii_lower_c(c) || ascii_digit_c(c) || c == '_'; };
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!is_path_char(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lowered.size() && is_path_char(lowered[j])) ++j;
    out.insert(lowered.substr(i, j - i));
    i = j;
  }
  return out;
}

Bm25TokenScope::Bm25TokenScope() {
  if (active_memo()) return;  // nested: share the outer memo
  // Only the outermost scope fills scope_, so destroying a nested one leaves the shared memo
  // bound.
  scope_.emplace(LINE_TOKENS.set(std::make_shared<LineMemo>()));
}

Bm25TokenScope::~Bm25TokenScope() = default;

double bm25_normalize(double value) {
  const double m = std::fabs(value);
  // Grows with the magnitude but stays below 1: 1 becomes 0.5 and 3 becomes 0.75.
  return m / (1.0 + m);
}

double bm25_idf(std::int64_t document_frequency, std::int64_t document_count) {
  // Without the cap, a frequency of 12 in 10 documents would give ln(0.88), a negative weight;
  // capped at 10 it gives ln(1.048), about 0.047.
  const double f = static_cast<double>(std::min(document_frequency, document_count));
  const double n = static_cast<double>(document_count);
  return std::log((n - f + 0.5) / (f + 0.5) + 1.0);
}

double bm25_tf(double frequency, double k1, double length_norm, double scale) {
  // Also avoids 0 / 0 when k1 or length_norm is zero.
  if (frequency == 0.0) return 0.0;
  return frequency * scale / (frequency + k1 * length_norm);
}

DfMap expand_global_df(const DfMap& kw_doc_freqs) {
  DfMap out;
  for (const auto& [keyword, frequency] : kw_doc_freqs) {
    for (auto& token : bm25_tokenize(keyword)) {
      auto [it, inserted] = out.emplace(std::move(token), frequency);
      // The maximum is used because the same documents may hold both keywords, and a sum could
      // count them twice. "tax form" at 3 and "tax rate" at 5 give tax 5, form 3 and rate 5.
      if (!inserted && frequency > it->second) it->second = frequency;
    }
  }
  return out;
}

std::vector<double> compute_bm25_scores(std::string_view query, const std::vector<std::string>& documents,
                                        const Bm25Options& options) {
  return score_pool(query, documents, options.global_df, options.global_n, options.document_languages,
                    options.document_headers, false, false);
}

std::vector<double> compute_bm25q_scores(std::string_view query, const std::vector<std::string>& documents,
                                         const Bm25qOptions& options) {
  return score_pool(query, documents, options.global_df, options.global_n, options.document_languages, nullptr, true,
                    options.whole_split_identifiers);
}

namespace detail {

std::vector<std::string> identifier_parts(std::string_view token) {
  std::vector<std::string> parts;
  auto add = [&parts](std::string part) {
    // Keeps the first occurrence only, in order, so "foo_Foo" yields a single "foo".
    if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(std::move(part));
  };
  for (const auto& piece : rt::text::split(token, std::string_view("_"))) {
    // Each pass works on the output of the one before. "parseJSONResponse2" becomes "parse
    // JSONResponse2" here, "parse JSON Response2" after the acronym pass and "parse JSON Response
    // 2" after the letter-digit pass.
    std::string s = split_pass(piece, [](const std::string& x, std::size_t i) {
      return (ascii_lower_c(x[i - 1]) || ascii_digit_c(x[i - 1])) && ascii_upper_c(x[i]);
    });
    s = split_pass(s, [](const std::string& x, std::size_t i) {
      // Cuts before the last capital of a run when a lowercase letter follows, so that capital
      // starts the next word.
      return ascii_upper_c(x[i - 1]) && ascii_upper_c(x[i]) && i + 1 < x.size() && ascii_lower_c(x[i + 1]);
    });
    s = split_pass(s, [](const std::string& x, std::size_t i) {
      return (ascii_alpha_c(x[i - 1]) && ascii_digit_c(x[i])) || (ascii_digit_c(x[i - 1]) && ascii_alpha_c(x[i]));
    });
    for (const auto& part : rt::text::split(s)) add(lower(part));
  }
  return parts;
}

TokenCounts token_counts(std::string_view text, std::optional<std::string_view> language,
                         bool whole_split_identifiers) {
  TokenCounts out;
  auto add = [&out](const std::vector<std::string>& tokens) {
    for (const auto& token : tokens) ++out.counts[token];
    // The length counts repeats but not dropped stopwords; in code mode it includes the identifier
    // parts.
    out.total += static_cast<std::int64_t>(tokens.size());
  };
  const auto memo = active_memo();
  if (!memo) {
    add(bm25_tokenize(text, language, whole_split_identifiers));
    return out;
  }
  // Tokens never span a line feed, so a text's tokens are its lines' tokens.
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    LineMemo::Tokens tokens;
    {
      // The lock covers the lookup only, so workers do not wait for each other's tokenizing.
      std::lock_guard lock(memo->mutex);
      auto& inner = memo->maps[{opt_string(language), whole_split_identifiers}];
      if (auto it = inner.find(line); it != inner.end()) tokens = it->second;
    }
    // Null means a miss. A line without tokens is stored as an empty vector and is still a hit.
    if (!tokens) {
      tokens = std::make_shared<const std::vector<std::string>>(bm25_tokenize(line, language, whole_split_identifiers));
      std::lock_guard lock(memo->mutex);
      auto& inner = memo->maps[{opt_string(language), whole_split_identifiers}];
      // Past the limit the line is still counted from the local tokens, just not stored. If
      // another worker stored it meanwhile, emplace keeps that equal entry.
      if (inner.size() < LINE_TOKENS_MAX_ENTRIES) inner.emplace(std::string(line), tokens);
    }
    add(*tokens);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<std::size_t> line_memo_size(std::optional<std::string_view> language, bool whole_split_identifiers) {
  const auto memo = active_memo();
  if (!memo) return std::nullopt;
  std::lock_guard lock(memo->mutex);
  auto it = memo->maps.find({opt_string(language), whole_split_identifiers});
  // Zero means that a scope is active but nothing is stored for this key; find is used so that
  // asking does not create an entry.
  return it == memo->maps.end() ? 0 : it->second.size();
}

}  // namespace detail
}  // namespace kavri::lexical_scoring
