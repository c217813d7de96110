// Shared code-path helpers of the code-mode stages: what role a path plays, whether
// it passes the request's file-type filter, exact-case probes of the file system,
// the per-search memo of pure corpus facts, and the snippet row of a code file that
// a structural stage brings onto the page.
//
// The role predicates and file-type predicates are pure functions of the path
// text. The probes (dir_entries, listed_is_file, exact_child, exact_descendant)
// answer only for names spelled exactly as a directory lists them, so a guessed
// path never matches a case-folded variant on a case-insensitive file system. A
// search binds one CodeRescueScope per root (bind_code_rescue_scope) around its
// pipeline, and each finalize round binds its acquisition scanner
// (bind_code_rescue_acquisition); the scope's universe is that scanner's rg file
// listing. code_rescue_memoized computes each named fact once per search, and
// outside a bound scope every call computes afresh. result_from_code_file is the one
// door through which rescue legs, hint rescues and promotions publish a file as a
// row: inside a search only a file of the completed universe that is no minified
// asset.
// The precise literal terms of a query, their evidence in a text, the issue shape
// of a query and the counterpart directories of a test file are shared here too.
// Callers: the code hint legs (local_search/code_hints), the relation legs and the
// code rescues of finalize.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/config/sections.h"
#include "kavri/search/local_search/acquisition_scan.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"
#include "kavri/rt/context.h"

namespace kavri::local_search::code_paths {

// The keys of the code language map: 29 lower-case extensions with their dot.
const std::set<std::string>& CODE_SOURCE_FILE_EXTENSIONS();
// Directories of installed packages.
const std::set<std::string>& CODE_INSTALL_DIR_PARTS();
// CODE_INSTALL_DIR_PARTS plus dependency trees and build output.
const std::set<std::string>& CODE_DEPENDENCY_DIR_PARTS();
// The wide support directories.
const std::set<std::string>& CODE_FILE_RESCUE_SUPPORT_DIRS();

// Tests, fixtures, examples, demos, benchmarks, docs, .github scaffolding,
// Markdown and reStructuredText files.
bool is_code_support_path(std::string_view file_path);
// Product documentation: directories and page suffixes that keep the source tier.
const std::set<std::string>& CODE_PRODUCT_DOC_DIR_PARTS();
const std::vector<std::string>& CODE_PRODUCT_DOC_SUFFIXES();
// Wide support minus product documentation (a page under doc/ or docs/, or an HTML
// page anywhere): the rows a code page orders behind its source rows.
bool is_code_page_support_path(std::string_view file_path);
// The name's suffix: leading dots skipped, then from the last "." on ("" without one):
// "a.tar.gz" gives ".gz", ".bashrc" gives "".
std::string_view name_suffix(std::string_view name);
// The components of a path read lexically as POSIX: empty and "." components
// dropped, a leading "/" kept as the first component.
std::vector<std::string> path_components(std::string_view path);
// A code source extension and not support; memoized per search under
// "rescuable_code_source_path".
bool is_rescuable_code_source_path(std::string_view file_path);

// The filter trimmed, lower-cased, with a "." put in front; none when blank.
std::optional<std::string> normalized_file_type_ext(const std::optional<std::string>& file_type);
// No filter, or a filter naming a code source extension.
bool is_rescuable_code_file_type(const std::optional<std::string>& file_type);
// No filter, or the name's lower-cased suffix equals the normalized filter.
bool path_matches_file_type(std::string_view file_path, const std::optional<std::string>& file_type);

// ---- the per-search scope and its memos -----------------------------------------

using acquisition_scan::LocalAcquisitionScanner;
// The ripgrep-visible files of one completed listing, lexically normalized.
using VisibleSet = std::unordered_set<std::string>;

// One search root's ripgrep-visible universe and its memos of pure corpus facts.
// The universe comes from the bound acquisition scanner's file listing, run at most
// once per scanner on the first question; a listing that failed or did not complete
// admits nothing, and no scanner bound admits nothing either. Per scanner (the
// absent scanner is a key of its own) the scope keeps the listing's outcome and the
// display paths it refused. Memo values are stored once and never changed; two
// threads computing the same fact store equal values, so the later store stands.
// Every single lookup or store is atomic; no lock is held while a listing runs.
class CodeRescueScope {
 public:
  explicit CodeRescueScope(std::string rg_path = {}, std::optional<std::string> file_type = std::nullopt,
                           std::optional<std::vector<rg_scope::PathFilter>> path_filters = std::nullopt,
                           std::optional<std::vector<std::string>> include_patterns = std::nullopt,
                           double timeout_sec = static_cast<double>(config::RIPGREP_TIMEOUT_DEFAULT_SEC),
                           std::optional<double> deadline_s = std::nullopt);

  std::optional<std::any> lookup(std::string_view name, const std::string& key) const;
  void store(std::string_view name, const std::string& key, std::any value);

  // Whether the file (links resolved as far as they exist) is in the bound
  // scanner's completed listing; lists on first use.
  bool admits(const std::filesystem::path& file_abs);
  // The bound scanner's visible set; none without a scanner or a completed listing.
  std::shared_ptr<const VisibleSet> visible_files();
  // Records one refusal of `display_path` under the bound scanner, once per reason.
  void refuse(const std::string& display_path, const std::string& reason);
  // "outside_scan_universe" after a completed listing (or none yet), else
  // "scan_unavailable".
  std::string refusal_reason() const;
  bool has_authoritative_universe(const LocalAcquisitionScanner* scanner) const;
  // {"listed_files", "listing_reason", "refused"} of `scanner` when given (null is
  // the absent scanner), else of the bound scanner, else of the last one recorded.
  nlohmann::ordered_json trace_payload(std::optional<const LocalAcquisitionScanner*> scanner = std::nullopt) const;
  // Whether anything was recorded under `scanner` (an outcome or a refusal).
  bool has_records(const LocalAcquisitionScanner* scanner) const;

  const std::string& rg_path() const noexcept { return rg_path_; }

 private:
  struct Outcome {
    std::optional<std::int64_t> listed_files;
    std::optional<std::string> reason;
  };
  using Refusals = std::vector<std::pair<std::string, std::vector<std::string>>>;

  void record_listing(const LocalAcquisitionScanner* scanner, std::optional<std::int64_t> listed_files,
                      std::optional<std::string> reason);
  std::shared_ptr<const VisibleSet> list_visible(LocalAcquisitionScanner* scanner);
  std::shared_ptr<const VisibleSet> visible_of(const LocalAcquisitionScanner* scanner) const;
  bool attempted(const LocalAcquisitionScanner* scanner) const;

  std::string rg_path_;
  std::optional<std::string> file_type_;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters_;
  std::optional<std::vector<std::string>> include_patterns_;
  double timeout_sec_;
  std::optional<double> deadline_s_;

  mutable std::mutex lock_;
  std::map<std::string, std::unordered_map<std::string, std::any>, std::less<>> memos_;
  std::map<const LocalAcquisitionScanner*, std::shared_ptr<const VisibleSet>> visible_by_scanner_;
  std::set<const LocalAcquisitionScanner*> attempted_scanners_;
  std::map<const LocalAcquisitionScanner*, Outcome> listing_outcomes_;
  std::optional<const LocalAcquisitionScanner*> last_scanner_;
  std::map<const LocalAcquisitionScanner*, Refusals> refused_by_scanner_;
};

// Binds `scope` for the calling context (inherited by stage workers) until the
// returned binding ends.
rt::context::Scope bind_code_rescue_scope(std::shared_ptr<CodeRescueScope> scope);
// The bound scope, or null outside a search.
std::shared_ptr<CodeRescueScope> bound_code_rescue_scope();
// Binds the finalize stage's acquisition scanner (null: none) until the binding ends.
rt::context::Scope bind_code_rescue_acquisition(LocalAcquisitionScanner* scanner);
// The bound acquisition scanner, or null.
LocalAcquisitionScanner* bound_code_rescue_acquisition();
// The bound search's visible files in ascending text order; none outside a search
// or without a completed listing.
std::optional<std::vector<std::filesystem::path>> code_rescue_universe();

// The value stored under (name, key) in the bound scope, else compute()'s result,
// stored when a scope is bound. Outside a scope every call computes.
template <class V, class F>
V code_rescue_memoized(std::string_view name, const std::string& key, F&& compute) {
  const std::shared_ptr<CodeRescueScope> scope = bound_code_rescue_scope();
  if (!scope) return compute();
  if (std::optional<std::any> hit = scope->lookup(name, key)) return std::any_cast<V>(*hit);
  V value = compute();
  scope->store(name, key, std::any(value));
  return value;
}

// ---- exact-case probes ----------------------------------------------------------

// Entry name (as listed) -> whether it is a file, following links; none when the
// directory cannot be listed. Memoized per search under "dir_entries".
using DirEntries = std::map<std::string, bool>;
std::optional<DirEntries> dir_entries(const std::filesystem::path& directory);
bool listed_is_file(const std::filesystem::path& path);
std::optional<std::filesystem::path> exact_child(const std::filesystem::path& parent, std::string_view name);
// root joined with every part, each an exact-case entry of the directory reached so
// far; root itself (unchecked) for no parts.
std::optional<std::filesystem::path> exact_descendant(const std::filesystem::path& root,
                                                      const std::vector<std::string>& parts);

// ---- code file rows -------------------------------------------------------------

// A new snippet row of the file's first lines (at most 80), line-numbered for
// display, scored `priority`; none for an unreadable file or a minified asset. Built
// once per search for a file and display path; every caller gets its own copy.
std::optional<models::SearchResult> result_from_code_file(const std::filesystem::path& file_abs,
                                                          const std::string& display_path, double priority);

// ---- narrow support, query literals and counterpart directories -----------------

// The narrow support test for rows a membership-changing rescue may replace.
bool is_code_support_victim_path(std::string_view file_path);

// The 64 prose words that never become code rescue literals.
const std::set<std::string>& CODE_FILE_RESCUE_QUERY_STOPWORDS();
// The precise literal terms of a query: identifiers, dotted names, file names and
// their pieces, lower-case, distinct, in query order, prose stopwords left out.
std::vector<std::string> code_file_rescue_query_terms(std::string_view query);
// How many of the terms occur in the lower-cased haystack as substrings, and that
// number over min(terms, 12), capped at 1.
types::CodeFileRescueEvidence code_file_rescue_text_evidence(const std::vector<std::string>& query_terms,
                                                             std::string_view haystack);
inline constexpr std::size_t ISSUE_SHAPED_MIN_WORDS = 40;
// Two or more non-empty lines, or at least 40 words.
bool query_is_issue_shaped(std::string_view query);

// The directories, as component lists, in which the source counterpart of a file
// may live: the test-tree mirrors first, the file's own directory last. Lexical.
std::vector<std::vector<std::string>> code_counterpart_candidate_dirs(std::string_view path);

// ---- test, declaration and narrative files ---------------------------------------

// Test files and ".d.ts" declarations only (not docs or demos).
bool is_code_test_or_declaration_path(std::string_view file_path);
// Repository-meta narrative files: changelogs, issue and pull-request templates,
// conduct and contributing notes with a documentation-like suffix.
bool is_code_meta_narrative_path(std::string_view file_path);

}  // namespace kavri::local_search::code_paths
