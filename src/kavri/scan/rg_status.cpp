#include "kavri/scan/rg_status.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_set>

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::rg_status {

namespace {

constexpr std::size_t MESSAGE_STDERR_CHARS = 500;

std::string execution_message(const std::string& label, int returncode, const std::string& stripped,
                              const RipgrepExecutionError::Counts& counts) {
  std::string message = label + " failed with exit code " + std::to_string(returncode);
  if (counts.target_count && counts.keyword_count) {
    message += " on " + std::to_string(*counts.target_count) + " targets, " +
               std::to_string(*counts.keyword_count) + " keywords";
  }
  if (!stripped.empty()) message += ": " + rt::text::cp_prefix(stripped, MESSAGE_STDERR_CHARS);
  return message;
}

// One per-path error record of rg, applied to a whole record. The path runs to the
// last colon that a space follows, since neither the message nor the tail may hold one.
const rt::re::Pattern& per_path_error_re() {
  static const rt::re::Pattern pattern = rt::re::compile(
      R"(rg: (?P<path>.+): [^:\n]+ \(os error (?P<errno>\d+)\))", rt::re::Flags::DOTALL);
  return pattern;
}

// The integer value of a run of decimal digits of any script, as int() reads it;
// none when it does not fit.
std::optional<int> digits_value(std::string_view digits) {
  long long value = 0;
  std::size_t pos = 0;
  while (pos < digits.size()) {
    const char32_t cp = rt::text::next_cp(digits, pos);
    const int32_t d = u_charDigitValue(static_cast<UChar32>(cp));
    if (d < 0) return std::nullopt;
    value = value * 10 + d;
    if (value > 1000000000LL) return std::nullopt;
  }
  return static_cast<int>(value);
}

// The directory walk reports "P: IO error for operation on P: message": the path
// is P, not everything before the last colon.
std::string unwrap_walk_error(std::string path) {
  static constexpr std::string_view marker = ": IO error for operation on ";
  const std::size_t at = path.find(marker);
  if (at != std::string::npos && path.size() == 2 * at + marker.size() &&
      std::string_view(path).substr(0, at) == std::string_view(path).substr(at + marker.size())) {
    path.resize(at);
  }
  return path;
}

bool blank(std::string_view s) { return s.empty() || rt::text::isspace(s); }

}  // namespace

double monotonic_now() noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

RipgrepExecutionError::RipgrepExecutionError(std::string label, int returncode, std::string_view stderr_text,
                                             Counts counts)
    : RipgrepExecutionError(std::move(label), returncode, rt::text::strip(stderr_text), counts, 0) {}

RipgrepExecutionError::RipgrepExecutionError(std::string label, int returncode, std::string stripped,
                                             Counts counts, int)
    : rt::RuntimeError(execution_message(label, returncode, stripped, counts)),
      label_(std::move(label)),
      returncode_(returncode),
      stderr_(std::move(stripped)),
      counts_(counts) {}

double RipgrepSearchStatus::remaining_timeout(double timeout_sec) {
  if (!deadline_s) return timeout_sec;
  const double remaining = std::max(0.0, std::min(timeout_sec, *deadline_s - monotonic_now()));
  if (remaining <= 0.0) mark_timed_out();
  return remaining;
}

std::int64_t RipgrepSearchStatus::work_units() const {
  std::lock_guard lock(work_units_lock_);
  return work_units_;
}

void RipgrepSearchStatus::add_work_units(std::int64_t value) {
  std::lock_guard lock(work_units_lock_);
  work_units_ += value;
}

std::vector<std::string> RipgrepSearchStatus::unreadable_paths() const {
  std::lock_guard lock(work_units_lock_);
  return {unreadable_.begin(), unreadable_.end()};
}

void RipgrepSearchStatus::record_unreadable(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::lock_guard lock(work_units_lock_);
  unreadable_.insert(paths.begin(), paths.end());
}

void RipgrepSearchStatus::absorb(const RipgrepSearchStatus& other) {
  if (other.timed_out()) mark_timed_out();
  if (other.truncated()) mark_truncated();
  if (other.cut_off()) mark_cut_off();
  if (other.aux_failed()) mark_aux_failed();
  // One lock at a time: the other's read is finished before ours is taken.
  add_work_units(other.work_units());
  record_unreadable(other.unreadable_paths());
}

namespace {
RipgrepSearchStatus::Options child_options(const RipgrepSearchStatus* parent, double timeout_sec) {
  double deadline = monotonic_now() + timeout_sec;
  if (parent && parent->deadline_s) deadline = std::min(deadline, *parent->deadline_s);
  return {.deadline_s = deadline,
          .work_unit_limit = parent ? parent->work_unit_limit : std::optional<std::int64_t>{}};
}
}  // namespace

RgScanStatus::RgScanStatus(RipgrepSearchStatus* parent, double timeout_sec)
    : parent_(parent), child_(child_options(parent, timeout_sec)) {}

RgScanStatus::~RgScanStatus() {
  if (parent_) parent_->absorb(child_);
}

const std::set<int>& rg_per_path_errnos() {
  static const std::set<int> errnos{EACCES, EPERM, ENOENT, ENOTDIR, ELOOP, EIO, ENAMETOOLONG};
  return errnos;
}

std::optional<std::vector<std::string>> rg_per_path_failures(int returncode, std::string_view stderr_text) {
  if (returncode != 2) return std::nullopt;
  // The pattern needs well-formed text; what rg wrote was decoded with replacement.
  std::string decoded;
  if (!rt::text::is_valid_utf8(stderr_text)) {
    decoded = rt::text::decode_utf8(stderr_text);
    stderr_text = decoded;
  }

  // Records: a line that begins with "rg: " (or the very first line) starts one,
  // any other line continues the one before, since rg prints a path raw.
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = stderr_text.find('\n', begin);
    lines.push_back(stderr_text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  const bool prefixed = std::any_of(lines.begin(), lines.end(), [](std::string_view l) { return l.starts_with("rg: "); });
  std::vector<std::string> records;
  if (prefixed) {
    for (const std::string_view line : lines) {
      if (records.empty() || line.starts_with("rg: ")) {
        records.emplace_back(line);
      } else {
        records.back() += '\n';
        records.back() += line;
      }
    }
  } else {
    // ripgrep 13 prints per-path errors without the "rg: " prefix, one per line;
    // a path holding a line feed cannot be told apart there and keeps it a failure.
    for (const std::string_view line : lines) {
      if (!blank(line)) records.push_back("rg: " + std::string(line));
    }
  }

  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  bool any = false;
  const auto& errnos = rg_per_path_errnos();
  try {
    for (std::string& record : records) {
      if (blank(record)) continue;
      while (!record.empty() && record.back() == '\n') record.pop_back();
      any = true;
      auto m = per_path_error_re().fullmatch(record);
      if (!m) return std::nullopt;
      const auto err = digits_value(m->group("errno").value_or(""));
      if (!err || !errnos.contains(*err)) return std::nullopt;
      std::string path = unwrap_walk_error(m->group("path").value_or(""));
      if (seen.insert(path).second) paths.push_back(std::move(path));
    }
  } catch (const rt::Error&) {
    // A record the engine cannot match (its limits) is not a per-path failure.
    return std::nullopt;
  }
  if (!any) return std::nullopt;
  return paths;
}

}  // namespace kavri::rg_status
