// The sections of one text file: the "#" headings of a Markdown-like document and
// the definitions (functions, classes, types) that begin a line of a source file,
// each with a title and a 1-based, inclusive line range.
//
// Sections come from the file's head only (its first MiB, and of that its first
// 2000 lines), so a section that runs past the head ends at the last line read.
// Query mode scores sections against the query tokens and shows a file's best two
// (top_sections); the directory and file maps turn a selected file's sections into
// section nodes and a listed file's sections into its summary (summarize_file); the
// map builder reads a selected file's head with the same limits to tell when the
// sections cannot see the whole file. Only titles and line numbers leave here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::source_map {

// Head lines kept of a file.
inline constexpr std::int64_t MAX_SOURCE_LINE_READ = 2000;
// Head bytes read of a file.
inline constexpr std::size_t MAX_SOURCE_BYTE_READ = 1048576;

struct Section {
  std::string title;           // heading text, or the bare symbol name
  std::int64_t start_line = 0;  // line of the heading or definition, 1-based
  std::int64_t end_line = 0;    // last line, inclusive
  int level = 1;               // number of "#" for a heading; 1 for a symbol
  std::string kind;            // "heading" or "symbol"
  double score = 0.0;          // the title's query score; 0.0 without tokens

  friend bool operator==(const Section&, const Section&) = default;
};

// The first MAX_SOURCE_LINE_READ navigation lines of the file's first
// MAX_SOURCE_BYTE_READ bytes, decoded as UTF-8 with U+FFFD for every ill-formed
// sequence (one cut by the byte limit too); a byte-order mark stays as U+FEFF.
// Symbolic links are followed. Failures to open or read raise the OSError.
std::vector<std::string> read_head_lines(const std::string& path);

// The sections of the file at path, in line order, scored with the query tokens
// (empty for a map without a query). A file that is not text-like is not opened
// and has none; a text-like file is read, and has none when it is empty or neither
// Markdown nor code. Failures to open or read raise the OSError unchanged.
std::vector<Section> extract_sections(const std::string& path, const std::vector<std::string>& tokens);

// Heading sections of head lines: "#" to "######" at the very start of a line and
// white space after, outside ``` fences. A heading ends before the next heading of
// the same or a higher level, else at the last head line.
std::vector<Section> extract_markdown_sections(const std::vector<std::string>& lines,
                                               const std::vector<std::string>& tokens);

// Symbol sections of head lines for a lower-cased extension with its dot; each
// symbol ends before the next one, the last at the last head line.
std::vector<Section> extract_code_sections(const std::vector<std::string>& lines, std::string_view ext,
                                           const std::vector<std::string>& tokens);

// The symbol that one line defines for the extension, if any.
std::optional<std::string> symbol_name(std::string_view line, std::string_view ext);

// The limit best sections: score descending, then start line ascending, stably.
std::vector<Section> top_sections(const std::vector<Section>& sections, std::size_t limit);

// "sections: " and the first five titles joined by ", ", then "; +N more" when
// there are more; absent without sections.
std::optional<std::string> summarize_file(const std::vector<Section>& sections);

}  // namespace kavri::source_map
