// Image references in Markdown text.
//
// Snippets hold image references relative to the file they were read from (a
// converted document's text.md points into its images/ folder), while whoever
// reads search results (agents over MCP, the HTTP server, editors) has a working
// directory of its own. The result formatter therefore makes those references
// absolute once, at the output boundary, through rewrite_image_refs_to_absolute.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::image_augment::refs {

// Every standard reference ![alt](target) or ![alt](target "title") whose target
// is a plain relative path is rewritten to the absolute path of that target beside
// `file_path`, percent-decoded and then escaped so that it still parses as a link
// target. The text comes back unchanged when `file_path` is empty, not absolute or
// a web address, or when the text holds no "![". Purely lexical; never raises.
std::string rewrite_image_refs_to_absolute(std::string_view file_path, std::string_view text);

// "%", space, "(", ")", "<" and ">" written as %25, %20, %28, %29, %3C and %3E, in
// that order, so that a decoded path can stand as a Markdown link target.
std::string escape_markdown_url(std::string_view path);

// A single image reference found in markdown.
struct ImageRef {
  std::int64_t line = 0;  // 1-based, lines separated by LF
  std::string url;        // as written (standard), trimmed path (wiki), definition target (reference)
  std::string caption;
  std::string ref_type;  // "standard", "wiki" or "reference"

  bool operator==(const ImageRef&) const = default;
};

// Every standard, wikilink and reference-style image of the document outside front
// matter, fenced and indented code, math blocks, HTML comments and inline code, in
// document order (per line: standard, then wiki, then reference-style). A
// reference-style image without a definition is skipped with a warning. Never fails.
std::vector<ImageRef> extract_image_refs(std::string_view content);

}  // namespace kavri::image_augment::refs
