// Piped plain text searched as a private one-file tree.

#include <filesystem>
#include <string>
#include <utility>

#include "kavri/cli/search/search.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::cli::search {

// The result becomes part of a file name, so only letters, digits, "_" and "-" survive: "
// ..tar.gz" is stripped to "..tar.gz", loses its leading dots and ends as ".targz". A path
// separator is dropped the same way, so the name cannot lead out of the temporary folder.
std::string stdin_temp_suffix(const std::optional<std::string>& file_type) {
  std::string raw = file_type && !file_type->empty() ? *file_type : "txt";
  raw = rt::text::strip(raw);
  std::size_t dots = 0;
  while (dots < raw.size() && raw[dots] == '.') ++dots;
  raw.erase(0, dots);
  if (raw.empty()) raw = "txt";
  std::string kept;
  std::size_t pos = 0;
  const std::string text = rt::text::decode_utf8(raw);
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = rt::text::next_cp(text, pos);
    if (c == U'_' || c == U'-' || rt::text::isalnum(c)) kept.append(text, start, pos - start);
  }
  return kept.empty() ? ".txt" : "." + kept;
}

SearchPage search_stdin_text_via_pipeline(const SearchEntry& search, std::string_view text, std::string_view path,
                                          SearchRequest request) {
  const std::string suffix = stdin_temp_suffix(request.file_type);
  SearchPage page;
  {
    // Private to this process (0700) and removed on every way out of this block.
    const rt::fsio::TemporaryDirectory tree("kavri-stdin-");
    const std::filesystem::path file = std::filesystem::path(tree.path()) / ("stdin" + suffix);
    rt::fsio::atomic_write(file, rt::text::decode_utf8(text));
    request.paths = {file.string()};
    request.report_coverage = false;
    // The search has to finish inside this block, because the tree is deleted when the block ends.
    page = search(request);
  }
  const std::string root(path);
  const std::string name = std::filesystem::path(root).filename().string();
  for (SearchResult& row : page.results) {
    // The rows still name the deleted temporary file, so the location fields are overwritten on
    // each one.
    row.file_path = "<stdin>";
    row.project_path = root;
    // A path that ends in a separator has an empty file name: "/a/b" gives "b", "/a/b/" gives "".
    row.project_name = name;
    // Only a missing or empty label is filled in; one that the search set is kept.
    if (!row.source_kind || row.source_kind->empty()) row.source_kind = "stdin";
    if (!row.line_semantics || row.line_semantics->empty()) row.line_semantics = "stdin";
  }
  page.coverage = nlohmann::ordered_json::object();
  return page;
}

}  // namespace kavri::cli::search
