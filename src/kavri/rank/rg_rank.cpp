/*
 * Turns a flat list of match lines into a short ranked list of line clusters. rg_rank_score groups
 * matches by path, splits each group at large line gaps, then sorts indices into one fixed cluster
 * vector, so literal flags and tie hashes computed up front serve both sorts. A cheap sort trims
 * an oversized set before windows are built; keyword_window_stats then collects what the BM25,
 * coverage and proximity signals share. With headers and a query, a BM25 pass over the windows
 * leads the final order and the weighted sum only breaks its ties. Path languages outlive a call
 * in a mutex-guarded memo.
 */
#include "kavri/rank/rg_rank.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <numeric>

#include "kavri/text/code_keywords.h"
#include "kavri/config/file_types.h"
#include "kavri/text/lexical_scoring.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::rg_rank {
namespace {

// Counted in paths, not bytes: put evicts one entry as soon as the list grows past this number.
constexpr std::size_t LANGUAGE_MEMO_MAX = 8192;

bool is_blank(std::string_view s) { return s.empty() || rt::text::isspace(s); }

// Applied to both the query and the match lines, so that a literal comparison does not depend on
// how the words are spaced.
std::string collapse_whitespace(std::string_view s) { return rt::text::join(" ", rt::text::split(s)); }

// Every cluster of a file asks for the same path, so languages are remembered per
// path (bounded, least recently used out) across all threads.
class LanguageMemo {
 public:
  using Value = std::optional<std::string>;
  // The two optional layers differ: an empty outer value means the path is not remembered, while
  // an empty inner value is a remembered "no language". The value is copied out while the lock is
  // held, so a later eviction cannot affect the caller.
  std::optional<Value> get(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(path);
    if (it == index_.end()) return std::nullopt;
    // Moves the node to the front as most recently used. splice relinks it without invalidating
    // iterators, so the one stored in index_ stays good.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(const std::string& path, Value value) {
    std::lock_guard lock(mutex_);
    // Two threads can miss on the same path and both compute it. The second put stops here;
    // otherwise the list would hold two nodes for one path and evicting the older would drop the
    // index entry of the newer.
    if (index_.count(path)) return;
    order_.emplace_front(path, std::move(value));
    index_.emplace(path, order_.begin());
    if (order_.size() > LANGUAGE_MEMO_MAX) {
      // The index entry goes first because its key is read from the list node that pop_back
      // destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, Value>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Value>>::iterator> index_;
};

LanguageMemo& language_memo() {
  static LanguageMemo memo;
  return memo;
}

std::vector<RgMatch> sorted_by_line(const std::vector<RgMatch>& matches) {
  std::vector<RgMatch> sorted = matches;
  // Stable, so several matches on one line keep their input order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RgMatch& a, const RgMatch& b) { return a.line_number < b.line_number; });
  return sorted;
}

bool has_source_metadata(const MatchCluster& cluster) {
  return std::any_of(cluster.matches.begin(), cluster.matches.end(),
                     [](const RgMatch& m) { return m.extractor == "source_metadata"; });
}

}  // namespace

MatchCluster::MatchCluster(std::vector<RgMatch> cluster_matches) : matches(std::move(cluster_matches)) {
  // Tests the member, since the parameter has already been moved from. The front() calls below
  // rely on this check.
  if (matches.empty()) throw rt::ValueError("a match cluster needs at least one match");
  file_path = matches.front().path;
  first_line = matches.front().line_number;
  last_line = matches.front().line_number;
  // Takes the minimum and maximum over the matches, so the constructor does not need them sorted
  // by line.
  for (const auto& m : matches) {
    first_line = std::min(first_line, m.line_number);
    last_line = std::max(last_line, m.line_number);
  }
  span = std::max<std::int64_t>(1, last_line - first_line + 1);
}

std::vector<MatchCluster> cluster_match_lines(const std::vector<RgMatch>& file_matches, std::int64_t gap) {
  std::vector<MatchCluster> clusters;
  if (file_matches.empty()) return clusters;
  std::vector<RgMatch> sorted = sorted_by_line(file_matches);
  std::vector<RgMatch> group;
  for (auto& m : sorted) {
    if (!group.empty() && m.line_number - group.back().line_number > gap) {
      clusters.emplace_back(std::move(group));
      // A moved-from vector has an unspecified state; clear makes it a known empty one before it
      // is filled again.
      group.clear();
    }
    group.push_back(std::move(m));
  }
  // The last group is still open when the loop ends. It cannot be empty here, because empty input
  // returned earlier, so the MatchCluster constructor does not throw.
  clusters.emplace_back(std::move(group));
  return clusters;
}

double score_cluster(const MatchCluster& cluster, std::string_view window_text, const KwWeights& kw_weights,
                     double w_bm25, double w_cov, double w_prox) {
  // The statistics search for keywords byte by byte without folding, so the window is lowered once
  // here and the same text is passed on to the proximity score, whose offsets refer to it.
  const std::string text_lower = rt::text::lower(window_text);
  const auto language = detail::code_language_for_path(cluster.file_path);
  const auto stats = detail::keyword_window_stats(
      text_lower, kw_weights, language ? std::optional<std::string_view>(*language) : std::nullopt);
  const double raw = detail::bm25_score_from_stats(stats);
  // A raw score of zero, where no keyword has a counted occurrence, stays zero and skips the
  // normalization.
  const double bm25 = raw > 0.0 ? lexical_scoring::bm25_normalize(raw) : 0.0;
  const double cov = detail::coverage_score_from_stats(stats);
  const double prox = detail::proximity_score_from_stats(cluster, text_lower, stats);
  return w_bm25 * bm25 + w_cov * cov + w_prox * prox;
}

std::vector<ScoredCluster> rg_rank_score(const std::vector<RgMatch>& admitted_matches, const KwWeights& kw_weights,
                                         const ContextLookup& rg_ctx_map, const RgRankOptions& options) {
  const auto& deadline = options.deadline;
  if (admitted_matches.empty() || kw_weights.empty() || deadline.expired()) return {};
  const std::string prefix = detail::keyword_prefix(kw_weights);

  // Keeps the paths in the order they first appear. The map has no defined iteration order, so
  // walking it instead would make the cluster order unpredictable.
  std::vector<std::string> file_order;
  std::unordered_map<std::string, std::vector<RgMatch>> groups;
  for (const auto& m : admitted_matches) {
    if (deadline.expired()) return {};
    auto [it, inserted] = groups.try_emplace(m.path);
    if (inserted) file_order.push_back(m.path);
    it->second.push_back(m);
  }

  std::vector<MatchCluster> clusters;
  for (const auto& path : file_order) {
    if (deadline.expired()) return {};
    for (auto& c : cluster_match_lines(groups[path], options.cluster_gap)) clusters.push_back(std::move(c));
  }
  if (clusters.empty()) return {};

  // Computed for the full cluster list before the cap, because both the trimming sort and the
  // final sort put flagged clusters first.
  const std::vector<bool> quoted_all = detail::query_literal_clusters(clusters, options.query);
  // A blank query has no BM25 token, so it cannot order by fields.
  const auto* headers = is_blank(options.query) ? nullptr : options.document_headers;
  const bool field_mode = headers != nullptr && !headers->empty();
  // Returns a pointer into the caller's header map, or null for a file without a header, so no
  // header text is copied here.
  auto header_of = [headers](const std::string& path) -> const std::string* {
    if (!headers) return nullptr;
    auto it = headers->find(path);
    return it == headers->end() ? nullptr : &it->second;
  };

  // Indices of the clusters that get a window, in order.
  std::vector<std::size_t> kept(clusters.size());
  std::iota(kept.begin(), kept.end(), std::size_t{0});
  // One hash per cluster index, computed before sorting so that the comparators only look it up.
  std::vector<std::uint64_t> hashes(clusters.size());
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    hashes[i] = detail::tie_break_hash(prefix, clusters[i].file_path, clusters[i].first_line);
  }
  // Under the cap this block is skipped and kept stays in file order. Over it, clusters are
  // ordered by signals that need no window: literal flag, header score, number of matches, then
  // hash.
  if (static_cast<std::int64_t>(clusters.size()) > options.max_clusters) {
    std::unordered_map<std::string, double> header_scores;
    if (field_mode) {
      std::vector<std::string> texts;
      for (const auto& path : file_order) {
        const std::string* h = header_of(path);
        // A file without a header still adds an empty text, which keeps texts aligned with
        // file_order for the indexed copy below.
        texts.push_back(h ? *h : std::string());
      }
      const auto scores = lexical_scoring::compute_bm25_scores(options.query, texts);
      if (scores.size() != texts.size()) throw rt::RuntimeError("header scores do not align with the files");
      for (std::size_t i = 0; i < file_order.size(); ++i) header_scores[file_order[i]] = scores[i];
    }
    auto header_score = [&header_scores](const std::string& path) {
      auto it = header_scores.find(path);
      // Outside field mode the map is empty, so both sides compare as 0.0 and the match count
      // decides.
      return it == header_scores.end() ? 0.0 : it->second;
    };
    std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
      if (quoted_all[a] != quoted_all[b]) return static_cast<bool>(quoted_all[a]);
      const double ha = header_score(clusters[a].file_path);
      const double hb = header_score(clusters[b].file_path);
      if (ha != hb) return ha > hb;
      if (clusters[a].matches.size() != clusters[b].matches.size()) {
        return clusters[a].matches.size() > clusters[b].matches.size();
      }
      return hashes[a] < hashes[b];
    });
    if (deadline.expired()) return {};
    // A zero or negative cap leaves no cluster to score; without the clamp a negative value would
    // become a huge size.
    kept.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, options.max_clusters)));
  }

  // These vectors run in parallel: position i in scored_index, scores and, in field mode,
  // field_windows belongs to the same cluster. An entry must be added to all of them or to none.
  std::vector<std::size_t> scored_index;
  std::vector<double> scores;
  std::vector<std::string> field_windows;
  for (std::size_t idx : kept) {
    if (deadline.expired()) return {};
    const MatchCluster& cluster = clusters[idx];
    std::string window;
    if (options.context_lines <= 0) {
      window = detail::read_window_from_matches(cluster);
    } else {
      // Both an empty lookup function and a file without a line table leave the window empty, and
      // the cluster is then dropped below unless it holds a source_metadata match.
      const fast_search::LineTable* lines = rg_ctx_map ? rg_ctx_map(cluster.file_path) : nullptr;
      if (lines && !lines->empty()) window = detail::read_window_from_ctx(*lines, cluster, options.context_lines);
      // A source-metadata title has no context lines of its own: score its line.
      if (is_blank(window) && has_source_metadata(cluster)) window = detail::read_window_from_matches(cluster);
    }
    if (is_blank(window)) continue;
    // Must come before the window is moved into field_windows further down.
    scores.push_back(score_cluster(cluster, window, kw_weights, options.w_bm25, options.w_cov, options.w_prox));
    scored_index.push_back(idx);
    if (field_mode) {
      // Such a cluster gets its body from its other match lines, even when context lines were
      // read. If it holds nothing but source_metadata lines the body is an empty string, still
      // pushed to keep the positions aligned.
      if (has_source_metadata(cluster)) {
        std::vector<std::string> body;
        for (const auto& m : cluster.matches) {
          if (m.extractor != "source_metadata") body.push_back(detail::truncate_match_line(m));
        }
        field_windows.push_back(rt::text::join("\n", body));
      } else {
        field_windows.push_back(std::move(window));
      }
    }
  }

  // Holds positions in scored_index, not cluster indices, so a cluster is reached as
  // clusters[scored_index[order[i]]]. The hashes and literal flags need the cluster index, the
  // scores need the position.
  std::vector<std::size_t> order(scored_index.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Outside field mode the returned score is the weighted sum; in field mode it is replaced by the
  // header-aware BM25 score, so the two kinds of result are on different scales.
  std::vector<double> final_scores = scores;
  if (field_mode) {
    lexical_scoring::OptionalTexts field_headers;
    for (std::size_t idx : scored_index) {
      const std::string* h = header_of(clusters[idx].file_path);
      field_headers.push_back(h ? std::optional<std::string>(*h) : std::nullopt);
    }
    final_scores = lexical_scoring::compute_bm25_scores(options.query, field_windows, {.document_headers = &field_headers});
    if (final_scores.size() != field_windows.size()) throw rt::RuntimeError("field scores do not align with the clusters");
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const std::size_t ca = scored_index[a];
      const std::size_t cb = scored_index[b];
      if (quoted_all[ca] != quoted_all[cb]) return static_cast<bool>(quoted_all[ca]);
      if (final_scores[a] != final_scores[b]) return final_scores[a] > final_scores[b];
      if (scores[a] != scores[b]) return scores[a] > scores[b];
      return hashes[ca] < hashes[cb];
    });
  } else {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const std::size_t ca = scored_index[a];
      const std::size_t cb = scored_index[b];
      if (quoted_all[ca] != quoted_all[cb]) return static_cast<bool>(quoted_all[ca]);
      if (scores[a] != scores[b]) return scores[a] > scores[b];
      return hashes[ca] < hashes[cb];
    });
  }
  if (deadline.expired()) return {};
  const std::size_t limit = std::min(order.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, options.top_k)));
  std::vector<ScoredCluster> out;
  out.reserve(limit);
  for (std::size_t i = 0; i < limit; ++i) {
    out.push_back(ScoredCluster{clusters[scored_index[order[i]]], final_scores[order[i]]});
  }
  return out;
}

namespace detail {

// The memo is asked first and also stores paths without a language, so those are not looked up
// again. The lower-cased suffix of the last path component decides: "a/Foo.PY" is looked up as
// ".py".
std::optional<std::string> code_language_for_path(std::string_view file_path) {
  const std::string key(file_path);
  LanguageMemo& memo = language_memo();
  if (auto hit = memo.get(key)) return *hit;
  std::optional<std::string> language;
  const std::size_t slash = file_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden file, not a suffix: ".bashrc" gets no language.
  if (dot != std::string_view::npos && dot > 0) {
    const std::string ext = rt::text::lower(name.substr(dot));
    for (const auto& [e, lang] : config::CODE_LANG_MAP) {
      if (e == ext) {
        language = std::string(lang);
        break;
      }
    }
  }
  memo.put(key, language);
  return language;
}

// Walks the keywords in plan order and adds one entry per keyword to each vector, absent ones
// included, so index i means the same keyword throughout. text_lower must already be lower-cased.
KeywordWindowStats keyword_window_stats(std::string_view text_lower, const KwWeights& kw_weights,
                                        std::optional<std::string_view> language) {
  const auto& reserved = code_keywords::language_keywords(language);
  KeywordWindowStats stats;
  for (const auto& [keyword, weight] : kw_weights) {
    stats.keywords.push_back(keyword);
    stats.weights.push_back(weight);
    stats.total_weight += weight;
    const std::size_t pos = text_lower.find(keyword);
    if (pos == std::string_view::npos) {
      stats.first_positions.push_back(-1);
      stats.counts.push_back(0);
      continue;
    }
    stats.first_positions.push_back(static_cast<std::int64_t>(pos));
    // Weight and match count are taken before the reserved-word test, so a reserved word still
    // feeds coverage and proximity though it adds nothing to BM25.
    stats.matched_weight += weight;
    ++stats.matched_count;
    // Reserved words occur everywhere in code: present, but no term frequency.
    if (!reserved.empty() && reserved.contains(rt::text::casefold(keyword))) {
      stats.counts.push_back(0);
    } else {
      stats.counts.push_back(static_cast<std::int64_t>(nlp::count_keyword_occurrences(keyword, text_lower)));
    }
  }
  return stats;
}

// Sums weight times a saturating term-frequency factor. No window length is passed to bm25_tf, and
// keywords with a count of 0, whether absent or reserved, add nothing.
double bm25_score_from_stats(const KeywordWindowStats& stats) {
  double total = 0.0;
  for (std::size_t i = 0; i < stats.keywords.size(); ++i) {
    if (stats.counts[i] > 0) {
      total += stats.weights[i] * lexical_scoring::bm25_tf(static_cast<double>(stats.counts[i]), K1, 1.0, K1 + 1.0);
    }
  }
  return total;
}

double coverage_score_from_stats(const KeywordWindowStats& stats) {
  // Guards the division when the weights sum to zero. Otherwise weights 2, 1 and 1 with the first
  // and third keyword present give 3 / 4 = 0.75.
  if (stats.total_weight <= 0.0) return 0.0;
  return stats.matched_weight / stats.total_weight;
}

// Starts once from each present keyword's first occurrence and greedily takes the nearest later
// hit of each following keyword. For keywords foo, baz, bar in "foo bar baz", foo is followed by
// baz, bar has no hit after that, and the result is 2.
std::int64_t longest_ordered_keyword_run_from_stats(std::string_view text_lower, const KeywordWindowStats& stats) {
  std::int64_t best = 0;
  const std::size_t n = stats.keywords.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (stats.first_positions[i] < 0) continue;
    std::int64_t run = 1;
    std::size_t cursor = static_cast<std::size_t>(stats.first_positions[i]) + stats.keywords[i].size();
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::size_t hit = text_lower.find(stats.keywords[j], cursor);
      // A keyword with no hit after the cursor is passed over and does not end the run.
      if (hit == std::string_view::npos) continue;
      ++run;
      // Continues behind the hit, so two keywords cannot share the same characters.
      cursor = hit + stats.keywords[j].size();
    }
    best = std::max(best, run);
  }
  return best;
}

double proximity_score_from_stats(const MatchCluster& cluster, std::string_view text_lower,
                                  const KeywordWindowStats& stats) {
  // One keyword alone has no neighbour to be near, so it gets no proximity score.
  if (stats.matched_count < 2) return 0.0;
  const double span = static_cast<double>(cluster.span);
  const double density = static_cast<double>(stats.matched_count) / span;
  const std::int64_t run = longest_ordered_keyword_run_from_stats(text_lower, stats);
  const double ordered = run >= 2 ? static_cast<double>(run) / span : 0.0;
  // Spans are counted in match lines, without context. Two keywords in order over 4 lines give
  // 0.35 * 0.5 + 0.65 * 0.5 = 0.5; three in order on one line would give 3.0 and are capped at
  // 1.0.
  return std::min(1.0, 0.35 * density + 0.65 * ordered);
}

std::string read_window_from_ctx(const fast_search::LineTable& lines, const MatchCluster& cluster,
                                 std::int64_t context_lines) {
  const std::int64_t start = std::max<std::int64_t>(1, cluster.first_line - context_lines);
  const std::int64_t end = cluster.last_line + context_lines;
  std::string out;
  bool first = true;
  for (auto it = lines.lower_bound(start); it != lines.end() && it->first <= end; ++it) {
    // A flag rather than out.empty(), because the first line may itself be empty and still needs
    // its line feed.
    if (!first) out += '\n';
    first = false;
    out += it->second;
  }
  return out;
}

std::string read_window_from_matches(const MatchCluster& cluster) {
  std::vector<std::string> lines;
  for (const auto& m : sorted_by_line(cluster.matches)) lines.push_back(truncate_match_line(m));
  return rt::text::join("\n", lines);
}

std::optional<std::pair<std::ptrdiff_t, std::ptrdiff_t>> first_submatch_span(std::string_view line,
                                                                              const std::vector<std::string>& submatches) {
  // fold keeps one character per character, so offsets in the folded line are
  // offsets in the line itself.
  const std::string folded_line = rg_contract::fold(line);
  std::optional<std::pair<std::ptrdiff_t, std::ptrdiff_t>> best;
  for (const auto& sub : submatches) {
    const std::string text = rt::text::strip(sub);
    // An empty needle is found at offset 0 and would wrongly win as the earliest span.
    if (text.empty()) continue;
    const std::string folded = rg_contract::fold(text);
    const std::size_t hit = folded_line.find(folded);
    if (hit == std::string::npos) continue;
    // The search yields a byte offset, while the span counts code points; both ends are converted
    // from the folded strings.
    const auto start = static_cast<std::ptrdiff_t>(rt::text::byte_to_cp(folded_line, hit));
    const auto end = start + static_cast<std::ptrdiff_t>(rt::text::cp_len(folded));
    // Among hits at the same start the longer wins: (4, 9) replaces (4, 7), and (2, 3) replaces
    // both.
    if (!best || start < best->first || (start == best->first && end > best->second)) best = {start, end};
  }
  return best;
}

std::string truncate_match_line(const RgMatch& match) {
  constexpr auto cap = static_cast<std::ptrdiff_t>(semantic_window::MAX_RENDERED_SNIPPET_BYTES);
  // The limit is in bytes, and a line exactly at it is returned whole. A longer line is cut around
  // its first submatch, so the matched text is favoured, or from the front when no submatch is
  // found.
  if (match.content.size() <= semantic_window::MAX_RENDERED_SNIPPET_BYTES) return match.content;
  if (auto span = first_submatch_span(match.content, match.submatches)) {
    return semantic_window::detail::truncate_line_around_span_utf8_bytes(match.content, *span, cap);
  }
  return semantic_window::truncate_utf8_bytes(match.content, cap);
}

std::vector<bool> query_literal_clusters(const std::vector<MatchCluster>& clusters, std::string_view query) {
  std::vector<bool> flags(clusters.size(), false);
  const std::string literal = collapse_whitespace(rt::text::casefold(query));
  if (literal.empty()) return flags;
  // The longest word of the literal serves as a cheap filter. It holds no white space, so a line
  // that contains the literal after collapsing must contain this word before it, and other lines
  // skip the costlier collapse. Among equally long words the first is kept.
  std::string anchor;
  std::size_t anchor_len = 0;
  for (const auto& word : rt::text::split(literal)) {
    const std::size_t len = rt::text::cp_len(word);
    if (len > anchor_len) {
      anchor = word;
      anchor_len = len;
    }
  }
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    for (const auto& m : clusters[i].matches) {
      const std::string folded = rt::text::casefold(m.content);
      if (folded.find(anchor) == std::string::npos) continue;
      // Query "Open  File" becomes "open file", and a line with "open", a tab and "file" collapses
      // to the same text and is flagged.
      if (collapse_whitespace(folded).find(literal) != std::string::npos) {
        flags[i] = true;
        break;
      }
    }
  }
  return flags;
}

std::string keyword_prefix(const KwWeights& kw_weights) {
  std::vector<std::string> keys;
  for (const auto& [k, w] : kw_weights) keys.push_back(k);
  // Sorted so that the same keywords in another plan order give the same prefix, and so the same
  // tie-break. Weights play no part.
  std::sort(keys.begin(), keys.end());
  return rt::text::join("|", keys);
}

// Hashes prefix, path and line with a fixed seed, so equal input gives an equal value in each run.
// Changing the separators or their order would reshuffle tied clusters.
std::uint64_t tie_break_hash(std::string_view keyword_prefix, std::string_view file_path, std::int64_t line) {
  std::string bytes(keyword_prefix);
  bytes += '\x1e';
  bytes += file_path;
  bytes += ':';
  bytes += std::to_string(line);
  return rt::digest::xxh64(bytes, 0);
}

}  // namespace detail
}  // namespace kavri::rg_rank
