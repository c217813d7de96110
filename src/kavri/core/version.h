// The product version that `kavri --version` prints, the MCP server announces and
// quality artifacts record in their run fingerprint.
//
// A checkout or build tree can pin the version with a VERSION file two directories
// above the running program (<checkout>/build/bin/kavri finds <checkout>/VERSION).
// Otherwise the version stamped into the build is used, and a build without a stamp
// reports "0.0.0+unknown". The lookup runs once per process.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "kavri/rt/text.h"

namespace kavri::version {

inline constexpr std::string_view UNKNOWN_VERSION = "0.0.0+unknown";

// The version recorded when the program was built; KAVRI_VERSION_STAMP is a
// compile definition the release build may set.
inline std::string stamped_version() {
#ifdef KAVRI_VERSION_STAMP
  return KAVRI_VERSION_STAMP;
#else
  return std::string(UNKNOWN_VERSION);
#endif
}

// The lookup for a program whose code lives in program_dir: a regular file VERSION
// two levels above it wins, stripped of surrounding white space, even when that
// leaves nothing; a directory or anything else of that name does not count.
inline std::string read_version(const std::filesystem::path& program_dir) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::weakly_canonical(std::filesystem::absolute(program_dir, ec), ec);
  if (ec) dir = program_dir;
  const std::filesystem::path file = dir.parent_path().parent_path() / "VERSION";
  if (std::filesystem::is_regular_file(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    // An unreadable file is treated like a missing one rather than failing start-up.
    if (in) {
      std::ostringstream buffer;
      buffer << in.rdbuf();
      if (!in.bad()) return rt::text::strip(buffer.str());
    }
  }
  return stamped_version();
}

// The directory of the running executable, symbolic links resolved.
inline std::filesystem::path program_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

// The product version, worked out on first use.
inline const std::string& version() {
  static const std::string value = read_version(program_dir());
  return value;
}

}  // namespace kavri::version
