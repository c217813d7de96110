// Bounded discovery of skill manifests: the SKILL.md files below explicit roots,
// parsed as untrusted data within file, byte, size and time budgets.
//
// A root's universe is what the ripgrep file listing names for "**/SKILL.md" with
// SKILL_SCOPE_INCLUDES (files the ignore rules leave out are outside it and never
// make a scan partial); a caller that already selected its files passes them as
// candidate paths instead, and nothing is listed. Every manifest is opened through
// descriptors beneath the root's own descriptor, so no component below a resolved
// root is followed as a link, and a file that changes while it is opened or read
// is skipped, never recorded.
//
// Budgets never fail a scan: each skip sets `complete` to false, counts in
// `skipped` and leaves its message in `warnings`, so an empty complete scan means
// there is no manifest while an incomplete one may be missing some. Only a budget
// that is not positive raises (ValueError).
//
// Callers: the skill index builds from whole scans; the skill search validates the
// candidates its pipeline selects, in batches, with heads of 8192 bytes. Neither is
// built yet, so nothing reaches this from a command today. The scan keeps all its
// state in the call and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavri/rt/deadline.h"
#include "kavri/text/skill_manifest/skill_manifest.h"

namespace kavri::skill_manifest {

struct ScanOptions {
  // Keep records whose status is "invalid".
  bool include_invalid = false;
  // Let the listing follow links, and resolve each path before it is opened.
  bool follow_symlinks = false;
  std::int64_t max_files = 10000;             // distinct manifests accounted for
  std::int64_t max_bytes = 268435456;         // bytes read over the whole scan
  std::int64_t max_file_bytes = 2097152;      // largest manifest that is read
  // The scan stops once this passes (none: no deadline).
  rt::deadline::Deadline deadline;
  // Read at most this many leading bytes of each manifest (the rest only when the
  // head cannot settle the verdict); records from a head carry no content hash.
  std::optional<std::int64_t> head_bytes;
  // Validate only these absolute paths (already selected by the listing) instead of
  // listing each root; an empty list validates nothing but still examines the roots.
  std::optional<std::vector<std::string>> candidate_paths;
};

SkillManifestScan scan_skill_manifests(const std::vector<std::string>& roots, const ScanOptions& options = {});

}  // namespace kavri::skill_manifest
