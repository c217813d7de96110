// Ripgrep candidate search: the match record, the lazy context store and the event
// parser that every content scan shares, plus the wiring that hands them to the
// ripgrep runner (rg_process) and to the batched scan (rg_argv).
//
// Built so far: what one ripgrep child run and one batched scan need of this layer.
// The runner reaches these pieces only through the hooks records that
// rg_process_hooks() and rg_argv_hooks() build on each call; run_rg is the one door
// through which this layer runs a ripgrep child, and run_rg_target_batches the one
// through which its scans run over argument batches.
//
// Not built yet (later pieces of this layer): the bounded line view of long match
// lines (a match keeps its whole line for now, line_size stays none), projected
// match parsing (a projected match raises NotImplementedError instead of guessing),
// disk context of the store, and the scans themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/rg_argv.h"
#include "kavri/rg_process.h"
#include "kavri/rg_status.h"
#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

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
inline constexpr double RIPGREP_TIMEOUT_DEFAULT_SEC = 30.0;

// One ripgrep match.
struct RgMatch {
  std::string path;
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

// The projection of the ripgrep events parsed in the current request context.
struct RgEventProjection {
  LineDecoder decode_line;
  std::vector<std::string> keywords;
};
inline const rt::context::ContextVar<RgEventProjection> RG_EVENT_PROJECTION{"kavri_rg_event_projection"};

// Line number -> line text of one file.
using LineTable = std::map<std::int64_t, std::string>;

// The context map one scan builds: match lines at once, and raw context events
// filed unparsed under their file, parsed on the first read of that file.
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
  // The path's table after its deferred events are parsed, created empty (the
  // set-default of a mapping).
  LineTable& setdefault(const std::string& path);

  // The path's complete table (deferred events parsed first), or null.
  const LineTable* get(const std::string& path);
  bool contains(const std::string& path) const;
  std::size_t size() const;
  // Paths with a table in insertion order, then paths with only deferred events.
  std::vector<std::string> paths() const;
  // Every path with its complete table, in paths() order.
  std::vector<std::pair<std::string, LineTable>> items();
  // Replaces the path's table (its deferred events are consumed first).
  void set(const std::string& path, LineTable lines);
  // Removes the path; false when it had neither table nor deferred events.
  bool erase(const std::string& path);

 private:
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
  void materialize_locked(const std::string& path);
  void flush_pending_locked(const std::string& path, LineTable& table);
  const char* arena_copy_locked(std::string_view text);

  mutable std::mutex lock_;
  LineDecoder line_decoder_;
  std::vector<std::string> order_;  // paths in order of first appearance
  std::unordered_map<std::string, LineTable> parsed_;
  std::unordered_map<std::string, std::vector<std::string>> deferred_;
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
// One parsed event into matches and context (rg_process::RgEventOutcome).
rg_process::RgEventOutcome parse_rg_json_event(const simdjson::dom::element& data,
                                               std::vector<RgMatch>& matches, RgContextStore& ctx_map);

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

}  // namespace kavri::fast_search
