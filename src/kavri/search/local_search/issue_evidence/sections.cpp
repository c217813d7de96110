// The Markdown shape of a pasted issue, read line by line: title, headed sections
// with their roles, the residual prose before the first section, fenced code.
#include <unordered_map>

#include "kavri/search/local_search/code_literals.h"
#include "kavri/search/local_search/issue_evidence/issue_evidence.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::issue_evidence::detail {

namespace {

namespace re = rt::re;
namespace text = rt::text;

// A heading is either one to six `#` followed by white space, or a line that is bold as a whole.
// `#123` and a sentence with one bold word are not headings.
const re::Pattern& heading_re() {
  static const re::Pattern p =
      re::compile(R"(^\s*(?:#{1,6}\s+(?P<atx>.+?)|\*\*(?P<bold>[^*\n]+)\*\*)\s*$)");
  return p;
}
const re::Pattern& fence_re() {
  static const re::Pattern p = re::compile(R"(^\s*(?P<marker>`{3,}|~{3,})(?P<info>[^\n]*)$)");
  return p;
}
// Two adjacent letters of any script are the least that counts as prose; digits and underscores do
// not qualify.
const re::Pattern& prose_letter_re() {
  static const re::Pattern p = re::compile(R"([^\W\d_]{2})");
  return p;
}
const re::Pattern& non_alnum_run_re() {
  static const re::Pattern p = re::compile(R"([^a-z0-9]+)");
  return p;
}

// Keys must be written as section_role normalizes a heading, in lower case with single spaces
// between words, or the lookup cannot hit them. The table is consulted before the word rules, so
// it can settle headings they would miss, such as `alternatives`, where the rule knows just the
// singular.
const std::unordered_map<std::string, std::string>& section_roles() {
  static const std::unordered_map<std::string, std::string> m = {
      {"actual behavior", "actual_behavior"},
      {"actual behaviour", "actual_behavior"},
      {"current behavior", "actual_behavior"},
      {"current behaviour", "actual_behavior"},
      {"observed behavior", "actual_behavior"},
      {"observed behaviour", "actual_behavior"},
      {"expected behavior", "expected_behavior"},
      {"expected behaviour", "expected_behavior"},
      {"desired behavior", "expected_behavior"},
      {"desired behaviour", "expected_behavior"},
      {"requirements", "expected_behavior"},
      {"interface", "solution"},
      {"interfaces", "solution"},
      {"new interfaces", "solution"},
      {"api", "solution"},
      {"description", "description"},
      {"describe the bug", "description"},
      {"problem", "description"},
      {"solution", "solution"},
      {"proposed solution", "solution"},
      {"alternatives", "solution"},
      {"steps to reproduce", "reproduction"},
      {"reproduction steps", "reproduction"},
      {"reproduction", "reproduction"},
      {"reproducible demo", "reproduction"},
      {"minimal reproduction", "reproduction"},
      {"environment", "environment"},
      {"system info", "environment"},
      {"version", "environment"},
      {"additional context", "additional_context"},
  };
  return m;
}

std::string join_lines(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> heading(std::string_view line) {
  const auto m = heading_re().match(line);
  if (!m) return std::nullopt;
  std::string raw;
  if (auto atx = m->group("atx"); atx && !atx->empty()) {
    raw = *atx;
  } else if (auto bold = m->group("bold"); bold) {
    raw = *bold;
  }
  // Closing hashes go too, and the outer strip removes the space they leave: `## Steps ##` is
  // captured as `Steps ##` and ends as `Steps`.
  return text::strip(text::strip(text::strip(raw), "#"));
}

std::string section_role(std::string_view heading_text) {
  // Lower-casing has to come first, because the pattern treats capitals as separators. `What
  // happened?` becomes `what happened`.
  const std::string normalized =
      text::strip(non_alnum_run_re().sub(" ", text::lower(heading_text)), " ");
  const auto& roles = section_roles();
  if (auto it = roles.find(normalized); it != roles.end()) return it->second;

  std::unordered_set<std::string> tokens;
  for (auto& t : text::split(normalized)) tokens.insert(std::move(t));
  auto has_any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (tokens.count(std::string(w)) != 0) return true;
    }
    return false;
  };
  auto is_one_of = [&](std::initializer_list<std::string_view> whole) {
    for (auto w : whole) {
      if (normalized == w) return true;
    }
    return false;
  };
  // The order of these tests decides headings that fit several. `Expected vs. actual` holds words
  // of both sides and must be caught here, or the next test would file it under expected_behavior
  // alone.
  if (has_any({"expected"}) && has_any({"actual", "current", "observed"})) return "behavior_contract";
  if (has_any({"desired", "expected"})) return "expected_behavior";
  if (has_any({"happened", "current", "actually", "actual", "observed"})) return "actual_behavior";
  bool reproduc = false;
  // The prefix covers reproduce, reproducible and reproduction alike. The phrases below are
  // compared with the whole heading, so `code` as one word among others does not select this role.
  for (const auto& t : tokens) reproduc = reproduc || text::startswith(t, "reproduc");
  if (reproduc || is_one_of({"input code", "code example", "code", "how to reproduce", "code snippet",
                             "to reproduce", "live example"})) {
    return "reproduction";
  }
  if (has_any({"workaround", "fix", "alternative", "solution"})) return "solution";
  // Words are compared as whole tokens, so `os` is not found inside `post`. `Fix version` never
  // gets here, since `fix` has already made it a solution.
  if (has_any({"browser", "os", "version", "configuration", "environment", "device"})) {
    return "environment";
  }
  if (has_any({"comments", "additional", "findings", "note", "screenshots"})) {
    return "additional_context";
  }
  if (has_any({"describe", "feature", "description", "problem"})) return "description";
  if (is_one_of({"have you read the contributing guidelines on issues", "self service",
                 "prerequisites"})) {
    return "template_metadata";
  }
  return "other";
}

// A block without prose, such as a lone `1.2.3`, gives an empty string, which extract_sections
// takes as the sign to drop the section.
std::string prose(std::string_view block) {
  // The letter test reads the block with its fenced code masked, so a block whose
  // letters are all inside fences has no prose; the prose view itself would fall
  // back to the raw block there.
  if (!prose_letter_re().search(nlp::mask_fenced_code_query_regions(block))) return "";
  return text::strip(code_literals::code_query_prose_view(block));
}

// The first non-blank line becomes the title unless it already opens a section. Headings are then
// collected with their line indexes, and the text between neighbours becomes the sections.
Sections extract_sections(std::string_view input) {
  Sections out;
  const std::vector<std::string> lines = text::splitlines(input);
  std::size_t first = 0;
  while (first < lines.size() && text::strip(lines[first]).empty()) ++first;
  if (first == lines.size()) return out;

  const std::string& first_line = lines[first];
  const std::optional<std::string> first_heading = heading(first_line);
  // `## Description` opens a section and leaves the title empty. `# Description` is still a title
  // because of its single hash, and so is `## Crash on load`, whose role is `other`.
  const bool opens_section = first_heading && !text::startswith(text::lstrip(first_line), "# ") &&
                             section_role(*first_heading) != "other";
  if (!opens_section) {
    out.title = (first_heading && !first_heading->empty()) ? *first_heading : text::strip(first_line);
  }
  // When the first line opens a section it stays in the body, so the scan below finds it again as
  // the first heading.
  const std::size_t body_start = opens_section ? first : first + 1;

  std::vector<std::pair<std::size_t, std::string>> headings;
  for (std::size_t i = body_start; i < lines.size(); ++i) {
    // A heading that is empty after stripping is no boundary; its line remains in the text around
    // it.
    if (auto h = heading(lines[i]); h && !h->empty()) headings.emplace_back(i, std::move(*h));
  }

  if (!opens_section) {
    const std::size_t residual_end = headings.empty() ? lines.size() : headings.front().first;
    out.residual_prose = prose(join_lines(lines, body_start, residual_end));
  }
  for (std::size_t k = 0; k < headings.size(); ++k) {
    const std::size_t from = headings[k].first + 1;
    // Ranges are half open. With headings at indexes 2 and 5 of 9 lines, the sections cover 3 to 4
    // and 6 to 8.
    const std::size_t to = k + 1 < headings.size() ? headings[k + 1].first : lines.size();
    std::string body = prose(join_lines(lines, from, to));
    // Skipping here upholds the rule that a section's text is never empty; a template heading left
    // unfilled disappears.
    if (body.empty()) continue;
    out.sections.push_back({headings[k].second, section_role(headings[k].second), std::move(body)});
  }
  return out;
}

std::vector<IssueCodeBlock> extract_code_blocks(std::string_view input) {
  std::vector<IssueCodeBlock> blocks;
  bool inside = false;
  std::string marker;
  std::string language;
  std::vector<std::string> body;
  // Used both for a closing fence and for the end of input. It clears the body so the next block
  // starts empty, and drops a block of blank lines.
  auto close = [&]() {
    std::string joined = text::strip(join_lines(body, 0, body.size()));
    if (!joined.empty()) blocks.push_back({language, std::move(joined)});
    inside = false;
    body.clear();
  };
  for (const std::string& line : text::splitlines(input)) {
    const auto m = fence_re().match(line);
    if (!inside) {
      if (!m) continue;
      // The opening run is kept whole, since both its character and its length decide which later
      // fence can close the block.
      marker = m->group("marker").value_or("");
      const std::vector<std::string> words = text::split(m->group("info").value_or(""));
      language = words.empty() ? "" : words.front();
      inside = true;
      continue;
    }
    if (m) {
      const std::string run = m->group("marker").value_or("");
      // A closing fence uses the same character, is at least as long and carries no info string.
      // Inside a block opened with four backticks, a line of three is therefore content and falls
      // through to the body, as does a tilde fence.
      if (run[0] == marker[0] && run.size() >= marker.size() &&
          text::strip(m->group("info").value_or("")).empty()) {
        close();
        continue;
      }
    }
    body.push_back(line);
  }
  // A fence that is never closed runs to the end of the input, so a truncated paste still yields
  // its code.
  if (inside) close();
  return blocks;
}

}  // namespace kavri::local_search::issue_evidence::detail
