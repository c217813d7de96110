/*
 * Classifies paths by their spelling alone (support, test, documentation, source) and turns single
 * code files into search rows limited to what a file scanner lists. A CodeRescueScope and an
 * acquisition scanner are bound through context variables. result_from_code_file picks both up,
 * tries the scope's cache, then has admits check the scanner's listing before any line is read.
 * The scope keeps listings, outcomes and refusals per scanner behind one lock, and trace_payload
 * reports them. Bind both before asking for rows: with a scope but no scanner, no file is
 * admitted.
 */
#include "kavri/search/local_search/code_paths.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "kavri/config/file_types.h"
#include "kavri/rank/data_uri_sanitize.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/rank/semantic_window/semantic_window.h"
#include "kavri/scan/text_lines.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_paths {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string>& support_file_suffixes() {
  // Entries are lower case, so callers lower the file name first. They are matched as whole tails
  // because name_suffix would reduce "app.spec.ts" to ".ts" and lose the part that marks it as a
  // test.
  static const std::vector<std::string> suffixes{
      ".cy.js",     ".cy.ts",      ".spec.cjs",   ".spec.cts",  ".spec.js",    ".spec.jsx",   ".spec.mjs",
      ".spec.mts",  ".spec.ts",    ".spec.tsx",   ".stories.js", ".stories.jsx", ".stories.ts", ".stories.tsx",
      ".test.cjs",  ".test.cts",   ".test.js",    ".test.jsx",  ".test.mjs",   ".test.mts",   ".test.ts",
      ".test.tsx",  ".tests.js",   ".tests.jsx",  ".tests.ts",  ".tests.tsx",  "_spec.rb",    "_test.go",
      "_test.java", "_test.js",    "_test.jsx",   "_test.kt",   "_test.kts",   "_test.py",    "_test.rb",
      "_test.rs",   "_test.ts",    "_test.tsx",   "_tests.py",
  };
  return suffixes;
}

// The size test must come first: without it the unsigned subtraction would wrap for a text shorter
// than the tail.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

// Splits the text without touching the disk: "/a/./b//c" gives "/", "a", "b", "c". A leading slash
// becomes its own first part, ".." is kept as it is, and an empty path gives an empty list. A path
// that is only the root therefore ends in "/", which callers test for before they treat the last
// part as a file name.
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  // Equality is allowed so that a trailing slash ends cleanly. For "a/" start reaches 2, the size
  // of the path; find returns npos, the empty part is dropped and the break leaves the loop.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t stop = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(start, stop - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Returns the last dot and what follows it, skipping leading dots so that a hidden file's name is
// not taken for a suffix: ".bashrc" gives nothing, ".eslintrc.js" gives ".js", "a.test.ts" gives
// ".ts". The result is a view into name and must not outlive it.
std::string_view name_suffix(std::string_view name) {
  std::size_t first = 0;
  while (first < name.size() && name[first] == '.') ++first;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < first) return {};
  return name.substr(dot);
}

const std::set<std::string>& CODE_SOURCE_FILE_EXTENSIONS() {
  // Derived from the language map on first use, so a language added there becomes rescuable here
  // without a second list to maintain.
  static const std::set<std::string> extensions = [] {
    std::set<std::string> out;
    for (const auto& [ext, language] : config::CODE_LANG_MAP) out.emplace(ext);
    return out;
  }();
  return extensions;
}

const std::set<std::string>& CODE_INSTALL_DIR_PARTS() {
  static const std::set<std::string> parts{".nox", ".tox", ".venv", "dist-packages", "node_modules", "site-packages",
                                           "venv"};
  return parts;
}

const std::set<std::string>& CODE_DEPENDENCY_DIR_PARTS() {
  // Starts from the install directories, so whatever is added to that set counts as a dependency
  // directory too. Lookups are exact and the entries lower case; "Pods" matches only after
  // lowering.
  static const std::set<std::string> parts = [] {
    std::set<std::string> out = CODE_INSTALL_DIR_PARTS();
    for (const char* extra : {"_vendor", "bower_components", "build", "coverage", "dist", "pods", "third_party", "vendor"})
      out.emplace(extra);
    return out;
  }();
  return parts;
}

const std::set<std::string>& CODE_FILE_RESCUE_SUPPORT_DIRS() {
  static const std::set<std::string> dirs{
      "__mocks__", "__tests__", "benchmark", "benchmarks", "cypress",   "demo",       "demos",     "doc",
      "docs",      "e2e",       "example",   "examples",   "fixture",   "fixtures",   "playground", "playwright",
      "samples",   "sandbox",   "stories",   "storybook",  "test",      "testing",    "tests",
  };
  return dirs;
}

// Any component can decide, the file name included, so "src/Examples/run.py" is support because of
// its directory. After that the name alone is judged: a "test_" prefix, a test-like tail, or a
// documentation suffix. An empty path is not support.
bool is_code_support_path(std::string_view file_path) {
  const std::vector<std::string> parts = path_components(file_path);
  if (parts.empty()) return false;
  const std::set<std::string>& dirs = CODE_FILE_RESCUE_SUPPORT_DIRS();
  for (const std::string& part : parts) {
    const std::string lowered = rt::text::lower(part);
    if (dirs.count(lowered) != 0 || lowered == ".github") return true;
  }
  // For a bare root the name is left empty, which matches none of the checks below.
  const std::string name = rt::text::lower(parts.back() == "/" ? std::string() : parts.back());
  if (name.rfind("test_", 0) == 0) return true;
  for (const std::string& suffix : support_file_suffixes()) {
    if (ends_with(name, suffix)) return true;
  }
  return ends_with(name, ".rst") || ends_with(name, ".md") || ends_with(name, ".mdx");
}

const std::set<std::string>& CODE_PRODUCT_DOC_DIR_PARTS() {
  static const std::set<std::string> parts{"doc", "docs"};
  return parts;
}

const std::vector<std::string>& CODE_PRODUCT_DOC_SUFFIXES() {
  static const std::vector<std::string> suffixes{".html", ".htm"};
  return suffixes;
}

// Narrows is_code_support_path by letting product documentation through: HTML pages anywhere, and
// any file below a "doc" or "docs" directory. "tests/run.py" stays support, while "docs/conf.py"
// and "examples/index.html" do not.
bool is_code_page_support_path(std::string_view file_path) {
  if (!is_code_support_path(file_path)) return false;
  std::vector<std::string> parts = path_components(file_path);
  // parts cannot be empty here, since is_code_support_path returns false for a path without
  // components. lower yields a string of its own, so the suffix survives the pop_back further
  // down.
  const std::string suffix = rt::text::lower(name_suffix(parts.back() == "/" ? std::string_view() : parts.back()));
  const std::vector<std::string>& doc_suffixes = CODE_PRODUCT_DOC_SUFFIXES();
  if (std::find(doc_suffixes.begin(), doc_suffixes.end(), suffix) != doc_suffixes.end()) return false;
  // Drops the file name so that only directories are compared; a file that is itself called "docs"
  // does not count as lying inside one.
  parts.pop_back();
  for (const std::string& directory : parts) {
    if (CODE_PRODUCT_DOC_DIR_PARTS().count(rt::text::lower(directory)) != 0) return false;
  }
  return true;
}

// A path qualifies when its suffix is a known source extension and it is not a support path:
// "src/app.py" does, "tests/app.py" and "src/app.bin" do not, the last as long as the language map
// has no ".bin". The path text is enough as the memo key because the answer depends on nothing
// else.
bool is_rescuable_code_source_path(std::string_view file_path) {
  return code_rescue_memoized<bool>("rescuable_code_source_path", std::string(file_path), [&] {
    const std::vector<std::string> parts = path_components(file_path);
    if (parts.empty() || parts.back() == "/") return false;
    const std::string suffix = rt::text::lower(name_suffix(parts.back()));
    if (CODE_SOURCE_FILE_EXTENSIONS().count(suffix) == 0) return false;
    return !is_code_support_path(file_path);
  });
}

// Brings a user-supplied type into the form name_suffix yields: " PY " and ".py" both become
// ".py". A missing or blank type gives nullopt, which the callers below read as "no filter", not
// as "match nothing".
std::optional<std::string> normalized_file_type_ext(const std::optional<std::string>& file_type) {
  if (!file_type) return std::nullopt;
  std::string value = rt::text::lower(rt::text::strip(*file_type));
  if (value.empty()) return std::nullopt;
  if (value.front() != '.') value.insert(value.begin(), '.');
  return value;
}

bool is_rescuable_code_file_type(const std::optional<std::string>& file_type) {
  const std::optional<std::string> ext = normalized_file_type_ext(file_type);
  return !ext || CODE_SOURCE_FILE_EXTENSIONS().count(*ext) != 0;
}

// Compares only the last suffix, so a filter of "ts" accepts "a.spec.ts", while a filter of
// "spec.ts" becomes ".spec.ts" and can match no file. Without a filter everything matches, even a
// path that has no file name.
bool path_matches_file_type(std::string_view file_path, const std::optional<std::string>& file_type) {
  const std::optional<std::string> ext = normalized_file_type_ext(file_type);
  if (!ext) return true;
  const std::vector<std::string> parts = path_components(file_path);
  if (parts.empty() || parts.back() == "/") return false;
  return rt::text::lower(name_suffix(parts.back())) == *ext;
}

// ---- scope ------------------------------------------------------------------------

CodeRescueScope::CodeRescueScope(std::string rg_path, std::optional<std::string> file_type,
                                 std::optional<std::vector<rg_scope::PathFilter>> path_filters,
                                 std::optional<std::vector<std::string>> include_patterns, double timeout_sec,
                                 std::optional<double> deadline_s)
    : rg_path_(std::move(rg_path)),
      file_type_(std::move(file_type)),
      path_filters_(std::move(path_filters)),
      include_patterns_(std::move(include_patterns)),
      timeout_sec_(timeout_sec),
      deadline_s_(deadline_s) {}

// Hands back a copy of the stored value, so the caller can use it after the lock is released.
// nullopt means nothing was stored; a stored value may itself be an empty optional, which is still
// a hit.
std::optional<std::any> CodeRescueScope::lookup(std::string_view name, const std::string& key) const {
  std::lock_guard guard(lock_);
  const auto memo = memos_.find(name);
  if (memo == memos_.end()) return std::nullopt;
  const auto hit = memo->second.find(key);
  if (hit == memo->second.end()) return std::nullopt;
  return hit->second;
}

void CodeRescueScope::store(std::string_view name, const std::string& key, std::any value) {
  std::lock_guard guard(lock_);
  auto memo = memos_.find(name);
  // A string is built for the memo name only when that memo does not exist yet; the usual path
  // searches by view.
  if (memo == memos_.end()) memo = memos_.emplace(std::string(name), std::unordered_map<std::string, std::any>{}).first;
  memo->second.insert_or_assign(key, std::move(value));
}

// Replaces any earlier outcome for the scanner and remembers it as the latest one, which
// trace_payload falls back on when no scanner is bound. A missing reason marks a listing that
// succeeded. A null scanner is a valid key and holds the outcome of asking without one.
void CodeRescueScope::record_listing(const LocalAcquisitionScanner* scanner, std::optional<std::int64_t> listed_files,
                                     std::optional<std::string> reason) {
  std::lock_guard guard(lock_);
  listing_outcomes_.insert_or_assign(scanner, Outcome{listed_files, std::move(reason)});
  last_scanner_ = scanner;
}

// A null result means no completed listing is held, which differs from a non-null empty set: that
// one says the scan finished and found no files. The shared pointer keeps the set alive after the
// lock is dropped.
std::shared_ptr<const VisibleSet> CodeRescueScope::visible_of(const LocalAcquisitionScanner* scanner) const {
  std::lock_guard guard(lock_);
  const auto hit = visible_by_scanner_.find(scanner);
  return hit == visible_by_scanner_.end() ? nullptr : hit->second;
}

bool CodeRescueScope::attempted(const LocalAcquisitionScanner* scanner) const {
  std::lock_guard guard(lock_);
  return attempted_scanners_.count(scanner) != 0;
}

// Lists the scanner's files and keeps the set only if the scan completed. On failure or an
// incomplete scan the caller gets an empty set that is not stored, so visible_of still answers
// null and the failure stays distinguishable from an empty tree.
std::shared_ptr<const VisibleSet> CodeRescueScope::list_visible(LocalAcquisitionScanner* scanner) {
  {
    std::lock_guard guard(lock_);
    // Marked before the scan starts, so a listing that fails is not tried again by admits or
    // visible_files. The block releases the lock before list_files runs, which may take up to the
    // timeout, and other threads can read the scope meanwhile.
    attempted_scanners_.insert(scanner);
  }
  acquisition_scan::AcquisitionFileScan scan;
  try {
    scan = scanner->list_files("code_rescue_scope", timeout_sec_);
  } catch (const rt::KeyboardInterrupt&) {
    // Interrupt and exit requests must leave this function; the catch-all below would otherwise
    // turn them into a mere listing failure.
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (...) {
    static const rt::log::Logger log = rt::log::get_logger("kavri.local_search.code_paths");
    log.warning("Code rescue scope listing failed; rescue legs insert nothing{}", rt::log::exception_text());
    record_listing(scanner, std::nullopt, "listing_failed");
    return std::make_shared<const VisibleSet>();
  }
  // A partial listing is discarded as a whole. If it were kept, a file the scan had not reached
  // would look like one the scanner excludes.
  if (!scan.complete) {
    record_listing(scanner, std::nullopt, "listing_incomplete");
    return std::make_shared<const VisibleSet>();
  }
  VisibleSet normalized;
  for (const std::string& file : scan.files) {
    std::string text = fs::path(file).lexically_normal().generic_string();
    // Lexical normalization keeps a trailing separator; the listed file has none.
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    normalized.insert(std::move(text));
  }
  auto stored = std::make_shared<const VisibleSet>(std::move(normalized));
  {
    // The set is published before the outcome is recorded, and record_listing takes the lock
    // itself, so this guard has to end first.
    std::lock_guard guard(lock_);
    visible_by_scanner_.insert_or_assign(scanner, stored);
  }
  record_listing(scanner, static_cast<std::int64_t>(stored->size()), std::nullopt);
  return stored;
}

// Answers whether the bound scanner's listing contains the file, producing that listing on first
// need. It fails closed: no scanner, a failed listing or an incomplete one all admit nothing.
bool CodeRescueScope::admits(const fs::path& file_abs) {
  LocalAcquisitionScanner* scanner = bound_code_rescue_acquisition();
  if (!scanner) {
    record_listing(nullptr, std::nullopt, "scanner_unavailable");
    return false;
  }
  std::shared_ptr<const VisibleSet> visible = visible_of(scanner);
  if (!visible) {
    // An attempt without a stored set means there is nothing to check against, so the file is
    // refused without scanning again.
    if (attempted(scanner)) return false;
    visible = list_visible(scanner);
  }
  std::error_code error;
  // The listing holds normalized text, so the argument needs the same form before the lookup.
  // weakly_canonical resolves links and ".." and accepts a tail that does not exist; if it fails,
  // normalization by text alone is used.
  fs::path resolved = fs::weakly_canonical(fs::absolute(file_abs, error), error);
  if (error) resolved = fs::absolute(file_abs, error).lexically_normal();
  return visible->count(resolved.generic_string()) != 0;
}

std::shared_ptr<const VisibleSet> CodeRescueScope::visible_files() {
  LocalAcquisitionScanner* scanner = bound_code_rescue_acquisition();
  if (!scanner) return nullptr;
  if (!visible_of(scanner) && !attempted(scanner)) list_visible(scanner);
  // Asks the store again instead of using what list_visible returned, because that call answers a
  // failure with an empty set, whereas callers here need null.
  return visible_of(scanner);
}

// Groups refused paths by reason for the bound scanner. Reasons and paths keep the order in which
// they first appear, and a path repeated under the same reason is recorded once, so retries do not
// inflate the trace.
void CodeRescueScope::refuse(const std::string& display_path, const std::string& reason) {
  const LocalAcquisitionScanner* scanner = bound_code_rescue_acquisition();
  std::lock_guard guard(lock_);
  Refusals& refusals = refused_by_scanner_[scanner];
  auto entry = std::find_if(refusals.begin(), refusals.end(), [&](const auto& item) { return item.first == reason; });
  if (entry == refusals.end()) entry = refusals.insert(refusals.end(), {reason, {}});
  if (std::find(entry->second.begin(), entry->second.end(), display_path) == entry->second.end())
    entry->second.push_back(display_path);
}

// Tells two refusals apart: if the listing succeeded, the file lies outside it; if the outcome
// carries a reason, there was no usable listing to judge by. With no outcome recorded the first
// answer is given.
std::string CodeRescueScope::refusal_reason() const {
  const LocalAcquisitionScanner* scanner = bound_code_rescue_acquisition();
  std::lock_guard guard(lock_);
  const auto outcome = listing_outcomes_.find(scanner);
  if (outcome == listing_outcomes_.end() || !outcome->second.reason) return "outside_scan_universe";
  return "scan_unavailable";
}

// Takes no lock here because visible_of takes it. A completed scan that found zero files still
// counts, since its set is non-null.
bool CodeRescueScope::has_authoritative_universe(const LocalAcquisitionScanner* scanner) const {
  return scanner != nullptr && visible_of(scanner) != nullptr;
}

bool CodeRescueScope::has_records(const LocalAcquisitionScanner* scanner) const {
  std::lock_guard guard(lock_);
  return listing_outcomes_.count(scanner) != 0 || refused_by_scanner_.count(scanner) != 0;
}

// Picks one scanner's records: the argument if given, else the bound scanner, else the last one
// recorded. An argument that holds a null pointer is a real choice and selects the records made
// while no scanner was bound.
nlohmann::ordered_json CodeRescueScope::trace_payload(std::optional<const LocalAcquisitionScanner*> scanner) const {
  const LocalAcquisitionScanner* selected = nullptr;
  if (scanner) {
    selected = *scanner;
  } else if (const LocalAcquisitionScanner* bound = bound_code_rescue_acquisition()) {
    selected = bound;
  } else {
    // This guard ends with its block, before the next one takes the same lock.
    std::lock_guard guard(lock_);
    selected = last_scanner_.value_or(nullptr);
  }
  std::lock_guard guard(lock_);
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  const auto outcome = listing_outcomes_.find(selected);
  const bool known = outcome != listing_outcomes_.end();
  // Unknown values are written as JSON null instead of being left out, so the payload has the same
  // keys in every case. A count of 0 is therefore distinct from "not listed".
  payload["listed_files"] = known && outcome->second.listed_files ? nlohmann::ordered_json(*outcome->second.listed_files)
                                                                   : nlohmann::ordered_json(nullptr);
  payload["listing_reason"] =
      known && outcome->second.reason ? nlohmann::ordered_json(*outcome->second.reason) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json refused = nlohmann::ordered_json::object();
  if (const auto hit = refused_by_scanner_.find(selected); hit != refused_by_scanner_.end()) {
    for (const auto& [reason, paths] : hit->second) refused[reason] = paths;
  }
  payload["refused"] = std::move(refused);
  return payload;
}

namespace {
rt::context::ContextVar<std::shared_ptr<CodeRescueScope>>& code_rescue_scope_var() {
  static rt::context::ContextVar<std::shared_ptr<CodeRescueScope>> var("_CODE_RESCUE_SCOPE",
                                                                       std::shared_ptr<CodeRescueScope>());
  return var;
}
rt::context::ContextVar<LocalAcquisitionScanner*>& code_rescue_acquisition_var() {
  static rt::context::ContextVar<LocalAcquisitionScanner*> var("_CODE_RESCUE_ACQUISITION", nullptr);
  return var;
}
}  // namespace

rt::context::Scope bind_code_rescue_scope(std::shared_ptr<CodeRescueScope> scope) {
  return code_rescue_scope_var().set(std::move(scope));
}

std::shared_ptr<CodeRescueScope> bound_code_rescue_scope() {
  const auto slot = code_rescue_scope_var().get_ptr();
  return slot ? *slot : nullptr;
}

// Only the pointer is held, so the scanner must stay alive for as long as code under this binding
// may call list_files on it. Its address also serves as the key for the scope's records.
rt::context::Scope bind_code_rescue_acquisition(LocalAcquisitionScanner* scanner) {
  return code_rescue_acquisition_var().set(scanner);
}

LocalAcquisitionScanner* bound_code_rescue_acquisition() {
  const auto slot = code_rescue_acquisition_var().get_ptr();
  return slot ? *slot : nullptr;
}

// nullopt means no scope, no scanner or no completed listing, so nothing is known about the tree;
// an empty vector means the scan finished without finding files. Callers must keep the two apart.
std::optional<std::vector<fs::path>> code_rescue_universe() {
  const std::shared_ptr<CodeRescueScope> scope = bound_code_rescue_scope();
  if (!scope) return std::nullopt;
  const std::shared_ptr<const VisibleSet> visible = scope->visible_files();
  if (!visible) return std::nullopt;
  std::vector<std::string> texts(visible->begin(), visible->end());
  // Sorting by text makes the order repeatable, whatever order the set iterates in.
  std::sort(texts.begin(), texts.end());
  std::vector<fs::path> out;
  out.reserve(texts.size());
  for (std::string& text : texts) out.emplace_back(std::move(text));
  return out;
}

// ---- probes -----------------------------------------------------------------------

std::optional<DirEntries> dir_entries(const fs::path& directory) {
  return code_rescue_memoized<std::optional<DirEntries>>(
      "dir_entries", directory.generic_string(), [&]() -> std::optional<DirEntries> {
        std::error_code error;
        fs::directory_iterator it(directory, error);
        if (error) return std::nullopt;
        DirEntries entries;
        // increment reports failure through error, usually by jumping to the end, so the check
        // after the loop is needed to keep a cut-off directory from passing as a complete one.
        for (const fs::directory_iterator end; it != end; it.increment(error)) {
          if (error) return std::nullopt;
          std::error_code kind_error;
          // status follows links, so a link to a regular file is entered as a file.
          const fs::file_status target = fs::status(it->path(), kind_error);
          // A broken link is an entry that is no file; any other failure to test an
          // entry leaves the directory unlisted.
          bool is_file = false;
          if (kind_error) {
            if (kind_error != std::errc::no_such_file_or_directory) return std::nullopt;
          } else {
            is_file = fs::is_regular_file(target);
          }
          entries.emplace(it->path().filename().string(), is_file);
        }
        if (error) return std::nullopt;
        return entries;
      });
}

// Answers from the parent's listing instead of testing the path itself, so several checks in one
// directory can share one memoized read. An unreadable parent gives false, the same as a missing
// file.
bool listed_is_file(const fs::path& path) {
  const std::optional<DirEntries> entries = dir_entries(path.parent_path());
  if (!entries) return false;
  const auto hit = entries->find(path.filename().string());
  return hit != entries->end() && hit->second;
}

// Compares with the names the directory really holds. On a file system that ignores case, opening
// "readme.md" would succeed for "README.md", but here the spelling must match exactly.
std::optional<fs::path> exact_child(const fs::path& parent, std::string_view name) {
  const std::optional<DirEntries> entries = dir_entries(parent);
  if (!entries) return std::nullopt;
  if (entries->find(std::string(name)) == entries->end()) return std::nullopt;
  return parent / std::string(name);
}

// Checks the spelling at each level and stops at the first miss. An empty list returns root
// unchecked. A ".." part fails, because directory iteration does not report that entry.
std::optional<fs::path> exact_descendant(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path current = root;
  for (const std::string& part : parts) {
    std::optional<fs::path> next = exact_child(current, part);
    if (!next) return std::nullopt;
    current = std::move(*next);
  }
  return current;
}

// ---- rows -------------------------------------------------------------------------

namespace {

// Builds the row with score 0.0; result_from_code_file sets the real score afterwards. Without a
// bound scope the listing check is skipped and the file is simply read.
std::optional<models::SearchResult> code_file_row(const fs::path& file_abs, const std::string& display_path) {
  const std::shared_ptr<CodeRescueScope> scope = bound_code_rescue_scope();
  // A file ripgrep would not have searched never reaches the page; it is not read.
  if (scope && !scope->admits(file_abs)) {
    scope->refuse(display_path, scope->refusal_reason());
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> read = text_lines::read_source_lines(file_abs);
  if (!read) return std::nullopt;
  // Data URIs are sanitized before the minified check, so both that check and the row's text work
  // on the sanitized lines.
  std::vector<std::string> lines = data_uri_sanitize::sanitize_data_uri_lines(*read).lines;
  if (fast_search::is_probably_minified_code(file_abs.string(), lines)) {
    if (scope) scope->refuse(display_path, "minified_asset");
    return std::nullopt;
  }
  // The row covers at most the first 80 lines: a file of 200 lines ends at 80, one of 12 at 12. An
  // empty file still reports 1 to 1, so the range is never reversed; the loop's second bound then
  // keeps it from reading a line that does not exist.
  const std::int64_t end_line = lines.empty() ? 1 : std::min<std::int64_t>(80, static_cast<std::int64_t>(lines.size()));
  std::string joined;
  for (std::int64_t i = 0; i < end_line && i < static_cast<std::int64_t>(lines.size()); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[static_cast<std::size_t>(i)];
  }
  std::string content = rt::text::strip(joined);
  std::optional<std::string> display;
  // When the first lines hold only white space, the path stands in as content so the row is not
  // blank, and no numbered display text is produced.
  if (!content.empty()) {
    display = semantic_window::render_line_numbered(lines, 1, static_cast<int>(end_line));
  } else {
    content = display_path;
  }
  models::SearchResult row(-1, display_path, std::move(content), std::nullopt, std::nullopt, 1, end_line, 0.0);
  row.display_content = std::move(display);
  return row;
}

}  // namespace

// Returns the row for one file with the given priority as its score, or nullopt if the file is
// refused, unreadable or looks minified. Refusals are cached as well as rows.
std::optional<models::SearchResult> result_from_code_file(const fs::path& file_abs, const std::string& display_path,
                                                          double priority) {
  const std::shared_ptr<CodeRescueScope> scope = bound_code_rescue_scope();
  const LocalAcquisitionScanner* scanner = bound_code_rescue_acquisition();
  // The scanner's address belongs in the key because admission depends on its listing: the same
  // file may be listed by one scanner and not by another. The display path is included since it
  // ends up in the row. The control character keeps adjacent fields from running together.
  const std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(scanner)) + '\x1f' +
                          file_abs.generic_string() + '\x1f' + display_path;
  std::optional<models::SearchResult> row;
  if (std::optional<std::any> hit = scope ? scope->lookup("code_file_rows", key) : std::nullopt) {
    // The cast must name the exact type that was stored, the optional and not the bare row, or
    // any_cast throws.
    row = std::any_cast<std::optional<models::SearchResult>>(*hit);
  } else {
    row = code_file_row(file_abs, display_path);
    // An answer decided without a completed listing is decided again next time.
    if (scope && scope->has_authoritative_universe(scanner)) scope->store("code_file_rows", key, std::any(row));
  }
  if (!row) return std::nullopt;
  // Set on this call's copy after the cache step, so the stored row keeps 0.0 and calls with
  // different priorities can share it.
  row->score = priority;
  return row;
}

}  // namespace kavri::local_search::code_paths

namespace kavri::local_search::code_paths {

namespace {

// Narrower than CODE_FILE_RESCUE_SUPPORT_DIRS: "demo", "stories", "e2e" and similar directories
// are absent, so a file there is not a victim path on account of its directory.
const std::set<std::string>& victim_support_dirs() {
  static const std::set<std::string> dirs{"__tests__", "benchmark", "benchmarks", "doc",   "docs",    "example",
                                          "examples",  "fixture",   "fixtures",   "test",  "testing", "tests"};
  return dirs;
}

const std::vector<std::string>& victim_support_file_suffixes() {
  static const std::vector<std::string> suffixes{
      ".spec.js", ".spec.jsx", ".spec.ts",   ".spec.tsx", ".test.js",  ".test.jsx", ".test.ts",
      ".test.tsx", "_spec.rb", "_test.go",   "_test.java", "_test.js", "_test.kt",  "_test.kts",
      "_test.py",  "_test.rb", "_test.rs",   "_test.ts",  "_test.tsx", "_tests.py",
  };
  return suffixes;
}

const std::set<std::string>& query_term_stopwords() {
  static const std::set<std::string> words{
      "after",  "all",       "also",   "and",      "any",       "are",    "argument", "because", "before",
      "behavior", "being",   "below",  "can",      "class",     "command", "description", "does", "error",
      "expected", "false",   "file",   "for",      "from",      "function", "have",   "here",    "how",
      "instead", "issue",    "later",  "line",     "list",      "model",  "module",   "more",    "must",
      "none",   "null",      "object", "option",   "output",    "part",   "query",    "raise",   "rendering",
      "return", "should",    "some",   "string",   "strings",   "test",   "tests",    "that",    "the",
      "there",  "this",      "true",   "used",     "value",     "values", "was",      "when",    "which",
      "with",
  };
  return words;
}

// Spelled out as ASCII ranges so the locale plays no part; a byte of a multi-byte character is
// never a term character and ends the run.
bool is_term_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

const std::set<std::string>& CODE_FILE_RESCUE_QUERY_STOPWORDS() { return query_term_stopwords(); }

// Follows the same steps as is_code_support_path with the smaller lists, and without ".github" or
// ".mdx". "demos/run.py" is a support path there but not a victim path here.
bool is_code_support_victim_path(std::string_view file_path) {
  const std::vector<std::string> parts = path_components(file_path);
  if (parts.empty()) return false;
  for (const std::string& part : parts) {
    if (victim_support_dirs().count(rt::text::lower(part)) != 0) return true;
  }
  const std::string name = rt::text::lower(parts.back() == "/" ? std::string() : parts.back());
  if (name.rfind("test_", 0) == 0) return true;
  for (const std::string& suffix : victim_support_file_suffixes()) {
    if (ends_with(name, suffix)) return true;
  }
  return ends_with(name, ".rst") || ends_with(name, ".md");
}

// Collects lower-case terms in order of first appearance, each compound ahead of its pieces:
// "foo_bar.py" yields "foo_bar.py", "foo", "bar", while "py" is dropped as too short.
std::vector<std::string> code_file_rescue_query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::set<std::string> seen;
  auto offer = [&](std::string_view candidate) {
    // Stripping comes before the other tests because a run may take in the full stop of a
    // sentence: "main.cpp." becomes "main.cpp". The length test then applies to what is left.
    std::string term = rt::text::lower(rt::text::strip(candidate, "`'\".,:;()[]{}<>"));
    if (term.empty() || seen.count(term) != 0) return;
    // Only the whole term is compared, so "test" is dropped while "test_runner" stays.
    if (query_term_stopwords().count(term) != 0) return;
    if (std::all_of(term.begin(), term.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
    if (term.size() < 3) return;
    seen.insert(term);
    terms.push_back(std::move(term));
  };
  // "[A-Za-z0-9_][A-Za-z0-9_.-]{2,}": ASCII only, so a byte walk finds the same runs.
  std::size_t pos = 0;
  while (pos < query.size()) {
    if (!is_term_char(query[pos])) {
      ++pos;
      continue;
    }
    std::size_t stop = pos + 1;
    while (stop < query.size() && (is_term_char(query[stop]) || query[stop] == '.' || query[stop] == '-')) ++stop;
    if (stop - pos < 3) {
      pos = stop;
      continue;
    }
    const std::string_view match = query.substr(pos, stop - pos);
    offer(match);
    std::size_t start = 0;
    while (start < match.size()) {
      std::size_t cut = match.find_first_of("_.-", start);
      if (cut == std::string_view::npos) cut = match.size();
      if (cut > start) offer(match.substr(start, cut - start));
      start = cut + 1;
    }
    pos = stop;
  }
  return terms;
}

// Counts the terms found anywhere in the lowered text, inside longer words too: "cat" is found in
// "concatenate". The terms must already be lower case, as code_file_rescue_query_terms returns
// them.
types::CodeFileRescueEvidence code_file_rescue_text_evidence(const std::vector<std::string>& query_terms,
                                                             std::string_view haystack) {
  const std::string lowered = rt::text::lower(haystack);
  if (lowered.empty()) return {};
  std::int64_t matched = 0;
  for (const std::string& term : query_terms) {
    if (lowered.find(term) != std::string::npos) ++matched;
  }
  // Capped at 12 so that a long query is not penalized for its length: with 20 terms, 9 matches
  // give 9/12 = 0.75 and 15 matches are cut to 1.0. The returned count is not capped. Without
  // terms the coverage is 0.
  const std::size_t denominator = std::min<std::size_t>(query_terms.size(), 12);
  const double coverage =
      denominator > 0 ? std::min(1.0, static_cast<double>(matched) / static_cast<double>(denominator)) : 0.0;
  return {matched, coverage};
}

// Either two non-blank lines or enough words will do, so a short title followed by one line of
// detail already qualifies.
bool query_is_issue_shaped(std::string_view query) {
  std::size_t lines = 0;
  for (const std::string& line : rt::text::splitlines(query)) {
    if (!rt::text::strip(line).empty()) ++lines;
  }
  if (lines >= 2) return true;
  return rt::text::split(query).size() >= ISSUE_SHAPED_MIN_WORDS;
}

// Guesses by text alone where the source for a test file may live; the disk is not consulted. For
// "pkg/tests/api/test_x.py" it gives pkg/api, then pkg/src/api, pkg/lib/api, pkg/app/api and
// pkg/apps/api, and last pkg/tests/api itself.
std::vector<std::vector<std::string>> code_counterpart_candidate_dirs(std::string_view path) {
  std::vector<std::string> parents = path_components(path);
  if (!parents.empty()) parents.pop_back();
  std::vector<std::vector<std::string>> out;
  std::set<std::vector<std::string>> seen;
  auto add = [&](std::vector<std::string> parts) {
    // The set receives a copy and the vector the original, so the first position of a repeated
    // directory is kept and the order stays one of preference.
    if (seen.insert(parts).second) out.push_back(std::move(parts));
  };
  static const std::set<std::string> test_dirs{"__tests__", "test", "tests"};
  static const std::vector<std::string> source_dirs{"src", "lib", "app", "apps"};
  // Runs from the deepest directory up, so the test directory nearest the file is tried first.
  // With nested ones, the outer stays in the prefix until its own turn.
  for (std::size_t i = parents.size(); i-- > 0;) {
    if (test_dirs.count(rt::text::lower(parents[i])) == 0) continue;
    const std::vector<std::string> prefix(parents.begin(), parents.begin() + static_cast<std::ptrdiff_t>(i));
    const std::vector<std::string> remainder(parents.begin() + static_cast<std::ptrdiff_t>(i) + 1, parents.end());
    std::vector<std::vector<std::string>> variants{remainder};
    // Also tries the path without a leading "specs", since the source side may have no such level:
    // "tests/specs/api" adds "api" and its source variants after those for "specs/api".
    if (!remainder.empty() && rt::text::lower(remainder.front()) == "specs") {
      variants.emplace_back(remainder.begin() + 1, remainder.end());
    }
    for (const std::vector<std::string>& variant : variants) {
      std::vector<std::string> plain = prefix;
      plain.insert(plain.end(), variant.begin(), variant.end());
      add(std::move(plain));
      for (const std::string& source_dir : source_dirs) {
        std::vector<std::string> joined = prefix;
        joined.push_back(source_dir);
        joined.insert(joined.end(), variant.begin(), variant.end());
        add(std::move(joined));
      }
    }
  }
  // The file's own directory comes last, for a test that sits beside its source. It is the only
  // candidate when no test directory is in the path.
  add(parents);
  return out;
}

// ---- test, declaration and narrative files ---------------------------------------

bool is_code_test_or_declaration_path(std::string_view file_path) {
  // Leaves out documentation, demo and example directories, so "examples/run.py" is a support path
  // but not a test path.
  static const std::set<std::string> test_only_dirs{"__mocks__", "__tests__", "cypress", "e2e",
                                                    "playwright", "test",     "testing", "tests"};
  const std::vector<std::string> parts = path_components(file_path);
  if (parts.empty()) return false;
  const std::string name = rt::text::lower(parts.back() == "/" ? std::string() : parts.back());
  // Needs the whole tail, because name_suffix would give only ".ts" and could not tell a
  // declaration file from ordinary source.
  if (ends_with(name, ".d.ts")) return true;
  for (const std::string& part : parts) {
    if (test_only_dirs.count(rt::text::lower(part)) != 0) return true;
  }
  if (name.rfind("test_", 0) == 0) return true;
  for (const std::string& suffix : support_file_suffixes()) {
    if (ends_with(name, suffix)) return true;
  }
  return false;
}

// Recognizes project paperwork such as changelogs and contribution guides. Inside a template
// directory any file counts, whatever its suffix; elsewhere both the suffix and the start of the
// name must fit, so "changelog_parser.py" is not taken for a changelog.
bool is_code_meta_narrative_path(std::string_view file_path) {
  static const std::set<std::string> template_dirs{"issue_template", "pull_request_template"};
  static const std::set<std::string> doc_suffixes{"", ".md", ".mdx", ".rst", ".txt"};
  static const std::vector<std::string> stem_prefixes{"changelog", "code_of_conduct", "contributing",
                                                      "issue_template", "pull_request_template"};
  const std::vector<std::string> parts = path_components(file_path);
  if (parts.empty() || parts.back() == "/") return false;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (template_dirs.count(rt::text::lower(parts[i])) != 0) return true;
  }
  const std::string name = rt::text::lower(parts.back());
  const std::string suffix(name_suffix(name));
  if (doc_suffixes.count(suffix) == 0) return false;
  // Hyphens become underscores so one spelling of each prefix is enough: "code-of-conduct.md"
  // gives "code_of_conduct". Matching by prefix also accepts "changelog-2.md".
  const std::string stem = rt::text::replace(name.substr(0, name.size() - suffix.size()), "-", "_");
  for (const std::string& prefix : stem_prefixes) {
    if (stem.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace kavri::local_search::code_paths
