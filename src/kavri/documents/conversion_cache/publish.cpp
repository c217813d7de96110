// Publishing one generation of an entry (body, image generation, metadata) as a
// unit or not at all, trimming old image generations, removing owned artifact
// trees without following links, and reading a published generation back under the
// shared lock. Long work (the body's write and sync) happens before the exclusive
// lock; under it there are only checks, renames and one small metadata write.
//
// A publisher can die at any instant (the lock goes with it), so the steps are
// ordered for the reader that comes next: the new body and metadata are written
// and synced under temporary names first, the previous pair gets backup names as
// second links (the files stay where they are), and only then do the two renames
// replace the pair, body first. Between the two renames the previous metadata
// still describes its body, which a reader finds under its backup name; after the
// second, the new generation is complete. The next publication of the entry puts
// a dead publisher's half-replaced pair back together and clears its leftovers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"
#include "kavri/rt/fsio.h"

namespace kavri::conversion_cache {

namespace {

using detail::logger;

using rt::log::exception_text;

using rt::fsio::join_path;
using rt::fsio::lexists;

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void rename_or_raise(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) rt::raise_errno(from);
}

using rt::fsio::write_all;

// The temporary body of one publication; removed on every way out until it has
// become text.md. Its descriptor stays open and flock-ed while the publication
// lives, which tells a live publisher's file from a dead one's.
struct TempBody {
  std::string path;
  bool owned = false;
  rt::fsio::UniqueFd fd;
  TempBody() = default;
  TempBody(const TempBody&) = delete;
  TempBody& operator=(const TempBody&) = delete;
  ~TempBody() {
    if (owned) ::unlink(path.c_str());
  }
};

// What one publication has changed, so a failure can put the previous pair back.
struct Rollback {
  bool image_published = false;
  bool body_backed_up = false;
  bool meta_backed_up = false;
  bool body_moved = false;  // the previous text.md left its name (file systems without hard links)
  bool meta_moved = false;
  bool body_published = false;
  bool meta_published = false;
};

// Gives `from` the second name `to`; the file itself stays. False when the file
// system has no hard links, and the caller moves the file aside instead.
bool link_or_unsupported(const std::string& from, const std::string& to) {
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return true;
  if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK || errno == ENOSYS) return false;
  rt::raise_errno(from);
}

bool all_of_class(std::string_view text, bool (*member)(char)) {
  return std::all_of(text.begin(), text.end(), member);
}

bool is_temp_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ".<word>-<8 random>.tmp", the temporary files of body and metadata writes.
bool is_temp_name(std::string_view name, std::string_view word) {
  const std::size_t head = 1 + word.size() + 1;
  if (name.size() != head + 8 + 4 || name[0] != '.' || name.substr(1, word.size()) != word ||
      name[head - 1] != '-' || !name.ends_with(".tmp"))
    return false;
  return all_of_class(name.substr(head, 8), is_temp_char);
}

// ".<member>.<16 hex>.backup", the previous pair of a publication.
bool is_backup_name(std::string_view name, std::string_view member) {
  const std::size_t head = 1 + member.size() + 1;
  if (name.size() != head + 16 + 7 || name[0] != '.' || name.substr(1, member.size()) != member ||
      name[head - 1] != '.' || !name.ends_with(".backup"))
    return false;
  return all_of_class(name.substr(head, 16), is_hex_char);
}

std::vector<std::string> list_names(const std::string& dir_path) {
  std::vector<std::string> names;
  const int raw = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return names;
  DIR* dir = ::fdopendir(raw);
  if (dir == nullptr) {
    ::close(raw);
    return names;
  }
  while (const dirent* ent = ::readdir(dir)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool body_has_digest(const std::string& path, const std::string& digest) {
  try {
    return detail::body_digest(detail::read_body_text(path)) == digest;
  } catch (const rt::OSError&) {
    return false;
  } catch (const rt::UnicodeError&) {
    return false;
  }
}

// A temporary file nobody holds any more: its writer died (or finished) without
// removing it. Never true for a live publisher's file, whose lock it holds.
bool abandoned(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return false;
  rt::fsio::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// Under the exclusive lock: what a dead publisher of this entry left. A pair it
// had half replaced is put back together from its backups (each file goes back
// only when the metadata it would stand beside names its digest); then every
// backup, and every temporary file whose writer is gone, is removed.
void recover_and_clear(const Entry& entry) {
  const std::string dir = entry.dir();
  const std::string cp = entry.text();
  const std::string mp = entry.meta();
  const std::vector<std::string> names = list_names(dir);
  std::vector<std::string> body_backups;
  std::vector<std::string> meta_backups;
  for (const std::string& name : names) {
    if (is_backup_name(name, derived_store::TEXT_NAME)) body_backups.push_back(join_path(dir, name));
    if (is_backup_name(name, derived_store::META_NAME)) meta_backups.push_back(join_path(dir, name));
  }
  // Without backups there is nothing to put back, and the body is not read.
  if (!lexists(mp) && !body_backups.empty()) {
    for (const std::string& backup : meta_backups) {
      const std::optional<CacheMeta> stored = detail::read_meta_file(backup);
      if (!stored) continue;
      bool described = body_has_digest(cp, stored->body_sha256);
      for (const std::string& body : body_backups) described = described || body_has_digest(body, stored->body_sha256);
      if (described && ::rename(backup.c_str(), mp.c_str()) == 0) break;
    }
  }
  if (const std::optional<CacheMeta> stored = body_backups.empty() ? std::nullopt : detail::read_meta_file(mp);
      stored && !body_has_digest(cp, stored->body_sha256)) {
    for (const std::string& backup : body_backups) {
      if (body_has_digest(backup, stored->body_sha256) && ::rename(backup.c_str(), cp.c_str()) == 0) break;
    }
  }
  for (const std::string& name : names) {
    const std::string path = join_path(dir, name);
    const bool backup = is_backup_name(name, derived_store::TEXT_NAME) || is_backup_name(name, derived_store::META_NAME);
    const bool temp = is_temp_name(name, "text") || is_temp_name(name, "meta");
    if ((backup && lexists(path)) || (temp && abandoned(path))) ::unlink(path.c_str());
  }
}

// Empties and removes the directory open as `dir_fd` level by level through
// descriptors, never following a link: a link inside the tree goes as a link, and
// a directory replaced by a link between the listing and the open is refused.
void remove_tree_at(int dir_fd, const std::string& shown) {
  const int list_fd = ::dup(dir_fd);
  if (list_fd < 0) rt::raise_errno(shown);
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(list_fd);
    rt::raise_os_error(err, shown);
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) rt::raise_os_error(read_errno, shown);

  for (const std::string& name : names) {
    const std::string child = join_path(shown, name);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      rt::raise_errno(child);
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) rt::raise_errno(child);
      rt::fsio::UniqueFd sub_fd(sub);
      struct stat opened {};
      if (::fstat(sub_fd.get(), &opened) != 0) rt::raise_errno(child);
      if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        throw rt::OSError(EPERM, std::strerror(EPERM), child);
      remove_tree_at(sub_fd.get(), child);
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) rt::raise_errno(child);
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      rt::raise_errno(child);
    }
  }
}

// Steps under the exclusive lock: the checks, the publication and its rollback.
bool publish_locked(const std::string& original_path, const std::string& content, const Entry& entry,
                    const CacheMeta& cache_meta, const PublishPins& pins, TempBody& temp,
                    const std::string& body_backup, const std::string& meta_backup) {
  const std::string cp = entry.text();
  const std::string mp = entry.meta();
  Rollback done;
  std::unique_ptr<detail::StagedMeta> staged_meta;
  // Every instant of the way back leaves a readable generation too: the previous
  // metadata returns first (its body is still under the backup name), then the
  // body. A file that fails to go back stays under its backup name.
  const auto rollback = [&] {
    if (done.meta_published) {
      if (done.meta_backed_up || done.meta_moved) {
        ::rename(meta_backup.c_str(), mp.c_str());
      } else {
        ::unlink(mp.c_str());
      }
    } else if (done.meta_moved) {
      ::rename(meta_backup.c_str(), mp.c_str());
    } else if (done.meta_backed_up) {
      ::unlink(meta_backup.c_str());
    }
    if (done.body_published) {
      if (done.body_backed_up || done.body_moved) {
        ::rename(body_backup.c_str(), cp.c_str());
      } else {
        ::unlink(cp.c_str());
      }
    } else if (done.body_moved) {
      ::rename(body_backup.c_str(), cp.c_str());
    } else if (done.body_backed_up) {
      ::unlink(body_backup.c_str());
    }
    if (done.image_published) remove_artifact_tree(*pins.published_image_dir);
  };
  try {
    const std::optional<Entry> owner = entry_for(original_path);
    if (!owner || !(*owner == entry)) {
      logger().info("Owning store of {} changed; not publishing into the old entry", original_path);
      return false;
    }
    recover_and_clear(entry);
    const std::optional<SourceFingerprint> current_source = SourceFingerprint::capture(original_path);
    if (!current_source) return false;
    if (pins.expected_source && *pins.expected_source != *current_source) {
      logger().warning("Source changed before cache publish: {}", original_path);
      return false;
    }
    if (pins.expected_commit && detail::commit_digest(entry) != *pins.expected_commit) {
      logger().info("Entry of {} changed before publication; leaving it", original_path);
      return false;
    }
    if (pins.expected_body_sha256) {
      const std::optional<CacheMeta> current_meta = detail::read_meta_file(mp);
      std::string current_body;
      try {
        current_body = detail::read_body_text(cp);
      } catch (const rt::OSError&) {
        return false;
      } catch (const rt::UnicodeError&) {
        return false;
      }
      if (!current_meta || current_meta->body_sha256 != *pins.expected_body_sha256 ||
          detail::body_digest(current_body) != *pins.expected_body_sha256) {
        logger().info("Published generation changed before successor publish: {}", original_path);
        return false;
      }
    }
    const SourceFingerprint publish_source = pins.expected_source ? *pins.expected_source : *current_source;
    CacheMeta effective_meta = stamped(cache_meta, publish_source);
    effective_meta.body_sha256 = detail::body_digest(content);

    if (pins.staged_image_dir.has_value() != pins.published_image_dir.has_value())
      throw rt::OSError("incomplete image generation publish request");
    if (pins.staged_image_dir) {
      const std::string& staged = *pins.staged_image_dir;
      const std::string& published = *pins.published_image_dir;
      struct stat st {};
      struct stat lst {};
      if (::stat(staged.c_str(), &st) != 0 || ::lstat(staged.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode))
        throw rt::OSError("image staging directory is missing or unsafe");
      if (lexists(published)) throw rt::OSError("image generation already exists");
      rename_or_raise(staged, published);
      done.image_published = true;
    }
    if (!detail::meta_image_generation_available(entry, effective_meta))
      throw rt::OSError("cache metadata references an unavailable image generation");
    // Both new files are complete on disk before either old one loses its name.
    staged_meta = detail::stage_cache_meta(entry, effective_meta);
    if (!staged_meta) throw rt::OSError("cache metadata publish failed");
    if (lexists(cp)) {
      if (link_or_unsupported(cp, body_backup)) {
        done.body_backed_up = true;
      } else {
        rename_or_raise(cp, body_backup);
        done.body_moved = true;
      }
    }
    if (lexists(mp)) {
      if (link_or_unsupported(mp, meta_backup)) {
        done.meta_backed_up = true;
      } else {
        rename_or_raise(mp, meta_backup);
        done.meta_moved = true;
      }
    }
    rename_or_raise(temp.path, cp);
    temp.owned = false;
    done.body_published = true;
    if (!detail::commit_staged_meta(entry, *staged_meta)) throw rt::OSError("cache metadata publish failed");
    done.meta_published = true;
    const std::optional<SourceFingerprint> after_publish = SourceFingerprint::capture(original_path);
    if (!after_publish || *after_publish != publish_source) throw rt::OSError("source changed during cache publish");
    clear_orphan_mark(entry);
  } catch (const rt::OSError&) {
    logger().warning("Failed to publish conversion cache pair: {}{}", cp, exception_text());
    rollback();
    return false;
  } catch (...) {
    // Not an expected I/O failure: the pair still goes back before it propagates.
    rollback();
    throw;
  }
  ::unlink(body_backup.c_str());
  ::unlink(meta_backup.c_str());
  return true;
}

}  // namespace

// ---- commit state ----------------------------------------------------------------------

namespace detail {

std::string commit_digest(const Entry& entry) {
  const std::string mp = entry.meta();
  if (!lexists(mp)) return "";
  const std::optional<CacheMeta> stored = read_meta_file(mp);
  if (!stored) return "unreadable";
  return stored->body_sha256;
}

}  // namespace detail

// ---- publication -------------------------------------------------------------------------

bool write_cache(const std::string& original_path, const std::string& content, const Entry& entry,
                 const CacheMeta& cache_meta, const PublishPins& pins) {
  const std::string cp = entry.text();
  TempBody temp;
  try {
    rt::fsio::UniqueFd fd = in_entry_dir(entry.dir(), [&](const std::string& dir) {
      while (true) {
        std::string path = join_path(dir, ".text-" + detail::temp_name_token() + ".tmp");
        const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw >= 0) {
          temp.path = std::move(path);
          temp.owned = true;
          return rt::fsio::UniqueFd(raw);
        }
        if (errno != EEXIST) rt::raise_errno(path);
      }
    });
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    write_all(fd.get(), content, temp.path);
    if (::fsync(fd.get()) != 0) rt::raise_errno(temp.path);
    temp.fd = std::move(fd);
  } catch (const rt::OSError&) {
    logger().warning("Failed to create temp file for cache: {}{}", cp, exception_text());
    return false;
  }
  const std::string token = rt::digest::token_hex(8);
  const std::string body_backup = join_path(entry.dir(), "." + std::string(derived_store::TEXT_NAME) + "." + token + ".backup");
  const std::string meta_backup = join_path(entry.dir(), "." + std::string(derived_store::META_NAME) + "." + token + ".backup");

  std::optional<SourceArtifactLock> lock;
  try {
    lock.emplace(acquire_cache_lock(original_path, true));
  } catch (const rt::OSError&) {
    logger().warning("Failed to acquire conversion cache lock: {}{}", cp, exception_text());
    return false;
  }
  const bool published = publish_locked(original_path, content, entry, cache_meta, pins, temp, body_backup, meta_backup);
  try {
    lock->release();
  } catch (const rt::OSError&) {
    logger().warning("Failed to acquire conversion cache lock: {}{}", cp, exception_text());
    return false;
  }
  return published;
}

void cleanup_image_generations(const Entry& entry) {
  const std::string images_root = entry.images();
  try {
    SourceArtifactLock lock = acquire_cache_lock(entry.source, true);
    const std::optional<CacheMeta> stored = detail::read_meta_file(entry.meta());
    const std::string current_generation = stored ? stored->image_generation : std::string();

    // Listed without following a link: generations are removed by path below it, and
    // an images/ swapped for a link must not lead the removals elsewhere.
    const int raw = ::open(images_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) rt::raise_errno(images_root);
    DIR* dir = ::fdopendir(raw);
    if (dir == nullptr) {
      const int err = errno;
      ::close(raw);
      rt::raise_os_error(err, images_root);
    }
    std::vector<std::string> names;
    while (const dirent* ent = ::readdir(dir)) {
      const std::string name = ent->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);

    struct Generation {
      std::int64_t mtime_ns;
      std::string name;
      std::string path;
    };
    std::vector<Generation> generations;
    for (const std::string& name : names) {
      if (name.rfind(detail::IMAGE_GENERATION_PREFIX, 0) != 0) continue;
      const std::string path = join_path(images_root, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        generations.push_back({mtime_ns(st), name, path});
      } else if (S_ISLNK(st.st_mode)) {
        remove_artifact_tree(path);
      }
    }
    std::vector<bool> keep(generations.size(), false);
    std::size_t retained = 0;
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < generations.size(); ++i) {
      if (!current_generation.empty() && generations[i].name == current_generation) {
        keep[i] = true;
        ++retained;
      } else {
        candidates.push_back(i);
      }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
      return generations[a].mtime_ns > generations[b].mtime_ns;
    });
    const std::size_t slots =
        current_generation.empty()
            ? 0
            : static_cast<std::size_t>(std::max<std::int64_t>(
                  0, detail::IMAGE_GENERATIONS_TO_KEEP - static_cast<std::int64_t>(retained)));
    for (std::size_t k = 0; k < std::min(slots, candidates.size()); ++k) keep[candidates[k]] = true;
    for (std::size_t i = 0; i < generations.size(); ++i) {
      if (!keep[i]) remove_artifact_tree(generations[i].path);
    }
    lock.release();
  } catch (const rt::OSError& e) {
    if (e.error_number() == ENOENT) return;
    logger().warning("Failed to clean image generations for {}{}", entry.source, exception_text());
  }
}

void remove_artifact_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    try {
      rt::raise_errno(path);
    } catch (const rt::OSError&) {
      logger().warning("Failed to inspect artifact path: {}{}", path, exception_text());
    }
    return;
  }
  try {
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(path.c_str()) != 0) rt::raise_errno(path);
      return;
    }
    // A link put in place of the directory since the lstat fails the open instead
    // of being followed; a different directory moved in fails the identity check.
    const int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) rt::raise_errno(path);
    rt::fsio::UniqueFd fd(raw);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) rt::raise_errno(path);
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) throw rt::OSError(EPERM, std::strerror(EPERM), path);
    remove_tree_at(fd.get(), path);
    fd.reset();
    if (::rmdir(path.c_str()) != 0) rt::raise_errno(path);
  } catch (const rt::OSError&) {
    logger().warning("Failed to remove artifact path: {}{}", path, exception_text());
  }
}

// ---- reading -------------------------------------------------------------------------------

namespace detail {

std::optional<std::string> read_generation_body(const Entry& entry, const std::string& digest) {
  std::exception_ptr failure;
  try {
    std::string text = read_body_text(entry.text());
    if (body_digest(text) == digest) return text;
  } catch (const rt::OSError&) {
    failure = std::current_exception();
  } catch (const rt::UnicodeError&) {
    failure = std::current_exception();
  }
  // A publisher that died between its two renames left the new body beside the
  // previous metadata, whose body is still there under its backup name.
  for (const std::string& name : list_names(entry.dir())) {
    if (!is_backup_name(name, derived_store::TEXT_NAME)) continue;
    try {
      std::string text = read_body_text(join_path(entry.dir(), name));
      if (body_digest(text) == digest) return text;
    } catch (const rt::OSError&) {
    } catch (const rt::UnicodeError&) {
    }
  }
  if (failure) std::rethrow_exception(failure);
  return std::nullopt;
}

}  // namespace detail

std::optional<std::string> read_cache(const std::string& original_path, const std::optional<CacheMeta>& expected_meta,
                                      const Entry* entry) {
  std::optional<Entry> e;
  if (entry != nullptr) {
    e = *entry;
  } else {
    e = entry_for(original_path);
  }
  if (!e) return std::nullopt;
  // Plainly stale entries cost neither the lock nor its lock file.
  if (!is_cache_fresh(original_path, &*e)) return std::nullopt;
  try {
    const SourceArtifactLock lock = acquire_cache_lock(original_path, false);
    if (!is_cache_fresh(original_path, &*e)) return std::nullopt;
    const std::optional<CacheMeta> stored = detail::read_meta_file(e->meta());
    if (!stored) return std::nullopt;
    if (expected_meta && !stored->matches(*expected_meta)) return std::nullopt;
    std::optional<std::string> text = detail::read_generation_body(*e, stored->body_sha256);
    if (!text) {
      logger().warning("Conversion cache body digest mismatch: {}", e->text());
      return std::nullopt;
    }
    if (rt::text::strip(*text).empty()) return std::nullopt;
    return text;
  } catch (const rt::OSError&) {
    logger().warning("Failed to read conversion cache pair for {}{}", original_path, exception_text());
  } catch (const rt::UnicodeError&) {
    logger().warning("Failed to read conversion cache pair for {}{}", original_path, exception_text());
  }
  return std::nullopt;
}

std::optional<PublishedGeneration> read_published_generation(const std::string& original_path,
                                                             ConversionFidelity minimum_fidelity) {
  const std::optional<Entry> entry = entry_for(original_path);
  if (!entry) return std::nullopt;
  try {
    const SourceArtifactLock lock = acquire_cache_lock(original_path, false);
    const std::optional<SourceFingerprint> source = SourceFingerprint::capture(original_path);
    const std::optional<CacheMeta> stored = read_cache_meta(original_path, &*entry);
    if (!source || !stored) return std::nullopt;
    if (lexists(entry->orphaned())) return std::nullopt;
    if (!file_parser::satisfies(stored->fidelity, minimum_fidelity)) return std::nullopt;
    if (!detail::current_meta(stored)) return std::nullopt;
    if (!source->matches_meta(*stored)) return std::nullopt;
    if (!detail::meta_image_generation_available(*entry, *stored)) return std::nullopt;
    std::optional<std::string> text = detail::read_generation_body(*entry, stored->body_sha256);
    if (!text || rt::text::strip(*text).empty()) return std::nullopt;
    return PublishedGeneration{*source, *stored, std::move(*text), *entry};
  } catch (const rt::OSError&) {
    logger().warning("Failed to snapshot published generation for {}{}", original_path, exception_text());
  } catch (const rt::UnicodeError&) {
    logger().warning("Failed to snapshot published generation for {}{}", original_path, exception_text());
  }
  return std::nullopt;
}

}  // namespace kavri::conversion_cache
