// refresh_files: the repair of one reconcile's drift. Each changed file is read
// the way ripgrep reads it and its row rewritten with the stat taken before the
// read; removed, vanished, unreachable and stale-sidecar rows are deleted.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/scan/bm25_index/builder.h"
#include "kavri/scan/bm25_index/decode.h"
#include "kavri/scan/bm25_index/universe.h"
#include "kavri/scan/rg_listing.h"

namespace kavri::bm25_index::builder {

using row_state::Content;
using types::FileKind;

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.bm25_index.builder");
  return log;
}

std::int64_t wall_clock_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The characters after the last dot of the file name; "" when there is none or the
// only dot opens the name.
std::string ext_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

// Whether `root` is one of the ancestor directories of `path`, compared as texts.
bool under(const std::string& root, const std::string& path) {
  const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

Content FileText::content() const noexcept {
  if (read_error) return Content::UNREADABLE;
  if (outside_watch) return Content::OUTSIDE_WATCH;
  if (oversized) return Content::OVERSIZE;
  if (text) return Content::TOKENIZED;
  return Content::BINARY;
}

namespace detail {

FileText read_text(const std::filesystem::path& path, std::int64_t size) {
  try {
    if (size > decode::MAX_TOKENIZED_BYTES) {
      // Never held in memory: only the first NUL decides whether the walk skips it.
      const decode::NulScan scan = decode::first_nul_offset(path);
      return FileText{.text = std::nullopt,
                      .read_error = false,
                      .nul_offset = scan.nul_offset,
                      .oversized = !decode::walk_skips(scan.head, scan.nul_offset)};
    }
    const std::string raw = rt::fsio::read_file(path);
    decode::DecodedText decoded = decode::decode_text(raw);
    return FileText{.text = std::move(decoded.text), .read_error = false, .nul_offset = decoded.nul_offset};
  } catch (const rt::OSError& e) {
    logger().warning("bm25 build: cannot read {} ({}); it will be retried next build", path.string(), e.what());
    return FileText{.text = std::nullopt, .read_error = true};
  }
}

bool nul_free(const std::filesystem::path& path) {
  try {
    return !decode::first_nul_offset(path).nul_offset.has_value();
  } catch (const rt::OSError&) {
    return false;
  }
}

bool is_racy(const struct stat& file_stat, std::int64_t read_at_ns) noexcept {
  const std::int64_t mtime = rt::fsio::ns_of(file_stat.st_mtim);
  const std::int64_t ctime = rt::fsio::ns_of(file_stat.st_ctim);
  const std::int64_t newest = std::max(mtime, ctime);
  const bool whole_seconds = mtime % 1000000000 == 0 && ctime % 1000000000 == 0;
  const std::int64_t window = whole_seconds ? RACY_WINDOW_NS : RACY_SUBSECOND_WINDOW_NS;
  // A stamp after the read is no evidence of a same-tick rewrite.
  return read_at_ns - window < newest && newest <= read_at_ns;
}

}  // namespace detail

std::int64_t refresh_files(sqlite_backend::SqliteBm25Backend& backend, const std::filesystem::path& root_arg,
                           const std::vector<std::string>& changed, const std::vector<std::string>& removed,
                           const RefreshOptions& options) {
  const std::filesystem::path root(rg_listing::detail::resolve_lenient(root_arg.string()));
  const std::string root_text = root.string();
  std::int64_t touched = 0;
  if (!removed.empty()) {
    backend.delete_files(removed);
    touched += static_cast<std::int64_t>(removed.size());
  }
  const auto total = static_cast<std::int64_t>(changed.size());
  universe::DirectoryMemo directories;
  std::int64_t position = 0;
  for (const std::string& rel : changed) {
    ++position;
    const FileKind kind = universe::sidecar_kind(rel);
    const bool derived = rel.compare(0, universe::DERIVED_ROW_PREFIX.size(), universe::DERIVED_ROW_PREFIX) == 0;
    const std::string path = derived ? universe::physical_path(root, rel) : (root / rel).string();
    const std::optional<universe::Metadata> file_stat =
        derived ? universe::derived_member_stat(path) : universe::reachable_stat(root, rel, &directories);
    if (!file_stat || !S_ISREG(file_stat->st_mode)) {
      backend.delete_files({rel});
      ++touched;
      continue;
    }
    const auto [size, mtime_ns, ctime_ns] = row_state::fingerprint_of(*file_stat);
    if (options.hot_paths.count(rel) != 0 && backend.row(rel) && detail::nul_free(path)) {
      backend.mark_stale(rel, size, mtime_ns, ctime_ns);
      ++touched;
      continue;
    }
    std::string owner;
    std::string contract;
    if (kind != FileKind::MAIN) {
      universe::SidecarOwner found = universe::sidecar_owner(path, kind);
      // A stale sidecar is withheld by ripgrep's auxiliary pass, so it is no member.
      if (found.owner.empty()) {
        backend.delete_files({rel});
        ++touched;
        continue;
      }
      owner = universe::relative(root, found.owner).value_or(std::string());
      contract = std::move(found.contract);
    }
    // A derived member stored outside the watched root: no watch event reports its
    // changes, so its postings could not be kept current.
    const bool outside = derived && !under(root_text, path);
    FileText read = outside ? FileText{.text = std::nullopt, .read_error = false, .outside_watch = true}
                            : detail::read_text(path, file_stat->st_size);
    const bool racy = detail::is_racy(*file_stat, wall_clock_ns());
    types::IndexedFile record;
    record.path = rel;
    record.kind = kind;
    record.size = size;
    record.mtime_ns = mtime_ns;
    record.ctime_ns = ctime_ns;
    record.ext = ext_of(path);
    record.owner_path = std::move(owner);
    record.vision_contract = std::move(contract);
    record.nul_offset = read.nul_offset;
    record.state = row_state::RowState{.content = read.content(), .racy = racy};
    backend.upsert_file(record, read.text);
    if (options.on_refreshed) options.on_refreshed(RefreshedFile{rel, file_stat->st_size, std::move(read), racy});
    ++touched;
    if (options.progress && position % 200 == 0) options.progress(position, total);
  }
  if (touched != 0) backend.flush();
  return touched;
}

}  // namespace kavri::bm25_index::builder
