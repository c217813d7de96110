// The code relation graph of code-mode local search.
//
// A source file names other files of its repository through import, export,
// require, use and mod statements, and through the class and function names it
// mentions. This module follows those relations to repository files that exist:
//   - code_relation_refs reads the module references of a text (shallow and
//     language-neutral: every pattern runs over every text);
//   - code_relation_existing_paths resolves one reference of one source file to the
//     existing, repository-local, implementation-like files it names (relative and
//     rooted paths, dotted Python modules, JavaScript workspace packages through a
//     process-wide cache of package.json names, Go module paths through the root
//     go.mod, Rust paths, package surfaces such as index.ts or __init__.py);
//   - code_relation_paths_from_source_with_depth gives a file's direct edges and one
//     re-export hop through a package surface, memoized per search;
//   - code_relation_symbol_paths_from_source finds siblings of the same directory
//     that define a symbol the file names but does not import;
//   - code_relation_source_hits turns the relations of a page's leading files into
//     scored rescue hits for files that the page omits.
//   - code_support_counterpart_paths maps a test or spec file to the same-package
//     source files its name implies; code_neighbor_file_evidence counts the query
//     terms in a candidate file; code_file_role tells implementations from package
//     surfaces and metadata files.
// Callers: the code rescues of the finalize stage take the hits and decide quotas
// and placement; the head-reference fill and other code stages read source text
// through read_code_relation_text; the code issue localizer resolves JavaScript
// package names through code_relation_js_workspace_path. Nothing here fails for a
// missing, unreadable, oversized or odd file: it gives fewer results.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"
#include "kavri/rt/re.h"

namespace kavri::local_search::code_relation_helpers {

using models::SearchResult;
using types::CodeFileRescueHit;

// ---- Module references -------------------------------------------------------

// Longest reference kept, in characters.
inline constexpr std::size_t CODE_RELATION_MAX_REF_LEN = 240;

// The references of a text in pass order (quoted modules, Python from-imports,
// plain imports, Go imports and import blocks, Rust use and mod declarations),
// each once. Never fails.
std::vector<std::string> code_relation_refs(std::string_view text);
// Cleans one raw reference and appends it unless it is dropped or already seen.
void add_code_relation_ref(std::vector<std::string>& refs, std::set<std::string>& seen, std::string_view raw_ref);
// The names of one comma-separated clause of imported names, aliases dropped.
std::vector<std::string> code_relation_import_names(std::string_view import_clause);

// "(?m)^\s*from\s+([.\w]+)\s+import\s+([^\n#]+)"
const rt::re::Pattern& code_relation_from_import_re();

// ---- JavaScript workspaces and Go modules ------------------------------------

inline constexpr std::size_t JS_WORKSPACE_MAX_PACKAGES = 500;
inline constexpr std::size_t JS_WORKSPACE_MAP_CACHE_MAX = 8;

// Package name -> POSIX text of the package directory, formed from the query root
// as passed. A stored map is never changed.
using JsWorkspaceMap = std::map<std::string, std::string>;

// The non-empty string "name" of a package.json, or absent.
std::optional<std::string> js_workspace_read_package_name(const std::filesystem::path& package_json);
// The query root, then the directories one level below its "packages" and "apps".
std::vector<std::filesystem::path> js_workspace_package_dirs(const std::filesystem::path& query_root);
// The workspace map, cached per (root, root package.json modification time).
std::shared_ptr<const JsWorkspaceMap> js_workspace_package_map(const std::filesystem::path& query_root);
// A scoped or bare package name with an optional sub-path as a non-strictly
// resolved path inside its workspace package (not checked for existence).
std::optional<std::filesystem::path> code_relation_js_workspace_path(const std::filesystem::path& query_root,
                                                                     std::string_view module_ref);
// The module path of the root go.mod, read on every call.
std::optional<std::string> code_relation_go_module_name(const std::filesystem::path& query_root);
// A Go import path of the root module as a path below the query root.
std::optional<std::filesystem::path> code_relation_go_module_path(const std::filesystem::path& query_root,
                                                                  std::string_view module_ref);

// ---- Module reference resolution ---------------------------------------------

inline constexpr std::array<std::string_view, 11> CODE_RELATION_EXTENSION_PRIORITY{
    ".py", ".ts", ".tsx", ".js", ".jsx", ".go", ".rs", ".rb", ".java", ".kt", ".kts"};
inline constexpr std::array<std::string_view, 8> CODE_RELATION_PACKAGE_SURFACES{
    "__init__.py", "index.ts", "index.tsx", "index.js", "index.jsx", "mod.rs", "lib.rs", "package-info.java"};
inline constexpr std::size_t CODE_FILE_RESCUE_RELATION_MAX_DIR_FILES = 12;

// Where the referenced module would live before any extension is known.
std::optional<std::filesystem::path> code_relation_base_path(const std::filesystem::path& source_abs,
                                                             const std::filesystem::path& query_root,
                                                             std::string_view ref);
// The extensions to probe, lower-case, each once: the filter's, the source's, the
// priority list, then every other source extension.
std::vector<std::string> code_relation_candidate_extensions(const std::optional<std::string>& file_type,
                                                            std::string_view source_suffix);
// The existing repository files that one reference of the source names, resolved,
// each once, in priority order.
std::vector<std::filesystem::path> code_relation_existing_paths(const std::filesystem::path& source_abs,
                                                                const std::filesystem::path& query_root,
                                                                std::string_view ref,
                                                                const std::optional<std::string>& file_type);
// The file's path relative to the query root as POSIX text; a file reached through
// a link inside the root keeps its unresolved relative form.
std::optional<std::string> code_relation_display_path(const std::filesystem::path& file_abs,
                                                      const std::filesystem::path& query_root);

// ---- Relation text, direct edges, the package-surface hop ---------------------

inline constexpr std::int64_t CODE_FILE_RESCUE_RELATION_MAX_BYTES = 400000;

// The file's text (undecodable bytes dropped), or absent when it is larger than
// the byte cap or cannot be read. Never fails.
std::optional<std::string> read_code_relation_text(const std::filesystem::path& file_abs);
// Whether the file's name is one of CODE_RELATION_PACKAGE_SURFACES.
bool is_code_relation_surface_file(const std::filesystem::path& file_abs);
// 0 for the barrel implementation of a surface source (its directory's namesake
// beside it), else 1.
int code_relation_surface_child_rank(const std::filesystem::path& source_abs,
                                     const std::filesystem::path& relation_abs);
// The direct edges of a file, memoized per search under "relation_direct_edges".
std::vector<std::filesystem::path> code_relation_direct_edges(const std::filesystem::path& file_abs,
                                                              const std::filesystem::path& query_root,
                                                              const std::optional<std::string>& file_type);
// The same without the memo.
std::vector<std::filesystem::path> resolve_code_relation_direct_edges(const std::filesystem::path& file_abs,
                                                                      const std::filesystem::path& query_root,
                                                                      const std::optional<std::string>& file_type);

struct CodeRelationEntry {
  std::filesystem::path path;
  int depth = 0;  // 0 direct, 1 through a package surface
  std::optional<std::filesystem::path> via_surface;

  bool operator==(const CodeRelationEntry&) const = default;
};

// Direct edges and, right after each package surface among them, that surface's
// own edges; each file once, never the source.
std::vector<CodeRelationEntry> code_relation_paths_from_source_with_depth(
    const std::filesystem::path& source_abs, const std::filesystem::path& query_root,
    const std::optional<std::string>& file_type);
std::vector<std::filesystem::path> code_relation_paths_from_source(const std::filesystem::path& source_abs,
                                                                   const std::filesystem::path& query_root,
                                                                   const std::optional<std::string>& file_type);

// ---- Same-directory symbol relations -----------------------------------------

inline constexpr std::size_t CODE_FILE_RESCUE_NEIGHBOR_MAX_DIR_ENTRIES = 120;

// "\b[A-Z][A-Za-z0-9_]{3,}\b"
const rt::re::Pattern& code_relation_symbol_ref_re();
// "(?m)^(?=\s*(?:(?:class|def|function|interface|type|struct|enum|trait)\s+|func\s+(?:\([^)]*\)\s*)?)(\w+))"
const rt::re::Pattern& code_relation_symbol_def_name_re();

struct SymbolDirEntry {
  std::filesystem::path child;
  std::set<std::string> defined_names;
};
// Absent when the directory holds more than 120 regular files; empty when it
// cannot be listed or holds no eligible file.
using SymbolDirIndex = std::optional<std::vector<SymbolDirEntry>>;

// Siblings of the source that define a name it references, in file-name order.
std::vector<std::filesystem::path> code_relation_symbol_paths_from_source(
    const std::filesystem::path& source_abs, const std::filesystem::path& query_root,
    const std::optional<std::string>& file_type);
// The definition index of a directory, computed without the memo.
SymbolDirIndex code_relation_symbol_dir_index(const std::filesystem::path& directory,
                                              const std::filesystem::path& query_root,
                                              const std::optional<std::string>& file_type);
std::set<std::string> code_relation_defined_names(std::string_view text);
std::set<std::string> code_relation_imported_symbol_names(std::string_view text);

// ---- Relation source hits ----------------------------------------------------

inline constexpr std::size_t CODE_FILE_RESCUE_SEED_WINDOW = 20;
inline constexpr std::int64_t CODE_FILE_RESCUE_PROTECTED = 10;
inline constexpr double CODE_RELATION_CONVERGENCE_BONUS = 0.6;

// One pair (visible file rank, first row) per distinct file_path, in row order.
std::vector<std::pair<std::int64_t, SearchResult>> unique_result_entries(const std::vector<SearchResult>& results);

// Scored rescue hits for source files that the page omits but that its leading
// files (and the pages files named by source hints) import, re-export or name:
// "relation" hits first, then "symbol_relation" hits, each by priority.
std::vector<CodeFileRescueHit> code_relation_source_hits(
    const std::vector<SearchResult>& results, const std::optional<std::filesystem::path>& query_root,
    const std::set<std::string>& present_files, const std::optional<std::string>& file_type,
    const std::optional<std::set<std::string>>& source_hint_files = std::nullopt);

// ---- Support-file counterparts and file term evidence -------------------------

inline constexpr std::int64_t CODE_FILE_RESCUE_NEIGHBOR_MAX_BYTES = 400000;

// The source stem that a support file name implies ("test_foo.py", "foo_test.go",
// "foo.spec.ts" -> "foo"), or absent for a non-source name or a non-support path
// without such an affix.
std::optional<std::string> code_support_counterpart_stem(std::string_view file_path);
// The existing rescuable source files of that stem near the support file, in
// probing order, each once; empty for a path that is no support path.
std::vector<std::filesystem::path> code_support_counterpart_paths(std::string_view support_path,
                                                                  const std::filesystem::path& query_root,
                                                                  const std::optional<std::string>& file_type);
// The query-term evidence of the display path, a newline and the file's text;
// nothing for an oversized or unreadable file. Memoized per search under
// "file_term_evidence".
types::CodeFileRescueEvidence code_neighbor_file_evidence(const std::filesystem::path& file_abs,
                                                          const std::string& display_path,
                                                          const std::vector<std::string>& query_terms);
// The same without the memo.
types::CodeFileRescueEvidence read_code_file_term_evidence(const std::filesystem::path& file_abs,
                                                           const std::string& display_path,
                                                           const std::vector<std::string>& query_terms);

// ---- Counterpart and neighbour rescue hits --------------------------------------

inline constexpr std::int64_t CODE_FILE_RESCUE_NEIGHBOR_MIN_MATCHES = 2;

// "counterpart" hits for the source files that the support files among the page's
// first 10 distinct files imply, scored 1.0 - file rank / 20; a file on the page only
// when it is in tail_present_files; each file once.
std::vector<CodeFileRescueHit> code_support_counterpart_hits(
    const std::vector<SearchResult>& results, const std::optional<std::filesystem::path>& query_root,
    const std::set<std::string>& present_files, const std::optional<std::set<std::string>>& tail_present_files,
    const std::optional<std::string>& file_type);
// "neighbor" hits for the source files beside the page's first 20 distinct files that
// hold at least two query terms in their path and text, scored matches + coverage -
// seed rank / 20, strongest first.
std::vector<CodeFileRescueHit> code_neighbor_source_hits(
    const std::vector<SearchResult>& results, const std::optional<std::filesystem::path>& query_root,
    const std::set<std::string>& present_files, const std::vector<std::string>& query_terms,
    const std::optional<std::set<std::string>>& tail_present_files, const std::optional<std::string>& file_type);

// ---- Crash-frame callee files --------------------------------------------------

inline constexpr std::size_t CODE_CRASH_FRAME_MAX_FILES = 4;
inline constexpr std::size_t CODE_CRASH_FRAME_MAX_LOCAL_VISITS = 3;
inline constexpr std::size_t CODE_CRASH_FRAME_MAX_SURFACE_REFS = 20;

// The repository frame a pasted Python traceback crashed in: (frame file below the
// root, function name) of the last frame that resolves, or none.
std::optional<std::pair<std::filesystem::path, std::string>> code_crash_frame_project_frame(
    std::string_view query, const std::filesystem::path& query_root);
// Whether the text defines a function or class of that name (not "async def").
bool code_crash_frame_defines(std::string_view text, std::string_view callee);
// The files, at most 4, that define what the crash-site function calls through the
// frame file's top-level imports, each with the package surface it was reached
// through (none for a direct hit). Empty when anything on the way is missing.
std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> code_crash_frame_callee_pairs(
    std::string_view query, const std::filesystem::path& query_root,
    const std::optional<std::string>& file_type = std::nullopt);
// The first members of code_crash_frame_callee_pairs.
std::vector<std::filesystem::path> code_crash_frame_callee_files(
    std::string_view query, const std::filesystem::path& query_root,
    const std::optional<std::string>& file_type = std::nullopt);

// ---- Code file roles ----------------------------------------------------------

// "Cargo.toml", "__pkginfo__.py", "version.py", "_version.py", "package.json", "pom.xml".
inline constexpr std::array<std::string_view, 6> CODE_METADATA_FILE_NAMES{
    "Cargo.toml", "__pkginfo__.py", "version.py", "_version.py", "package.json", "pom.xml"};

// Path segments that mark an internal tree, compared lower-cased.
inline constexpr std::array<std::string_view, 2> CODE_INTERNAL_DIR_PARTS{"impl", "internal"};

// Whether the text declares functions, classes or their kin in the syntax of the
// extension's family; false for an extension without a pattern.
bool code_text_defines_callables(std::string_view text, std::string_view suffix);
// "implementation", "surface" or "metadata": the name nominates (metadata names,
// package surface names), the text verifies; absent text never makes metadata.
std::string code_file_role(std::string_view display_path, const std::optional<std::string>& text);
// Whether a display path lies under an internal or private tree: a segment named
// impl or internal (any case), or a directory or file stem that begins with exactly
// one underscore ("__init__" and "__tests__" are no private markers).
bool code_file_is_internal(std::string_view display_path);

namespace detail {
// Text decoded as UTF-8 with every ill-formed subpart dropped.
std::string decode_utf8_dropping_errors(std::string_view bytes);
// The extension of a path's last component: from its last "." on, when a
// character other than "." stands before that dot; else "".
std::string path_extension(const std::filesystem::path& path);
std::string path_stem(const std::filesystem::path& path);
// POSIX text without a trailing separator.
std::string posix(const std::filesystem::path& path);
// `path` relative to `root` by a comparison of components, as POSIX text ("." for
// the root itself); absent when `path` does not lie below `root`. Purely lexical.
std::optional<std::string> relative_posix(const std::filesystem::path& path, const std::filesystem::path& root);
// The number of workspace maps held by the process-wide cache.
std::size_t js_workspace_map_cache_size();
}  // namespace detail

}  // namespace kavri::local_search::code_relation_helpers
