#include "kavri/scan/skill_index/build.h"

#include <fnmatch.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/config/search_root.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/scan/skill_index/skill_index.h"
#include "kavri/scan/skill_index/tokens.h"
#include "kavri/store/locks.h"
#include "kavri/text/skill_manifest/skill_manifest.h"

namespace kavri::skill_index {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& path) { return detail::resolve_root(path); }

// The manifest text for fts_file: every byte, invalid UTF-8 replaced; an
// unreadable file gives the empty text.
std::string manifest_text(const fs::path& path) {
  try {
    return rt::text::decode_utf8(rt::fsio::read_file(path));
  } catch (const rt::OSError&) {
    return {};
  }
}

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<std::string> list_manifests(const fs::path& root, double timeout_sec) {
  rg_listing::ListRipgrepFilesOptions options;
  options.path_filters = std::vector<rg_listing::PathFilter>{{"glob", "**/SKILL.md"}};
  options.include_patterns = skill_manifest::SKILL_SCOPE_INCLUDES();
  options.timeout_sec = timeout_sec;
  return rg_listing::list_ripgrep_files(root.string(), options);
}

Identities listing_identities(const std::vector<std::string>& listing) {
  Identities out;
  for (const std::string& path : listing) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    out[resolved(path)] = FileIdentity{static_cast<std::int64_t>(st.st_size), rt::fsio::ns_of(st.st_mtim),
                                       rt::fsio::ns_of(st.st_ctim)};
  }
  return out;
}

WriterLock::WriterLock(const fs::path& store) {
  const fs::path lock_path = store.string() + ".lock";
  fd_ = locks::open_lock_file(lock_path);
  // flock itself cannot be woken by an interrupt, so the wait polls.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) rt::raise_errno(lock_path.string());
    rt::interrupt::sleep_until(std::chrono::steady_clock::now() + pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void remove_dead_staging(const fs::path& target) {
  const std::string name = target.filename().string();
  const std::string pattern = name + ".*.*.building";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string entry_name = entry.path().filename().string();
    if (::fnmatch(pattern.c_str(), entry_name.c_str(), 0) != 0) continue;
    const std::string rest = entry_name.substr(name.size() + 1);
    const std::string pid_text = rest.substr(0, rest.find('.'));
    if (pid_text.empty() || !std::all_of(pid_text.begin(), pid_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    pid_t pid = 0;
    auto [end, err] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (err != std::errc() || end != pid_text.data() + pid_text.size()) continue;  // no process has such an id
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      std::error_code remove_ec;
      fs::remove(entry.path(), remove_ec);
    }
  }
}

BuildReport write_store(const fs::path& root, const fs::path& target, const IndexedScan& scan,
                        const Identities& identities, std::chrono::steady_clock::time_point started) {
  remove_dead_staging(target);
  const fs::path staging = target.parent_path() / (target.filename().string() + "." + std::to_string(::getpid()) +
                                                   "." + rt::digest::token_hex(6) + ".building");
  Connection conn = connect(staging, /*read_only=*/false);
  try {
    conn.execute("PRAGMA journal_mode=OFF");
    conn.exec_script(SCHEMA_SCRIPT);
    conn.execute("BEGIN");
    for (const IndexedManifest& record : scan.records) {
      auto identity = identities.find(resolved(record.path));
      if (identity == identities.end()) continue;
      conn.execute("INSERT INTO files(path, size, mtime_ns, ctime_ns, sha256) VALUES (?, ?, ?, ?, ?)",
                   {record.path.lexically_relative(root).string(), identity->second.size, identity->second.mtime_ns,
                    identity->second.ctime_ns, record.content_sha256.value_or("")});
      const std::int64_t id = sqlite3_last_insert_rowid(conn.handle());
      for (std::string_view field : FIELDS) {
        const std::string& text = field == "card" ? record.card : record.body;
        if (text.empty()) continue;
        conn.execute("INSERT INTO fts_" + std::string(field) + "(rowid, text) VALUES (?, ?)", {id, tokens(text)});
      }
      auto [w, c] = file_columns(manifest_text(record.path));
      conn.execute("INSERT INTO " + std::string(FILE_TABLE) + "(rowid, w, c) VALUES (?, ?, ?)", {id, w, c});
    }
    const std::string meta = "INSERT INTO meta(key, value) VALUES (?, ?)";
    conn.execute(meta, {std::string("schema"), std::string(SCHEMA_VERSION)});
    conn.execute(meta, {std::string("root"), root.string()});
    conn.execute(meta, {std::string("built_at"), rt::pyfmt::float_repr(wall_clock_seconds())});
    conn.execute("COMMIT");
    conn.close();
    fs::rename(staging, target);
  } catch (...) {
    conn.close();
    std::error_code ec;
    fs::remove(staging, ec);
    throw;
  }
  BuildReport report;
  report.root = root;
  report.path = target;
  report.files = static_cast<std::int64_t>(scan.records.size());
  report.complete = scan.complete;
  report.warnings = scan.warnings;
  report.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report;
}

BuildReport build_skill_index(const fs::path& root, const ManifestScanner& scan, const BuildOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const fs::path resolved_root = resolved(root);
  const std::vector<std::string> listing = list_manifests(resolved_root);
  const Identities identities = listing_identities(listing);
  const IndexedScan scanned = scan(resolved_root, listing, options);
  const fs::path target = index_path_for(resolved_root);
  fs::create_directories(target.parent_path());
  WriterLock lock(target);
  return write_store(resolved_root, target, scanned, identities, started);
}

}  // namespace kavri::skill_index
