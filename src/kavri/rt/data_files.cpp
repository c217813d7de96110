/*
 * Looks for a data file by trying a fixed list of directories in order and returning the first
 * match. The list starts from the running executable's own path and ends with a directory set at
 * build time, if KAVRI_SOURCE_DATA_DIR is defined.
 */
#include "kavri/rt/data_files.h"

#include <system_error>
#include <vector>

namespace kavri::rt::data_files {

std::vector<std::filesystem::path> installed_data_dirs() {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto bin_dir = exe.parent_path();
    // For /opt/app/bin/tool this gives /opt/app/data, then /opt/app/bin/data.
    dirs.push_back(bin_dir.parent_path() / "data");
    dirs.push_back(bin_dir / "data");
  }
  return dirs;
}

std::optional<std::filesystem::path> source_checkout_root() {
#ifdef KAVRI_SOURCE_DATA_DIR
  return std::filesystem::path(KAVRI_SOURCE_DATA_DIR).parent_path();
#else
  return std::nullopt;
#endif
}

std::vector<std::filesystem::path> search_dirs() {
  std::vector<std::filesystem::path> dirs = installed_data_dirs();
#ifdef KAVRI_SOURCE_DATA_DIR
  dirs.emplace_back(KAVRI_SOURCE_DATA_DIR);
#endif
  return dirs;
}

std::optional<std::filesystem::path> find_data_file(std::string_view relative) {
  for (const auto& dir : search_dirs()) {
    // With an error code, a directory that is missing or unreadable counts as no match and the
    // search goes on.
    std::error_code ec;
    auto candidate = dir / relative;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kavri::rt::data_files
