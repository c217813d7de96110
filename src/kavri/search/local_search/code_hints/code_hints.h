// Code query hints: the repository code files that a code-mode query names, seated
// on the page by the query path hint rescue of finalize.
//
// A pasted issue, traceback or stack trace often names the file that has to
// change. apply_query_path_hint_rescue (called by the finalize stage in code mode,
// right after the code-file diversity rescue) asks the hint ladder,
// query_code_path_hint_files, for at most four such files outside the page head
// and promotes or inserts them at the page's insertion rank. The ladder reads, in
// order: direct path mentions and repository web-address tails (the mention
// vocabulary: QUERY_CODE_PATH_RE, query_code_path_parts), then its legs, each only
// while fewer than four files are admitted and each bounded by what is left of the
// request deadline: stack-frame constructors and symbol definitions (one
// definition scan each, query_code_symbol_definition_files), diagnostic codes (one
// content scan, query_code_diagnostic_hint_files), and the name legs (dotted
// modules and filename stems), which share one lazily built repository listing
// (build_repo_code_file_index). Every scan goes through the request's
// LocalAcquisitionScanner; a leg infers absence or uniqueness only from a scan that
// saw the whole scope, and the rescue's diagnostics say whether the scans finished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavri/search/local_search/acquisition_scan.h"
#include "kavri/search/local_search/page.h"
#include "kavri/core/models/models.h"
#include "kavri/rt/re.h"

namespace kavri::local_search::code_hints {

using acquisition_scan::LocalAcquisitionScanner;

inline constexpr std::size_t QUERY_PATH_HINT_LIMIT = 4;
inline constexpr double QUERY_HINT_LEG_TIMEOUT_S = 2.0;
inline constexpr std::size_t QUERY_DIAGNOSTIC_HINT_LIMIT = 4;
inline constexpr std::int64_t QUERY_DIAGNOSTIC_HINT_MATCH_LIMIT = 4096;
inline constexpr std::size_t QUERY_SYMBOL_HINT_TERM_LIMIT = 12;
inline constexpr std::size_t QUERY_SYMBOL_HINT_LIMIT = 4;
inline constexpr std::int64_t QUERY_SYMBOL_HINT_MATCH_LIMIT = 4096;
inline constexpr std::int64_t QUERY_PATH_HINT_INSERT_RANK = 8;

// ---- query code path mentions ---------------------------------------------------

// The code source extensions without dots, longest first, joined by "|".
const std::string& QUERY_CODE_PATH_EXT_RE();
// A path or bare file name with a code source extension.
const rt::re::Pattern& QUERY_CODE_PATH_RE();
// Web addresses and host-like names.
const rt::re::Pattern& QUERY_URL_HINT_RE();

// The non-empty components of one mention ("\" read as "/"), without "." and ".."
// and without components ending in ":".
std::vector<std::string> query_code_path_parts(std::string_view raw);
// Some component, lower-cased, names an installed-package directory.
bool query_code_path_has_dependency_parts(const std::vector<std::string>& parts);
// Mentions that point into installed-package directories, each made one space.
std::string strip_query_code_dependency_paths(std::string_view query);
// Web addresses and host-like names, each made one space.
std::string strip_query_url_hints(std::string_view query);

// ---- repository code file index -------------------------------------------------

inline const std::set<std::string> DOC_STEM_HINT_EXTENSIONS{".md", ".rst", ".html"};

// One listing of the query root: rescuable code files of the requested type by
// lower-cased basename and stem, documentation files by stem. Positions index the
// display-path lists; keys keep the order in which they were first met.
// Lower-cased key -> ascending positions, keys in the order first met.
class OrderedPositions {
 public:
  using Positions = std::vector<std::size_t>;
  const Positions* find(std::string_view key) const;
  void append(const std::string& key, std::size_t position);
  const std::vector<std::pair<std::string, Positions>>& entries() const noexcept { return entries_; }

 private:
  std::vector<std::pair<std::string, Positions>> entries_;
  std::unordered_map<std::string, std::size_t> slot_;
};

struct RepoCodeFileIndex {
  std::filesystem::path query_root;
  std::vector<std::string> display_paths;
  OrderedPositions by_basename;
  OrderedPositions by_stem;
  std::vector<std::string> doc_display_paths;
  OrderedPositions doc_by_stem;
};

// Returns the run's index, or null when no listing is available.
using RepoCodeFileIndexFactory = std::function<std::shared_ptr<const RepoCodeFileIndex>()>;

// Null for no budget, a failed listing (logged) or an incomplete one.
std::shared_ptr<const RepoCodeFileIndex> build_repo_code_file_index(const std::filesystem::path& query_root,
                                                                    const std::optional<std::string>& file_type,
                                                                    double timeout_sec,
                                                                    LocalAcquisitionScanner& scanner);
std::optional<std::string> index_display_path(std::string_view raw, const std::vector<std::string>& prefixes,
                                              const std::filesystem::path& query_root);

// ---- content legs -----------------------------------------------------------------

const rt::re::Pattern& QUERY_DIAGNOSTIC_CODE_RE();

// At most four files that hold a diagnostic code of the query, from one complete
// fixed-string scan; a code found in more than four eligible files gives nothing.
std::vector<std::filesystem::path> query_code_diagnostic_hint_files(std::string_view query,
                                                                    const std::filesystem::path& query_root,
                                                                    const std::optional<std::string>& file_type,
                                                                    const std::set<std::string>& existing,
                                                                    LocalAcquisitionScanner& scanner,
                                                                    std::int64_t timeout_sec = 2);

// Constructor names of JavaScript stack frames ("at new Parser (...)"), at most 12.
std::vector<std::string> query_js_stack_constructor_terms(std::string_view query);
// Code-like identifiers of the query, at most 12.
std::vector<std::string> query_code_symbol_hint_terms(std::string_view query);

// At most four files, each the only definer of one of the symbols, from one
// complete case-sensitive definition scan.
std::vector<std::filesystem::path> query_code_symbol_definition_files(
    std::string_view query, const std::filesystem::path& query_root, const std::optional<std::string>& file_type,
    const std::set<std::string>& existing, LocalAcquisitionScanner& scanner, std::int64_t timeout_sec = 2,
    const std::optional<std::vector<std::string>>& symbols = std::nullopt, bool runtime_only = false);

// ---- name legs --------------------------------------------------------------------

// At most 16 single-word stem terms of the query, lower-cased, in order of first
// appearance: literal terms of five or more identifier characters, common issue
// words left out.
std::vector<std::string> query_code_stem_hint_terms(std::string_view query);
// Adjacent prose words (fenced code masked) joined directly, with "-" and with "_",
// in order of production, at most 50.
std::vector<std::string> query_code_stem_hint_bigrams(std::string_view query);
// At most four files whose whole stem, any case, is a stem term or word pair of the
// query: code files first, then documentation files; a term naming more than eight
// files adds none.
std::vector<std::filesystem::path> query_code_stem_hint_files(std::string_view query,
                                                              const std::set<std::string>& existing,
                                                              const RepoCodeFileIndexFactory& index_factory);

// At most 12 path suffixes of the dotted literals of the query, longest first per
// literal: backticked literals, then capitalized leaves, then the others, exception
// names last. The extension is the file type's, ".py" without one.
std::vector<std::string> query_code_dotted_hint_suffixes(std::string_view query,
                                                         const std::optional<std::string>& file_type);
// At most four files whose path ends, by whole components and in any case, with a
// suffix; each file counts for its first suffix, and a suffix claiming more than
// four files adds none.
std::vector<std::filesystem::path> query_code_dotted_hint_files(std::string_view query,
                                                                const std::optional<std::string>& file_type,
                                                                const std::set<std::string>& existing,
                                                                const RepoCodeFileIndexFactory& index_factory);

// ---- hint admission ---------------------------------------------------------------

// The admission state of one ladder run: the display paths already taken (seeded
// with the head paths) and the admitted files, at most QUERY_PATH_HINT_LIMIT.
class QueryPathHintAdmission {
 public:
  QueryPathHintAdmission(std::filesystem::path query_root, std::set<std::string> head_paths)
      : query_root_(std::move(query_root)), seen_(std::move(head_paths)) {}

  bool full() const noexcept { return resolved_.size() >= QUERY_PATH_HINT_LIMIT; }
  const std::set<std::string>& seen() const noexcept { return seen_; }
  const std::vector<std::filesystem::path>& resolved() const noexcept { return resolved_; }
  std::vector<std::filesystem::path> take() { return std::move(resolved_); }

  // Walks the pairs in order: a display path already taken is skipped and takes no
  // slot; the walk ends once four files are admitted.
  void admit(const std::vector<std::filesystem::path>& candidates, const std::vector<std::string>& display_paths);
  // One leg's result: every candidate mapped to its display path under the root
  // first, candidates outside the root dropped, the rest admitted in leg order.
  void admit_leg(const std::vector<std::filesystem::path>& candidates);

 private:
  std::filesystem::path query_root_;
  std::set<std::string> seen_;
  std::vector<std::filesystem::path> resolved_;
};

// ---- the ladder -------------------------------------------------------------------

// min(2.0, time left), never below 0; 2.0 without a deadline.
double query_hint_leg_timeout_s(std::optional<double> deadline_s);
// The same in whole seconds (0, 1 or 2).
std::int64_t query_hint_scan_timeout_sec(std::optional<double> deadline_s);

struct HintLadderOptions {
  std::optional<std::string> file_type;
  // Absolute, on rg_status::monotonic_now's clock; none: no request deadline.
  std::optional<double> deadline_s;
  std::set<std::string> head_paths;
  LocalAcquisitionScanner* scanner = nullptr;
};

// At most four existing code files that the query names, none in the head, in
// admission order.
std::vector<std::filesystem::path> query_code_path_hint_files(std::string_view query,
                                                              const std::optional<std::filesystem::path>& query_root,
                                                              const HintLadderOptions& options = {});

// ---- the rescue -------------------------------------------------------------------

struct HintRescueOptions {
  std::int64_t top_k = 10;
  std::optional<std::string> file_type;
  std::optional<double> deadline_s;
  LocalAcquisitionScanner* scanner = nullptr;
};

// Seats the query's hint files at the insertion rank: promoted when listed below
// it, inserted as a new row when absent, left alone at or above it. The diagnostics
// record tells whether the hint scans finished.
page::StageOutcome apply_query_path_hint_rescue(const std::vector<models::SearchResult>& results,
                                                std::string_view query,
                                                const std::optional<std::filesystem::path>& query_root,
                                                const HintRescueOptions& options = {});

}  // namespace kavri::local_search::code_hints
