// Test support: a real index store under <root>/.kavri/bm25.db built through the
// store's own row writes and build lifecycle, and an owner lock held the way the
// serving maintainer holds it (an exclusive flock on the lease file, with a token
// written into it), so the read-side probes meet a real holder.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "test_files.h"

namespace kavri::test_support {

inline std::filesystem::path make_temp_dir(const char* stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::canonical(tmpl);
}

// Writes each file under root and builds the store of root with one row per file,
// postings from the file's text, and a recorded universe.
inline void build_store(const std::filesystem::path& root, const std::map<std::string, std::string>& files,
                        const std::vector<std::string>& unreadable = {}) {
  namespace sb = bm25_index::sqlite_backend;
  for (const auto& [rel, text] : files) write_file((root / rel).string(), text);
  sb::SqliteBm25Backend store(root / ".kavri" / "bm25.db", root.string(), {.create = true, .managed = true});
  store.build([&](bool) {
    for (const auto& [rel, text] : files) {
      bm25_index::types::IndexedFile f;
      f.path = rel;
      f.size = static_cast<std::int64_t>(text.size());
      f.mtime_ns = 1;
      f.ctime_ns = 1;
      const std::size_t dot = rel.rfind('.');
      f.ext = dot == std::string::npos ? std::string() : rel.substr(dot + 1);
      store.upsert_file(f, text);
    }
    if (!unreadable.empty()) store.replace_unreadable(std::nullopt, unreadable);
  });
  store.set_universe_fingerprint("fp");
  store.close();
}

// The store's maintenance identity, read as a search would read it.
inline std::string store_identity(const std::filesystem::path& root) {
  bm25_index::sqlite_backend::SqliteBm25Backend store(root / ".kavri" / "bm25.db", root.string(), {.read_only = true});
  std::string id = store.maintenance_identity();
  store.close();
  return id;
}

// An exclusive holder of <root>/.kavri/bm25.owner.lock with `token` published.
class HeldLease {
 public:
  HeldLease(const std::filesystem::path& root, const std::string& token) {
    std::filesystem::create_directories(root / ".kavri");
    path_ = root / ".kavri" / "bm25.owner.lock";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot take the owner lock");
    publish(token);
  }
  ~HeldLease() { release(); }
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;

  void publish(const std::string& token) {
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, token.data(), token.size(), 0) != static_cast<ssize_t>(token.size()))
      throw std::runtime_error("cannot publish the token");
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// 16 generation bytes, then the identity (none for an unbound token).
inline std::string token(char fill, const std::string& identity = {}) { return std::string(16, fill) + identity; }

}  // namespace kavri::test_support
