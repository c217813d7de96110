// The delimited document block: where the source, the catalog and the content of
// one hit begin and end, for an agent that reads pages as text.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kavri/rt/text.h"
#include "kavri/search/formatter/formatter.h"

namespace kavri::formatter {

namespace {

// An absent value and an empty string count alike, so neither leaves a bare key in the block.
bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

std::string format_enhanced_chunk(const SearchResult& r) {
  std::vector<std::string> lines{"++++++BeginDocument++++++"};
  if (r.result_type == "dir") {
    lines.emplace_back("Source-Type: directory-summary");
  } else if (r.result_type == "file") {
    lines.emplace_back("Source-Type: file-summary");
  } else {
    // Any other result_type, the empty one included, is labelled a chunk.
    lines.emplace_back("Source-Type: chunk");
  }
  if (non_empty(r.structure_context)) lines.push_back("Structure-Context: " + *r.structure_context);
  if (non_empty(r.domain_context_preview)) lines.push_back("Domain-Context: " + *r.domain_context_preview);
  if (non_empty(r.short_summary)) lines.push_back("Short-Summary: " + *r.short_summary);
  if (non_empty(r.title)) lines.push_back("Caption: **" + *r.title + "**");
  if (non_empty(r.header)) lines.push_back("Catalog: " + *r.header);
  if (r.hierarchy_applied) lines.emplace_back("Hierarchy-Applied: true");
  // The test is for presence, not value, so section 0 is still written; Path-Score below likewise
  // prints a score of zero as 0.0000.
  if (r.section_id) lines.push_back("Section-Id: " + std::to_string(*r.section_id));
  if (non_empty(r.nav_path)) lines.push_back("Nav-Path: " + *r.nav_path);
  if (r.path_score) lines.push_back(fmt::format("Path-Score: {:.4f}", *r.path_score));
  lines.push_back("Source: " + format_result_location(r, true, ""));
  // The parentheses are needed: + binds tighter than ?:, so without them the joined string would
  // become the condition. The text bypasses formatted_content, so its header cap does not apply
  // here.
  lines.push_back("<Content>: " + (non_empty(r.display_content) ? *r.display_content : r.content));
  lines.emplace_back("++++++EndDocument++++++");
  return rt::text::join("\n", lines);
}

}  // namespace kavri::formatter
