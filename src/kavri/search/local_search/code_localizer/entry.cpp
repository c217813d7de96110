// The localizer driver: layout, evidence, then the three kinds of proposals in
// priority order, stopping once MAX_PROPOSALS stand.
#include <algorithm>
#include <set>

#include "kavri/search/local_search/code_localizer/code_localizer.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

namespace kavri::local_search::code_localizer {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search.code_localizer");
  return log;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Stack-frame paths go in before localization paths, so when the issue names more than
// MAX_PROPOSALS files the frames win the slots. Duplicates keep their first position: frames a, b,
// a and paths b, c give a, b, c if the limit allows three.
std::vector<std::string> grounded_proposals(const issue_evidence::IssueEvidence& evidence) {
  std::vector<std::string> proposals;
  const auto add = [&](const std::string& path) {
    if (!contains(proposals, path) && proposals.size() < MAX_PROPOSALS) proposals.push_back(path);
  };
  for (const issue_evidence::IssueStackFrame& frame : evidence.stack_frames) add(frame.path);
  for (const std::string& path : evidence.localization_paths) add(path);
  return proposals;
}

// Follows the order of symbols, which definition_symbols sorts strongest first. The list is not
// cut to MAX_PROPOSALS here; the driver does that while merging.
std::vector<std::string> definition_proposals(const std::vector<std::string>& symbols, const DefinitionSites& sites) {
  std::vector<std::string> proposals;
  for (const std::string& symbol : symbols) {
    const auto it = std::find_if(sites.begin(), sites.end(), [&](const auto& s) { return s.first == symbol; });
    // A symbol found in more than MAX_DEFINITION_FILES files is passed over whole, not shortened
    // to its first few, because a name spread that widely does not point at one place.
    if (it == sites.end() || it->second.empty() || it->second.size() > MAX_DEFINITION_FILES) continue;
    for (const std::string& file : it->second) {
      if (!contains(proposals, file)) proposals.push_back(file);
    }
  }
  return proposals;
}

namespace detail {

// Each later stage only fills slots the earlier ones left free, so the order of the stages is the
// ranking of the result. The parser is a parameter; localize_code_issue passes the standard one.
std::pair<std::vector<std::string>, nlohmann::ordered_json> localize_code_issue_with(
    const IssueParser& parse, std::string_view query, const std::optional<std::string>& query_root,
    const std::optional<std::string>& file_type, const LocalizeOptions& options) {
  // The reason set here is a placeholder: both the early exits and the normal end overwrite it.
  nlohmann::ordered_json diagnostics = {{"enabled", true}, {"reason", "not_attempted"},
                                        {"proposals", nlohmann::ordered_json::array()}};
  // The diagnostics are captured by reference and copied at the call, so an early exit still
  // reports what was recorded before it, such as a source_files count of 0.
  const auto early = [&](const char* reason) {
    diagnostics["reason"] = reason;
    return std::pair<std::vector<std::string>, nlohmann::ordered_json>{{}, diagnostics};
  };

  // The test for a missing root must come first, since the lines below dereference query_root.
  if (!query_root || !code_paths::is_rescuable_code_file_type(file_type)) return early("non_code_scope");

  const std::vector<std::string> layout = layout_paths(*query_root, file_type, options.listing_timeout_sec);
  diagnostics["source_files"] = layout.size();
  // layout_paths returns an empty list both when the listing fails and when no file qualifies, so
  // this reason covers both cases.
  if (layout.empty()) return early("no_source_files");

  issue_evidence::IssueEvidence evidence;
  try {
    evidence = parse(query, layout);
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception&) {
    logger().warning("Code localizer issue parsing failed{}", rt::log::exception_text());
    return early("issue_evidence_error");
  }
  diagnostics["issue_evidence"] = evidence.diagnostics();

  std::vector<std::string> proposals = grounded_proposals(evidence);
  // Taken before the definition stages add to the list, because the final reason depends on
  // whether any path came from the issue itself.
  const std::size_t grounded = proposals.size();

  const std::vector<std::string> symbols = definition_symbols(query);
  diagnostics["definition_symbols"] = symbols.size();
  const std::vector<std::string> families = definition_families(options.code_lang, file_type);
  std::vector<std::string> strong;
  // Both scans append to this list, so a path may occur twice; it is made distinct before being
  // reported.
  std::vector<std::string> unreadable;
  const std::filesystem::path root(*query_root);

  // When grounded paths already fill the limit, neither scan runs and the diagnostics carry no
  // import_scopes, scoped_sites or definition_sites.
  if (proposals.size() < MAX_PROPOSALS) {
    ScopedProposals scoped = scoped_definition_proposals(query, root, symbols, families, file_type,
                                                         options.listing_timeout_sec, &unreadable);
    for (auto& [key, value] : scoped.diagnostics.items()) diagnostics[key] = value;
    for (const std::string& path : scoped.proposals) {
      if (proposals.size() >= MAX_PROPOSALS) break;
      // A path that is already grounded is not counted as strong, so strong holds just what this
      // stage added.
      if (contains(proposals, path)) continue;
      proposals.push_back(path);
      strong.push_back(path);
    }
  }

  // Unlike the scoped stage, which can also search for imported names, this scan has only the
  // issue's symbols to look for. Leaving the scope unset makes it cover the whole repository.
  if (!symbols.empty() && proposals.size() < MAX_PROPOSALS) {
    DefinitionSitesOptions scan;
    scan.families = families;
    scan.file_type = file_type;
    scan.timeout_sec = options.listing_timeout_sec;
    scan.unreadable_sink = &unreadable;
    const DefinitionSites sites = definition_sites(symbols, root, scan);
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    for (const auto& [symbol, files] : sites) {
      // Uses the same limit as definition_proposals, so the counts list only symbols that were
      // able to propose files.
      if (files.size() <= MAX_DEFINITION_FILES) counts[symbol] = files.size();
    }
    diagnostics["definition_sites"] = std::move(counts);
    for (const std::string& path : definition_proposals(symbols, sites)) {
      if (proposals.size() >= MAX_PROPOSALS) break;
      if (contains(proposals, path)) continue;
      proposals.push_back(path);
    }
  }

  diagnostics["strong_proposals"] = strong;
  if (!unreadable.empty()) {
    const std::set<std::string> distinct(unreadable.begin(), unreadable.end());
    // The set is sorted, so the examples are the first five paths in order; the minimum keeps
    // std::next inside the set when there are fewer.
    const std::vector<std::string> examples(distinct.begin(),
                                            std::next(distinct.begin(), static_cast<std::ptrdiff_t>(
                                                                            std::min<std::size_t>(5, distinct.size()))));
    diagnostics["definition_unreadable"] = {{"count", distinct.size()}, {"examples", examples}};
  }

  // Names the highest-ranked stage that contributed: one grounded path followed by several
  // definition sites is still reported as structured_issue.
  const char* reason = grounded > 0          ? "structured_issue"
                       : !strong.empty()     ? "import_scoped_definition"
                       : !proposals.empty()  ? "definition_site"
                                             : "no_grounded_paths";
  diagnostics["reason"] = reason;
  // Must copy the list before the return statement moves it away.
  diagnostics["proposals"] = proposals;
  return {std::move(proposals), std::move(diagnostics)};
}

}  // namespace detail

std::pair<std::vector<std::string>, nlohmann::ordered_json> localize_code_issue(
    std::string_view query, const std::optional<std::string>& query_root, const std::optional<std::string>& file_type,
    const LocalizeOptions& options) {
  return detail::localize_code_issue_with(
      [](std::string_view q, const std::vector<std::string>& known) {
        return issue_evidence::parse_issue_evidence(q, known);
      },
      query, query_root, file_type, options);
}

}  // namespace kavri::local_search::code_localizer
