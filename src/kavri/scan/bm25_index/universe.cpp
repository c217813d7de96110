/*
 * Computes the universe definition digest and maps row paths to physical files. For the digest,
 * the rg found on PATH is asked for its version, the answer joins the enumeration arguments and
 * exclusions in a JSON payload, and the canonical text of that payload is hashed. Version answers
 * are shared between threads through a mutex-guarded memo, so repeated digests need not start a
 * child process. The path mapping is independent of this: it splits the owner out of a derived row
 * path and asks the conversion cache for that owner's entry.
 */
#include "kavri/scan/bm25_index/universe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/scan/bm25_index/types.h"
#include "kavri/config/search_root.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/process.h"
#include "kavri/rt/text.h"

namespace kavri::bm25_index::universe {

using types::IndexUnavailable;

namespace {

using MemoKey = std::tuple<std::string, std::int64_t, std::int64_t>;

// Least recently used first; a handful of entries, so a list is enough.
struct VersionMemo {
  // Guards entries during lookup and insertion, but is not held while the child process runs.
  std::mutex mutex;
  std::list<std::pair<MemoKey, std::string>> entries;
};

VersionMemo& memo() {
  static VersionMemo m;
  return m;
}

std::atomic<std::size_t> probe_count{0};

std::string os_text(int err, const std::string& path) { return rt::OSError(err, std::strerror(err), path).what(); }

// A shell's command lookup: the first PATH entry (an empty one is the current
// directory) holding an executable non-directory of that name.
std::optional<std::string> find_on_path(std::string_view name) {
  // With PATH "/a::/b" the candidates for rg are "/a/rg", "./rg" and "/b/rg", in that order. An
  // unset PATH finds nothing, while one set to empty text still tries "./rg".
  const char* env = std::getenv("PATH");
  if (!env) return std::nullopt;
  std::string_view rest(env);
  while (true) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    // Tested after the candidate, so the last entry, which has no colon behind it, is tried too.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

namespace detail {

std::size_t rg_version_probe_count() noexcept { return probe_count.load(); }

std::string rg_version(const std::string& binary, std::int64_t size, std::int64_t mtime_ns) {
  // Size and mtime are part of the key, so an rg replaced in place by an upgrade misses the memo
  // and is asked again.
  MemoKey key{binary, size, mtime_ns};
  {
    VersionMemo& m = memo();
    std::lock_guard lock(m.mutex);
    auto it = std::find_if(m.entries.begin(), m.entries.end(), [&](const auto& e) { return e.first == key; });
    if (it != m.entries.end()) {
      // Splicing relinks the hit at the back as most recently used without copying it, which is
      // why back() is the entry to return.
      m.entries.splice(m.entries.end(), m.entries, it);
      return m.entries.back().second;
    }
  }
  // Concurrent misses on one key may each probe; they memoize equal strings.
  probe_count.fetch_add(1);
  // The lock is released by now, so a slow executable does not hold up threads whose version is
  // already memoized.
  rt::process::RunResult result;
  try {
    rt::process::SpawnOptions spawn;
    spawn.argv = {binary, "--version"};
    spawn.stdin_mode = rt::process::Stdio::devnull();
    rt::process::RunOptions run;
    run.deadline = rt::process::Clock::now() + std::chrono::duration_cast<rt::process::Clock::duration>(
                                                   std::chrono::duration<double>(RG_VERSION_TIMEOUT_SEC));
    run.grace_seconds = 0.5;
    result = rt::process::run(spawn, run);
  } catch (const rt::OSError& e) {
    throw IndexUnavailable("cannot ask " + binary + " for its version: " + e.what(), std::current_exception());
  }
  if (result.timed_out) {
    throw IndexUnavailable("cannot ask " + binary + " for its version: it did not answer within 5 seconds");
  }
  std::string text = rt::text::decode_utf8(result.stdout_data);
  // Only the first line counts. Without a newline find gives npos and substr keeps the whole text.
  std::string version = rt::text::strip(std::string_view(text).substr(0, text.find('\n')));
  VersionMemo& m = memo();
  std::lock_guard lock(m.mutex);
  // Another thread may have stored this key while the lock was free; dropping its entry keeps one
  // entry per key and puts the new one at the back. A ninth key then pushes out the front.
  auto it = std::find_if(m.entries.begin(), m.entries.end(), [&](const auto& e) { return e.first == key; });
  if (it != m.entries.end()) m.entries.erase(it);
  m.entries.emplace_back(key, version);
  while (m.entries.size() > RG_VERSION_MEMO_SIZE) m.entries.pop_front();
  return version;
}

std::string rg_identity() {
  const std::string name(rg_scope::RG_ARGV[0]);
  std::optional<std::string> found = find_on_path(name);
  if (!found) throw IndexUnavailable("ripgrep (rg) is not on PATH; the index universe is undefined");
  struct stat st {};
  // The file can vanish between the PATH search and this stat, so failure is still possible here.
  // errno is saved at once because building the message may overwrite it.
  if (::stat(found->c_str(), &st) != 0) {
    int err = errno;
    throw IndexUnavailable("cannot inspect " + *found + ": " + os_text(err, *found),
                           std::make_exception_ptr(rt::OSError(err, std::strerror(err), *found)));
  }
  // Integer arithmetic keeps every nanosecond: 2 s and 5 ns give 2000000005.
  std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return rg_version(*found, static_cast<std::int64_t>(st.st_size), mtime_ns);
}

nlohmann::ordered_json definition_payload(std::string_view rg_version) {
  nlohmann::ordered_json argv = nlohmann::ordered_json::array();
  for (std::string_view a : rg_scope::RG_ARGV) argv.push_back(std::string(a));
  for (const char* a : {"--files", "--null", "--hidden"}) argv.push_back(a);

  // std::set of UTF-8 text orders by bytes, which is code-point order.
  std::set<std::string> owners(conversion_cache::BINARY_CONVERTIBLE_EXTENSIONS().begin(),
                               conversion_cache::BINARY_CONVERTIBLE_EXTENSIONS().end());
  owners.insert("md");
  nlohmann::ordered_json derived = nlohmann::ordered_json::object();
  derived["layout"] = std::string(DERIVED_LAYOUT);
  derived["owners"] = nlohmann::ordered_json(std::vector<std::string>(owners.begin(), owners.end()));

  const auto& excludes = config::BUILTIN_EXCLUDES();
  // Sorted, as the owners are, so that the order in which the source lists them does not affect
  // the digest. The argument and glob lists keep their own order, and reordering those does change
  // it.
  std::set<std::string> builtin(excludes.begin(), excludes.end());

  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["rg"] = std::string(rg_version);
  payload["argv"] = std::move(argv);
  payload["derived"] = std::move(derived);
  payload["artifact_excludes"] = nlohmann::ordered_json(conversion_cache::main_universe_exclude_args());
  payload["hidden_guards"] = nlohmann::ordered_json(config::HIDDEN_SCAN_EXCLUDE_GLOBS());
  payload["builtin_excludes"] = nlohmann::ordered_json(std::vector<std::string>(builtin.begin(), builtin.end()));
  return payload;
}

std::string canonical_digest(const nlohmann::ordered_json& payload) {
  rt::json_text::DumpOptions options;
  // Sorts object keys only; array order stays significant.
  options.sort_keys = true;
  options.ensure_ascii = true;
  return rt::digest::sha256_hex(rt::json_text::dumps(payload, options));
}

}  // namespace detail

std::string definition() { return detail::canonical_digest(detail::definition_payload(detail::rg_identity())); }

std::optional<std::string> derived_row_owner(std::string_view rel) {
  // substr clamps on a rel shorter than the prefix, so a short path compares unequal instead of
  // throwing.
  if (rel.substr(0, DERIVED_ROW_PREFIX.size()) != DERIVED_ROW_PREFIX) return std::nullopt;
  std::string_view rest = rel.substr(DERIVED_ROW_PREFIX.size());
  // The last slash is used because an owner may lie in subdirectories:
  // ".kavri/derived/docs/a.pdf/text.md" gives owner "docs/a.pdf". A slash at position 0 would mean
  // an empty owner and is refused.
  std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view name = rest.substr(slash + 1);
  if (name != "text.md" && name != "vision.md") return std::nullopt;
  return std::string(rest.substr(0, slash));
}

std::string physical_path(const std::filesystem::path& root, const std::string& rel) {
  std::optional<std::string> owner = derived_row_owner(rel);
  if (!owner) return (root / rel).string();
  std::optional<conversion_cache::Entry> entry = conversion_cache::entry_for((root / *owner).string());
  if (!entry) return (root / rel).string();
  // 10 is the length of "/vision.md"; the size test keeps the subtraction from wrapping.
  // derived_row_owner accepted only two member names, so anything else here is text.md.
  const bool vision = rel.size() >= 10 && rel.compare(rel.size() - 10, 10, "/vision.md") == 0;
  return vision ? entry->vision() : entry->text();
}

}  // namespace kavri::bm25_index::universe
