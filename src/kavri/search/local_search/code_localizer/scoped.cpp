// Import-scoped definition proposals: the symbols and the names its imports
// bind, looked up only inside the packages and modules it imports.
#include <algorithm>
#include <system_error>

#include "kavri/search/local_search/code_localizer/code_localizer.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_localizer {

namespace {

// The path is relative to the repository root; the specifier is kept only for the diagnostics.
struct ImportScope {
  std::string specifier;
  std::string path;
  std::vector<std::string> names;
};

bool is_index_stem(const std::string& path) {
  const std::filesystem::path name = std::filesystem::path(path).filename();
  return rt::text::lower(name.stem().string()) == "index";
}

}  // namespace

// First turns the imports into distinct subtrees, then searches each one for the issue's symbols
// and that import's own names. The result is not limited to MAX_PROPOSALS, which the driver
// applies. Unreadable paths are passed on through the sink.
ScopedProposals scoped_definition_proposals(std::string_view query, const std::filesystem::path& query_root,
                                            const std::vector<std::string>& symbols,
                                            const std::vector<std::string>& families,
                                            const std::optional<std::string>& file_type, double timeout_sec,
                                            std::vector<std::string>* unreadable_sink) {
  std::vector<ImportScope> scopes;
  for (ImportSpecifier& entry : import_specifiers(query, families)) {
    // The limit counts resolved scopes, so imports of packages outside the repository do not use
    // it up.
    if (scopes.size() >= MAX_IMPORT_SCOPES) break;
    std::optional<std::string> scope = resolve_import_scope(query_root, entry.first, families);
    if (!scope) continue;
    const bool taken = std::any_of(scopes.begin(), scopes.end(), [&](const ImportScope& s) { return s.path == *scope; });
    // Only the first import that reaches a path is kept, so no subtree is scanned twice.
    if (taken) continue;
    scopes.push_back(ImportScope{std::move(entry.first), std::move(*scope), std::move(entry.second)});
  }

  ScopedProposals out;
  out.diagnostics = nlohmann::ordered_json::object();
  nlohmann::ordered_json import_scopes = nlohmann::ordered_json::array();
  // import_scopes has to be an array already: each entry then becomes a pair of specifier and
  // path, whereas pushing two strings onto a JSON object would be read as a key and its value.
  for (const ImportScope& scope : scopes) import_scopes.push_back({scope.specifier, scope.path});
  out.diagnostics["import_scopes"] = std::move(import_scopes);
  nlohmann::ordered_json scoped_sites = nlohmann::ordered_json::object();

  std::vector<std::string>& proposals = out.proposals;
  const auto propose = [&](const std::string& path) {
    if (std::find(proposals.begin(), proposals.end(), path) != proposals.end()) return;
    if (code_paths::is_rescuable_code_source_path(path)) proposals.push_back(path);
  };

  for (const ImportScope& scope : scopes) {
    std::vector<std::string> scoped;
    // The issue's symbols come before the imported names, so they are the ones that remain when
    // the two together exceed MAX_SCOPED_SYMBOLS.
    for (const std::vector<std::string>* group : {&symbols, &scope.names}) {
      for (const std::string& name : *group) {
        if (scoped.size() >= MAX_SCOPED_SYMBOLS) break;
        if (std::find(scoped.begin(), scoped.end(), name) == scoped.end()) scoped.push_back(name);
      }
    }

    std::error_code ec;
    // An import that resolves to a single file is proposed directly, since there is no subtree
    // left to narrow down.
    if (std::filesystem::is_regular_file(query_root / scope.path, ec)) {
      propose(scope.path);
      continue;
    }

    DefinitionSitesOptions options;
    options.scope = scope.path;
    options.families = families;
    options.file_type = file_type;
    options.timeout_sec = timeout_sec;
    options.unreadable_sink = unreadable_sink;
    const DefinitionSites sites = definition_sites(scoped, query_root, options);

    for (const std::string& symbol : scoped) {
      const auto it = std::find_if(sites.begin(), sites.end(), [&](const auto& s) { return s.first == symbol; });
      if (it == sites.end() || it->second.empty() || it->second.size() > MAX_DEFINITION_FILES) continue;
      // Keyed by symbol alone, so a symbol found in several scopes shows the count of the last
      // one.
      scoped_sites[symbol] = it->second.size();
      std::vector<std::string> files = it->second;
      // Index files often just re-export, so they move behind the others. The sort is stable and
      // keeps the alphabetical order otherwise: pkg/index.ts, pkg/store.ts becomes pkg/store.ts,
      // pkg/index.ts.
      std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return !is_index_stem(a) && is_index_stem(b);
      });
      for (const std::string& file : files) propose(file);
    }
  }
  out.diagnostics["scoped_sites"] = std::move(scoped_sites);
  return out;
}

}  // namespace kavri::local_search::code_localizer
