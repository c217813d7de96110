/*
 * Ranks the files behind one plan's ripgrep matches and returns the matches of those that fit the
 * budget. A single Selection object does the work: run() copies the matches into per-file groups,
 * and the score vectors filled afterwards are parallel to those groups, so one index addresses a
 * file in each of them. Scoring has to finish before the primary sort, because both comparators
 * read those vectors, and the tail and the declared lane pick from that sorted order. The deadline
 * is polled between steps; once it has passed, a stop drops the matches and hands back at most the
 * keyword weights.
 */
#include "kavri/search/local_search/file_selection.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "kavri/text/lexical_scoring.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::file_selection {

namespace detail {

// Walks keywords in the outer loop and lines in the inner one, so a keyword found on ten lines of
// the file still adds its weight once. The deadline is polled for each keyword and line pair
// because a regex search on a long line may be slow. An empty match list gives a profile of zeros,
// and run() adds the title bonus later.
std::optional<FileProfile> file_profile(const std::vector<RgMatch>& file_ms, const ProfileContext& context) {
  const std::size_t n = file_ms.size();
  // Lower-cased copies are made on first need and kept for the remaining keywords, so a line is
  // lowered at most once, and not at all if it is projected or only searched with patterns.
  std::vector<std::optional<std::string>> lowered(n);
  // A projected line is a decoded view of what ripgrep scanned: only the texts it
  // reported as submatches prove which keywords the line holds.
  std::vector<std::optional<std::unordered_set<std::string>>> projected_terms(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!file_ms[i].projected) continue;
    // The set exists even when the line has no submatches; such a line then proves no keyword
    // instead of falling back to its content. Submatches are normalized and lowered so that they
    // compare equal to the keyword keys.
    auto& terms = projected_terms[i].emplace();
    for (const auto& sub : file_ms[i].submatches) terms.insert(rt::text::lower(rg_contract::normalize_rg_keyword(sub)));
  }
  const bool regex_mode = context.match_mode == "regex";

  FileProfile profile;
  std::int64_t first_line = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || file_ms[i].line_number < first_line) first_line = file_ms[i].line_number;
  }
  profile.first_line = first_line;

  for (const auto& [key, weight] : *context.kw_weights) {
    const rt::re::Pattern* pattern = nullptr;
    if (regex_mode && context.regex_patterns) {
      // A key without a compiled pattern leaves the pointer null, which sends its lines to the
      // plain text comparison below.
      if (auto it = context.regex_patterns->find(key); it != context.regex_patterns->end()) pattern = &it->second;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (context.deadline.expired()) return std::nullopt;
      bool present;
      if (projected_terms[i]) {
        present = projected_terms[i]->count(key) != 0;
      } else if (pattern) {
        present = pattern->search(file_ms[i].content).has_value();
      } else {
        if (!lowered[i]) lowered[i] = rt::text::lower(file_ms[i].content);
        present = nlp::kw_matches_text(key, *lowered[i]);
      }
      if (present) {
        profile.matched_sum += weight;
        // The first hit sets the value instead of being compared with the initial 0.0, so best_kw
        // is a real weight whatever its sign.
        profile.best_kw = profile.matched_count == 0 ? weight : std::max(profile.best_kw, weight);
        profile.matched_count += 1;
        // One line is proof enough; going on would count the same keyword again.
        break;
      }
    }
  }
  return profile;
}

}  // namespace detail

namespace {

using detail::FileProfile;

// Floor division, as the budget split's "div" rounds toward minus infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so a nonzero remainder with differing signs needs one step
  // down: -1 / 6 gives 0 and becomes -1, while 20 / 6 stays 3.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct FileGroup {
  std::string path;
  std::vector<RgMatch> matches;
};

// State of one selection. It keeps references to the caller's arguments, so it must not outlive
// the call, and run() may be used once per object because it appends to groups_ and finally moves
// the matches and weights out.
class Selection {
 public:
  Selection(const std::vector<RgMatch>& matches, const std::vector<std::string>& keywords, std::int64_t budget,
            const SelectPlanFilesOptions& options)
      : matches_(matches), keywords_(keywords), budget_(budget), options_(options) {}

  PlanFileSelection run();

 private:
  bool deadline_exhausted() const { return options_.deadline_s.expired(); }

  // Dereferences capture_out unchecked, so callers test it first. Keys outside this set are left
  // as they are, and a null reason writes no reason key.
  void merge_capture(bool complete, std::int64_t input_file_count, std::int64_t head_count, std::int64_t tail_count,
                     nlohmann::ordered_json admitted, const char* reason) {
    nlohmann::ordered_json& out = *options_.capture_out;
    out["complete"] = complete;
    out["input_file_count"] = input_file_count;
    out["limit"] = budget_;
    out["head_count"] = head_count;
    out["tail_count"] = tail_count;
    out["admitted"] = std::move(admitted);
    if (reason) out["reason"] = reason;
  }

  // Overwrites any admission captured earlier with an empty one, so the record agrees with the
  // empty matches being returned. During grouping the count covers only the files seen so far.
  void capture_incomplete(std::size_t input_file_count) {
    if (!options_.capture_out) return;
    merge_capture(false, static_cast<std::int64_t>(input_file_count), 0, 0, nlohmann::ordered_json::array(),
                  "deadline_exhausted");
  }

  // Ascending sort keys over group indexes; paths are unique, so both are total.
  bool primary_before(std::size_t a, std::size_t b) const;
  bool tail_before(std::size_t a, std::size_t b) const;

  void compute_field_scores();
  void compute_title_weights(const std::vector<std::string>& keywords);

  const std::vector<RgMatch>& matches_;
  const std::vector<std::string>& keywords_;
  std::int64_t budget_;
  const SelectPlanFilesOptions& options_;

  std::vector<FileGroup> groups_;
  std::vector<double> field_scores_;  // by group; empty when not computed
  std::unordered_map<std::string, double> declared_only_scores_;
  KeywordWeights kw_weights_;
  std::vector<double> title_sums_;  // by group; empty when no title bonus applies
  std::vector<FileProfile> profiles_;
};

// Scores are compared exactly, without a tolerance, because near-equality is not transitive and
// would break the strict weak ordering that the sort requires. When no field scores were computed
// both sides read 0.0 and keyword coverage decides.
bool Selection::primary_before(std::size_t a, std::size_t b) const {
  const double fa = field_scores_.empty() ? 0.0 : field_scores_[a];
  const double fb = field_scores_.empty() ? 0.0 : field_scores_[b];
  if (fa != fb) return fa > fb;
  const FileProfile& pa = profiles_[a];
  const FileProfile& pb = profiles_[b];
  if (pa.matched_sum != pb.matched_sum) return pa.matched_sum > pb.matched_sum;
  if (pa.best_kw != pb.best_kw) return pa.best_kw > pb.best_kw;
  if (pa.matched_count != pb.matched_count) return pa.matched_count > pb.matched_count;
  if (groups_[a].matches.size() != groups_[b].matches.size())
    return groups_[a].matches.size() > groups_[b].matches.size();
  if (groups_[a].path != groups_[b].path) return groups_[a].path < groups_[b].path;
  return pa.first_line < pb.first_line;
}

bool Selection::tail_before(std::size_t a, std::size_t b) const {
  const FileProfile& pa = profiles_[a];
  const FileProfile& pb = profiles_[b];
  if (pa.best_kw != pb.best_kw) return pa.best_kw > pb.best_kw;
  if (pa.matched_sum != pb.matched_sum) return pa.matched_sum > pb.matched_sum;
  if (pa.matched_count != pb.matched_count) return pa.matched_count > pb.matched_count;
  if (groups_[a].matches.size() != groups_[b].matches.size())
    return groups_[a].matches.size() > groups_[b].matches.size();
  if (groups_[a].path != groups_[b].path) return groups_[a].path < groups_[b].path;
  return pa.first_line < pb.first_line;
}

// Scores the query twice: against body plus header for the primary ranking, and against the header
// alone for the declared lane. Without headers or query text both results stay empty, which turns
// off the field comparison and the lane together.
void Selection::compute_field_scores() {
  const auto* headers = options_.document_headers;
  if (!headers || headers->empty() || options_.query.empty()) return;
  std::vector<std::string> bodies;
  lexical_scoring::OptionalTexts body_headers;
  std::vector<std::string> declared;
  bodies.reserve(groups_.size());
  body_headers.reserve(groups_.size());
  declared.reserve(groups_.size());
  for (const auto& group : groups_) {
    std::string body;
    bool first = true;
    for (const auto& m : group.matches) {
      // The declared metadata already enters as the header field; keeping its synthesized line in
      // the body would count the same words twice.
      if (m.extractor == SOURCE_METADATA_EXTRACTOR) continue;
      // A flag is used instead of testing whether the body is empty, so an empty first line still
      // gets its separator.
      if (!first) body.push_back('\n');
      body.append(m.content);
      first = false;
    }
    bodies.push_back(std::move(body));
    auto it = headers->find(group.path);
    if (it != headers->end()) {
      body_headers.emplace_back(it->second);
      declared.push_back(it->second);
    } else {
      // Files without a header still get an entry in both lists, since scores are read back by
      // group position.
      body_headers.emplace_back(std::nullopt);
      declared.emplace_back();
    }
  }
  lexical_scoring::Bm25Options field_options;
  field_options.document_headers = &body_headers;
  field_scores_ = lexical_scoring::compute_bm25_scores(options_.query, bodies, field_options);
  const std::vector<double> declared_scores = lexical_scoring::compute_bm25_scores(options_.query, declared);
  for (std::size_t i = 0; i < groups_.size(); ++i) declared_only_scores_[groups_[i].path] = declared_scores[i];
}

// Adds up, per file, the weights of the keywords on its first line. Rarity is measured among the
// title lines of this selection, not in the corpus. With 9 files, a keyword in one title is scaled
// by ln(10 / 2), about 1.61, and one in all nine by ln(10 / 10) = 0, so it separates nothing.
void Selection::compute_title_weights(const std::vector<std::string>& keywords) {
  std::vector<std::vector<std::size_t>> title_hits(groups_.size());  // key positions in kw_weights_
  std::vector<std::int64_t> title_df(kw_weights_.size(), 0);
  bool any = false;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const RgMatch* title = nullptr;
    for (const auto& m : groups_[g].matches) {
      if (m.line_number == 1) {
        title = &m;
        break;
      }
    }
    if (!title) continue;
    const std::string lowered = rt::text::lower(title->content);
    for (std::size_t k = 0; k < kw_weights_.size(); ++k) {
      if (nlp::kw_matches_text(kw_weights_[k].first, lowered)) {
        title_hits[g].push_back(k);
        title_df[k] += 1;
        any = true;
      }
    }
  }
  // Leaves title_sums_ empty, which run() reads as no bonus to add.
  if (!any) return;
  std::unordered_map<std::string, double> position;
  // Weights are computed anew without document frequencies, since the logarithm below supplies the
  // rarity factor. kw_weights_ was computed with them and would mix in a second one.
  for (const auto& [key, weight] : nlp::compute_keyword_weights(keywords)) position.emplace(key, weight);
  const double files = static_cast<double>(groups_.size());
  std::vector<double> title_weights(kw_weights_.size(), 0.0);
  for (std::size_t k = 0; k < kw_weights_.size(); ++k) {
    if (title_df[k] == 0) continue;
    auto it = position.find(kw_weights_[k].first);
    const double pos = it == position.end() ? 0.0 : it->second;
    title_weights[k] = pos * std::log((files + 1.0) / (1.0 + static_cast<double>(title_df[k])));
  }
  title_sums_.assign(groups_.size(), 0.0);
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    for (std::size_t k : title_hits[g]) title_sums_[g] += title_weights[k];
  }
}

PlanFileSelection Selection::run() {
  // 1. Nothing to select.
  if (matches_.empty() || deadline_exhausted()) {
    if (options_.capture_out) {
      std::unordered_set<std::string_view> paths;
      for (const auto& m : matches_) paths.insert(m.path);
      merge_capture(!deadline_exhausted(), static_cast<std::int64_t>(paths.size()), 0, 0,
                    nlohmann::ordered_json::array(), nullptr);
    }
    return {};
  }

  // 2. Keywords in ripgrep's line shape.
  const std::vector<std::string> keywords = fast_search::normalize_rg_keywords(keywords_);

  // 3. Grouping, files in the order of their first match.
  std::unordered_map<std::string_view, std::size_t> group_index;
  // The map's keys view the paths in matches_, which stays untouched during the run. Views into
  // groups_ would dangle when that vector grows and relocates its strings.
  for (const auto& m : matches_) {
    if (deadline_exhausted()) {
      capture_incomplete(groups_.size());
      return {};
    }
    auto it = group_index.find(m.path);
    if (it == group_index.end()) {
      it = group_index.emplace(m.path, groups_.size()).first;
      groups_.push_back(FileGroup{m.path, {}});
    }
    groups_[it->second].matches.push_back(m);
  }
  const std::size_t file_count = groups_.size();

  // 4. Field scores of the query against body and declared header.
  compute_field_scores();

  // 5. Keyword weights.
  kw_weights_ = nlp::compute_keyword_weights(keywords, 0.15, options_.doc_freqs, options_.total_docs);
  // Common exit for a deadline that passes after the weights exist: no matches, but the weights
  // are kept for the caller. They are copied, so this must run before kw_weights_ is moved into
  // the result.
  auto stop = [&]() -> PlanFileSelection {
    capture_incomplete(file_count);
    return {{}, kw_weights_};
  };

  // 6. Regular expressions, one per key, compiled from the key itself.
  std::unordered_map<std::string, rt::re::Pattern> regex_patterns;
  const bool regex_mode = options_.match_mode == "regex";
  if (regex_mode) {
    for (const auto& [key, weight] : kw_weights_) {
      if (deadline_exhausted()) return stop();
      try {
        regex_patterns.emplace(key, rt::re::compile(key, rt::re::Flags::IGNORECASE));
      } catch (const rt::re::error&) {
        // An uncompilable key is matched as plain text by the profile.
      }
    }
  }

  // 7. Title bonuses.
  if (options_.title_line_field && !kw_weights_.empty() && !regex_mode) compute_title_weights(keywords);

  // 8. File profiles.
  detail::ProfileContext context{&kw_weights_, options_.match_mode, &regex_patterns, options_.deadline_s};
  profiles_.reserve(file_count);
  for (std::size_t g = 0; g < file_count; ++g) {
    auto profile = detail::file_profile(groups_[g].matches, context);
    if (!profile) return stop();
    // The bonus raises only the sum; best_kw and matched_count keep describing plain keyword
    // presence. It has to be added before the sort below.
    if (!title_sums_.empty()) profile->matched_sum += title_sums_[g];
    profiles_.push_back(*profile);
  }

  // 9. Primary ranking.
  std::vector<std::size_t> ranked_primary(file_count);
  for (std::size_t g = 0; g < file_count; ++g) ranked_primary[g] = g;
  std::stable_sort(ranked_primary.begin(), ranked_primary.end(),
                   [this](std::size_t a, std::size_t b) { return primary_before(a, b); });
  if (deadline_exhausted()) return stop();

  // 10. Budget split: head from the primary ranking, tail by the strongest keyword.
  const auto files = static_cast<std::int64_t>(file_count);
  std::vector<std::size_t> ranked_files;
  std::int64_t head_count = 0;
  // Everything fits, so only the order is decided here, and neither the tail nor the lane applies.
  if (files <= budget_) {
    ranked_files = ranked_primary;
    head_count = files;
  } else {
    // With a budget of 20 and 100 files the tail gets 20 / 6 = 3 slots and the head 17. With 21
    // files only one file is surplus, so the split is 19 and 1. A budget of 1 keeps its single
    // slot for the head, which leaves no room for a tail.
    const std::int64_t tail_slots = std::min(std::max<std::int64_t>(1, floor_div(budget_, 6)), files - budget_);
    const std::int64_t primary_slots = std::max<std::int64_t>(1, budget_ - tail_slots);
    ranked_files.assign(ranked_primary.begin(), ranked_primary.begin() + primary_slots);
    head_count = static_cast<std::int64_t>(ranked_files.size());
    std::vector<std::size_t> tail_pool(ranked_primary.begin() + primary_slots, ranked_primary.end());
    std::stable_sort(tail_pool.begin(), tail_pool.end(),
                     [this](std::size_t a, std::size_t b) { return tail_before(a, b); });
    if (deadline_exhausted()) return stop();
    const std::int64_t room = std::max<std::int64_t>(0, budget_ - static_cast<std::int64_t>(ranked_files.size()));
    const auto take = std::min<std::size_t>(static_cast<std::size_t>(room), tail_pool.size());
    ranked_files.insert(ranked_files.end(), tail_pool.begin(), tail_pool.begin() + static_cast<std::ptrdiff_t>(take));

    // The entries point at the match vectors inside groups_, so groups_ must not grow or lose
    // matches until the lane has been merged.
    auto entries = [this](const std::vector<std::size_t>& order) {
      std::vector<RankedFileEntry> out;
      out.reserve(order.size());
      for (std::size_t g : order) out.push_back(RankedFileEntry{groups_[g].path, &groups_[g].matches});
      return out;
    };
    DeclaredFieldLane lane =
        reserve_declared_field_lane(entries(ranked_files), entries(ranked_primary), declared_only_scores_, budget_,
                                    options_.declared_field_admission_ratio);
    ranked_files.clear();
    for (const auto& entry : lane.admitted) ranked_files.push_back(group_index.at(entry.path));
    // Lane entries may have replaced the tail and the end of the head. With a budget of 20, a head
    // of 17 and a full lane of 5, the head shrinks to min(17, 20 - 5) = 15, and ranks 16 to 20 are
    // captured as tail.
    head_count = std::min(head_count, std::max<std::int64_t>(0, static_cast<std::int64_t>(ranked_files.size()) -
                                                                    lane.lane_count));
  }

  // 11. Capture.
  if (options_.capture_out) {
    // Inverts the ranking: indexed by group, it holds the file's 1-based place in the primary
    // order, so the capture shows how far a tail or lane file was lifted.
    std::vector<std::int64_t> original_rank(file_count, 0);
    for (std::size_t r = 0; r < ranked_primary.size(); ++r)
      original_rank[ranked_primary[r]] = static_cast<std::int64_t>(r + 1);
    nlohmann::ordered_json admitted = nlohmann::ordered_json::array();
    for (std::size_t r = 0; r < ranked_files.size(); ++r) {
      const auto rank = static_cast<std::int64_t>(r + 1);
      admitted.push_back({{"file_path", groups_[ranked_files[r]].path},
                          {"admission_rank", rank},
                          {"original_rank", original_rank[ranked_files[r]]},
                          {"source", rank <= head_count ? "head" : "tail"}});
    }
    merge_capture(!deadline_exhausted(), files, head_count,
                  std::max<std::int64_t>(0, static_cast<std::int64_t>(ranked_files.size()) - head_count),
                  std::move(admitted), nullptr);
  }

  // 12. Result: every admitted file's matches, or nothing at all.
  PlanFileSelection result;
  for (std::size_t g : ranked_files) {
    // The capture may already describe a finished admission at this point; stop() replaces it, and
    // the matches gathered so far are discarded with the local result.
    if (deadline_exhausted()) return stop();
    auto& file_matches = groups_[g].matches;
    result.matches.insert(result.matches.end(), std::make_move_iterator(file_matches.begin()),
                          std::make_move_iterator(file_matches.end()));
  }
  result.kw_weights = std::move(kw_weights_);
  return result;
}

}  // namespace

PlanFileSelection select_plan_files(const std::vector<RgMatch>& matches, const std::vector<std::string>& keywords,
                                    std::int64_t max_candidate_files, const SelectPlanFilesOptions& options) {
  return Selection(matches, keywords, max_candidate_files, options).run();
}

DeclaredFieldLane reserve_declared_field_lane(const std::vector<RankedFileEntry>& ranked_files,
                                              const std::vector<RankedFileEntry>& ranked_primary,
                                              const std::unordered_map<std::string, double>& declared_only_scores,
                                              std::int64_t max_candidate_files, double ratio) {
  // Written as a negated comparison so that a NaN ratio also switches the lane off.
  if (declared_only_scores.empty() || !(ratio > 0.0)) return {ranked_files, 0};
  const auto lane_slots =
      static_cast<std::int64_t>(static_cast<double>(max_candidate_files) * std::min(1.0, ratio));
  if (lane_slots <= 0) return {ranked_files, 0};

  // With a budget of 20 and a ratio of 0.25 the lane holds 5 slots and 15 entries are kept. A
  // budget of 5 at 0.1 truncates 0.5 to no slot and has already returned above.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, max_candidate_files - lane_slots));
  // Cuts from the back, so tail entries give way before head entries. Files cut here are not
  // marked as admitted and can return through the lane or the refill.
  std::vector<RankedFileEntry> merged(ranked_files.begin(),
                                      ranked_files.begin() + static_cast<std::ptrdiff_t>(std::min(keep, ranked_files.size())));
  std::unordered_set<std::string> admitted;
  for (const auto& entry : merged) admitted.insert(entry.path);

  auto declared = [&](const std::string& path) {
    auto it = declared_only_scores.find(path);
    return it == declared_only_scores.end() ? 0.0 : it->second;
  };
  // Holds pointers into ranked_primary, which stays unchanged while they are in use. Files with no
  // score or a score of 0 are left out, so the lane may come up short.
  std::vector<std::pair<double, const RankedFileEntry*>> candidates;
  for (const auto& entry : ranked_primary) {
    if (admitted.count(entry.path)) continue;
    const double score = declared(entry.path);
    if (score > 0.0) candidates.emplace_back(score, &entry);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->path < b.second->path;
  });
  // Since keep is the budget minus lane_slots, the kept entries and the lane together cannot
  // exceed the budget.
  const auto lane_count = std::min<std::size_t>(static_cast<std::size_t>(lane_slots), candidates.size());
  for (std::size_t i = 0; i < lane_count; ++i) {
    merged.push_back(*candidates[i].second);
    admitted.insert(candidates[i].second->path);
  }

  const auto budget = static_cast<std::size_t>(std::max<std::int64_t>(0, max_candidate_files));
  if (merged.size() < budget) {
    // The lane ran short: the slots go back to the primary ranking.
    for (const auto& entry : ranked_primary) {
      if (merged.size() >= budget) break;
      // insert reports whether the path was new, which skips files that were kept or came in
      // through the lane.
      if (admitted.insert(entry.path).second) merged.push_back(entry);
    }
  }
  if (merged.size() > budget) merged.resize(budget);
  return {std::move(merged), static_cast<std::int64_t>(lane_count)};
}

}  // namespace kavri::local_search::file_selection
