// Evidence facts of candidate windows: visual state and its degrade reason, image
// text in derived lines, the source-metadata header fallback, Markdown heading
// hits, and the keys and invalidation of the per-search file cache.
#include <algorithm>
#include <array>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/search/local_search/search/chunks.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search {
namespace {

// Stateless checks that turn a path, a query, matches or cached lines into one fact; only
// invalidate_file_cache_aliases changes its argument. A query verdict and a state string, as
// query_needs_visual and visual_state return them, are what visual_degrade_reasons combines. Both
// Markdown functions rely on heading_line_level, so they agree on what a heading is. Line numbers
// are 1-based, hence the minus one at each vector access.
constexpr std::array<std::string_view, 6> DERIVED_VISUAL_MARKERS = {
    "### Description (VLM)", "### Text (OCR)", "**图描述**:", "<!-- kavri:img", "> **Image text**:", "> **Image**:",
};

// The level of a heading line ("#{1,6}" then whitespace, from the first column).
std::optional<int> heading_line_level(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  // Seven hashes, or a line of nothing but hashes, is not a heading.
  if (hashes == 0 || hashes > 6 || hashes == line.size()) return std::nullopt;
  // Decodes one whole code point, so a multi-byte character after the hashes is not judged by its
  // first byte.
  const std::u32string next = rt::text::to_u32(rt::text::cp_prefix(line.substr(hashes), 1));
  if (next.empty() || !rt::text::isspace(next.front())) return std::nullopt;
  return static_cast<int>(hashes);
}

// The ASCII markers in code-point order, as whole words with an optional plural.
const rt::re::Pattern& visual_query_words() {
  // The word boundaries accept "images" but not "imagery"; the pattern is lower-case, so callers
  // must lower the query first.
  static const rt::re::Pattern pattern =
      rt::re::compile("\\b(?:chart|diagram|figure|graph|image|photo|plot|screenshot|visual)s?\\b");
  return pattern;
}

// Matched as plain substrings, because Chinese text puts no spaces between words for a boundary to
// find.
constexpr std::array<std::string_view, 7> VISUAL_QUERY_CJK_MARKERS = {
    "截图", "图表", "图片", "图像", "图里", "曲线", "图中",
};

}  // namespace

bool query_needs_visual(std::string_view query) {
  const std::string lowered = rt::text::lower(query);
  if (visual_query_words().search(lowered)) return true;
  for (std::string_view marker : VISUAL_QUERY_CJK_MARKERS) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The extension carries no dot here. A Markdown file without a fresh sidecar counts as "missing",
// as does a convertible binary, while htm and html fall through to "not_applicable".
std::string visual_state(const std::string& path) {
  if (conversion_cache::is_vision_sidecar(path)) return "available";
  const std::string ext = conversion_cache::detail::extension(path);
  if (ext == "md" && conversion_cache::has_fresh_vision_sidecar(path)) return "available";
  const auto& binary = conversion_cache::BINARY_CONVERTIBLE_EXTENSIONS();
  if (ext == "md" || (binary.count(ext) > 0 && ext != "htm" && ext != "html")) return "missing";
  return "not_applicable";
}

// For a visual query every state but "available" gives the reason, "not_applicable" included.
std::vector<std::string> visual_degrade_reasons(bool query_is_visual, std::string_view state) {
  if (query_is_visual && state != "available") return {"image_descriptions_missing"};
  return {};
}

bool derived_lines_have_visual_descriptions(const Lines& lines) {
  for (const std::string& line : lines) {
    for (std::string_view marker : DERIVED_VISUAL_MARKERS) {
      if (line.find(marker) != std::string::npos) return true;
    }
  }
  return false;
}

std::optional<std::string> source_metadata_header_from_matches(const std::vector<RgMatch>& file_matches) {
  for (const RgMatch& match : file_matches) {
    if (match.extractor != SOURCE_METADATA_EXTRACTOR) continue;
    const std::string content = rt::text::strip(match.content);
    if (!rt::text::startswith(rt::text::lower(rt::text::cp_prefix(content, 6)), "title:")) continue;
    // Cuts at the first colon, so "Title: A: B" yields "A: B"; an empty title lets the loop try
    // the next match.
    std::string title = rt::text::strip(std::string_view(content).substr(content.find(':') + 1));
    if (!title.empty()) return title;
  }
  return std::nullopt;
}

int markdown_section_end(const Lines& lines, int heading_line, int level) {
  const int total = static_cast<int>(lines.size());
  for (int n = heading_line + 1; n <= total; ++n) {
    const auto other = heading_line_level(lines[static_cast<std::size_t>(n - 1)]);
    if (other && *other <= level) return n - 1;
  }
  return total;
}

// Drops a heading hit when its section also holds a body hit: with hits 3 and 6 and a section
// spanning 3 to 8, only 6 remains. Input order is kept.
std::vector<int> prefer_markdown_body_hits(const Lines& lines, const semantic_window::SemanticFile& semantic_file,
                                           const std::vector<int>& hit_lines) {
  if (semantic_file.ext != ".md" && semantic_file.ext != ".markdown") return hit_lines;
  const int total = static_cast<int>(lines.size());
  auto in_file = [&](int hit) { return hit >= 1 && hit <= total; };
  std::vector<int> body;
  for (int hit : hit_lines) {
    if (in_file(hit) && !heading_line_level(lines[static_cast<std::size_t>(hit - 1)])) body.push_back(hit);
  }
  // With headings alone to show, the input comes back whole, out-of-range hits included.
  if (body.empty()) return hit_lines;
  // The binary searches below need sorted lines, and hit_lines may come in any order.
  std::sort(body.begin(), body.end());
  std::vector<int> kept;
  for (int hit : hit_lines) {
    if (!in_file(hit)) continue;
    const auto level = heading_line_level(lines[static_cast<std::size_t>(hit - 1)]);
    if (!level) {
      kept.push_back(hit);
      continue;
    }
    const int end = markdown_section_end(lines, hit, *level);
    auto first = std::lower_bound(body.begin(), body.end(), hit);
    auto past = std::upper_bound(body.begin(), body.end(), end);
    // An empty range means no body hit lies between the heading and its section end.
    if (first >= past) kept.push_back(hit);
  }
  return kept;
}

// An absent kind and "raw_text" share the bare path as key; other kinds follow a NUL, which cannot
// occur in a file path.
std::string line_space_key(std::string_view file_path, const std::optional<std::string>& source_kind) {
  if (!source_kind || *source_kind == "raw_text") return std::string(file_path);
  std::string key(file_path);
  key.push_back('\0');
  key += *source_kind;
  return key;
}

// Keys stay in the map with a null value, so the loop never erases while iterating.
void invalidate_file_cache_aliases(FileCache& file_cache, const FileCacheValue& entry) {
  // The argument may be one of the cache's own values: compare by the raw address.
  const FileCacheEntry* target = entry.get();
  if (target == nullptr) return;
  for (auto& [key, value] : file_cache) {
    if (value.get() == target) value = nullptr;
  }
}

}  // namespace kavri::local_search::search
