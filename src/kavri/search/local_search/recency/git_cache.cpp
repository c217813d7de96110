// The per-repository cache of commit times: one JSON document for one HEAD,
// used only by the one resolution that holds its flock. Best effort throughout:
// a lock held elsewhere, a directory that cannot be made, a damaged or foreign
// document and a refused write all leave the resolution to git alone.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "kavri/search/local_search/recency/detail.h"

namespace kavri::local_search::recency::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CACHE_FILE = "git-recency-v1.json";
constexpr std::string_view LOCK_FILE = "git-recency-v1.lock";
constexpr std::string_view TEMP_PREFIX = ".git-recency-v1.";

}  // namespace

fs::path cache_directory(const fs::path& repo) { return repo / ".kavri" / "cache"; }

std::optional<CacheLock> open_cache_lock(const fs::path& repo, Json& diagnostics) {
  const fs::path dir = cache_directory(repo);
  std::error_code ec;
  // Shared with the people who share the repository: the umask decides.
  fs::create_directories(dir, ec);
  if (!ec) {
    // The lock file is a marker only: opened directly, never written or truncated.
    const fs::path lock_path = dir / LOCK_FILE;
    rt::fsio::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd) {
      int rc = -1;
      do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) {
        diagnostics["cache_status"] = "locked";
        return CacheLock{std::move(fd)};
      }
    }
  }
  diagnostics["cache_status"] = "bypassed";
  return std::nullopt;
}

std::map<std::string, double> read_cache(const fs::path& repo, std::string_view head,
                                         const std::optional<CacheLock>& lock) {
  if (!lock) return {};
  Json document;
  try {
    const std::string text = rt::fsio::read_file(cache_directory(repo) / CACHE_FILE);
    if (!rt::text::is_valid_utf8(text)) return {};
    document = rt::json_text::loads(text);
  } catch (const rt::OSError&) {
    return {};
  } catch (const rt::ValueError&) {
    return {};
  }
  if (!document.is_object()) return {};
  const auto schema = document.find("schema");
  if (schema == document.end() || !schema->is_number() || schema->get<double>() != CACHE_SCHEMA) return {};
  const auto root = document.find("repo_root");
  if (root == document.end() || !root->is_string() || root->get_ref<const std::string&>() != repo.string()) return {};
  const auto stored_head = document.find("head");
  if (stored_head == document.end() || !stored_head->is_string() || stored_head->get_ref<const std::string&>() != head) {
    return {};
  }
  const auto paths = document.find("paths");
  if (paths == document.end() || !paths->is_object()) return {};
  std::map<std::string, double> out;
  for (const auto& [path, value] : paths->items()) {
    // One bad entry spoils the document: it is never used in part.
    if (!value.is_number()) return {};
    const double seconds = value.get<double>();
    if (!std::isfinite(seconds)) return {};
    out[path] = seconds;
  }
  return out;
}

void write_cache(const fs::path& repo, std::string_view head, const std::map<std::string, double>& values,
                 const std::optional<CacheLock>& lock) {
  if (!lock) return;
  Json stored = Json::object();
  for (const auto& [path, seconds] : values) {
    // The document is UTF-8 text and has no escape for other path bytes.
    if (!rt::text::is_valid_utf8(path)) continue;
    stored[path] = seconds;
  }
  Json document = Json::object();
  document["head"] = std::string(head);
  document["paths"] = std::move(stored);
  document["repo_root"] = repo.string();
  document["schema"] = CACHE_SCHEMA;
  rt::json_text::DumpOptions form;
  form.separators = std::make_pair(std::string(","), std::string(":"));
  form.sort_keys = true;
  form.ensure_ascii = false;
  rt::fsio::AtomicWriteOptions write;
  write.mode = 0600;
  write.temp_prefix = std::string(TEMP_PREFIX);
  try {
    rt::fsio::atomic_write(cache_directory(repo) / CACHE_FILE, rt::json_text::dumps(document, form), write);
  } catch (const rt::OSError&) {
    // A full disk or a read-only tree costs the next request its cache hits, nothing more.
  }
}

void release_cache_lock(std::optional<CacheLock>& lock) {
  if (!lock) return;
  rt::fsio::UniqueFd fd = std::move(lock->fd);
  lock.reset();
  const int rc = ::flock(fd.get(), LOCK_UN);
  const int err = errno;
  fd.reset();
  if (rc != 0) rt::raise_os_error(err);
}

}  // namespace kavri::local_search::recency::detail
