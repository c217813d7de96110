// What text a row shows: its body under its structural header, capped with a
// visible marker, image references made absolute at this output boundary.
#include <sys/stat.h>

#include <charconv>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/search/formatter/formatter.h"
#include "kavri/documents/image_augment/refs.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::formatter {

namespace re = rt::re;
namespace text = rt::text;

namespace {

constexpr std::string_view TRUNCATED = "[truncated]";

// Matches an image reference still open at the end of the text, such as "![x](a.p" with no closing
// parenthesis.
const re::Pattern& incomplete_img_tail_re() {
  static const re::Pattern p = re::compile(R"re(!\[[^\]]*\]\([^)]*$)re");
  return p;
}
// Matches the leading label of a single line or a range, such as "L12: ", "L3-L7: " or "L3-7: ",
// with at most one blank after the colon.
const re::Pattern& virtual_line_prefix_re() {
  static const re::Pattern p = re::compile(R"re(^L0*\d+(?:-L?0*\d+)?:[ \t]?)re");
  return p;
}
// Accepts single-line labels only, not ranges. Leading zeros stay outside the captured number, so
// "L007: x" yields "7" and "x".
const re::Pattern& numbered_line_re() {
  static const re::Pattern p = re::compile(R"re(^L0*(\d+):[ \t]?(.*)$)re");
  return p;
}

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Trailing slashes are removed from the parent, but the root survives: "/a/b" gives "/a", "/a"
// gives "/", and a bare name gives ".".
std::string parent_dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string head = path.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.pop_back();
  return head.empty() ? "/" : head;
}

std::string join_lines(const std::vector<std::string>& lines) { return text::join("\n", lines); }

}  // namespace

// The limit counts code points, not bytes, and zero or less means no limit. A cut inside an image
// reference drops the whole reference: "see ![x](a.png)" with limit 12 is first cut to "see
// ![x](a.p" and then returned as "see".
std::string safe_truncate_snippet(std::string_view input, std::int64_t limit) {
  if (limit <= 0 || text::cp_len(input) <= static_cast<std::size_t>(limit)) return std::string(input);
  const std::string cut = text::cp_prefix(input, static_cast<std::size_t>(limit));
  const auto open = incomplete_img_tail_re().search(cut);
  if (!open) return cut;
  return text::rstrip(std::string_view(cut).substr(0, static_cast<std::size_t>(open->start_byte())));
}

std::string rewrite_snippet_image_refs(const SearchResult& result, std::string_view input) {
  // Remote and web rows, and rows without a path, have no local file to resolve image references
  // against, so their text is left alone.
  if (input.empty() || non_empty(result.remote_source_kind) || result.is_web || result.file_path.empty())
    return std::string(input);
  std::string anchor = result.file_path;
  // A relative path needs an absolute project root to hang from; without one it is resolved
  // against the working directory. For a root "/d/notes.md" that is a file, the row "notes.md" is
  // anchored in "/d".
  if (!anchor.starts_with('/')) {
    const std::string root = result.project_path.value_or("");
    if (!root.empty() && root.starts_with('/')) {
      // A single-file root's rows are relative to the file's directory.
      anchor = rt::fsio::join_path(is_directory(root) ? root : parent_dir(root), result.file_path);
    } else {
      anchor = rt::fsio::abspath(result.file_path);
    }
  }
  // A converted document's images lie beside its derived text.md, not beside it.
  if (result.source_kind.value_or("") == "derived_text" && input.find("![") != std::string_view::npos)
    if (auto derived = conversion_cache::cache_path(anchor)) anchor = *derived;
  return image_augment::refs::rewrite_image_refs_to_absolute(anchor, input);
}

std::string raw_content(const SearchResult& result) { return rewrite_snippet_image_refs(result, result.content); }

// An empty display_content counts as missing and falls back to the row's raw content.
std::string display_content(const SearchResult& result) {
  if (non_empty(result.display_content)) return rewrite_snippet_image_refs(result, *result.display_content);
  return raw_content(result);
}

// Caps a header by bytes, marker included. With max_bytes 20, the line "L1: abcd" (8 bytes) still
// fits, because 8 + 1 + 11 for the newline and marker is exactly 20; any further line is dropped.
// A budget no larger than the marker returns a prefix of the marker.
std::string truncate_header_utf8_lines(std::string_view input, std::int64_t max_bytes) {
  if (max_bytes <= 0 || input.empty()) return "";
  const auto budget = static_cast<std::size_t>(max_bytes);
  if (input.size() <= budget) return std::string(input);
  if (TRUNCATED.size() >= budget) return std::string(TRUNCATED.substr(0, budget));
  std::vector<std::string> taken;
  std::size_t used = 0;
  for (std::string& line : text::splitlines(input)) {
    const std::size_t sep = taken.empty() ? 0 : 1;
    // Whole lines only, so a capped header never ends in half an "L<n>: " record.
    if (used + sep + line.size() + 1 + TRUNCATED.size() > budget) break;
    used += sep + line.size();
    taken.push_back(std::move(line));
  }
  // If even the first line is too long, the marker stands alone rather than after a partial line.
  if (taken.empty()) return std::string(TRUNCATED);
  taken.emplace_back(TRUNCATED);
  return join_lines(taken);
}

// Builds the text in two steps, body first and then header. A whole document or a complete fenced
// block is never cut, an incomplete block with a reason ends in a marker, and other bodies get the
// plain byte cap.
std::string formatted_content(const SearchResult& result) {
  const std::string shown = uses_virtual_lines(result) ? raw_content(result) : display_content(result);
  const std::string scope = result.content_scope.value_or("");
  // content_complete has three states here. When it is unset, a fenced block is neither complete
  // nor marked incomplete and is capped like an ordinary snippet.
  const bool complete_scope = (scope == "fenced_block" && result.content_complete == true) || scope == "document";
  std::optional<std::string> incomplete_marker;
  if (scope == "fenced_block" && result.content_complete == false && non_empty(result.truncation_reason))
    incomplete_marker = "[fenced block incomplete: " + *result.truncation_reason + "]";

  const auto snippet_cap = static_cast<std::ptrdiff_t>(semantic_window::MAX_RENDERED_SNIPPET_BYTES);
  std::string body;
  if (complete_scope) {
    body = shown;
  } else if (incomplete_marker) {
    // The marker and its newline are paid for out of the snippet cap, so appending them does not
    // push the body past it. If no content fits beside the marker, the marker is shown alone.
    const auto reserve = static_cast<std::ptrdiff_t>(incomplete_marker->size() + 1);
    const std::string cut = semantic_window::truncate_utf8_bytes(shown, std::max<std::ptrdiff_t>(0, snippet_cap - reserve));
    body = cut.empty() ? *incomplete_marker : cut + "\n" + *incomplete_marker;
  } else {
    body = semantic_window::truncate_utf8_bytes(shown, snippet_cap);
  }

  const std::string header = result.header.value_or("");
  if (text::strip(header).empty()) return body;
  // Image references are rewritten before the cap is applied, because absolute paths can be longer
  // and the cap must hold for the text actually shown.
  const std::string capped_header = truncate_header_utf8_lines(
      rewrite_snippet_image_refs(result, header), static_cast<std::int64_t>(MAX_FORMATTED_HEADER_BYTES));
  // Returning here keeps a complete scope away from the total cap at the end, which could cut its
  // body. The header is still capped.
  if (complete_scope) return capped_header + "\n---\n" + body;

  // The shared formatter takes a whole row, so a copy carries the capped pieces. Both content
  // fields are set, so the capped body is used whichever one it reads.
  SearchResult view = result;
  view.content = body;
  view.display_content = body;
  view.header = capped_header;
  std::string combined = models::format_content(view);
  if (uses_virtual_lines(result)) {
    // Header line numbers of a URL or remote row are navigation hints: drop them.
    std::vector<std::string> lines = text::splitlines(combined);
    // Only as many leading lines as the header has are treated, so labels in the body below stay.
    // The min guards against combined text with fewer lines than the header.
    const std::size_t k = std::min(text::splitlines(capped_header).size(), lines.size());
    for (std::size_t i = 0; i < k; ++i) lines[i] = virtual_line_prefix_re().sub("", lines[i], 1);
    combined = join_lines(lines);
  }
  return semantic_window::truncate_utf8_bytes(
      combined, static_cast<std::ptrdiff_t>(MAX_FORMATTED_HEADER_BYTES + semantic_window::MAX_RENDERED_SNIPPET_BYTES +
                                            FORMAT_CONTENT_SEPARATOR_BYTES));
}

// Maps each cited line number to its text and skips lines without a single-line label. For "L5: a"
// followed by "note" the map holds just 5 with "a".
std::map<std::int64_t, std::string> numbered_lines(std::string_view input) {
  std::map<std::int64_t, std::string> out;
  for (const std::string& line : text::splitlines(input)) {
    const auto m = numbered_line_re().fullmatch(line);
    if (!m) continue;
    const std::string digits = m->group(1).value_or("");
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Digits of other scripts or a number beyond 64 bits cite no line of a file.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    // emplace does not overwrite, so when a number occurs twice the first text is kept.
    out.emplace(number, m->group(2).value_or(""));
  }
  return out;
}

}  // namespace kavri::formatter
