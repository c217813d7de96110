// Parallel siblings: a file off the page proved by the code that two parallel
// implementations of its directory on the page share, and its seat at rank 10.
#include <algorithm>
#include <iterator>
#include <map>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/code_rescue/code_rescue.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;
using page::Placement;
using page::PlacementKind;

namespace {

// Counted in code points after normalizing, so short lines such as "return x" do not count as
// shared code.
constexpr std::size_t MIN_STATEMENT_LENGTH = 10;

// Matches the opening of a braced import or export list, with or without "type", as in "export
// type {". The names inside such a list say nothing about how a file is implemented.
const rt::re::Pattern& module_block_open_re() {
  static const rt::re::Pattern pattern = rt::re::compile(R"(^(?:import|export)(?:\s+type)?\s*{)");
  return pattern;
}
const rt::re::Pattern& whitespace_re() {
  static const rt::re::Pattern pattern = rt::re::compile(R"(\s+)");
  return pattern;
}
// Drops the space around punctuation, so "foo( a, b )" and "foo(a,b)" become the same statement.
const rt::re::Pattern& punctuation_re() {
  static const rt::re::Pattern pattern = rt::re::compile(R"(\s*([=(),.;{}])\s*)");
  return pattern;
}

bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// The POSIX parent of a path string; "." for a bare name.
std::string parent_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Applied to witnesses and candidates alike, so both sides of a proof meet the same suffix,
// source-path and file-type conditions. The suffix is compared in lower case.
bool eligible_sibling(const std::string& path, const std::optional<std::string>& file_type) {
  const std::string suffix = rt::text::lower(code_relation_helpers::detail::path_extension(fs::path(path)));
  return CODE_PARALLEL_SIBLING_EXTENSIONS().count(suffix) != 0 && code_paths::is_rescuable_code_source_path(path) &&
         code_paths::path_matches_file_type(path, file_type);
}

std::size_t intersection_size(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t count = 0;
  for (const std::string& item : a) count += b.count(item);
  return count;
}

// The evidence for one candidate from one pair of witnesses. If the witnesses share 20 statements
// and the candidate holds 15 of them, matched is 15, shared is 20 and coverage is 0.75.
struct ProofRow {
  std::int64_t matched = 0;
  double coverage = 0.0;
  CodeFileRescueHit hit;
  std::vector<std::string> witness_files;
  std::int64_t shared = 0;
};

}  // namespace

const std::set<std::string>& CODE_PARALLEL_SIBLING_EXTENSIONS() {
  static const std::set<std::string> extensions{".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx"};
  return extensions;
}

// Collects runs that start with a letter, continue with letters, digits or underscores, and have
// at least four characters. "getItems-v2" gives "getitems" and "getitem", while "v2" is too short.
std::set<std::string> parallel_sibling_query_fragments(const std::vector<std::string>& query_terms) {
  std::set<std::string> fragments;
  auto run_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  for (const std::string& term : query_terms) {
    const std::string lowered = rt::text::lower(term);
    std::size_t pos = 0;
    while (pos < lowered.size()) {
      // Digits and underscores may continue a run but not start one, so "_2fast_path" yields
      // "fast_path".
      if (lowered[pos] < 'a' || lowered[pos] > 'z') {
        ++pos;
        continue;
      }
      // A shorter start inside the same run can only be shorter still, so a run too
      // short at its first letter is skipped whole.
      std::size_t stop = pos + 1;
      while (stop < lowered.size() && run_char(lowered[stop])) ++stop;
      if (stop - pos >= 4) {
        const std::string run = lowered.substr(pos, stop - pos);
        fragments.insert(run);
        // The form without the final "s" lets a plural in the query find a singular in the code.
        // The length check keeps that form at four characters or more, so "this" is stored only as
        // it stands.
        if (run.size() > 4 && run.back() == 's') fragments.insert(run.substr(0, run.size() - 1));
      }
      pos = stop;
    }
  }
  return fragments;
}

// Reduces a file to a set of normalized lines, so a line repeated in the file counts once. An
// unreadable file gives an empty set, which can neither witness nor match anything.
std::set<std::string> parallel_sibling_statements(const fs::path& file_abs) {
  std::set<std::string> statements;
  const std::optional<std::string> text = code_relation_helpers::read_code_relation_text(file_abs);
  if (!text) return statements;
  bool in_module_block = false;
  for (const std::string& raw : rt::text::splitlines(*text)) {
    const std::string line = rt::text::strip(raw);
    // Lines are skipped up to and including the one with the closing brace, which usually carries
    // the "from" part.
    if (in_module_block) {
      if (line.find('}') != std::string::npos) in_module_block = false;
      continue;
    }
    if (module_block_open_re().match(line)) {
      // A list that closes on its own line must not open the block, or the code after it would be
      // skipped up to the next brace.
      if (line.find('}') == std::string::npos) in_module_block = true;
      continue;
    }
    // The "*" test drops the inner lines of block comments, which would otherwise count as shared
    // code when files carry the same header.
    if (line.empty() || starts_with(line, "//") || starts_with(line, "/*") || starts_with(line, "*") ||
        starts_with(line, "import ") || starts_with(line, "export {")) {
      continue;
    }
    // From here "const x = foo( a, b ); // note" becomes "const x=foo(a,b)". The cut is made at
    // the first double slash, even one inside a string literal; without one, find returns npos and
    // the whole line is kept.
    std::string normalized = line.substr(0, line.find("//"));
    normalized = rt::text::lower(rt::text::strip(normalized));
    normalized = whitespace_re().sub(" ", normalized);
    normalized = punctuation_re().sub(R"(\1)", normalized);
    normalized = rt::text::rstrip(normalized, ";");
    if (rt::text::cp_len(normalized) < MIN_STATEMENT_LENGTH) continue;
    // Drops lines made only of digits and punctuation, such as "1,2,3,4,5,6", which pass the
    // length test. Lower-case letters are enough here because the text has already been lowered.
    if (normalized.find_first_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos) continue;
    statements.insert(std::move(normalized));
  }
  return statements;
}

std::optional<ParallelSiblingProof> parallel_sibling_relation_hit(const std::vector<SearchResult>& page,
                                                                  const std::vector<std::string>& candidate_files,
                                                                  const std::vector<std::string>& query_terms,
                                                                  const fs::path& query_root,
                                                                  const std::optional<std::string>& file_type) {
  // Every proof needs a shared statement that contains a fragment, so without fragments the search
  // ends before any file is read.
  const std::set<std::string> fragments = parallel_sibling_query_fragments(query_terms);
  if (fragments.empty()) return std::nullopt;

  std::set<std::string> page_files;
  for (const SearchResult& row : page) page_files.insert(row.file_path);

  // The map sorts its directories by name; this list keeps them in the order the page first shows
  // them, so pairs from higher rows are tried first.
  std::vector<std::string> witness_dirs;
  std::map<std::string, std::vector<std::string>> witnesses;
  for (const SearchResult& row : page) {
    if (!eligible_sibling(row.file_path, file_type)) continue;
    const std::string dir = parent_dir(row.file_path);
    auto [slot, fresh] = witnesses.try_emplace(dir);
    if (fresh) witness_dirs.push_back(dir);
    slot->second.push_back(row.file_path);
  }

  std::map<std::string, std::vector<std::string>> candidates;
  std::set<std::string> walked;
  for (const std::string& path : candidate_files) {
    // Repeated paths are dropped here, so they do not use up places under the candidate cap. The
    // set lookups come before the eligibility test, and no file is read in this loop.
    if (!walked.insert(path).second) continue;
    if (page_files.count(path) != 0) continue;
    const std::string dir = parent_dir(path);
    if (witnesses.count(dir) == 0) continue;
    if (!eligible_sibling(path, file_type)) continue;
    candidates[dir].push_back(path);
  }

  // Each file is parsed at most once, though it may be compared in many pairs. Failures are cached
  // as empty sets too. The map matters: its references stay valid as entries are added, and
  // left_set, right_set and the candidate sets are held while others load.
  std::map<std::string, std::set<std::string>> statement_cache;
  auto statements = [&](const std::string& file_path) -> const std::set<std::string>& {
    auto found = statement_cache.find(file_path);
    if (found != statement_cache.end()) return found->second;
    std::set<std::string> set;
    if (std::optional<fs::path> resolved = paths::resolve_match_file(file_path, query_root)) {
      set = parallel_sibling_statements(*resolved);
    }
    return statement_cache.emplace(file_path, std::move(set)).first->second;
  };

  std::map<std::string, ProofRow> best_by_file;
  for (const std::string& dir : witness_dirs) {
    const std::vector<std::string>& group = witnesses[dir];
    auto found = candidates.find(dir);
    // One implementation proves nothing about its neighbours, so a directory needs two witness
    // rows and at least one candidate.
    if (group.size() < 2 || found == candidates.end() || found->second.empty()) continue;
    // The cap keeps the first candidates in the caller's order, so that order decides which files
    // are examined in a crowded directory.
    const std::vector<std::string> examined(
        found->second.begin(),
        found->second.begin() +
            static_cast<std::ptrdiff_t>(std::min(found->second.size(), CODE_PARALLEL_SIBLING_MAX_CANDIDATES)));
    for (std::size_t left = 0; left + 1 < group.size(); ++left) {
      const std::set<std::string>& left_set = statements(group[left]);
      if (left_set.empty()) continue;
      for (std::size_t right = left + 1; right < group.size(); ++right) {
        // Two rows of one file would prove a candidate from a single implementation.
        if (group[right] == group[left]) continue;
        const std::set<std::string>& right_set = statements(group[right]);
        std::set<std::string> shared;
        // The algorithm needs both inputs sorted, which std::set provides.
        std::set_intersection(left_set.begin(), left_set.end(), right_set.begin(), right_set.end(),
                              std::inserter(shared, shared.end()));
        if (shared.size() < CODE_PARALLEL_SIBLING_MIN_SHARED_STATEMENTS) continue;
        // Ties the shared code to the query: one shared statement containing one fragment is
        // enough. Plain substring search works because both sides are already in lower case.
        const bool linked = std::any_of(shared.begin(), shared.end(), [&](const std::string& statement) {
          return std::any_of(fragments.begin(), fragments.end(), [&](const std::string& fragment) {
            return statement.find(fragment) != std::string::npos;
          });
        });
        if (!linked) continue;
        for (const std::string& candidate : examined) {
          // The candidate is measured against what both witnesses share, not against either file
          // alone, so code peculiar to one witness neither helps nor hurts it.
          const auto matched = static_cast<std::int64_t>(intersection_size(shared, statements(candidate)));
          const double coverage = static_cast<double>(matched) / static_cast<double>(shared.size());
          // Both limits must hold. The count rejects a high share of too few statements, and the
          // coverage rejects a candidate that repeats only a small part of a large shared body.
          if (matched < static_cast<std::int64_t>(CODE_PARALLEL_SIBLING_MIN_SHARED_STATEMENTS) ||
              coverage < CODE_PARALLEL_SIBLING_MIN_COVERAGE) {
            continue;
          }
          const std::optional<fs::path> resolved = paths::resolve_match_file(candidate, query_root);
          if (!resolved) continue;
          // 15 matches at coverage 0.75 give 15.75. This value travels with the hit, but the
          // choice between candidates below compares the two numbers separately.
          const double priority = coverage + static_cast<double>(matched);
          std::optional<SearchResult> row = code_paths::result_from_code_file(*resolved, candidate, priority);
          if (!row) continue;
          ProofRow proof{matched,
                         coverage,
                         CodeFileRescueHit{models::copy_search_result(*row, [&](SearchResult& r) { r.score = priority; }),
                                           priority, "parallel_sibling", group[left]},
                         {group[left], group[right]},
                         static_cast<std::int64_t>(shared.size())};
          // A candidate may be proved by several witness pairs, and the strongest proof is kept:
          // more matches first, then higher coverage. The comparison is strict, so a tie keeps the
          // pair found earlier.
          auto stored = best_by_file.find(candidate);
          if (stored == best_by_file.end()) {
            best_by_file.emplace(candidate, std::move(proof));
          } else if (std::pair(proof.matched, proof.coverage) >
                     std::pair(stored->second.matched, stored->second.coverage)) {
            stored->second = std::move(proof);
          }
        }
      }
    }
  }
  if (best_by_file.empty()) return std::nullopt;

  // The pointers refer to entries of best_by_file, which must not change from here until the
  // result has been copied out.
  std::vector<const ProofRow*> ranked;
  for (const auto& entry : best_by_file) ranked.push_back(&entry.second);
  // The path settles full ties, so the order does not depend on how the candidates were listed.
  std::stable_sort(ranked.begin(), ranked.end(), [](const ProofRow* a, const ProofRow* b) {
    if (a->matched != b->matched) return a->matched > b->matched;
    if (a->coverage != b->coverage) return a->coverage > b->coverage;
    return a->hit.result.file_path < b->hit.result.file_path;
  });
  const ProofRow& best = *ranked.front();
  // Two candidates that are nearly equal make the proof ambiguous, and none is returned. A clear
  // lead in either statements or coverage is enough. The coverage difference can be negative,
  // since the runner-up may match fewer statements but a larger share of its own witness pair;
  // then only the statement lead counts.
  if (ranked.size() > 1) {
    const ProofRow& runner_up = *ranked[1];
    if (best.matched - runner_up.matched < CODE_PARALLEL_SIBLING_DOMINANCE_STATEMENTS &&
        best.coverage - runner_up.coverage < CODE_PARALLEL_SIBLING_DOMINANCE_COVERAGE) {
      return std::nullopt;
    }
  }
  return ParallelSiblingProof{best.hit, best.witness_files, best.matched, best.shared};
}

std::optional<StageOutcome> apply_parallel_sibling_closure(const std::vector<SearchResult>& results,
                                                           const std::vector<std::string>& query_terms,
                                                           const fs::path& query_root, std::int64_t top_k,
                                                           const std::optional<std::string>& file_type,
                                                           const std::vector<std::string>& candidate_files,
                                                           const std::set<std::string>& protected_files) {
  // A negative top_k becomes zero, and a short result list bounds the page. An empty page has no
  // witnesses, so it ends in nullopt.
  const std::size_t page_size = std::min(results.size(), static_cast<std::size_t>(std::max<std::int64_t>(top_k, 0)));
  std::vector<SearchResult> page(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(page_size));
  std::optional<ParallelSiblingProof> proof =
      parallel_sibling_relation_hit(page, candidate_files, query_terms, query_root, file_type);
  if (!proof) return std::nullopt;

  const std::size_t target =
      std::min(static_cast<std::size_t>(CODE_LATE_RELATION_TARGET_RANK - 1), page.size());
  std::optional<std::size_t> victim;
  // Takes the first index the helper offers whose file is not protected, so the helper's order
  // decides who leaves. If all of them are protected, the page stays as it is despite the proof.
  for (std::size_t index : code_file_rescue_victim_indices(page)) {
    if (protected_files.count(page[index].file_path) == 0) {
      victim = index;
      break;
    }
  }
  if (!victim) return std::nullopt;

  // The path is copied before the erase, because the row that holds it is about to be destroyed.
  const std::string replaced = page[*victim].file_path;
  page.erase(page.begin() + static_cast<std::ptrdiff_t>(*victim));
  const double seat_score = page[target].score;
  // The hit's own score counts matched statements and is not on the page's scale, so the inserted
  // copy carries seat_score instead. One row left and one enters, so the page keeps its length.
  page.insert(page.begin() + static_cast<std::ptrdiff_t>(target),
              models::copy_search_result(proof->hit.result, [&](SearchResult& r) { r.score = seat_score; }));

  StageOutcome outcome;
  outcome.rows = std::move(page);
  // Rows beyond the page follow unchanged, so the whole list has as many rows as before.
  outcome.rows.insert(outcome.rows.end(), results.begin() + static_cast<std::ptrdiff_t>(page_size), results.end());
  outcome.placements.push_back(Placement{proof->hit.result.file_path, PlacementKind::INSERTED});
  nlohmann::ordered_json& diag = outcome.diag;
  diag["fired"] = true;
  diag["reason"] = "closed_parallel_sibling";
  diag["origin"] = "parallel_sibling";
  // The first witness is also the source file recorded in the hit; both come from the left member
  // of the winning pair.
  diag["source_file"] = proof->witness_files.front();
  diag["parallel_witness_files"] = proof->witness_files;
  diag["parallel_matched_statements"] = proof->matched;
  diag["parallel_shared_statements"] = proof->shared;
  diag["promoted_rank"] = static_cast<std::int64_t>(target) + 1;
  diag["inserted_files"] = page::placement_files(outcome.placements, PlacementKind::INSERTED);
  diag["replaced_files"] = std::vector<std::string>{replaced};
  return outcome;
}

}  // namespace kavri::local_search::code_rescue
