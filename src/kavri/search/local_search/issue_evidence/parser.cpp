// Assembly of one IssueEvidence record from a pasted issue.
#include "kavri/search/local_search/code_literals.h"
#include "kavri/search/local_search/issue_evidence/issue_evidence.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::issue_evidence {

IssueEvidence parse_issue_evidence(std::string_view query, const std::vector<std::string>& known_paths) {
  // Every reader below sees LF line ends only.
  const std::string issue = rt::text::replace(rt::text::replace(query, "\r\n", "\n"), "\r", "\n");
  const detail::KnownPaths index = detail::KnownPaths::build(detail::normalize_known_paths(known_paths));
  detail::Sections parts = detail::extract_sections(issue);

  // The prose that says which files the issue is about: the title, the residual
  // prose and the problem, behaviour and fix sections. Reproduction, environment
  // and context sections are left out, and so is fenced code (masked from prose).
  std::string localization_text = parts.title + "\n" + parts.residual_prose;
  for (const auto& section : parts.sections) {
    if (localization_section_roles().count(section.role) != 0) localization_text += "\n" + section.text;
  }

  IssueEvidence evidence;
  evidence.title = std::move(parts.title);
  evidence.sections = std::move(parts.sections);
  evidence.repo_paths = detail::extract_repo_paths(issue, index);
  evidence.localization_paths = detail::extract_repo_paths(localization_text, index);
  evidence.stack_frames = detail::extract_stack_frames(issue, index);
  evidence.symbols = detail::dedupe(code_literals::extract_query_code_literals(issue));
  evidence.error_lines = detail::extract_error_lines(issue);
  evidence.code_blocks = detail::extract_code_blocks(issue);
  evidence.residual_prose = std::move(parts.residual_prose);
  return evidence;
}

}  // namespace kavri::local_search::issue_evidence
