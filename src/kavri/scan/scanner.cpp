#include "kavri/scan/scanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "kavri/config/file_types.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/file_parser.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::scanner {

namespace fs = std::filesystem;

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.scanner");
  return log;
}

// `path` made absolute and resolved through every link as far as it exists; none,
// with the reason in `ec`, when the file system refuses (a link loop, an
// unreadable directory, no working directory).
std::optional<std::string> resolved(const std::string& path, std::error_code& ec) {
  fs::path absolute = path.empty() ? fs::path(".") : fs::path(path);
  if (!absolute.is_absolute()) {
    absolute = fs::current_path(ec) / absolute;
    if (ec) return std::nullopt;
  }
  const fs::path out = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> resolved(const std::string& path) {
  std::error_code ec;
  return resolved(path, ec);
}

std::optional<std::string> openclaw_state_dir() { return resolved(rt::fsio::home_directory() + "/.openclaw"); }

// `path` is `base` or lies below it, by whole components.
bool within(const std::string& path, const std::string& base) {
  if (path == base) return true;
  if (base == "/") return path.starts_with('/');
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

std::vector<std::string> split_slash(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// The suffix of the last component as a path names it: from its last dot, when
// that dot neither begins nor ends the name.
std::string_view suffix(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

}  // namespace

FileScan::FileScan(std::string root, const config::Config& config, std::vector<FileInfo>* oversized)
    : root_(std::move(root)),
      max_size_(config.index.max_file_size),
      include_patterns_(config.general.include_patterns),
      oversized_(oversized) {}

void FileScan::start() {
  started_ = true;
  std::error_code ec;
  const std::optional<std::string> root_path = resolved(root_, ec);
  if (!root_path) rt::raise_os_error(ec.value(), root_);

  // Resolving two paths per file is only paid for a root that overlaps the OpenClaw
  // state directory; when that cannot be decided, every file is tested.
  const std::optional<std::string> state = openclaw_state_dir();
  openclaw_test_ = !state || within(*state, *root_path) || within(*root_path, *state);

  rg_listing::ListRipgrepFilesOptions listing;
  if (!include_patterns_.empty()) listing.include_patterns = include_patterns_;
  listed_ = rg_listing::list_ripgrep_files(rg_listing::RipgrepPathInput(*root_path), listing);
  std::sort(listed_.begin(), listed_.end());
  // A root of "/" is already its own prefix.
  prefix_ = *root_path == "/" ? *root_path : *root_path + "/";
}

std::optional<FileInfo> FileScan::next() {
  if (!started_) start();
  while (position_ < listed_.size()) {
    const std::string& raw = listed_[position_++];
    if (!raw.starts_with(prefix_)) continue;
    const std::string rel_path = raw.substr(prefix_.size());
    // Derived artifacts are never sources, whatever the listing says.
    if (conversion_cache::is_artifact_path(split_slash(rel_path))) continue;
    if (openclaw_test_ && detail::should_exclude_openclaw_sensitive(raw)) continue;
    const std::optional<std::string_view> file_type = config::detect_file_type(rel_path);
    if (!file_type) continue;

    struct stat st{};
    if (::stat(raw.c_str(), &st) != 0) {
      logger().warning("Cannot stat file: {}", raw);
      continue;
    }
    const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    const auto size = static_cast<std::int64_t>(st.st_size);
    FileInfo info(rel_path, mtime, size, std::string(*file_type));
    if (detail::exceeds_size_limit(rel_path, size, max_size_)) {
      logger().debug("Skipping oversized file ({} bytes): {}", size, rel_path);
      if (oversized_) oversized_->push_back(std::move(info));
      continue;
    }
    return info;
  }
  return std::nullopt;
}

namespace detail {

bool exceeds_size_limit(std::string_view rel_path, std::int64_t size, std::int64_t max_size) {
  if (file_parser::SIZE_BUDGETED_SOURCE_SUFFIXES().contains(rt::text::lower(suffix(rel_path)))) return false;
  return size > max_size;
}

bool should_exclude_openclaw_sensitive(const std::string& filepath) {
  const std::optional<std::string> state = openclaw_state_dir();
  const std::optional<std::string> file = resolved(filepath);
  if (!state || !file || *file == *state || !within(*file, *state)) return false;
  const std::size_t below = *state == "/" ? 1 : state->size() + 1;
  const std::vector<std::string> parts = split_slash(std::string_view(*file).substr(below));
  const std::string& first = parts.front();
  if (std::find(OPENCLAW_SENSITIVE_DIRS.begin(), OPENCLAW_SENSITIVE_DIRS.end(), first) != OPENCLAW_SENSITIVE_DIRS.end())
    return true;
  // Only the approvals file directly in the state directory.
  if (std::find(OPENCLAW_SENSITIVE_FILES.begin(), OPENCLAW_SENSITIVE_FILES.end(), first) !=
      OPENCLAW_SENSITIVE_FILES.end())
    return true;
  // Every agent's conversation records: agents/<agent>/sessions/...
  return parts.size() >= 3 && first == "agents" && parts[2] == "sessions";
}

}  // namespace detail

}  // namespace kavri::scanner
