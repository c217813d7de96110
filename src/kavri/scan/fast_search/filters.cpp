// The keyword contract filter, the minified-code filter and the thread pool that
// scans hand their parallel pieces to (fast_search.h).
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kavri/config/file_types.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/rt/workers.h"

namespace kavri::fast_search {

namespace {

// The lower-cased extension of the final path component: from its last dot on,
// none when that dot begins or ends the name.
std::string path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return rt::text::lower(name.substr(dot));
}

std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_code_extension(std::string_view ext) {
  return std::any_of(config::CODE_LANG_MAP.begin(), config::CODE_LANG_MAP.end(),
                     [&](const auto& row) { return row.first == ext; });
}

bool is_named_build_artifact(std::string_view name) {
  static const rt::re::Pattern pattern = rt::re::compile(NAMED_JS_BUILD_ARTIFACT_RE, rt::re::Flags::IGNORECASE);
  return pattern.search(name).has_value();
}

// stat(2) following symbolic links; none on any failure.
std::optional<struct stat> stat_following(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

// ---- keyword contract --------------------------------------------------------

std::vector<RgMatch> filter_rg_matches_by_keyword_contract(std::vector<RgMatch> matches,
                                                           const std::vector<std::string>& keywords) {
  if (matches.empty() || keywords.empty()) return matches;
  struct KeywordPair {
    std::string keyword;
    std::string key;  // the full lowercase form the contract judges
  };
  std::vector<KeywordPair> pairs;
  for (auto& kw : normalize_rg_keywords(keywords)) {
    std::string key = rt::text::lower(kw);
    pairs.push_back({std::move(kw), std::move(key)});
  }
  if (pairs.empty()) return {};

  std::vector<RgMatch> kept;
  kept.reserve(matches.size());
  for (auto& match : matches) {
    if (match.projected) {
      kept.push_back(std::move(match));
      continue;
    }
    const std::string folded = rg_contract::fold(match.content);
    std::vector<std::string> accepted;
    for (const auto& pair : pairs) {
      if (rg_contract::line_matches(pair.key, folded)) accepted.push_back(pair.keyword);
    }
    if (accepted.empty()) continue;
    match.submatches = std::move(accepted);
    // A match that came without terms was never cut; now that it has some, the
    // record's line bound applies as to any new record.
    apply_rg_line_bound(match);
    kept.push_back(std::move(match));
  }
  return kept;
}

// ---- minified code -----------------------------------------------------------

bool has_minified_code_shape(std::string_view path, std::int64_t longest_line, std::int64_t total_chars) {
  if (total_chars < MINIFIED_LONG_LINE_CHARS) return false;
  if (longest_line < MINIFIED_LONG_LINE_CHARS) return false;
  if (longest_line * 5 < total_chars * 4) return false;
  if (!is_code_extension(path_extension(path))) return false;
  return !is_named_build_artifact(final_component(path));
}

bool is_probably_minified_code(std::string_view path, const std::vector<std::string>& lines) {
  std::int64_t longest = 0;
  std::int64_t total = 0;
  for (const auto& line : lines) {
    const auto chars = static_cast<std::int64_t>(rt::text::cp_len(line));
    longest = std::max(longest, chars);
    total += chars;
  }
  if (!lines.empty()) total += static_cast<std::int64_t>(lines.size()) - 1;
  return has_minified_code_shape(path, longest, total);
}

std::vector<RgMatch> filter_probably_minified_code_matches(std::vector<RgMatch> matches, RgContextStore& ctx_map,
                                                           const std::vector<std::string>& targets) {
  std::unordered_set<std::string> explicit_files;
  for (const auto& target : targets) {
    auto st = stat_following(target);
    if (st && S_ISREG(st->st_mode)) explicit_files.insert(rg_listing::detail::resolve_lenient(target));
  }

  // Largest qualifying matched line per path, in byte counts, paths in first-seen order.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::int64_t> longest_match_bytes;
  for (const auto& match : matches) {
    std::int64_t chars = 0;
    std::optional<std::int64_t> bytes;
    if (match.line_size) {
      chars = match.line_size->first;
      bytes = match.line_size->second;
    } else {
      // A line of fewer bytes than the threshold has fewer characters too.
      if (static_cast<std::int64_t>(match.content.size()) < MINIFIED_LONG_LINE_CHARS) continue;
      chars = static_cast<std::int64_t>(rt::text::cp_len(match.content));
    }
    if (!has_minified_code_shape(match.path, chars, chars)) continue;
    const std::int64_t size = bytes.value_or(static_cast<std::int64_t>(match.content.size()));
    auto [it, inserted] = longest_match_bytes.try_emplace(match.path, size);
    if (inserted) {
      order.push_back(match.path);
    } else {
      it->second = std::max(it->second, size);
    }
  }

  std::unordered_set<std::string> ignored_paths;
  for (const auto& path : order) {
    const std::string resolved = rg_listing::detail::resolve_rg_file_output(path, targets);
    if (explicit_files.count(resolved) != 0) continue;
    // A file that vanished or became unreadable since the scan stays: fail open.
    auto st = stat_following(resolved);
    if (!st) continue;
    if (longest_match_bytes.at(path) * 5 >= static_cast<std::int64_t>(st->st_size) * 4) ignored_paths.insert(path);
  }
  if (ignored_paths.empty()) return matches;

  std::vector<std::string> dropped(ignored_paths.begin(), ignored_paths.end());
  std::sort(dropped.begin(), dropped.end());
  logger().debug("Skipping probably minified code files: {}", rt::pyfmt::py_repr(dropped));
  for (const auto& path : dropped) ctx_map.erase(path);
  std::vector<RgMatch> kept;
  kept.reserve(matches.size());
  for (auto& match : matches) {
    if (ignored_paths.count(match.path) == 0) kept.push_back(std::move(match));
  }
  return kept;
}

// ---- pool submission -----------------------------------------------------------

ThreadPool::ThreadPool(std::size_t max_workers, std::string thread_name_prefix)
    : max_workers_(max_workers), thread_name_prefix_(std::move(thread_name_prefix)) {
  if (max_workers == 0) throw rt::ValueError("max_workers must be greater than 0");
}

ThreadPool::~ThreadPool() { shutdown(true); }

void ThreadPool::shutdown(bool wait) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    work_ready_.notify_all();
    if (wait) threads.swap(threads_);
  }
  for (auto& thread : threads) {
    // A pool let go by one of its own tasks cannot wait for that task.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void ThreadPool::enqueue(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (shut_down_) throw rt::RuntimeError("cannot schedule new futures after shutdown");
  queue_.push_back(std::move(task));
  // Workers woken but not yet running a task still count as idle, so compare with
  // the queue rather than with zero: two quick submissions get two workers.
  if (queue_.size() <= idle_ || threads_.size() >= max_workers_) {
    work_ready_.notify_one();
    return;
  }
  std::string name;
  if (!thread_name_prefix_.empty()) name = fmt::format("{}_{}", thread_name_prefix_, threads_.size());
  try {
    threads_.emplace_back([this, name = std::move(name)] {
      if (!name.empty()) rt::workers::set_thread_name(name);
      worker_loop();
    });
  } catch (const std::system_error& e) {
    lock.unlock();
    rt::workers::detail::raise_thread_start_failure(e);
  }
}

void ThreadPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !shut_down_) {
      ++idle_;
      work_ready_.wait(lock);
      --idle_;
    }
    if (queue_.empty()) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // the task's captures end before the next wait
    lock.lock();
  }
}

namespace detail {

void SubmissionGate::admit(bool cancelled) {
  std::lock_guard lock(mu_);
  if (cancelled) cancelled_ = true;
  admitted_ = true;
  cv_.notify_all();
}

bool SubmissionGate::wait_admitted() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return admitted_; });
  return cancelled_;
}

}  // namespace detail

}  // namespace kavri::fast_search
