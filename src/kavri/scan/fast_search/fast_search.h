// Ripgrep candidate search: the keyword and regex scans of a request over its
// search roots, with their context lines, the auxiliary lane over derived text, the
// index-nominated scan and the repairs that keep a capped scan honest.
//
// A caller hands keywords (or patterns) and a path selector to ripgrep_search (or
// ripgrep_regex_search). The search builds the command from the scan scope
// (rg_scope), the file universe (rg_listing) and the keyword contract
// (rg_contract's fixed literals), runs the main lane (run_main_rg) and, when asked,
// the auxiliary lane over derived entries (run_cache_glob_rg, joined to their
// owners through rg_sidecar and kept only while fresh), or, when the lexical index
// vouches for the request, the nominated scan (run_nominated_rg through
// rg_nomination). Every child runs through run_rg, the one door to a ripgrep child
// (rg_process), and explicit file lists through run_rg_target_batches (rg_argv).
//
// Each `--json` event becomes an RgMatch (one match line, capped to a bounded line
// view) or is filed unparsed in the scan's RgContextStore, which parses a file's
// context lines only when a later stage first reads them. The matches then pass the
// keyword-contract filter and the minified-code filter, and a scan that hit its
// per-file cap gets its presence repaired (repair_capped_presence). The result is
// the matches, the context store and the count of files searched; what the scan did
// not finish is recorded on the caller's RipgrepSearchStatus (rg_status), never
// folded into "no matches". Projected stores (rg_projection) are searched through
// their physical patterns and decoded back to logical lines on the way in.
//
// The runner and the batched scan reach this layer's pieces only through the hooks
// records that rg_process_hooks() and rg_argv_hooks() build on each call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/config/sections.h"
#include "kavri/scan/rg_argv.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/scan/rg_process.h"
#include "kavri/scan/rg_projection.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

#include <nlohmann/json_fwd.hpp>

namespace simdjson::dom {
class element;
class parser;
}  // namespace simdjson::dom

namespace kavri::fast_search {

inline constexpr std::int64_t RG_CONTEXT_LINES_DEFAULT = 5;
inline constexpr std::int64_t RG_MAX_MATCH_EVENTS = 200000;
inline constexpr std::int64_t RG_SUBMATCH_ALLOWANCE_PER_EVENT = 32;
inline constexpr std::int64_t RG_EXPLICIT_TARGET_BATCH_MAX = 4096;
inline constexpr std::int64_t RG_SAFE_ARGV_BYTES = 262144;
inline constexpr std::int64_t RG_FALLBACK_EXPLICIT_TARGET_BATCH_MAX = 256;
inline constexpr std::int64_t RG_FALLBACK_SAFE_ARGV_BYTES = 65536;
inline constexpr std::int64_t RG_LINE_VIEW_MAX_BYTES = 4096;
inline constexpr std::string_view RG_CONTEXT_EVENT_PREFIX = R"({"type":"context")";
inline constexpr std::string_view RG_END_EVENT_PREFIX = R"({"type":"end",)";
inline constexpr std::int64_t RG_DEFERRED_CONTEXT_MAX_CHARS = 4 * RG_LINE_VIEW_MAX_BYTES;
// The default budget of one scan, the same for the lanes as for the entry points.
inline constexpr double RIPGREP_TIMEOUT_DEFAULT_SEC = static_cast<double>(config::RIPGREP_TIMEOUT_DEFAULT_SEC);

// One ripgrep match.
struct RgMatch {
  std::string path;  // as ripgrep names the file: the raw bytes of a name that is not UTF-8
  std::int64_t line_number = 0;
  std::string content;  // the line without its trailing line feeds
  std::vector<std::string> submatches;
  std::string extractor = "ripgrep";
  // (characters, UTF-8 bytes) of the whole line when content is a view of it.
  std::optional<std::pair<std::int64_t, std::int64_t>> line_size;
  bool projected = false;

  bool operator==(const RgMatch&) const = default;
};

// Physical line of an encoded store -> logical text; none for a line it rejects.
using LineDecoder = rg_process::LineDecoder;

namespace detail {
// decoder(line), with a failure of the decoder read as a rejected line; an interrupt
// (KeyboardInterrupt, SystemExit) is the user's and propagates.
std::optional<std::string> decode_or_reject(const LineDecoder& decoder, std::string_view line);
}  // namespace detail

// The projection of the ripgrep events parsed in the current request context.
struct RgEventProjection {
  LineDecoder decode_line;
  std::vector<std::string> keywords;
  // The query's literals whose physical hits the keyword contract leaves without a span.
  std::vector<std::string> contract_filtered_literals = {};
};
inline const rt::context::ContextVar<RgEventProjection> RG_EVENT_PROJECTION{"kavri_rg_event_projection"};

// Line number -> line text of one file.
using LineTable = std::map<std::int64_t, std::string>;

// The context map one scan builds: match lines at once, and raw context events
// filed unparsed under their file, parsed on the first read of that file; with disk
// context on, that first read also fills the window around the match lines from
// the file itself.
// Reads and materialization are serialized by the store's own lock; the one scan
// thread that fills it writes through defer and add_match_line.
class RgContextStore {
 public:
  explicit RgContextStore(LineDecoder line_decoder = nullptr);
  ~RgContextStore();
  RgContextStore(const RgContextStore&) = delete;
  RgContextStore& operator=(const RgContextStore&) = delete;

  // Files one raw context-event line (line feed included) without parsing it.
  void defer(std::string_view path, std::string_view raw_event);
  // The path's live table, created empty; its deferred events stay unparsed.
  LineTable& match_lines(const std::string& path);
  // match_lines(path)[line_number] = text, with the copy into the table put off to
  // the path's first read: a scan files every match line, and most are never read.
  void add_match_line(const std::string& path, std::int64_t line_number, std::string_view text);
  // The path's complete table; when it has none, an empty one that is the caller's
  // from then on, never read from disk (the set-default of a mapping).
  LineTable& setdefault(const std::string& path);

  // The path's complete table (deferred events parsed and disk context read first,
  // once), or null when it has none even then.
  const LineTable* get(const std::string& path);
  bool contains(const std::string& path) const;
  std::size_t size() const;
  // Paths with a table in insertion order, then paths with only deferred events.
  std::vector<std::string> paths() const;
  // Every path with its complete table, in paths() order.
  std::vector<std::pair<std::string, LineTable>> items();
  // Replaces the path's table (its deferred events are consumed first); no lazy
  // source adds to it afterwards.
  void set(const std::string& path, LineTable lines);
  // Removes the path; false when it had neither table nor deferred events.
  bool erase(const std::string& path);

  // Disk context (defined in context.cpp): from now on the first read of
  // a path not yet read from disk adds, from the file itself, the lines within
  // context_lines of its first anchor_cap table lines (0: all). Negative values
  // count as 0; a radius of 0 leaves disk context off.
  void enable_disk_context(std::int64_t context_lines, std::int64_t anchor_cap);

 private:
  struct DiskContext;
  // Called under the lock at the end of every materialization: the path's disk
  // read, at most once per path (marked before it starts, so a failure is final).
  void materialize_disk_locked(const std::string& path);
  // A keyed write: the path's table is the caller's from now on, never read from disk.
  void mark_disk_done_locked(const std::string& path);
  std::shared_ptr<DiskContext> disk_;  // created on first use
  static constexpr std::size_t NO_LINE = static_cast<std::size_t>(-1);
  // A match line not yet copied into its table; its text lives in the arena. The
  // lines of one path are chained through `next` (an index into pending_lines_).
  struct PendingLine {
    std::int64_t line_number = 0;
    const char* data = nullptr;
    std::size_t size = 0;
    std::size_t next = NO_LINE;
  };
  struct PendingChain {
    std::size_t head = NO_LINE;
    std::size_t tail = NO_LINE;
  };
  // Everything a keyed read owes the path first: its filed match lines, its deferred
  // events, its disk read.
  void materialize_locked(const std::string& path);
  void flush_pending_locked(const std::string& path, LineTable& table);
  // The path's table, created (and put last in table order) when it has none.
  LineTable& table_locked(const std::string& path);
  const char* arena_copy_locked(std::string_view text);

  mutable std::mutex lock_;
  LineDecoder line_decoder_;
  std::vector<std::string> table_order_;     // paths with a table, in order of its creation
  std::vector<std::string> deferred_order_;  // paths first met as deferred only, in that order
  std::unordered_map<std::string, LineTable> parsed_;
  // Raw context events by path; their text lives in the arena.
  std::unordered_map<std::string, std::vector<std::string_view>> deferred_;
  // The path of the last defer and its list, for the same reason as last_path_.
  std::string last_deferred_path_;
  std::vector<std::string_view>* last_deferred_ = nullptr;
  std::unique_ptr<simdjson::dom::parser> parser_;
  std::vector<PendingLine> pending_lines_;
  std::unordered_map<std::string, PendingChain> pending_;
  // The path of the last add_match_line and its chain: matches come grouped by
  // file, so most additions skip the lookup. Values of pending_ stay put until
  // erased, which resets this.
  std::string last_path_;
  PendingChain* last_pending_ = nullptr;
  std::vector<std::unique_ptr<char[]>> arena_;
  char* arena_next_ = nullptr;
  std::size_t arena_left_ = 0;
};

// Keeps the match set of a deeper scan without context equal to what ripgrep with
// after-context N prints past a per-file maximum of M.
class AfterContextTrim {
 public:
  AfterContextTrim(std::int64_t max_per_file, std::int64_t after_context)
      : max_(max_per_file), after_(after_context) {}
  bool drop(const std::string& path, std::int64_t line_number);

 private:
  std::int64_t max_;
  std::int64_t after_;
  std::unordered_map<std::string, std::int64_t> seen_;
  std::unordered_map<std::string, std::int64_t> cut_;
};

// A match or context event of the wrong shape; the runner skips its line.
using ValueError = rt::ValueError;
KAVRI_DEFINE_ERROR(RgMalformedEvent, ValueError, "RgMalformedEvent");

// The match-event cap: at least 1, RG_MAX_MATCH_EVENTS when none.
std::int64_t coerce_rg_max_match_events(std::optional<std::int64_t> value);
// 1 plus every submatch beyond the per-event allowance.
std::int64_t rg_event_work_units(std::int64_t raw_submatch_count);
// ripgrep's "arbitrary data": its "text", else its Base64 "bytes" decoded as UTF-8
// with replacement; none for any other shape.
std::optional<std::string> rg_arbitrary_text(const simdjson::dom::element& obj);
// The same for a path, whose "bytes" stay the raw bytes of a name that is not UTF-8
// (never replaced: the file is opened by that name, and the listing keeps names the
// same way).
std::optional<std::string> rg_arbitrary_path(const simdjson::dom::element& obj);
// One parsed event into matches and context (rg_process::RgEventOutcome).
rg_process::RgEventOutcome parse_rg_json_event(const simdjson::dom::element& data,
                                               std::vector<RgMatch>& matches, RgContextStore& ctx_map);

// The runner's fast road for plain begin and match lines (rg_process::RgLineReader),
// equivalent to parse_rg_json_event on every line it accepts. Under an active event
// projection it reads begin lines only.
std::unique_ptr<rg_process::RgLineReader> make_rg_line_reader();

// The logger of this layer and of the runners it drives.
const rt::log::Logger& logger();

// The hooks records, built from this layer's own pieces on each call.
rg_process::RgProcessHooks rg_process_hooks();
rg_argv::RgArgvHooks rg_argv_hooks();

// The process launcher every content scan uses; replaceable (tests, adapters).
rg_process::PopenRg& popen_rg();

// Runs one ripgrep child through the runner with this layer's hooks.
rg_process::RgRunResult run_rg(const std::vector<std::string>& cmd, const std::string& label,
                               std::int64_t keyword_count, std::int64_t target_count, double timeout_sec,
                               const rg_process::RunRgOptions& options = {});

// The argument budget with this layer's default caps.
rg_argv::ArgvLimits explicit_file_argv_limits();
std::vector<std::vector<std::string>> explicit_file_target_batches(const std::vector<std::string>& base_cmd,
                                                                   const std::vector<std::string>& targets,
                                                                   bool explicit_file_targets);
// One logical scan over argument batches with this layer's hooks.
rg_process::RgRunResult run_rg_target_batches(const std::vector<std::string>& base_cmd,
                                              const std::vector<std::string>& targets,
                                              const rg_argv::TargetBatchOptions& options);

// The canonical keyword list that a search dispatches to ripgrep and judges lines
// against: each keyword whitespace-collapsed and trimmed, blanks dropped, later
// case-insensitive repeats dropped (the first keeps its case). The index's
// nomination compiler uses it too, so both sides agree on the keywords.
std::vector<std::string> normalize_rg_keywords(const std::vector<std::string>& keywords);

// ---- Bounded line view and projected lines ----
// A match keeps a bounded, hit-centred view of a long line instead of the line: the
// event parser makes the view from ripgrep's submatch offsets, and apply_rg_line_bound
// is the floor under every producer of an RgMatch. Under an event projection
// (rg_event_projection_scope, opened by the projected search) the parser decodes each
// physical line with decode_projected_rg_line and finds the logical keywords again
// with logical_term_spans.

inline constexpr std::int64_t RG_LINE_VIEW_MARGIN = 128;  // bytes kept on each side of a hit
// Space, U+2026 HORIZONTAL ELLIPSIS, space: no word byte in it.
inline constexpr std::string_view RG_LINE_VIEW_GAP = " \xE2\x80\xA6 ";
// Most occurrences located in one line when no offsets are given, for all terms.
inline constexpr std::size_t RG_LINE_VIEW_LOCATE_CAP = 4096;
// Spans recorded for one projected line beyond each term's first.
inline constexpr std::size_t RG_LOGICAL_SPAN_LIMIT = 4096;

// UTF-8 byte offsets into a line, start inclusive, end exclusive.
using ByteSpan = std::pair<std::int64_t, std::int64_t>;
// (characters, UTF-8 bytes) of a whole line.
using LineSize = std::pair<std::int64_t, std::int64_t>;

struct BoundedLineView {
  std::string view;
  std::optional<LineSize> line_size;  // none when view is the whole line
};

// content itself when its UTF-8 form fits RG_LINE_VIEW_MAX_BYTES; otherwise windows of
// RG_LINE_VIEW_MARGIN bytes around the hits (each term's best-bounded occurrence
// first, then the others, until the byte budget is spent; the head of the line when
// none fits) joined by RG_LINE_VIEW_GAP, with the whole line's size. spans[i] belongs
// to terms[i]; without spans the terms are located in the line, ASCII letters
// without case.
BoundedLineView bounded_line_view(std::string_view content, std::optional<std::span<const ByteSpan>> spans,
                                  std::span<const std::string> terms);

// The line bound of a match record: a match with submatches and no line_size whose
// content exceeds RG_LINE_VIEW_MAX_BYTES bytes gets the bounded view and its size.
void apply_rg_line_bound(RgMatch& match);

// The projected query's decoder: throws for a line outside the projected encoding.
using ProjectedLineDecoder = std::function<std::string(std::string_view)>;

// The logical text of one physical line (without its LF), or none when the decoder
// throws (logged at debug level).
std::optional<std::string> decode_projected_rg_line(const ProjectedLineDecoder& decode_line,
                                                    std::string_view physical);

// The logical keywords found again in one decoded line under the keyword match
// contract.
struct LogicalTermSpans {
  std::vector<std::string> matched_terms;  // normalized keywords that occur, in keyword order
  std::vector<ByteSpan> spans;             // into the decoded line; grouped by term, line order within
  std::vector<std::string> span_terms;     // the term of each span
  std::int64_t occurrence_count = 0;       // every accepted occurrence, spans capped or not
};
LogicalTermSpans logical_term_spans(std::string_view content, std::span<const std::string> keywords);

// Binds RG_EVENT_PROJECTION to the query (its decoder through decode_projected_rg_line)
// and the scan's logical keywords until the scope ends, which restores the previous
// projection.
rt::context::Scope rg_event_projection_scope(const rg_projection::RgProjectedQuery& query,
                                             std::vector<std::string> keywords);

// ---- Keyword contract, minified-code filter and pool submission ----
// ripgrep runs with -F -i, which also reports hits the keyword match contract
// rejects (an ASCII word keyword must start a word): the main fixed-string scan and
// the derived-text lane run filter_rg_matches_by_keyword_contract over their
// matches when the search asks for the contract. The main scans drop the matches
// of generated code files whose payload is one enormous line with
// filter_probably_minified_code_matches; the result builders of local search skip
// such files with is_probably_minified_code. Every parallel piece of a scan (the
// two lanes, the presence-repair probes, the nominated verification's lanes) is
// handed to a ThreadPool through submit_with_context.

// Least characters of a code file's text, and of its longest line, before the file
// can count as minified.
inline constexpr std::int64_t MINIFIED_LONG_LINE_CHARS = 4096;
// Searched case-insensitively in a file's final path component: the names of
// JavaScript build artefacts, which the built-in excludes already keep out of a scan;
// one that reaches search anyway was asked for explicitly and is kept.
inline constexpr std::string_view NAMED_JS_BUILD_ARTIFACT_RE = R"(\.(?:min|bundle|chunk)\.(?:js|jsx|mjs|cjs)$)";

// The matches whose line satisfies the contract for at least one keyword, each
// relabelled with the normalized keywords its line satisfies (in keyword order) and
// bounded again; the rest are dropped, in input order. keywords may be the
// dispatched list or the caller's (they are normalized again). Projected matches
// pass unchanged: their terms were judged when their line was decoded. Empty
// matches or keywords come back as given; keywords that are all blank drop
// everything.
std::vector<RgMatch> filter_rg_matches_by_keyword_contract(std::vector<RgMatch> matches,
                                                           const std::vector<std::string>& keywords);

// The shape of a minified code file: text and longest line of at least
// MINIFIED_LONG_LINE_CHARS characters, the longest line at least four fifths of
// the text, a code extension (config::CODE_LANG_MAP) and no build-artefact name.
bool has_minified_code_shape(std::string_view path, std::int64_t longest_line, std::int64_t total_chars);

// Whether a whole file (its lines without terminators) has the minified shape.
bool is_probably_minified_code(std::string_view path, const std::vector<std::string>& lines);

// Drops the matches of files whose matched line has the minified shape and holds at
// least four fifths of the file's bytes on disk, and those files' entries of ctx_map.
// A file that is an explicit target, or whose size cannot be read, is kept. Returns
// the kept matches in their order (matches itself when nothing is dropped).
std::vector<RgMatch> filter_probably_minified_code_matches(std::vector<RgMatch> matches, RgContextStore& ctx_map,
                                                           const std::vector<std::string>& targets);

// What a future reports for a task whose submission failed and so never ran.
class CancelledError : public rt::Error {
 public:
  using Error::Error;
  const char* type_name() const noexcept override { return "CancelledError"; }
};

// A fixed number of worker threads running queued tasks in submission order;
// threads start as work arrives, up to max_workers. shutdown, also run by the
// destructor, lets the queued tasks finish and joins the workers; a submission
// after it fails with RuntimeError.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t max_workers, std::string thread_name_prefix = {});
  virtual ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues fn() and returns the future of its result or failure.
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    enqueue([task] { (*task)(); });
    return future;
  }

  void shutdown(bool wait = true);
  std::size_t max_workers() const noexcept { return max_workers_; }

 protected:
  // Queues one task, then starts a worker when none is idle. A failure to start one
  // propagates with the task already queued.
  virtual void enqueue(std::function<void()> task);

 private:
  void worker_loop();

  std::size_t max_workers_;
  std::string thread_name_prefix_;
  std::mutex mu_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shut_down_ = false;
};

namespace detail {
// The two one-shot events of one submission: admitted once the submitter is done
// submitting, cancelled (set before admitted) when the submission failed.
class SubmissionGate {
 public:
  void admit(bool cancelled);
  // Blocks until admitted; whether the submission was cancelled.
  bool wait_admitted();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool admitted_ = false;
  bool cancelled_ = false;
};
}  // namespace detail

// Submit one rg channel without exposing work from a failed submission.
//
// operation(args...) runs on a pool worker inside a copy of the caller's context,
// taken at the call: what the caller binds afterwards, and what the operation binds,
// stays on its own side. The arguments are copied (or moved) in. A worker that picks
// the task up before the submission returned waits for it; when the submission
// failed (its failure propagates here, interrupts included) the task ends with
// CancelledError and the operation never runs. The operation's own failure reaches
// the caller only through the returned future.
template <class F, class... Args>
auto submit_with_context(ThreadPool& executor, F&& operation, Args&&... args)
    -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
  using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
  rt::context::Context operation_context = rt::context::current();
  auto operation_call = [op = std::decay_t<F>(std::forward<F>(operation)),
                         bound = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() mutable -> R {
    return std::apply(std::move(op), std::move(bound));
  };
  auto gate = std::make_shared<detail::SubmissionGate>();
  auto run_admitted = [gate, operation_context = std::move(operation_context),
                       operation_call = std::move(operation_call)]() mutable -> R {
    if (gate->wait_admitted()) throw CancelledError("the submission of this task failed");
    return rt::context::run_with_context(operation_context, operation_call);
  };
  std::future<R> future;
  try {
    future = executor.submit(std::move(run_admitted));
  } catch (...) {
    gate->admit(true);
    throw;
  }
  gate->admit(false);
  return future;
}


// ---- Projected search and auxiliary lane ----
// A request that installs a text projection (the memory recall does, for its
// projected dialogue rows) sends every fixed-string scan to ripgrep_projected_search:
// one listing of the user's scope, split into plain and projected files, both
// scanned by run_main_rg under one deadline and one match-event budget. The full
// scan (and the nominated scan, through its hooks) runs run_cache_glob_rg beside the
// main lane when the aux mode is not "none": a fixed-string scan of the derived text
// members (text.md, vision.md) that preparation wrote, whose hits are kept under the
// member's own path only while the member is still the fresh entry of its owner.

// Which auxiliary lane runs beside the main scan: none; the converted text of
// documents; that and the image descriptions of Markdown files.
enum class AuxMode { none, cache_glob, cache_and_vision };

struct ProjectedSearchOptions {
  std::int64_t max_matches_per_file = 0;
  // The user's scope, applied by the one listing only.
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = RIPGREP_TIMEOUT_DEFAULT_SEC;
  // Only chooses the default context radius; no auxiliary lane runs.
  AuxMode aux_mode = AuxMode::none;
  std::optional<std::int64_t> context_lines;
  std::optional<std::int64_t> max_match_events;
  bool warn_on_match_event_limit = true;
  bool filter_keyword_contract = true;
  rg_status::RipgrepSearchStatus* status = nullptr;
};

// One fixed-string query over plain and projected files; plain matches come first.
// Requires an active projection (rg_projection::current_rg_projection()). Raises
// ValueError for a compiled query of the wrong shape (after the plain scan),
// RipgrepListingUnavailable when the universe could not be listed, and
// RipgrepExecutionError "projected rg" for unreadable paths when no status is given.
rg_process::RgRunResult ripgrep_projected_search(const std::vector<std::string>& keywords,
                                                 const rg_listing::RipgrepPathInput& path,
                                                 const ProjectedSearchOptions& options);

// Merges the smaller context map into the larger one (incoming on a tie) and
// returns the larger; a null map counts as empty.
std::shared_ptr<RgContextStore> merge_projected_context(std::shared_ptr<RgContextStore> primary,
                                                        std::shared_ptr<RgContextStore> incoming);

// The owner extensions the lane reads (lower case, no dot) and whether it reads
// vision sidecars of Markdown owners.
struct AuxOwnerExtensions {
  std::set<std::string> doc_extensions;
  bool want_vision = false;
};
AuxOwnerExtensions aux_owner_extensions(const std::optional<std::string>& file_type, bool include_vision);

struct CacheGlobRgOptions {
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::int64_t max_matches_per_file = 0;
  std::optional<std::string> file_type;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = RIPGREP_TIMEOUT_DEFAULT_SEC;
  std::int64_t context_lines = 0;
  std::optional<std::int64_t> max_match_events;
  bool warn_on_match_event_limit = true;
  bool filter_keyword_contract = false;
  bool include_vision = false;
  // The augmentation contract a vision.md must record; none compares none.
  std::optional<std::string> vision_contract;
  // The targets are entry members (nominated by the index), not the search's roots.
  bool explicit_file_targets = false;
  // With explicit members: the request's own targets, whose scope must admit each
  // member's owner.
  std::optional<std::vector<std::string>> filter_scope_targets;
  rg_status::RipgrepSearchStatus* status = nullptr;
  rg_nomination::NominationVerifier* nomination_verifier = nullptr;
};

// The auxiliary lane: (matches under member paths, context of kept members only,
// files ripgrep searched). keywords are normalized and non-empty. Catches nothing.
rg_process::RgRunResult run_cache_glob_rg(const std::vector<std::string>& keywords,
                                          const std::vector<std::string>& targets,
                                          const CacheGlobRgOptions& options);

struct ResolveOriginalScopeOptions {
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = RIPGREP_TIMEOUT_DEFAULT_SEC;
  rg_status::RipgrepSearchStatus* status = nullptr;
  std::optional<std::vector<std::string>> candidates;
};

// The live source files that the public scope of targets admits, restricted to the
// candidates (in candidate order) when given. Raises RipgrepListingUnavailable.
std::vector<std::string> resolve_original_scope_files(const std::vector<std::string>& targets,
                                                      const ResolveOriginalScopeOptions& options);

struct CurrentDerivedMatches {
  std::vector<RgMatch> matches;
  std::shared_ptr<RgContextStore> context;
};

// Keeps the hits of members that are still their owner's current, fresh entry, with
// only those members' context; reports owners whose withheld hits were stale.
// owners maps member path -> owner path; targets are the scanned members.
CurrentDerivedMatches filter_current_derived_matches(std::vector<RgMatch> matches,
                                                     std::shared_ptr<RgContextStore> ctx_map,
                                                     const std::map<std::string, std::string>& owners,
                                                     const std::vector<std::string>& targets,
                                                     const std::optional<std::string>& vision_contract = std::nullopt);

// Inside a search scope: the owners go to the search's derived coverage (stale, or
// needing a new augmentation). Outside one: one warning per new owner per process.
void warn_stale_derived_hits(const std::set<std::string>& owners, const std::set<std::string>& vision_owners = {},
                             const std::optional<std::string>& vision_contract = std::nullopt);

// ---- Main scans and presence repair ----
// The main lane scans the user's own files. run_main_rg is the multi-keyword
// fixed-string scan of every no-index search (and, given one physical pattern per
// keyword, of projected files); run_main_regex_rg keeps real regex semantics for
// pure regex queries. The candidate search entry points, the projected search and
// the nomination hooks call them; filter_main_targets keeps the main and auxiliary
// lanes on disjoint explicit files. ripgrep's per-file cap counts lines in file
// order and so can hide a rarer keyword behind a common one: run_main_rg, its one
// caller, recovers those with repair_capped_presence. Context is not asked of
// ripgrep: the scans widen the cap by the radius, trim the extra match events back
// (AfterContextTrim) and let the store read admitted files back from disk.

inline constexpr std::size_t PRESENCE_REPAIR_WORKERS = 8;

// (matches kept per file, after-context lines) of an AfterContextTrim.
using AfterContextTrimParams = std::pair<std::int64_t, std::int64_t>;

// (ripgrep -C value, disk radius): (0, context_lines) when context_lines > 0 and
// ripgrep reads each file's own bytes, else (context_lines, 0).
std::pair<std::int64_t, std::int64_t> plan_context_source(std::int64_t context_lines, bool rg_read_file_bytes);
// (ripgrep --max-count, trim): (M, none) without a disk radius R, else (M + R, (M, R)).
std::pair<std::int64_t, std::optional<AfterContextTrimParams>> plan_max_count(std::int64_t max_matches_per_file,
                                                                             std::int64_t disk_context_lines);

// One keyword and the ripgrep pattern arguments that find it.
struct PresencePattern {
  std::string term;
  std::vector<std::string> args;
  bool operator==(const PresencePattern&) const = default;
};

struct RepairCappedPresenceOptions {
  std::int64_t max_matches_per_file = 0;
  std::vector<std::string> match_args;  // flags shared by every probe ("-i")
  std::int64_t context_lines = 0;
  double timeout_sec = RIPGREP_TIMEOUT_DEFAULT_SEC;
  bool keyword_contract = false;
  std::optional<std::int64_t> max_match_events;
  rg_status::RipgrepSearchStatus* status = nullptr;  // the scan's own child status
};

// The hits that one --max-count 1 probe per (keyword, files that reached the cap
// without it) finds and the contract accepts: new records only, in pattern order.
// Probes run in parallel in the caller's context and are settled in order under
// the scan's deadline and remaining event budget; their context goes into ctx_map,
// their facts into the status. A probe's execution error propagates.
std::vector<RgMatch> repair_capped_presence(const std::vector<RgMatch>& matches, RgContextStore& ctx_map,
                                            const std::vector<PresencePattern>& pattern_args,
                                            const RepairCappedPresenceOptions& options);

struct MainRgOptions {
  std::int64_t max_matches_per_file = 0;
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = RIPGREP_TIMEOUT_DEFAULT_SEC;
  // The auxiliary lane reads converted documents beside this scan.
  bool aux_active = false;
  std::int64_t context_lines = 0;
  std::optional<std::int64_t> max_match_events;
  bool warn_on_match_event_limit = true;
  bool filter_keyword_contract = false;
  // One physical ripgrep regex per keyword, replacing fixed-string dispatch.
  std::optional<std::vector<std::string>> projected_patterns;
  // The targets are an already scoped file list: no scope, exclusions or guards.
  bool preselected_universe = false;
  bool explicit_file_targets = false;
  // The scope for filters, ignore files, guards and the minified filter when the
  // scan runs over a subset of the request's targets.
  std::optional<std::vector<std::string>> filter_scope_targets;
  rg_status::RipgrepSearchStatus* status = nullptr;
  rg_nomination::NominationVerifier* nomination_verifier = nullptr;
};

// The fixed-string main scan ("main rg"). keywords are normalized and non-empty.
// Raises ValueError "rg projection must compile exactly one pattern per keyword",
// RipgrepExecutionError for unreadable paths when no status is given, and whatever
// the runners raise; a timed-out or cut-off scan returns its partial matches.
rg_process::RgRunResult run_main_rg(const std::vector<std::string>& keywords, const std::vector<std::string>& targets,
                                    const MainRgOptions& options);

struct MainRegexRgOptions {
  std::int64_t max_matches_per_file = 0;
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = RIPGREP_TIMEOUT_DEFAULT_SEC;
  std::int64_t context_lines = 0;
  std::optional<std::int64_t> max_match_events;
  bool warn_on_match_event_limit = true;
  bool explicit_file_targets = false;
  rg_status::RipgrepSearchStatus* status = nullptr;
};

// The regex main scan ("main regex rg"): the patterns as given, no -F, no presence
// repair, no keyword contract.
rg_process::RgRunResult run_main_regex_rg(const std::vector<std::string>& patterns,
                                          const std::vector<std::string>& targets, const MainRegexRgOptions& options);

// The targets less the convertible documents whose derived text is fresh (the
// auxiliary lane reads those), in order; every target with AuxMode::none.
std::vector<std::string> filter_main_targets(const std::vector<std::string>& targets, AuxMode aux_mode);

namespace detail {
// The disk reconstruction of one file's context: fills table with the lines within
// radius of its first anchor_cap line numbers (0: all) that it lacks, decoded by
// the file's byte-order mark (else UTF-8, invalid bytes as U+FFFD), cut at LF only
// (a CR stays), passed through decoder when given, capped at
// RG_LINE_VIEW_MAX_BYTES characters. Reads up to the last wanted line; an unreadable
// file ends it silently.
void read_disk_context(const std::string& path, LineTable& table, std::int64_t radius, std::int64_t anchor_cap,
                       const LineDecoder& decoder);

// Cuts bytes fed in pieces at LF into lines numbered from 1 and hands the wanted
// ones to the sink, raw, in one pass: a piece is searched only from where its last
// line ended, and only a wanted line is held across pieces, so a long line nobody
// wants costs a scan and no memory.
class WantedLineCutter {
 public:
  using Sink = std::function<void(std::int64_t number, std::string_view raw)>;
  // `wanted` must outlive the cutter.
  WantedLineCutter(const std::set<std::int64_t>& wanted, Sink sink);
  // Takes the next piece; true once the last wanted line is through (nothing more
  // is needed).
  bool feed(std::string_view piece);
  // Hands over a wanted final line that ends without LF.
  void finish();
  // The bytes held for the line being cut.
  std::size_t held_bytes() const { return line_.size(); }

 private:
  const std::set<std::int64_t>& wanted_;
  Sink sink_;
  // The first wanted line not handed over yet: testing a line is one comparison.
  std::set<std::int64_t>::const_iterator next_;
  std::int64_t last_;
  std::int64_t number_ = 1;
  bool keep_;
  std::string line_;
};
}  // namespace detail


// ---- Entry points and index nomination hooks ----
// The two public doors of candidate search. ripgrep_search is the multi-keyword
// fixed-string scan: the merged ripgrep dispatch calls it once per merged keyword
// selection, the request-owned acquisition scanner with AuxMode::none, and the index
// command's verify step to compare a nominated scan with a full one. It takes the
// first road that applies: the request's text projection (ripgrep_projected_search),
// the request's candidate nomination, the optional lexical index (whose attempt and
// fallback full scan share one deadline), and the full scan (the main lane, with the
// auxiliary lane over derived text beside it when aux_mode asks). It builds no
// command line and filters nothing itself: the lanes do. ripgrep_regex_search is its
// sibling for real regular expressions: main lane only, no projection, nomination,
// index or auxiliary lane. Every caller passes a status and reads the completion
// facts from it; a timed-out or cut-off scan returns its partial matches.
// try_bm25_index, run_nominated_rg and nomination_rg_hooks connect this layer to the
// index nomination service and the nominated-scan runner of rg_nomination, which
// know nothing of this module: the hooks record is built from the producers of this
// layer at every call.

// The largest share of a covered file universe the index may nominate.
inline constexpr double NOMINATION_MAX_CANDIDATE_RATIO = 0.5;

// Free-form diagnostics of one scan: "index_dispatch" (the road taken) and
// "index_cost" (timings in milliseconds, to which the full scan adds "full_scan_ms").
using KeywordDiagnostics = nlohmann::ordered_json;

// "none", "cache_glob", "cache_and_vision".
std::string_view aux_mode_name(AuxMode aux_mode) noexcept;

// The two lane producers as the entry points and the nomination hooks record read
// them, at each call: replaceable (tests, adapters) like popen_rg(), and a
// replacement is seen from the next call on. They start as run_main_rg and
// run_cache_glob_rg.
using MainRgProducer = std::function<rg_process::RgRunResult(
    const std::vector<std::string>& keywords, const std::vector<std::string>& targets, const MainRgOptions& options)>;
using CacheGlobRgProducer = std::function<rg_process::RgRunResult(const std::vector<std::string>& keywords,
                                                                  const std::vector<std::string>& targets,
                                                                  const CacheGlobRgOptions& options)>;
MainRgProducer& main_rg_producer();
CacheGlobRgProducer& cache_glob_rg_producer();

// Backend names of KAVRI_BM25_INDEX_BACKEND already warned about as unknown, for the
// life of the process; tested and filled under its own lock by the index attempt.
rg_nomination::WarnedNames& UNKNOWN_BM25_BACKENDS_WARNED();

struct TryBm25IndexOptions {
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = RIPGREP_TIMEOUT_DEFAULT_SEC;
  AuxMode aux_mode = AuxMode::none;
  std::int64_t max_match_events = RG_MAX_MATCH_EVENTS;
  std::optional<std::string> vision_contract;
  KeywordDiagnostics* keyword_diagnostics = nullptr;
  std::optional<double> deadline_s;  // absolute monotonic seconds
};

// The lexical index's plan for this scan, or none (disabled or unknown backend, a
// decline, a failure); never raises. Records "index_dispatch" (and "index_cost"
// when the index was attempted) in the diagnostics.
std::optional<rg_nomination::NominationPlan> try_bm25_index(const std::vector<std::string>& keywords,
                                                            const std::vector<std::string>& targets,
                                                            const TryBm25IndexOptions& options);

// The nomination hooks record: the status and error types of this layer, the
// current lane producers, submit_with_context and the derived-coverage variable.
// A new record on every call.
rg_nomination::NominationRgHooks nomination_rg_hooks();

// The nominated-scan runner over plan with this layer's hooks, read at the call.
// Its failures pass unchanged.
rg_process::RgRunResult run_nominated_rg(const rg_nomination::NominationPlan& plan,
                                         const std::vector<std::string>& keywords,
                                         const std::vector<std::string>& original_targets,
                                         const rg_nomination::NominatedRunOptions& options);

struct RipgrepSearchOptions {
  std::int64_t max_matches_per_file = 5;
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = RIPGREP_TIMEOUT_DEFAULT_SEC;
  AuxMode aux_mode = AuxMode::none;
  // none: 5 without the auxiliary lane, 0 with it.
  std::optional<std::int64_t> context_lines;
  // none: RG_MAX_MATCH_EVENTS; below 1: 1.
  std::optional<std::int64_t> max_match_events;
  bool warn_on_match_event_limit = true;
  bool filter_keyword_contract = true;
  // The augmentation contract a vision sidecar must record.
  std::optional<std::string> vision_contract;
  rg_status::RipgrepSearchStatus* status = nullptr;
  // An object, or null for no diagnostics.
  KeywordDiagnostics* keyword_diagnostics = nullptr;
};

// (matches, context, files searched by the main lane). Raises what the projection
// road, the scope listings (RipgrepListingUnavailable), the request nomination
// (NominationUnavailable, NominationWithdrawn) and the main lane raise; the
// auxiliary lane's failure only when the main lane matched nothing; and
// RipgrepExecutionError "main rg" for unreadable paths of an index fallback scan
// without a status. A failed index-nominated scan falls back to the full scan.
rg_process::RgRunResult ripgrep_search(const std::vector<std::string>& keywords,
                                       const rg_listing::RipgrepPathInput& path,
                                       const RipgrepSearchOptions& options = {});

struct RipgrepRegexSearchOptions {
  std::int64_t max_matches_per_file = 5;
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = static_cast<double>(config::RIPGREP_TIMEOUT_DEFAULT_SEC);
  std::optional<std::int64_t> context_lines;  // none: 5
  std::optional<std::int64_t> max_match_events;
  bool warn_on_match_event_limit = true;
  rg_status::RipgrepSearchStatus* status = nullptr;
};

// The patterns trimmed (blanks dropped, repeats kept) as real regular expressions
// over the main lane.
rg_process::RgRunResult ripgrep_regex_search(const std::vector<std::string>& patterns,
                                             const rg_listing::RipgrepPathInput& path,
                                             const RipgrepRegexSearchOptions& options = {});

}  // namespace kavri::fast_search
