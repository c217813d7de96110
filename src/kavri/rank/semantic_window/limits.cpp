// Per-file preparation, window limits, the language tables and the line patterns.
#include <algorithm>
#include <map>

#include "kavri/rank/code_grammars.h"
#include "kavri/rt/log.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::semantic_window {
namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.semantic_window");
  return log;
}

using NodeKinds = std::set<std::string, std::less<>>;

// Keys are lower case with the leading dot, the form extension_of returns. The values are the
// names used both for definition_nodes and for choosing a parser, so a new entry needs a matching
// name in each.
const std::map<std::string, std::string, std::less<>>& ext_to_lang() {
  static const std::map<std::string, std::string, std::less<>> table{
      {".py", "python"}, {".js", "javascript"}, {".jsx", "javascript"}, {".ts", "typescript"},
      {".tsx", "tsx"},   {".go", "go"},         {".rs", "rust"},        {".java", "java"},
      {".c", "c"},       {".cpp", "cpp"},       {".cc", "cpp"},         {".kt", "kotlin"},
      {".kts", "kotlin"}, {".swift", "swift"},  {".m", "objc"},         {".mm", "objc"},
  };
  return table;
}

// Node type names per language, as the tree-sitter grammars spell them; a misspelt name simply
// never matches. The less<> comparator lets sets be searched with a string_view without building a
// string.
const std::map<std::string, NodeKinds, std::less<>>& definition_nodes() {
  static const NodeKinds typescript{"abstract_class_declaration", "class_declaration",
                                    "enum_declaration",           "function_declaration",
                                    "generator_function_declaration", "interface_declaration",
                                    "method_definition",          "type_alias_declaration"};
  static const std::map<std::string, NodeKinds, std::less<>> table{
      {"python", {"class_definition", "decorated_definition", "function_definition"}},
      {"javascript",
       {"class_declaration", "export_statement", "function_declaration", "generator_function_declaration",
        "method_definition"}},
      {"typescript", typescript},
      {"tsx", typescript},
      {"go", {"function_declaration", "method_declaration", "type_declaration"}},
      {"rust", {"enum_item", "function_item", "impl_item", "macro_definition", "struct_item", "trait_item"}},
      {"java",
       {"class_declaration", "compact_constructor_declaration", "constructor_declaration", "enum_declaration",
        "interface_declaration", "method_declaration", "record_declaration"}},
      {"c", {"enum_specifier", "function_definition", "struct_specifier"}},
      {"cpp", {"class_specifier", "function_definition", "namespace_definition", "struct_specifier"}},
      {"kotlin", {"class_declaration", "function_declaration", "object_declaration", "secondary_constructor"}},
      {"swift",
       {"class_declaration", "deinit_declaration", "function_declaration", "init_declaration", "protocol_declaration",
        "subscript_declaration"}},
      {"objc", {"class_implementation", "class_interface", "function_definition", "method_definition"}},
  };
  return table;
}

// Sets only the is_text flag; the Markdown steps of preparation test the suffix themselves.
const NodeKinds TEXT_EXTS{".adoc", ".markdown", ".md", ".org", ".rst", ".txt"};

// The lower-cased suffix of the final path component from its last dot, as
// Python's os.path.splitext sees it (leading dots do not start a suffix).
std::string extension_of(std::string_view file_path) {
  const std::size_t slash = file_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  std::size_t lead = 0;
  while (lead < name.size() && name[lead] == '.') ++lead;
  const std::size_t dot = name.rfind('.');
  // Leading dots are counted first, so ".bashrc" has its last dot at 0, before lead 1, and gets no
  // suffix, while "..a.txt" gives ".txt".
  if (dot == std::string_view::npos || dot < lead) return {};
  return rt::text::lower(name.substr(dot));
}

// Group 1 is the whole marker run, whose length decides what can close it; group 2 is the rest of
// the line. At most three leading spaces are allowed.
const rt::re::Pattern& fence_re() {
  static const rt::re::Pattern re = rt::re::compile("^ {0,3}(`{3,}|~{3,})(.*)$");
  return re;
}

// Needs at least two dash cells with a bar between them: "---|:-:" matches, a plain "---" rule
// does not.
const rt::re::Pattern& table_separator_re() {
  static const rt::re::Pattern re =
      rt::re::compile(R"(^\s*\|?(?:\s*:?-+:?\s*\|)+\s*:?-+:?\s*\|?\s*$)");
  return re;
}

}  // namespace

// Negative context counts as 0. The second value is twice the radius but at least 1: 3 gives 3 and
// 6, 0 gives 0 and 1.
WindowLimits compute_window_limits(int context_lines) {
  const int radius = std::max(0, context_lines);
  return WindowLimits{radius, std::max(1, 2 * radius)};
}

// An empty directory means that spans are parsed afresh, without the span cache.
SemanticFile prepare_semantic_file(const Lines& lines, const std::string& file_path) {
  return prepare_semantic_file(lines, file_path, std::filesystem::path());
}

// Fills just what the suffix calls for: language and definition spans for known code, fences and
// their mask for Markdown. The remaining optional fields stay unset, and callers test them before
// use.
SemanticFile prepare_semantic_file(const Lines& lines, const std::string& file_path,
                                   const std::filesystem::path& span_cache_dir) {
  SemanticFile file;
  file.file_path = file_path;
  file.ext = extension_of(file_path);
  if (const auto it = ext_to_lang().find(file.ext); it != ext_to_lang().end()) file.lang = it->second;
  file.is_text = TEXT_EXTS.count(file.ext) > 0;
  if (file.lang) {
    if (const auto it = definition_nodes().find(*file.lang); it != definition_nodes().end() && !it->second.empty()) {
      // May be null when no parser or tree is available, although ast_defs is still set below.
      file.definition_spans = span_cache_dir.empty()
                                  ? detail::parse_definition_spans(lines, *file.lang, it->second)
                                  : detail::cached_definition_spans(span_cache_dir, lines, file_path, *file.lang,
                                                                    it->second);
      file.ast_defs = it->second;
    }
  }
  if (file.ext == ".md" || file.ext == ".markdown") {
    file.markdown_fences = markdown_fence_spans(lines);
    // Reuses the spans just found, which saves a second scan of the file.
    file.fence_mask = detail::fenced_line_mask(lines, &*file.markdown_fences);
  }
  return file;
}

// Scans once with at most one open fence, since fences do not nest. Spans come out in line order
// with 1-based line numbers that include the marker lines.
std::vector<MarkdownFenceSpan> markdown_fence_spans(const Lines& lines) {
  std::vector<MarkdownFenceSpan> spans;
  std::optional<MarkdownFenceSpan> open;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int line_no = static_cast<int>(i + 1);
    const auto m = fence_re().match(lines[i]);
    if (open) {
      if (!m) continue;
      const std::string run = *m->group(1);
      // A closing line needs the same marker character, a run at least as long as the opening one,
      // and nothing but white space after it. Three backticks therefore do not close a block
      // opened with four; such a line is content.
      if (run.substr(0, 1) == open->marker && static_cast<int>(run.size()) >= open->marker_length &&
          rt::text::strip(*m->group(2)).empty()) {
        open->end_line = line_no;
        spans.push_back(*open);
        open.reset();
      }
      continue;
    }
    if (!m) continue;
    const std::string run = *m->group(1);
    // A backtick fence may not have another backtick later on its line: "```x```" is inline code.
    // Tilde fences have no such limit.
    if (run[0] == '`' && m->group(2)->find('`') != std::string::npos) continue;
    open = MarkdownFenceSpan{line_no, std::nullopt, run.substr(0, 1), static_cast<int>(run.size())};
  }
  // A fence still open at the end keeps an empty end_line, which fenced_line_mask reads as running
  // to the last line.
  if (open) spans.push_back(*open);
  return spans;
}

namespace detail {

bool is_blank(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    // next_cp moves pos past the character it decodes, which is what advances the loop. An empty
    // line never enters it and counts as blank.
    if (!rt::text::isspace(rt::text::next_cp(line, pos))) return false;
  }
  return true;
}

std::optional<int> heading_level(std::string_view line) {
  // "^(#{1,6})\s+": a run of one to six number signs followed by white space.
  std::size_t run = 0;
  while (run < line.size() && line[run] == '#') ++run;
  // A run that fills the line has no white space after it and is rejected, so "##" is no heading,
  // nor is "#tag", while "## x" gives 2. An indented line has a run of 0.
  if (run < 1 || run > 6 || run >= line.size()) return std::nullopt;
  std::size_t pos = run;
  if (!rt::text::isspace(rt::text::next_cp(line, pos))) return std::nullopt;
  return static_cast<int>(run);
}

bool is_markdown_table_separator_line(std::string_view line) {
  // The pattern cannot match without a bar, so this quick test spares most lines the regular
  // expression without changing the result.
  if (line.find('|') == std::string_view::npos) return false;
  return table_separator_re().match(line).has_value();
}

bool is_markdown_table_row_line(std::string_view line) {
  // The row pattern "^\s*\|?(?:[^|\n]*\|)+[^|\n]*\|?\s*$" accepts exactly the
  // lines (which hold no line feed) that contain a vertical bar.
  if (line.find('|') == std::string_view::npos || line.find('\n') != std::string_view::npos) return false;
  // Separator lines also contain bars but are not rows: "a | b" is accepted, "--- | ---" is not.
  return !is_markdown_table_separator_line(line);
}

// Marks fence lines and their content alike. Span 2 to 4 sets indices 1 to 3. Passing null
// computes the spans here.
std::vector<bool> fenced_line_mask(const Lines& lines, const std::vector<MarkdownFenceSpan>* spans) {
  std::vector<MarkdownFenceSpan> computed;
  if (spans == nullptr) {
    computed = markdown_fence_spans(lines);
    spans = &computed;
  }
  std::vector<bool> mask(lines.size(), false);
  const int total = static_cast<int>(lines.size());
  for (const MarkdownFenceSpan& span : *spans) {
    // Clamped to the file, so spans that reach past these lines cannot write outside the mask.
    const int last = std::min(total, span.end_line.value_or(total));
    for (int n = std::max(1, span.start_line); n <= last; ++n) mask[static_cast<std::size_t>(n - 1)] = true;
  }
  return mask;
}

std::shared_ptr<const DefinitionSpans> parse_definition_spans(const Lines& lines, const std::string& language,
                                                              const std::set<std::string, std::less<>>& defs) {
  // The tree is many times the size of the file: only its definition spans stay.
  const auto tree = parse_ast(lines, language);
  if (!tree) return nullptr;
  // The tree is released when this function returns, so whatever the spans need must be taken from
  // the root during construction.
  return std::make_shared<const DefinitionSpans>(tree->root(), lines, defs);
}

std::shared_ptr<const SyntaxTree> parse_ast(const Lines& lines, const std::string& language) {
  const code_grammars::Parser parser = code_grammars::get_parser(language);
  if (!parser) return nullptr;
  // Joined with one line feed per break, so row r of the tree is lines[r], the mapping that line
  // lookups by row depend on.
  const std::string text = rt::text::join("\n", lines);
  // The null argument means there is no earlier tree to reuse, so the whole text is parsed.
  TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
  // Source with syntax errors still yields a tree, with error nodes in it; null means that the
  // parse itself did not complete.
  if (tree == nullptr) {
    logger().debug("tree-sitter parse failed for {}", language);
    return nullptr;
  }
  return std::make_shared<const SyntaxTree>(tree);
}

}  // namespace detail
}  // namespace kavri::semantic_window
