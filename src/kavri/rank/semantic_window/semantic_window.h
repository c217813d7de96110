// Semantic snippet windows: from the hit lines of one file to readable windows and
// the rendered snippets that scoring, reranking and users read.
//
// The candidate builder of local search prepares one SemanticFile per file
// (prepare_semantic_file: extension, language, the definition spans of one parse of
// the whole file, Markdown fence spans and mask) and one WindowLimits per search
// (compute_window_limits, from the context-lines value). find_semantic_windows then turns the file's hit
// lines into candidate windows: the enclosing definition of code, the Markdown
// table or section, the paragraph of other prose, one line per record of a
// line-record file, or a fixed window; dense hit clusters are widened, windows are
// cut to the chunk limit and merged. render_candidate_snippet renders each window
// as a RenderedSnippet: a raw view (plain lines, read by lexical scoring) and a
// display view ("L<n>: " lines, read by the reranker and the user), each held to
// 4096 UTF-8 bytes, plus the primary line span. extract_structural_header lists the
// enclosing definitions or headings of a hit as line-numbered lines, each held to
// the per-line cap of a snippet.
//
// The caller owns three per-file caches, keyed by hit line and shared across all
// query plans of a search: the hit-window cache (written only by
// resolve_hit_window, read by the renderers), the outline cache (heading ancestry)
// and the header cache. They are plain maps used without locks on the caller's
// thread, and must not outlive the line list they were built from.
//
// A code file's syntax tree lives only inside prepare_semantic_file: the enclosing
// definitions of every line are taken from it in one pass (DefinitionSpans) and the
// tree is freed, so a search keeps a few bytes per definition instead of a tree
// many times the size of the file. A SemanticFile is immutable once built and may
// be prepared on any thread.
//
// The byte caps and UTF-8-safe truncation helpers are also used directly by the
// ripgrep ranker for over-long match lines.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavri::semantic_window {

// A pair (start, end) of 1-based line numbers, both inclusive.
using Window = std::pair<int, int>;
using Lines = std::vector<std::string>;

// ---- Constants --------------------------------------------------------------

inline constexpr int DEFAULT_CONTEXT_LINES = 20;
inline constexpr int CLUSTER_GAP = 50;
inline constexpr int MIN_CLUSTER_HITS = 3;
inline constexpr int DEFAULT_FALLBACK_WINDOW = 10;
inline constexpr int CODE_PROTOTYPE_MAX_LINES = 12;
inline constexpr int MARKDOWN_LEADING_SECTION_MAX_START_LINE = 20;
inline constexpr std::size_t MARKDOWN_LEADING_SECTION_MIN_CHARS = 900;
// The UTF-8 byte cap of one rendered snippet view.
inline constexpr std::size_t MAX_RENDERED_SNIPPET_BYTES = 4096;
// The UTF-8 byte cap of one physical line inside a rendered snippet.
inline constexpr std::size_t MAX_RENDERED_LINE_BYTES = MAX_RENDERED_SNIPPET_BYTES / 2;
inline constexpr std::string_view TRUNCATION_MARKER = "\n[truncated]";
inline constexpr std::string_view LINE_TRUNCATION_PREFIX = "[truncated] ";
inline constexpr std::string_view LINE_TRUNCATION_SUFFIX = " [truncated]";
inline constexpr int MAX_MANDATORY_STRUCTURAL_LINES = 32;
inline constexpr int IMAGE_PIN_MAX_LOOKBACK = 20;

// ---- Records ----------------------------------------------------------------

// A parsed syntax tree; the nodes of root() stay valid as long as the tree lives.
class SyntaxTree {
 public:
  explicit SyntaxTree(TSTree* tree) noexcept : tree_(tree) {}
  ~SyntaxTree() { ts_tree_delete(tree_); }
  SyntaxTree(const SyntaxTree&) = delete;
  SyntaxTree& operator=(const SyntaxTree&) = delete;
  TSNode root() const noexcept { return ts_tree_root_node(tree_); }

 private:
  TSTree* tree_;
};

// One CommonMark fenced code block, delimiter lines included.
struct MarkdownFenceSpan {
  int start_line = 0;
  std::optional<int> end_line;  // absent: never closed, runs to the end of the file
  std::string marker;           // "`" or "~"
  int marker_length = 0;
  bool operator==(const MarkdownFenceSpan&) const = default;
};

// The enclosing definitions of every line of one parsed code file, as the file's
// syntax tree answers them: definition_window is what detail::ast_window_for_hit
// gives for the line, ancestor_lines the line numbers of what
// detail::collect_definition_ancestors gives. Built from the tree in one pass over
// the lines, then independent of it; the answers hold for the lines it was built
// from. Lines with the same answers share one run.
class DefinitionSpans {
 public:
  DefinitionSpans() = default;
  DefinitionSpans(TSNode root, const Lines& lines, const std::set<std::string, std::less<>>& defs);

  // The innermost enclosing definition of the 1-based line, or none (also for a
  // line outside the file).
  std::optional<Window> definition_window(int hit_line) const;
  // The first lines of the enclosing definitions, outermost first, without repeats.
  std::vector<int> ancestor_lines(int hit_line) const;
  int line_count() const noexcept { return line_count_; }
  std::size_t run_count() const noexcept { return runs_.size(); }
  bool operator==(const DefinitionSpans&) const = default;

  // The record as bytes, and back: from_bytes gives none for bytes that are not a
  // whole record whose runs stay inside the file and the ancestor pool.
  std::string to_bytes() const;
  static std::optional<DefinitionSpans> from_bytes(std::string_view bytes);

 private:
  struct Run {
    int first_line = 0;
    int window_start = 0;  // 0: no enclosing definition
    int window_end = 0;
    std::uint32_t ancestors_begin = 0;
    std::uint32_t ancestors_size = 0;
    bool operator==(const Run&) const = default;
  };
  const Run* run_at(int hit_line) const;
  void append(int line, std::optional<Window> window, const std::vector<int>& ancestors);

  int line_count_ = 0;
  std::vector<Run> runs_;
  std::vector<int> ancestor_pool_;
};

// The prepared per-file record; built once per file and only read afterwards.
struct SemanticFile {
  std::string file_path;
  std::string ext;
  std::optional<std::string> lang;
  bool is_text = false;
  // Present when the file's language has definition kinds and its parse succeeded.
  std::shared_ptr<const DefinitionSpans> definition_spans;
  std::set<std::string, std::less<>> ast_defs;
  std::optional<std::vector<MarkdownFenceSpan>> markdown_fences;
  std::optional<std::vector<bool>> fence_mask;
};

struct WindowLimits {
  int context_lines = DEFAULT_CONTEXT_LINES;
  int max_chunk_lines = 2 * DEFAULT_CONTEXT_LINES;
  bool operator==(const WindowLimits&) const = default;
};

struct RenderedSnippet {
  std::string raw_content;
  std::string display_content;
  int primary_start_line = 0;
  int primary_end_line = 0;
  int selected_line_count = 0;
  bool operator==(const RenderedSnippet&) const = default;
};

// One evidence-window family: every hit with `radius` lines on each side, kept
// within clip_start..clip_end.
struct EvidenceSpec {
  std::vector<int> hits;
  int clip_start = 0;
  int clip_end = 0;
  int radius = 0;
};

// Hit line -> (unit window, found by the syntax tree).
using HitWindowCache = std::unordered_map<int, std::pair<Window, bool>>;
// Hit line -> heading ancestry (line numbers, outermost first).
using OutlineCache = std::unordered_map<int, std::vector<int>>;
// Hit line -> structural header text, or absent.
using HeaderCache = std::unordered_map<int, std::optional<std::string>>;
// Line number -> the query terms matched on it.
using HitTermsByLine = std::unordered_map<int, std::vector<std::string>>;

// ---- Preparation and limits -------------------------------------------------

WindowLimits compute_window_limits(int context_lines = DEFAULT_CONTEXT_LINES);

SemanticFile prepare_semantic_file(const Lines& lines, const std::string& file_path);
// The same record, with the definition spans taken from (and stored into) the span
// cache in span_cache_dir when it is not empty.
SemanticFile prepare_semantic_file(const Lines& lines, const std::string& file_path,
                                   const std::filesystem::path& span_cache_dir);

// ---- Span cache ---------------------------------------------------------------
//
// The definition spans of a parse, kept across searches: one file per source file
// and language, named by a digest of (absolute path, language), holding the
// serialized DefinitionSpans with the key fields, a digest of the exact lines that
// were parsed and a grammar fingerprint. An entry is used only when all of them and
// its checksum match, so an edited file is parsed again however close its change
// came to the entry's write (no time stamps are trusted), and a corrupt, truncated,
// foreign or older entry is parsed again and replaced. Failures to read or write
// never fail the search: the file is parsed as without a cache.

// Entries larger than this are neither written nor read.
inline constexpr std::size_t MAX_SPAN_CACHE_ENTRY_BYTES = std::size_t{4} << 20;

// <user cache directory>/kavri/definition-spans.
std::filesystem::path default_span_cache_dir();

namespace detail {
// The definition spans of one fresh parse, or none when the parse fails.
std::shared_ptr<const DefinitionSpans> parse_definition_spans(const Lines& lines, const std::string& language,
                                                              const std::set<std::string, std::less<>>& defs);
// The same spans through the cache in dir: a sound entry for exactly these lines,
// else a fresh parse, stored for the next search.
std::shared_ptr<const DefinitionSpans> cached_definition_spans(const std::filesystem::path& dir, const Lines& lines,
                                                               const std::string& file_path,
                                                               const std::string& language,
                                                               const std::set<std::string, std::less<>>& defs);
// The entry file of one source file and language in the cache directory.
std::filesystem::path span_cache_entry_path(const std::filesystem::path& dir, std::string_view file_path,
                                            std::string_view language);
}  // namespace detail

// ---- Window search ----------------------------------------------------------

struct WindowSearchOptions {
  int fallback_window = DEFAULT_FALLBACK_WINDOW;
  const SemanticFile* prepared = nullptr;
  const std::vector<int>* cluster_hint_lines = nullptr;
  std::optional<WindowLimits> limits = std::nullopt;
  HitWindowCache* hit_window_cache = nullptr;
};

std::vector<Window> find_semantic_windows(const Lines& lines, const std::vector<int>& hit_lines,
                                          const std::string& file_path, const WindowSearchOptions& options = {});

// The window of one hit and whether the syntax tree found it; the only writer of
// the hit-window cache.
std::pair<Window, bool> resolve_hit_window(int hit, const Lines& lines, const SemanticFile& semantic_file,
                                           int fallback_window = DEFAULT_FALLBACK_WINDOW,
                                           HitWindowCache* hit_window_cache = nullptr);

// ---- Structural headers -----------------------------------------------------

struct HeaderOptions {
  const SemanticFile* prepared = nullptr;
  OutlineCache* outline_cache = nullptr;
  HeaderCache* header_cache = nullptr;
};

std::optional<std::string> extract_structural_header(const Lines& lines, int hit_line, const std::string& file_path,
                                                     const HeaderOptions& options = {});

// ---- Snippet rendering ------------------------------------------------------

struct SnippetOptions {
  int fallback_window = DEFAULT_FALLBACK_WINDOW;
  const SemanticFile* prepared = nullptr;
  std::optional<WindowLimits> limits = std::nullopt;
  HitWindowCache* hit_window_cache = nullptr;
  OutlineCache* outline_cache = nullptr;
  const HitTermsByLine* hit_terms_by_line = nullptr;
};

RenderedSnippet render_candidate_snippet(const Lines& lines, const std::vector<int>& hit_lines,
                                         const std::string& file_path, Window window,
                                         const SnippetOptions& options = {});

// The CommonMark fenced code blocks of a file, in file order.
std::vector<MarkdownFenceSpan> markdown_fence_spans(const Lines& lines);

// One line range as line-numbered display text (the range clamped into the file),
// or absent for an empty file.
std::optional<std::string> render_line_numbered(const Lines& lines, int start, int end);
// The same without any per-line cap and without the final strip.
std::optional<std::string> render_complete_line_numbered(const Lines& lines, int start, int end);

// text within max_bytes UTF-8 bytes: unchanged when it fits; otherwise its longest
// whole-code-point prefix of max_bytes - 12 bytes, trailing whitespace removed,
// then "\n[truncated]" (or only the first max_bytes bytes of that marker when the
// marker alone does not fit). "" for max_bytes <= 0 or empty text. The result
// formatter caps every row's body with it.
std::string truncate_utf8_bytes(std::string_view text, std::ptrdiff_t max_bytes);

namespace detail {

// ---- UTF-8 caps and line rendering ----

// As truncate_utf8_bytes but with the marker " [truncated]", and text itself for
// max_bytes <= 0.
std::string truncate_line_prefix_utf8_bytes(std::string_view text, std::ptrdiff_t max_bytes);

// A piece of text of at most max_bytes bytes around span (code-point offsets, end
// exclusive), with "[truncated] " in front when the span does not start the line
// and " [truncated]" behind when it does not end it. text itself when it fits or
// max_bytes <= 0.
std::string truncate_line_around_span_utf8_bytes(std::string_view text, std::pair<std::ptrdiff_t, std::ptrdiff_t> span,
                                                 std::ptrdiff_t max_bytes);

// The number of decimal digits of n, and one display line "L<n zero-padded>: text".
std::size_t digit_count(std::size_t n);
std::string display_line(int line_no, std::size_t width, std::string_view text);

// The code-point span of the earliest matched term on the line (longer wins on
// an equal start), or absent.
std::optional<std::pair<std::ptrdiff_t, std::ptrdiff_t>> first_hit_span(std::string_view line,
                                                                         const std::vector<std::string>* terms);
// One physical line as a snippet shows it: cut to 2048 bytes around its first
// matched term, or from its start.
std::string render_line_for_snippet(const std::string& line, int line_no, const HitTermsByLine* hit_terms_by_line);
std::string render_raw_ranges(const Lines& lines, const std::vector<Window>& ranges,
                              const HitTermsByLine* hit_terms_by_line = nullptr);
std::string render_display_ranges(const Lines& lines, const std::vector<Window>& ranges,
                                  const HitTermsByLine* hit_terms_by_line = nullptr);

// ---- Line patterns and Markdown structure ----

std::optional<int> heading_level(std::string_view line);
bool is_markdown_table_row_line(std::string_view line);
bool is_markdown_table_separator_line(std::string_view line);
bool is_blank(std::string_view line);

std::vector<bool> fenced_line_mask(const Lines& lines, const std::vector<MarkdownFenceSpan>* spans = nullptr);
std::vector<int> markdown_outline_lines_for_hit(const Lines& lines, int hit, const std::vector<bool>* fences = nullptr);
std::vector<int> cached_markdown_outline(const Lines& lines, int hit, OutlineCache* cache,
                                         const std::vector<bool>* fences = nullptr);
std::optional<Window> markdown_table_window_for_hit(const Lines& lines, int hit, int total,
                                                    const std::vector<bool>* fences = nullptr);
Window markdown_window_for_hit(const Lines& lines, int hit, int total, const std::vector<bool>* fences = nullptr);
bool window_is_markdown_table(const Lines& lines, Window window, const std::vector<bool>* fences = nullptr);
std::optional<Window> markdown_context_prefix_before_block(const Lines& lines, int block_start, int hit, int max_lines,
                                                           const std::vector<bool>* fences = nullptr);
Window expand_short_leading_markdown_window(const Lines& lines, Window window, int total);

// ---- Syntax tree ----

// The whole file parsed as one text, or null when the language has no grammar or
// the parse fails.
std::shared_ptr<const SyntaxTree> parse_ast(const Lines& lines, const std::string& language);
std::pair<TSPoint, TSPoint> line_point_range(std::string_view line, int row);
std::optional<TSNode> definition_node_for(TSNode node, const std::set<std::string, std::less<>>& defs);
// definition_node_for over a chain of ancestors (chain[0] the root, each node the
// parent of the next): the index of the definition found for chain[i], if any.
std::optional<std::size_t> chain_definition_index(const std::vector<TSNode>& chain, std::size_t i,
                                                  const std::set<std::string, std::less<>>& defs);
std::optional<Window> ast_window_for_hit(TSNode root, const Lines& lines, int hit_line,
                                         const std::set<std::string, std::less<>>& defs);
std::vector<std::pair<int, std::string>> collect_definition_ancestors(TSNode root, const Lines& lines, int hit_line,
                                                                      const std::set<std::string, std::less<>>& defs);
std::optional<std::string> format_header_lines(const std::vector<std::pair<int, std::string>>& ancestors,
                                               int total_lines);

// ---- Text windows, truncation and merge ----

int hit_within_lines(int hit, const Lines& lines);
Window paragraph_window_for_hit(const Lines& lines, int hit, int total);
Window indent_window_for_hit(const Lines& lines, int hit, int total);
Window text_window_for_hit(const Lines& lines, int hit, std::string_view ext, int total,
                           const std::vector<bool>* fences = nullptr);
Window truncate_window(Window window, int hit, int total_lines, int max_chunk_lines = 40);
std::vector<Window> merge_windows(std::vector<Window> windows, int max_span = 0, bool merge_adjacent = false);
std::unordered_map<int, Window> build_cluster_map(const std::vector<int>& hint_lines, int gap = CLUSTER_GAP,
                                                  int min_hits = MIN_CLUSTER_HITS);

// ---- Ranges, evidence and finalization ----

std::vector<Window> normalize_ranges(const std::vector<Window>& ranges, int total_lines);
int range_total_lines(const std::vector<Window>& ranges);
std::vector<int> line_numbers_from_ranges(const std::vector<Window>& ranges);
std::vector<int> structural_line_numbers(const Lines& lines, const std::vector<Window>& ranges);
std::vector<Window> expand_evidence_specs(const std::vector<EvidenceSpec>& specs, int total_lines);
std::vector<Window> drop_unanchored_partial_fence_context(const std::vector<Window>& ranges,
                                                          const std::vector<int>& hit_lines,
                                                          const std::vector<MarkdownFenceSpan>& spans,
                                                          int total_lines);
std::vector<Window> find_image_pins(const Lines& lines, const std::vector<Window>& final_ranges,
                                    const std::vector<int>& hit_lines);

// The incremental byte accounting of one marker-joined selection of window lines.
class SnippetByteBudget {
 public:
  SnippetByteBudget(std::vector<std::size_t> line_bytes, std::vector<std::size_t> lead_ws,
                    std::vector<std::size_t> trail_ws, std::size_t window_size, std::size_t marker_bytes);
  bool try_add(std::size_t pos, std::size_t max_bytes);
  void force_add(std::size_t pos);
  const std::vector<std::size_t>& positions() const noexcept { return positions_; }
  // The rendered size of the current selection.
  std::size_t cost() const;

 private:
  struct Delta {
    long markers;
    std::size_t first;
    std::size_t last;
  };
  Delta marker_delta(std::size_t pos) const;
  std::size_t cost_with(std::size_t extra_line_bytes, long extra_markers, std::size_t first, std::size_t last,
                        bool adds_line) const;
  void insert(std::size_t pos, const Delta& delta);

  std::vector<std::size_t> line_bytes_;
  std::vector<std::size_t> lead_ws_;
  std::vector<std::size_t> trail_ws_;
  std::size_t window_;
  std::size_t marker_bytes_;
  std::vector<std::size_t> positions_;
  std::size_t total_ = 0;
  long markers_ = 0;
};

std::string render_selected_lines_with_markers(const Lines& lines, const std::vector<int>& all_line_numbers,
                                               const std::set<int>& selected_line_numbers, bool display,
                                               const HitTermsByLine* hit_terms_by_line);
std::optional<std::set<int>> select_capped_line_numbers(const Lines& lines, const std::vector<int>& all_line_numbers,
                                                        const std::vector<Window>& structural_ranges,
                                                        const std::vector<int>& hit_lines, std::size_t max_bytes,
                                                        bool display, const HitTermsByLine* hit_terms_by_line);
std::string render_ranges_with_hit_aware_cap(const Lines& lines, const std::vector<Window>& ranges,
                                             const std::vector<Window>& structural_ranges,
                                             const std::vector<int>& hit_lines, std::size_t max_bytes, bool display,
                                             const HitTermsByLine* hit_terms_by_line);

struct FinalizeInput {
  std::vector<Window> fixed_ranges = {};
  std::vector<Window> primary_fixed_ranges = {};
  std::vector<EvidenceSpec> evidence_specs = {};
  Window fallback_primary{1, 1};
  const std::vector<int>* hit_lines = nullptr;
  const HitTermsByLine* hit_terms_by_line = nullptr;
  const std::vector<MarkdownFenceSpan>* markdown_fences = nullptr;
};
RenderedSnippet finalize_rendered_snippet(const Lines& lines, const FinalizeInput& input);

// ---- Per-kind renderers ----

RenderedSnippet render_code_snippet(const Lines& lines, const std::vector<int>& hit_lines, Window window,
                                    const SemanticFile& semantic_file, int fallback_window, const WindowLimits& limits,
                                    const HitWindowCache* hit_window_cache = nullptr,
                                    const HitTermsByLine* hit_terms_by_line = nullptr);
RenderedSnippet render_text_snippet(const Lines& lines, const std::vector<int>& hit_lines,
                                    const SemanticFile& semantic_file, const WindowLimits& limits,
                                    const HitTermsByLine* hit_terms_by_line = nullptr);
RenderedSnippet render_fallback_snippet(const Lines& lines, const std::vector<int>& hit_lines, Window window,
                                        int fallback_window, const WindowLimits& limits,
                                        const HitTermsByLine* hit_terms_by_line = nullptr);
RenderedSnippet render_markdown_snippet(const Lines& lines, const std::vector<int>& hit_lines, Window window,
                                        const SemanticFile& semantic_file, const WindowLimits& limits,
                                        OutlineCache* outline_cache = nullptr,
                                        const HitWindowCache* hit_window_cache = nullptr,
                                        const HitTermsByLine* hit_terms_by_line = nullptr);

}  // namespace detail
}  // namespace kavri::semantic_window
