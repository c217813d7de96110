// format_results: one page of rows in the format the options name.
#include <iostream>
#include <set>

#include "kavri/search/formatter/formatter.h"

namespace kavri::formatter {

using Json = nlohmann::ordered_json;

namespace {

// Writes one block per row, naming sources only when the page holds at least two different ones.
// The first loop must finish before any output, because a second source may first appear in the
// last row.
void write_text_page(const std::vector<SearchResult>& results, std::string_view query, const FormatOptions& options,
                     std::ostream& output) {
  // Labels are known before anything is written, so a page that mixes internal
  // sources labels every remote row.
  std::vector<std::string> labels;
  labels.reserve(results.size());
  std::set<std::string> distinct;
  for (const SearchResult& row : results) {
    labels.push_back(internal_source_name(row));
    // Rows with an empty source name are not counted, so one named source among unnamed rows does
    // not make the page mixed.
    if (!labels.back().empty()) distinct.insert(labels.back());
  }
  const bool mixed = distinct.size() > 1;
  for (std::size_t i = 0; i < results.size(); ++i) {
    std::string block = options.verbose ? format_verbose(results[i], query, options)
                                        : format_normal(results[i], query, options);
    if (mixed && !labels[i].empty()) {
      // The label goes directly under the first line, before the body. A block "a.md:3:" with body
      // "text" becomes "a.md:3:", "source: x", "text"; a block of one line simply gets the label
      // appended.
      const auto newline = block.find('\n');
      const std::string label = "\nsource: " + visible_controls(labels[i]);
      if (newline == std::string::npos)
        block += label;
      else
        block.insert(newline, label);
    }
    output << block << "\n";
    // The separator stands between blocks, so none follows the last row.
    if (i + 1 < results.size()) output << "--\n";
  }
}

}  // namespace

// Colour is detected only when no options are passed; options that are given are used exactly as
// they are.
void format_results(const std::vector<SearchResult>& results, std::string_view query,
                    const std::optional<FormatOptions>& given, std::ostream& output) {
  FormatOptions options;
  if (given) {
    options = *given;
  } else {
    options.color = detect_color();
  }
  const std::string& format = options.output_format;
  // An empty page still has to suit its format: json gets a valid document with an empty list,
  // obsidian and jsonl get no output, and the rest, csv and files included, get the message.
  if (results.empty()) {
    if (format == "json")
      output << "{\"results\": []}\n";
    else if (format != "obsidian" && format != "jsonl")
      output << "No results found.\n";
    return;
  }
  // json wraps the rows in a single document, while jsonl writes one independent record per line,
  // so a reader can handle rows one at a time.
  if (format == "json") {
    Json records = Json::array();
    for (const SearchResult& row : results) records.push_back(result_to_json_dict(row, options.search_mode));
    Json doc = Json::object();
    doc["results"] = std::move(records);
    output << json_line(doc) << "\n";
  } else if (format == "jsonl") {
    for (const SearchResult& row : results) output << format_json(row, options.search_mode) << "\n";
  } else if (format == "obsidian") {
    format_obsidian(results, options.search_path, output);
  } else if (format == "files") {
    format_files(results, output);
  } else if (format == "md") {
    format_md(results, query, output);
  } else if (format == "csv") {
    format_csv(results, output);
  } else {
    // Any format name not matched above ends up here as the text page, without an error.
    write_text_page(results, query, options, output);
  }
}

void format_results(const std::vector<SearchResult>& results, std::string_view query,
                    const std::optional<FormatOptions>& options) {
  format_results(results, query, options, std::cout);
}

}  // namespace kavri::formatter
