// The life of one `rg` child: launch from "/" in a session of its own, stop at the
// deadline or at the match-event budget, drain of its standard error, streamed
// parsing of its `--json` output, and the rule that partial output stays evidence
// while completeness is recorded on the request's RipgrepSearchStatus.
//
// It builds no command lines and gives matches no meaning. Its single caller is the
// candidate-search layer's run_rg (fast_search), which passes a fresh RgProcessHooks
// built from that layer's own pieces on every call; this module never includes that
// layer's header, and sees its records only through the hooks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/scan/rg_status.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/process.h"

namespace simdjson::dom {
class element;
}  // namespace simdjson::dom

namespace kavri::rt::log {
class Logger;
}  // namespace kavri::rt::log

namespace kavri::fast_search {
struct RgMatch;
class RgContextStore;
}  // namespace kavri::fast_search

namespace kavri::rg_process {

inline constexpr double RG_REAP_GRACE_SECONDS = 2.0;
inline constexpr double RG_STDERR_JOIN_SECONDS = 0.2;
inline constexpr int RG_UNREAPED_EXIT_CODE = -9;
inline constexpr std::string_view RG_NOT_FOUND_MESSAGE =
    "ripgrep (rg) not found. Install it: brew install ripgrep / apt install ripgrep";

// Physical line -> logical text; none for a line the decoder rejects.
using LineDecoder = std::function<std::optional<std::string>(std::string_view)>;

// What one parsed event was, and what it cost.
enum class RgEventType { none, context, summary, match, undecodable };
struct RgEventOutcome {
  RgEventType type = RgEventType::none;
  std::optional<std::int64_t> payload;  // match: work units; summary: files searched
};

// A launched rg. Thread-safe: the timer thread may stop it while the caller reads
// its output and reaps it. The child is observed without being reaped until the
// handle ends, so its pid and group id are never reused while it can be signalled.
class RgChild {
 public:
  explicit RgChild(rt::process::Child child);
  RgChild(const RgChild&) = delete;
  RgChild& operator=(const RgChild&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // The exit code (negative signal number when killed by one), none while running.
  std::optional<int> poll();
  // Waits up to timeout_sec; none when it is still running then.
  std::optional<int> wait(double timeout_sec);
  std::optional<int> returncode() const;
  // SIGTERM / SIGKILL to the child alone; nothing once it has exited.
  void terminate();
  void kill();
  // Our read end of its stdout, -1 when none.
  int stdout_fd() const noexcept { return stdout_fd_; }
  // Hands over its stderr read end (invalid when none or already taken).
  rt::fsio::UniqueFd take_stderr();

 private:
  void send(int sig);
  mutable std::mutex mu_;
  rt::process::Child child_;
  pid_t pid_;
  int stdout_fd_;
  std::optional<int> returncode_;
};

// Reads the plain shape of ripgrep's "begin" and "match" events straight from the
// raw line, without building a JSON document: most lines of a large scan are of
// that shape, and a parsed document costs more than ripgrep spends producing it.
// A line it does not recognise in full (another type, another member order, an
// escape it does not decode, invalid UTF-8, ...) is left to the general road, so
// what it accepts it must treat exactly as parse_rg_json_event treats the parsed
// line. One reader serves one run, on the run's thread.
class RgLineReader {
 public:
  enum class Kind { other, begin, match };
  virtual ~RgLineReader() = default;
  virtual Kind scan(std::string_view line) = 0;
  // After a begin: its path.
  virtual const std::string& begin_path() const = 0;
  // After a match: its line number, known before the event is charged.
  virtual std::int64_t match_line_number() const = 0;
  // After a match: files it into matches and ctx_map; the outcome parse_rg_json_event
  // gives for the same line.
  virtual RgEventOutcome add_match(std::vector<fast_search::RgMatch>& matches, fast_search::RgContextStore& ctx_map) = 0;
};

using PopenRg = std::function<std::unique_ptr<RgChild>(
    const std::vector<std::string>& cmd, const std::optional<std::vector<std::string>>& env, double timeout_sec)>;

// Everything the runner needs of the candidate-search layer, in its order of use.
struct RgProcessHooks {
  PopenRg popen_rg;
  // The active event projection's line decoder, or null outside a projected scan.
  std::function<LineDecoder()> rg_event_projection_decoder;
  std::function<std::shared_ptr<fast_search::RgContextStore>(LineDecoder)> make_context_store;
  // (matches per file, after-context lines) -> drop(path, line_number).
  std::function<std::function<bool(const std::string&, std::int64_t)>(std::int64_t, std::int64_t)>
      make_after_context_trim;
  const rt::log::Logger* logger = nullptr;
  std::function<rg_status::RipgrepExecutionError(const std::string&, int, std::string_view,
                                                 rg_status::RipgrepExecutionError::Counts)>
      execution_error;
  std::int64_t deferred_context_max_chars = 0;
  std::string context_event_prefix;
  // Lines that begin with one of these are events parse_rg_json_event ignores
  // (ripgrep's per-file "end" statistics): skipped without being parsed.
  std::vector<std::string> ignored_event_prefixes;
  std::function<std::int64_t(std::optional<std::int64_t>)> coerce_rg_max_match_events;
  std::function<void(RgChild&)> terminate_rg_process;
  std::function<int(RgChild&)> wait_rg_process;
  std::function<std::optional<std::string>(const simdjson::dom::element&)> rg_arbitrary_text;
  std::function<RgEventOutcome(const simdjson::dom::element&, std::vector<fast_search::RgMatch>&,
                               fast_search::RgContextStore&)>
      parse_rg_json_event;
  std::function<std::optional<std::vector<std::string>>(int, std::string_view)> rg_per_path_failures;
  // The fast road for plain lines (RgLineReader), built once per run in the
  // caller's thread; none, or a null reader, sends every line the general way.
  std::function<std::unique_ptr<RgLineReader>()> make_line_reader;
};

// The options a caller passes by name.
struct RunRgOptions {
  std::optional<std::int64_t> max_match_events;
  bool warn_on_match_event_limit = true;
  // The child's whole environment as "K=V"; none inherits ours.
  std::optional<std::vector<std::string>> env;
  rg_status::RipgrepSearchStatus* status = nullptr;
  // (matches per file, after-context lines).
  std::optional<std::pair<std::int64_t, std::int64_t>> after_context_trim;
};

// (matches, context map, files searched). Early returns carry an empty context.
struct RgRunResult {
  std::vector<fast_search::RgMatch> matches;
  std::shared_ptr<fast_search::RgContextStore> context;
  std::int64_t files_searched = 0;
};

// Launches cmd without a shell from "/" in a new session, stdout and stderr piped,
// stdin inherited. timeout_sec is accepted and not used.
std::unique_ptr<RgChild> default_popen_rg(const std::vector<std::string>& cmd,
                                          const std::optional<std::vector<std::string>>& env, double timeout_sec);

// Signal to the child's process group (looked up, not assumed), else to the child
// alone; nothing once it has exited. Never throw.
void terminate_rg_process(RgChild& child) noexcept;
void kill_rg_process(RgChild& child) noexcept;
// Waits 2.0 s, kills the group, waits 2.0 s more; the exit code, or -9.
int wait_rg_process(RgChild& child);

// Runs one rg child to the end, its deadline or its budget, and judges its exit.
// Raises rt::RuntimeError (rg missing), RipgrepExecutionError, or the launch's
// OSError (E2BIG reaches the batched scan with its errno).
RgRunResult run_rg_impl(const std::vector<std::string>& cmd, const std::string& label, std::int64_t keyword_count,
                        std::int64_t target_count, double timeout_sec, const RunRgOptions& options,
                        const RgProcessHooks& hooks);

}  // namespace kavri::rg_process
