// The typed view of rg's file universe.
//
// Components that work file by file list a root through scan(): project
// preparation plans its conversions from it, project registration counts code
// files per language with it, and project stopword induction takes its corpus
// sources from it. Its one rule is that it lists exactly what search lists:
// membership is the ripgrep listing of rg_listing (the root's ignore files, the
// product's own ignore files, the built-in excludes less the configured include
// patterns, the hidden-scan guards). No ignore rule is added here, since a second
// implementation of ignore rules would disagree with search (a document under a
// dot directory would be searchable but never prepared). On top of that listing
// the scan drops what can never be a source: derived artifacts, the sensitive
// folders of the OpenClaw agent host, files of unsupported types and oversized
// files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/config/sections.h"
#include "kavri/core/models/models.h"

namespace kavri::scanner {

using models::FileInfo;

// Top-level directories of the OpenClaw state directory (~/.openclaw, links
// resolved) whose whole content is left out, and the one file directly in it.
inline constexpr std::array<std::string_view, 5> OPENCLAW_SENSITIVE_DIRS = {"credentials", "devices", "logs",
                                                                            "media", "sandboxes"};
inline constexpr std::array<std::string_view, 1> OPENCLAW_SENSITIVE_FILES = {"exec-approvals.json"};

// The typed files of one root, one at a time, in ascending code-point order of
// their path. Lazy: nothing runs until the first next(), which lists the
// universe; each file is examined when it is reached, and a scan abandoned early
// never examines the rest.
class FileScan {
 public:
  // `oversized`, when given, is the caller's list of the files skipped only for
  // their size, appended in the order of the yielded ones; it must outlive the
  // scan. Only the size limit and the include patterns of `config` are read.
  FileScan(std::string root, const config::Config& config, std::vector<FileInfo>* oversized = nullptr);

  // The next file, or none at the end. `path` is relative to the root with "/"
  // separators; `mtime` and `size` come from one stat that follows links. The
  // first call raises RipgrepListingUnavailable when the listing cannot finish
  // (an unknown universe, not an empty one); the scan then yields nothing more.
  std::optional<FileInfo> next();

 private:
  void start();

  std::string root_;
  std::int64_t max_size_;
  std::vector<std::string> include_patterns_;
  std::vector<FileInfo>* oversized_;

  bool started_ = false;
  bool openclaw_test_ = false;
  std::string prefix_;
  std::vector<std::string> listed_;
  std::size_t position_ = 0;
};

inline FileScan scan(std::string root, const config::Config& config, std::vector<FileInfo>* oversized = nullptr) {
  return FileScan(std::move(root), config, oversized);
}

namespace detail {

// Whether a file is too large to prepare or read, for its format: never for a
// suffix whose parse budgets itself (SIZE_BUDGETED_SOURCE_SUFFIXES, any letter
// case), otherwise when `size` exceeds `max_size`.
bool exceeds_size_limit(std::string_view rel_path, std::int64_t size, std::int64_t max_size);

// Exclude sensitive dirs/files under ~/.openclaw/: whether the file (links
// resolved) lies in credentials/, devices/, logs/, media/, sandboxes/, is
// exec-approvals.json directly in the state directory, or is a session record
// agents/<agent>/sessions/...; any failure on the way lets the file through.
bool should_exclude_openclaw_sensitive(const std::string& filepath);

}  // namespace detail

}  // namespace kavri::scanner
