// The issue localizer: which repository files a pasted issue is about, without a
// model and without the network.
//
// localize_code_issue lists the repository's implementation files (the layout),
// parses the issue into grounded evidence against that layout, and proposes at most
// five files in three kinds, strongest first: project stack frames and explicit
// paths of the issue's localization text; definition sites of the issue's symbols
// inside the packages it imports (the strong proposals); definition sites of its
// code-shaped symbols anywhere in the repository, when a symbol is defined in at
// most two implementation files. Every definition check is one ripgrep child run
// from the repository root (definition_sites); a failed listing, parse or scan
// costs only its own proposals and is recorded in the diagnostics, never raised.
//
// Caller: the local search pipeline driver, once per code-mode request before
// acquisition; it publishes the diagnostics under "code_localizer" and hands the
// proposals and strong proposals to the finalize stage, which seats them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/issue_evidence/issue_evidence.h"

namespace kavri::local_search::code_localizer {

inline constexpr std::size_t MAX_PROPOSALS = 5;
inline constexpr std::size_t MAX_DEFINITION_FILES = 2;

inline constexpr std::size_t MAX_DEFINITION_SYMBOLS = 12;
inline constexpr int DEFINITION_MIN_STRENGTH = 2;
inline constexpr std::size_t DEFINITION_MAX_TOKEN_CHARS = 40;
inline constexpr std::size_t DEFINITION_MAX_CASE_FLIPS = 6;

inline constexpr int DEFINITION_MAX_COUNT_PER_FILE = 3;

inline constexpr std::size_t MAX_IMPORT_SCOPES = 3;
inline constexpr std::size_t MAX_SCOPED_SYMBOLS = 16;

inline constexpr double DEFAULT_LISTING_TIMEOUT_SEC = 10.0;

// Symbol -> its definition files (repository-relative, ascending), in symbol order.
using DefinitionSites = std::vector<std::pair<std::string, std::vector<std::string>>>;

// (specifier, the names its imports bind).
using ImportSpecifier = std::pair<std::string, std::vector<std::string>>;

// ---- the localizer ----------------------------------------------------------

struct LocalizeOptions {
  std::optional<std::string> code_lang;
  // The bound of the listing and of every definition scan.
  double listing_timeout_sec = DEFAULT_LISTING_TIMEOUT_SEC;
};

// (proposals, diagnostics): at most MAX_PROPOSALS repository-relative files, best
// first, and a record of what was done and why ("enabled", "reason", "proposals",
// then what the run reached). Absorbs the failures of its listing, parser and scans.
std::pair<std::vector<std::string>, nlohmann::ordered_json> localize_code_issue(
    std::string_view query, const std::optional<std::string>& query_root, const std::optional<std::string>& file_type,
    const LocalizeOptions& options = {});

// Stack frames first, then paths of the localization text; at most MAX_PROPOSALS.
std::vector<std::string> grounded_proposals(const issue_evidence::IssueEvidence& evidence);
// The files of each symbol defined in 1 to MAX_DEFINITION_FILES files, strongest
// symbol first, each once.
std::vector<std::string> definition_proposals(const std::vector<std::string>& symbols, const DefinitionSites& sites);

namespace detail {
using IssueParser =
    std::function<issue_evidence::IssueEvidence(std::string_view query, const std::vector<std::string>& known_paths)>;
// localize_code_issue with the issue parser given.
std::pair<std::vector<std::string>, nlohmann::ordered_json> localize_code_issue_with(
    const IssueParser& parse, std::string_view query, const std::optional<std::string>& query_root,
    const std::optional<std::string>& file_type, const LocalizeOptions& options);
}  // namespace detail

// ---- layout and definition symbols ------------------------------------------

// The lower-case words that never count as symbols.
const std::vector<std::string>& DEFINITION_SYMBOL_STOPWORDS();
bool is_definition_symbol_stopword(std::string_view lower_word);

// Repository-relative implementation files of the root (matching the file type),
// in listing order, each once; empty when the listing fails (logged).
std::vector<std::string> layout_paths(const std::string& query_root, const std::optional<std::string>& file_type,
                                      double timeout_sec);

// At most MAX_DEFINITION_SYMBOLS code-shaped tokens of the text, strongest first.
std::vector<std::string> definition_symbols(std::string_view query);

// "js", "python", "go": the one family the hints name, else all three.
std::vector<std::string> definition_families(const std::optional<std::string>& code_lang,
                                             const std::optional<std::string>& file_type);

// The ripgrep types of a family ("js" -> "js", "ts").
const std::vector<std::string>& definition_family_types(std::string_view family);

// Line-anchored definition patterns of one family around the (escaped) symbol slot.
std::vector<std::string> definition_patterns(std::string_view escaped, std::string_view family);

// ---- definition sites -------------------------------------------------------

struct DefinitionSitesOptions {
  std::optional<std::string> scope;
  std::vector<std::string> families;
  std::optional<std::string> file_type;
  double timeout_sec = DEFAULT_LISTING_TIMEOUT_SEC;
  std::vector<std::string>* unreadable_sink = nullptr;
};

// One ripgrep pass (a second only after exit status 2) over the scope: each symbol
// with the implementation files that define it. Empty on any scan failure (logged).
DefinitionSites definition_sites(const std::vector<std::string>& symbols, const std::filesystem::path& query_root,
                                 const DefinitionSitesOptions& options);

// The argument vector of one definition scan (what ripgrep is started with).
std::vector<std::string> definition_scan_argv(const std::vector<std::string>& symbols,
                                              const std::vector<std::string>& families,
                                              const std::optional<std::string>& scope);

// ---- import specifiers and import scope -------------------------------------

// The names one JavaScript import clause binds (braced first, then the others).
std::vector<std::string> import_names(std::string_view clause);
// Every package or module the text imports, in first-seen order, with its names.
std::vector<ImportSpecifier> import_specifiers(std::string_view query, const std::vector<std::string>& families);
// The repository subtree (directory or module file, relative POSIX path) that one
// specifier names; none for the root itself, for paths outside it and missing paths.
std::optional<std::string> resolve_import_scope(const std::filesystem::path& query_root, std::string_view spec,
                                                const std::vector<std::string>& families);

// ---- import-scoped definition proposals ---------------------------------------

struct ScopedProposals {
  std::vector<std::string> proposals;
  // Exactly "import_scopes" ([[specifier, scope], ...]) and "scoped_sites"
  // ({symbol: number of its files in the scope where it counted last}).
  nlohmann::ordered_json diagnostics;
};

// Definition sites of the issue's symbols and of the names its imports bind, found
// inside at most MAX_IMPORT_SCOPES imported subtrees; a module-file scope proposes
// itself without a scan.
ScopedProposals scoped_definition_proposals(std::string_view query, const std::filesystem::path& query_root,
                                            const std::vector<std::string>& symbols,
                                            const std::vector<std::string>& families,
                                            const std::optional<std::string>& file_type, double timeout_sec,
                                            std::vector<std::string>* unreadable_sink = nullptr);

}  // namespace kavri::local_search::code_localizer
