// The page writers of the formats other than the text blocks and "json": CSV,
// Markdown, Obsidian JSON Lines and tab-separated file rows.
#include <algorithm>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "kavri/search/formatter/formatter.h"
#include "kavri/documents/integrations/obsidian/vault.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/rt/urlparse.h"

namespace kavri::formatter {

namespace re = rt::re;
namespace text = rt::text;
using Json = nlohmann::ordered_json;

namespace {

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

double round4(double value) { return rt::pyfmt::py_round(value, 4); }

// RFC 4180: quoted when the field holds a comma, a double quote, CR or LF.
std::string csv_field(const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void write_csv_row(std::ostream& output, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) output << ',';
    output << csv_field(fields[i]);
  }
  output << "\r\n";
}

const re::Pattern& markdown_escape_re() {
  static const re::Pattern p = re::compile(R"re(\\([\\`*_{}\[\]()#+\-.!|]))re");
  return p;
}

const re::Pattern& numbered_prefix_re() {
  static const re::Pattern p = re::compile(R"re(^L0*(\d+):[ \t]?(.*)$)re");
  return p;
}

}  // namespace

// ---- CSV -------------------------------------------------------------------------

void format_csv(const std::vector<SearchResult>& results, std::ostream& output) {
  write_csv_row(output, {"file", "line", "score", "content"});
  for (const SearchResult& row : results) {
    std::string flat = formatted_content(row);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    write_csv_row(output, {local_display_path(row), std::to_string(row.start_line),
                           rt::pyfmt::float_repr(round4(row.score)), safe_truncate_snippet(flat, 200)});
  }
}

// ---- Markdown --------------------------------------------------------------------

std::string markdown_language(std::string_view file_path) {
  const auto slash = file_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "text";
  // Only a dot with something other than dots before it starts an extension.
  const std::string_view stem = name.substr(0, dot);
  if (stem.find_first_not_of('.') == std::string_view::npos) return "text";
  return text::lower(name.substr(dot + 1));
}

void format_md(const std::vector<SearchResult>& results, std::string_view query, std::ostream& output) {
  output << "## Search Results for \"" << query << "\"\n\n";
  std::size_t index = 0;
  for (const SearchResult& row : results) {
    ++index;
    const std::string path = display_file_path(row, "");
    std::string ref;
    if (has_url_location(row)) {
      ref = "<" + path + ">";
    } else if (uses_virtual_lines(row)) {
      ref = path;
    } else if (row.end_line == 0 || row.end_line == row.start_line) {
      ref = path + ":" + std::to_string(row.start_line);
    } else {
      ref = path + ":" + std::to_string(row.start_line) + "-" + std::to_string(row.end_line);
    }
    // A name or a summary with a line break would start headings of its own.
    output << "### " << index << ". " << visible_controls(ref) << fmt::format(" (score: {:.2f})", row.score)
           << "\n\n";
    const std::string summary = visible_controls(result_summary(row));
    if (!summary.empty()) output << "> " << summary << "\n\n";
    if (non_empty(row.project_name)) output << "- Project: `" << *row.project_name << "`\n";
    if (non_empty(row.source_class)) output << "- Source: `" << *row.source_class << "`\n";
    if (non_empty(row.memory_kind) && *row.memory_kind != "none")
      output << "- Memory Kind: `" << *row.memory_kind << "`\n";
    if (non_empty(row.memory_date)) output << "- Memory Date: `" << *row.memory_date << "`\n";
    output << "- DocID: `" << stable_docid(row) << "`\n\n";
    const std::string evidence = text::rstrip(formatted_content(row));
    if (evidence.empty()) {
      output << "_No content available._\n\n";
    } else {
      // Four backticks, so evidence holding ``` fences stays inside the block.
      output << "````" << markdown_language(path) << "\n" << evidence << "\n````\n\n";
    }
  }
}

// ---- Obsidian JSON Lines ---------------------------------------------------------

bool is_preview_noise(std::string_view line) {
  const std::string stripped = text::strip(line);
  return stripped.empty() || stripped == "---" || stripped == "[truncated]" || stripped.starts_with('<') ||
         stripped.starts_with("![");
}

std::int64_t frontmatter_end(const std::map<std::int64_t, std::string>& lines) {
  const auto first = lines.find(1);
  if (first == lines.end() || text::strip(first->second) != "---") return 0;
  for (auto it = lines.upper_bound(1); it != lines.end(); ++it)
    if (text::strip(it->second) == "---") return it->first;
  return 0;
}

std::optional<std::int64_t> obsidian_hit_line(const SearchResult& result) {
  if (uses_virtual_lines(result)) return std::nullopt;
  std::optional<std::int64_t> best;
  if (result.retrieve_anchor_lines)
    for (std::int64_t anchor : *result.retrieve_anchor_lines)
      if (anchor > 0 && (!best || anchor < *best)) best = anchor;
  if (best) return best;
  if (result.retrieve_start_line && *result.retrieve_start_line != 0) return *result.retrieve_start_line;
  return std::nullopt;
}

std::string obsidian_preview(const SearchResult& result, std::optional<std::int64_t> hit_line) {
  const std::map<std::int64_t, std::string> numbered = numbered_lines(display_content(result));
  std::vector<std::string> candidates;
  if (numbered.empty()) {
    candidates = text::splitlines(raw_content(result));
  } else {
    const std::int64_t body_start = frontmatter_end(numbered) + 1;
    std::vector<std::int64_t> anchors = result.retrieve_anchor_lines.value_or(std::vector<std::int64_t>{});
    std::sort(anchors.begin(), anchors.end());
    std::int64_t region_start = 0;
    if (hit_line && *hit_line != 0)
      region_start = *hit_line;
    else if (result.retrieve_start_line && *result.retrieve_start_line != 0)
      region_start = *result.retrieve_start_line;
    const std::int64_t region_end = result.retrieve_end_line && *result.retrieve_end_line != 0
                                        ? *result.retrieve_end_line
                                        : numbered.rbegin()->first;
    std::vector<std::int64_t> order = anchors;
    for (auto it = numbered.lower_bound(region_start); it != numbered.end() && it->first <= region_end; ++it)
      order.push_back(it->first);
    for (const auto& [number, line] : numbered) order.push_back(number);
    for (std::int64_t number : order) {
      const auto found = numbered.find(number);
      if (found != numbered.end() && number >= body_start) candidates.push_back(found->second);
    }
  }
  std::vector<std::string> picked;
  std::set<std::string> seen;
  for (const std::string& candidate : candidates) {
    if (picked.size() >= OBSIDIAN_PREVIEW_LINES) break;
    if (is_preview_noise(candidate)) continue;
    std::string line = safe_truncate_snippet(text::strip(candidate), OBSIDIAN_PREVIEW_LINE_CHARS);
    if (seen.insert(line).second) picked.push_back(std::move(line));
  }
  return text::join("\n", picked);
}

std::string obsidian_section(std::string_view header) {
  std::vector<std::string> titles;
  for (const std::string& raw : text::splitlines(header)) {
    std::string line = raw;
    if (const auto m = numbered_prefix_re().fullmatch(raw)) line = m->group(2).value_or("");
    line = text::strip(line);
    if (!line.starts_with('#')) continue;
    std::string title = text::strip(std::string_view(line).substr(line.find_first_not_of('#') == std::string::npos
                                                                      ? line.size()
                                                                      : line.find_first_not_of('#')));
    title = markdown_escape_re().sub("\\1", title);
    if (!title.empty()) titles.push_back(std::move(title));
  }
  return text::join(" \u203A ", titles);
}

Json obsidian_match_dict(const SearchResult& result) {
  const std::int64_t start = result.start_line;
  const std::int64_t end = result.end_line;
  const std::optional<std::int64_t> hit = obsidian_hit_line(result);
  Json match = Json::object();
  match["line"] = start;
  match["score"] = round4(result.score);
  match["content"] = formatted_content(result);
  if (end != start) match["end_line"] = end;
  if (hit) match["hit_line"] = *hit;
  const std::string preview = obsidian_preview(result, hit);
  if (!preview.empty()) match["preview"] = preview;
  const std::string section = obsidian_section(result.header.value_or(""));
  if (!section.empty()) match["section"] = section;
  if (non_empty(result.title)) match["title"] = *result.title;
  if (non_empty(result.header)) match["header"] = *result.header;
  if (non_empty(result.short_summary)) match["summary"] = *result.short_summary;
  return match;
}

void format_obsidian(const std::vector<SearchResult>& results, std::string_view search_path, std::ostream& output) {
  const std::optional<std::string> vault =
      search_path.empty() ? std::nullopt : integrations::obsidian::vault_name_from_path(std::string(search_path));
  std::vector<std::string> order;
  std::map<std::string, std::vector<const SearchResult*>> groups;
  for (const SearchResult& row : results) {
    const std::string file = local_display_path(row);
    auto [it, fresh] = groups.try_emplace(file);
    if (fresh) order.push_back(file);
    it->second.push_back(&row);
  }
  for (const std::string& file : order) {
    const auto& rows = groups[file];
    double best = rows.front()->score;
    Json matches = Json::array();
    for (const SearchResult* row : rows) {
      best = std::max(best, row->score);
      matches.push_back(obsidian_match_dict(*row));
    }
    Json line = Json::object();
    line["file"] = file;
    line["score"] = round4(best);
    line["matches"] = std::move(matches);
    if (vault && !file.empty())
      line["obsidian_uri"] =
          "obsidian://open?vault=" + rt::urlparse::quote(*vault, "/") + "&file=" + rt::urlparse::quote(file);
    output << json_line(line) << "\n";
  }
}

// ---- Files -----------------------------------------------------------------------

void format_files(const std::vector<SearchResult>& results, std::ostream& output) {
  // One line per row, whatever the name and the summary hold.
  for (const SearchResult& row : results)
    output << stable_docid(row) << '\t' << fmt::format("{:.4f}", row.score) << '\t'
           << visible_controls(format_result_location(row, false, "")) << '\t'
           << visible_controls(result_summary(row)) << '\n';
}

}  // namespace kavri::formatter
