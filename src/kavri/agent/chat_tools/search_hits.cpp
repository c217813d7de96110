/*
 * Turns search result rows into what the model sees: where a row lives, how that place is written
 * and which part of its text is shown. The citation key, the display reference and the source list
 * all take their path from row_path, so one row has the same resolved path in each. A snippet
 * first tries an excerpt around address lines and falls back to the flattened text when there is
 * none. A reference prints line numbers only after the virtual-location test has ruled out rows
 * whose numbers do not point into a real file.
 */
#include "kavri/agent/chat_tools/search_hits.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "kavri/agent/chat_tools/catalog.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/search/formatter/formatter.h"

namespace kavri::chat_tools {
namespace {

namespace fs = std::filesystem;
namespace text = rt::text;
using models::SearchResult;

const rt::re::Pattern& url_evidence() {
  static const rt::re::Pattern pattern = rt::re::compile(URL_EVIDENCE_RE);
  return pattern;
}

bool has_url_evidence(std::string_view line) {
  try {
    return url_evidence().search(line).has_value();
  } catch (const rt::re::error&) {
    // A line that is not valid UTF-8 cannot be matched; it carries no address we
    // could show whole anyway.
    return false;
  }
}

bool non_empty(const std::optional<std::string>& value) { return value.has_value() && !value->empty(); }

std::string root_hint(const SearchResult& result, std::string_view project_root) {
  // The row's own project path wins over the caller's root, so a page can mix hits from several
  // projects and still resolve each relative path correctly.
  return non_empty(result.project_path) ? *result.project_path : std::string(project_root);
}

std::string row_path(const SearchResult& result, std::string_view project_root) {
  return absolutize_project_path(result.file_path, root_hint(result, project_root));
}

}  // namespace

std::string absolutize_project_path(std::string_view file_path, std::string_view project_root) {
  if (file_path.empty()) return std::string();
  fs::path path(file_path);
  if (path.is_relative()) path = fs::path(project_root) / path;
  std::error_code ec;
  // Each filesystem step has a fallback, so an unresolvable path still yields a usable string. If
  // weakly_canonical fails, "." and ".." are folded by text alone and links stay unresolved.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  std::string out = resolved.string();
  // weakly_canonical keeps a trailing separator of a directory path; the path
  // itself is the identity.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string format_search_hit_entry(std::int64_t index, std::string_view display_ref, std::string_view snippet) {
  return fmt::format("[{}] {}\n    {}", index, display_ref, snippet);
}

namespace detail {

std::int64_t search_hit_content_budget(std::int64_t hit_count) {
  // No hits means nothing to share, and returning here also keeps zero out of the division below.
  if (hit_count <= 0) return SEARCH_HIT_CONTENT_MAX;
  const std::int64_t available =
      std::max<std::int64_t>(1, (MAX_TOOL_CONTENT - SEARCH_HIT_OUTPUT_RESERVE) / hit_count);
  // The share is held between 1200 and 4000. The floor applies however many hits there are, so
  // with a long page the budgets can add up to more than the page allowance.
  return std::clamp(available, SEARCH_HIT_CONTENT_MIN, SEARCH_HIT_CONTENT_MAX);
}

std::optional<std::string> url_focused_search_excerpt(std::string_view source) {
  const std::vector<std::string> lines = text::splitlines(source);
  const auto n = static_cast<std::int64_t>(lines.size());
  if (n < 2) return std::nullopt;
  std::set<std::int64_t> marked;
  for (std::int64_t i = 0; i < n; ++i) {
    if (!has_url_evidence(lines[static_cast<std::size_t>(i)])) continue;
    const std::int64_t first = std::max<std::int64_t>(0, i - SEARCH_HIT_URL_CONTEXT_BEFORE);
    const std::int64_t last = std::min<std::int64_t>(n - 1, i + SEARCH_HIT_URL_CONTEXT_AFTER);
    for (std::int64_t j = first; j <= last; ++j) marked.insert(j);
  }
  if (marked.empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::optional<std::int64_t> previous;
  for (const std::int64_t i : marked) {
    // A jump in line numbers becomes "...", as between 5 and 7 in that case. A blank line is
    // dropped below but still updates previous, so it does not look like a gap.
    if (previous && i != *previous + 1) parts.emplace_back("...");
    std::string line = text::strip(lines[static_cast<std::size_t>(i)]);
    if (!line.empty()) parts.push_back(std::move(line));
    previous = i;
  }
  std::string joined;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) joined += " | ";
    joined += parts[k];
  }
  joined = text::strip(joined);
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::string format_search_hit_snippet(std::string_view source, std::int64_t budget) {
  if (const auto excerpt = url_focused_search_excerpt(source)) {
    const auto length = static_cast<std::int64_t>(text::cp_len(*excerpt));
    // The excerpt may outgrow its budget, up to 4000: with a budget of 1200, an excerpt of 1500
    // characters gets 1500 and one of 5000 gets 4000.
    return formatter::safe_truncate_snippet(*excerpt, std::min(SEARCH_HIT_CONTENT_MAX, std::max(budget, length)));
  }
  std::string flat(source);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  return formatter::safe_truncate_snippet(flat, budget);
}

CitationKey search_result_citation_key(const SearchResult& result, std::string_view project_root) {
  // The key holds the full text before any snippet cut, so a change in budget between two pages
  // does not make the same hit look new.
  std::string shown = non_empty(result.display_content) ? *result.display_content : result.content;
  return {row_path(result, project_root), result.start_line, result.end_line, std::move(shown)};
}

bool search_result_uses_virtual_location(const SearchResult& result) {
  // A "file" result type alone does not count as virtual; such a row needs one of the first two
  // markers, otherwise its line numbers are used.
  return result.line_semantics.value_or("") == "virtual" || result.source_kind.value_or("") == "derived_knowledge" ||
         result.result_type == "knowledge-node" || result.result_type == "dir";
}

std::optional<std::string> search_result_source_label(const SearchResult& result) {
  if (!search_result_uses_virtual_location(result)) return std::nullopt;
  if (result.result_type == "dir") return std::string("directory-summary");
  if (result.result_type == "file") return std::string("file-summary");
  return result.result_type.empty() ? std::string("summary") : result.result_type;
}

std::string search_result_display_ref(const SearchResult& result, std::string_view project_root) {
  const std::string path = row_path(result, project_root);
  // A row with a real location but no positive start line has no label either, and is shown as the
  // bare path.
  if (search_result_uses_virtual_location(result) || result.start_line <= 0) {
    const auto label = search_result_source_label(result);
    return label ? fmt::format("{} [{}]", path, *label) : path;
  }
  if (result.end_line > 0 && result.end_line != result.start_line) {
    return fmt::format("{}:{}-{}", path, result.start_line, result.end_line);
  }
  return fmt::format("{}:{}", path, result.start_line);
}

std::vector<std::string> search_source_paths(const std::vector<SearchResult>& results, std::string_view project_root) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& result : results) {
    std::string path = row_path(result, project_root);
    // The set keeps its own copy of the path, so moving the string into the list afterwards is
    // fine.
    if (seen.insert(path).second) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace detail
}  // namespace kavri::chat_tools
