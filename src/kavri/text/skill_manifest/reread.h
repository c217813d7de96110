// The hash-bound re-read of one manifest that a scan already admitted.
//
// Discovery reads only a head of each manifest and records from heads carry no
// hash; a published skill card re-reads its file whole here, so only cards pay for
// a whole read and a SHA-256. Containment in the declared roots is proved again
// (a parent directory may have been swapped for one outside them since the scan),
// the final component is opened without following a link, and the file's identity
// is compared again after the read: the record's content_sha256 describes exactly
// the bytes read and parsed.
//
// Caller: the skill search publishes one card per re-read record; it is not built
// yet, so nothing reaches this from a command today. Keeps no state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavri/rt/deadline.h"
#include "kavri/text/skill_manifest/skill_manifest.h"

namespace kavri::skill_manifest {

inline constexpr std::int64_t REREAD_MAX_FILE_BYTES = 2097152;

// Raises ManifestProblem when the manifest lies outside every root, is not a
// regular file, is larger than max_file_bytes or changed while it was read; an
// OSError for a missing path, a final link, a refused open or read; TimeoutError
// when the deadline passes before a chunk. Bytes that are
// not UTF-8 give an "invalid" record that still carries the hash.
SkillRecord read_skill_record(const std::string& path, const std::vector<std::string>& source_roots = {},
                              std::int64_t max_file_bytes = REREAD_MAX_FILE_BYTES,
                              const rt::deadline::Deadline& deadline = {});

namespace detail {

// A path with a leading "~" expanded, made absolute and every link in it resolved;
// every component must exist (OSError otherwise).
std::string resolve_strict(const std::string& path);

// Whether `path` equals `root` or has the root's components as its leading ones.
bool path_within(const std::string& path, const std::string& root);

}  // namespace detail

}  // namespace kavri::skill_manifest
