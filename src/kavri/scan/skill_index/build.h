// Writing a skill index: one complete new store per build, written into a private
// staging file beside the store and renamed over it in one atomic step, under the
// store's writer lock (an exclusive flock on <store>.lock that readers never take).
//
// The writer knows the file format only. Its input is one record per manifest of a
// scan, already reduced to what the store holds (the card header, the body, the
// digest the scan computed), and the listing identities: the status triple of each
// listed manifest taken after the listing and before the scan read anything. A
// record without an identity gets no row. The whole-file columns are computed from
// the manifest file read again here.
//
// build_skill_index runs a whole build: list, take the identities, scan the listed
// manifests (the caller's scanner), then write under the writer lock. The bounded
// manifest scan of skill search is not built yet; when it is, the `skill index
// build` command passes a scanner over it that maps each scanned record to an
// IndexedManifest (card = its "all" header, body = its body). Until then nothing
// calls this from a command.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavri/rt/fsio.h"

namespace kavri::skill_index {

// A manifest's identity: size and modification and status-change times in ns.
struct FileIdentity {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The absolute paths of the SKILL.md files ripgrep would search under root: the
// project's ignore rules apply, the built-in directory exclusions do not (manifests
// below build and dependency folders stay in the skill universe). The build and
// every reader of the index compare against this one listing. Fails as
// list_ripgrep_files does (RipgrepListingUnavailable after timeout_sec, a missing
// or failing rg), never with a partial list.
std::vector<std::string> list_manifests(const std::filesystem::path& root, double timeout_sec = 120.0);

// Resolved manifest path -> identity.
using Identities = std::map<std::filesystem::path, FileIdentity>;

// One scanned manifest as the store keeps it.
struct IndexedManifest {
  std::filesystem::path path;  // the resolved manifest path, below the root
  std::string card;            // the declared header: "Name: ...", "Alias: ...", "Description: ..."
  std::string body;            // the text after the frontmatter
  std::optional<std::string> content_sha256;
};

// What the scan found, in the scan's order.
struct IndexedScan {
  std::vector<IndexedManifest> records;
  bool complete = true;
  std::vector<std::string> warnings;
};

// The result of one build.
struct BuildReport {
  std::filesystem::path root;
  std::filesystem::path path;
  std::int64_t files = 0;     // scan records, those without an identity included
  std::int64_t prepared = 0;  // always 0: a build generates nothing
  bool complete = true;
  std::vector<std::string> warnings;
  double elapsed_s = 0.0;
};

// The identities of the listed paths, in listing order, keyed by resolved path;
// a path whose status cannot be read is left out.
Identities listing_identities(const std::vector<std::string>& listing);

// The exclusive writer lock on the store at `store`, held until destruction.
// Blocks without a timeout (an interrupt ends the wait with KeyboardInterrupt). A
// symbolic link in the lock file's place is refused with OSError(ELOOP)
// "refusing to open lock file through a symlink: <path>".
class WriterLock {
 public:
  explicit WriterLock(const std::filesystem::path& store);

 private:
  rt::fsio::UniqueFd fd_;
};

// Deletes the staging files of `target` (<name>.<pid>.<token>.building) whose
// building process no longer exists; a live or unknowable process keeps its file.
void remove_dead_staging(const std::filesystem::path& target);

// The budgets of a build's scan, handed to the scanner unchanged.
struct BuildOptions {
  std::int64_t max_files = 100000;
  std::int64_t max_bytes = 4294967296;
  std::int64_t max_file_bytes = 2097152;
  std::optional<double> deadline_s;  // absolute, on the monotonic clock
};

// Validates exactly candidate_paths (already listed by ripgrep) below root and
// returns their records, invalid manifests included as audit records.
using ManifestScanner = std::function<IndexedScan(const std::filesystem::path& root,
                                                  const std::vector<std::string>& candidate_paths,
                                                  const BuildOptions& options)>;

// Rebuilds the store of root (resolved): list_manifests (120 s), the listing
// identities and the scan run before the writer lock is taken; only the write is
// serialized. A listing or scan failure passes out and nothing is written.
BuildReport build_skill_index(const std::filesystem::path& root, const ManifestScanner& scan,
                              const BuildOptions& options = {});

// Writes the store of `root` at `target` from one scan; the caller holds
// WriterLock(target). Any failure deletes the staging file, leaves the previous
// store untouched and passes out unchanged.
BuildReport write_store(const std::filesystem::path& root, const std::filesystem::path& target,
                        const IndexedScan& scan, const Identities& identities,
                        std::chrono::steady_clock::time_point started);

}  // namespace kavri::skill_index
