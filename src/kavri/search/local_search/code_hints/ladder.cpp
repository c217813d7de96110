// The query path hint ladder: direct mentions first, then the hint legs in a fixed
// order, each under what is left of the request deadline, until four files are
// admitted.
#include <cmath>
#include <stdexcept>

#include "kavri/search/local_search/code_hints/code_hints.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/scan/rg_status.h"

namespace kavri::local_search::code_hints {

namespace fs = std::filesystem;

// Turns the run's deadline, a point on the rg_status::monotonic_now clock, into the seconds one
// leg may use. Without a deadline the leg gets the full constant. A deadline already passed gives
// 0 rather than a negative number, because the remainder is clamped before the minimum is taken.
double query_hint_leg_timeout_s(std::optional<double> deadline_s) {
  if (!deadline_s) return QUERY_HINT_LEG_TIMEOUT_S;
  return std::min(QUERY_HINT_LEG_TIMEOUT_S, std::max(0.0, *deadline_s - rg_status::monotonic_now()));
}

// Rounds down to whole seconds, so with 0.9 seconds left the result is 0.
// query_code_symbol_definition_files treats zero or less as no time at all and returns before it
// scans.
std::int64_t query_hint_scan_timeout_sec(std::optional<double> deadline_s) {
  return static_cast<std::int64_t>(std::floor(query_hint_leg_timeout_s(deadline_s)));
}

void QueryPathHintAdmission::admit(const std::vector<fs::path>& candidates,
                                   const std::vector<std::string>& display_paths) {
  // The sizes are compared before anything is recorded, so a call that throws leaves the admission
  // as it was.
  if (candidates.size() != display_paths.size()) {
    throw std::logic_error("hint admission needs one display path per candidate");
  }
  for (std::size_t i = 0; i < candidates.size() && !full(); ++i) {
    // The insert both tests and records the display path, so a repeat within one call is dropped
    // like a repeat from an earlier leg, and neither uses up a slot.
    if (!seen_.insert(display_paths[i]).second) continue;
    resolved_.push_back(candidates[i]);
  }
}

void QueryPathHintAdmission::admit_leg(const std::vector<fs::path>& candidates) {
  std::vector<fs::path> kept;
  std::vector<std::string> displays;
  for (const fs::path& candidate : candidates) {
    std::optional<std::string> display = paths::display_path_from_abs(candidate, query_root_);
    // A candidate that has no display path under the root is dropped from both vectors together,
    // which keeps them the same length as admit requires.
    if (!display) continue;
    kept.push_back(candidate);
    displays.push_back(std::move(*display));
  }
  admit(kept, displays);
}

namespace {

// The per-call state the steps of one ladder run share.
class HintLadder {
 public:
  HintLadder(const fs::path& query_root, const HintLadderOptions& options)
      : query_root_(query_root), options_(options), admission_(query_root, options.head_paths) {}

  bool full() const { return admission_.full(); }
  // Returned by value, so each leg works on the set as it stood when the leg was called.
  std::set<std::string> existing() const { return admission_.seen(); }
  std::vector<fs::path> take() { return admission_.take(); }
  void admit_leg(const std::vector<fs::path>& candidates) { admission_.admit_leg(candidates); }

  // Built at most once per run, only when a name leg asks; an unavailable listing
  // is remembered and never retried.
  std::shared_ptr<const RepoCodeFileIndex> index() {
    // The timeout is worked out when the first name leg asks, so the listing gets only what the
    // earlier legs have left. Without a scanner the result stays null, and the name legs then
    // return nothing.
    if (!index_asked_ && options_.scanner != nullptr) {
      index_asked_ = true;
      index_ = build_repo_code_file_index(query_root_, options_.file_type,
                                          query_hint_leg_timeout_s(options_.deadline_s), *options_.scanner);
    }
    return index_;
  }

  // The longest suffix of a mention that names an existing, rescuable code file
  // of the requested type below the root.
  void admit_mention(const std::vector<std::string>& parts) {
    // Leading segments are dropped one at a time. For proj/src/x.py the tries are proj/src/x.py,
    // src/x.py and x.py, so a mention copied from another checkout can still match. A suffix that
    // exists but fails a filter does not end the search; the next shorter one is tried.
    for (std::size_t first = 0; first < parts.size(); ++first) {
      const std::vector<std::string> suffix(parts.begin() + static_cast<std::ptrdiff_t>(first), parts.end());
      const std::optional<fs::path> found = code_paths::exact_descendant(query_root_, suffix);
      if (!found || !code_paths::listed_is_file(*found)) continue;
      const std::optional<std::string> display = paths::display_path_from_abs(*found, query_root_);
      if (!display || !code_paths::is_rescuable_code_source_path(*display) ||
          !code_paths::path_matches_file_type(*display, options_.file_type)) {
        continue;
      }
      admission_.admit({*found}, {*display});
      // The first suffix that passes settles the mention, even if admit skipped it as already
      // seen.
      return;
    }
  }

 private:
  // Both references point at arguments of query_code_path_hint_files, so a ladder must stay local
  // to that call.
  const fs::path& query_root_;
  const HintLadderOptions& options_;
  QueryPathHintAdmission admission_;
  bool index_asked_ = false;
  std::shared_ptr<const RepoCodeFileIndex> index_;
};

}  // namespace

std::vector<fs::path> query_code_path_hint_files(std::string_view query, const std::optional<fs::path>& query_root,
                                                 const HintLadderOptions& options) {
  if (!query_root) return {};
  HintLadder ladder(*query_root, options);

  for (const rt::re::Match& match : QUERY_CODE_PATH_RE().finditer(query)) {
    const std::vector<std::string> parts = query_code_path_parts(*match.group());
    if (parts.empty() || query_code_path_has_dependency_parts(parts)) continue;
    ladder.admit_mention(parts);
    // Once direct mentions fill the admission, no leg runs and no scan or listing is paid for.
    if (ladder.full()) return ladder.take();
  }

  LocalAcquisitionScanner* scanner = options.scanner;
  // Both name legs share this factory, and through it one index. It holds the ladder by reference,
  // so a leg may call it only while this function is running.
  const RepoCodeFileIndexFactory index_factory = [&ladder] { return ladder.index(); };

  if (!ladder.full() && scanner != nullptr) {
    std::vector<std::string> constructors = query_js_stack_constructor_terms(query);
    if (!constructors.empty()) {
      // The constructor names are passed in and runtime_only is set, so this scan looks only for
      // class and function definitions.
      ladder.admit_leg(query_code_symbol_definition_files(query, *query_root, options.file_type, ladder.existing(),
                                                          *scanner, query_hint_scan_timeout_sec(options.deadline_s),
                                                          std::move(constructors), true));
    }
  }
  if (!ladder.full()) {
    ladder.admit_leg(query_code_dotted_hint_files(query, options.file_type, ladder.existing(), index_factory));
  }
  // The status belongs to the scanner, so a timeout in an earlier scan closes this leg and the
  // symbol leg below. The name legs are not gated on it.
  if (!ladder.full() && scanner != nullptr && !scanner->status.timed_out()) {
    ladder.admit_leg(query_code_diagnostic_hint_files(query, *query_root, options.file_type, ladder.existing(),
                                                      *scanner, query_hint_scan_timeout_sec(options.deadline_s)));
  }
  // Here the leg derives its own terms from the query. Those terms start with the stack
  // constructors again, but a file already admitted for one of them is in existing() and is not
  // returned twice.
  if (!ladder.full() && scanner != nullptr && !scanner->status.timed_out()) {
    ladder.admit_leg(query_code_symbol_definition_files(query, *query_root, options.file_type, ladder.existing(),
                                                        *scanner, query_hint_scan_timeout_sec(options.deadline_s)));
  }
  if (!ladder.full()) {
    ladder.admit_leg(query_code_stem_hint_files(query, ladder.existing(), index_factory));
  }
  return ladder.take();
}

}  // namespace kavri::local_search::code_hints
