// The race detector of an index-nominated scan: the identity of every nominated
// file is captured just before its argument batch runs and recorded here by the
// batched scan (rg_argv); after both producers finished, the nominated run calls
// verify(), which fails when any recorded file changed while ripgrep read it.
//
// Built so far: the identities and the verifier that the batched scan needs; the
// nomination plan and the nominated run itself come with the index nomination layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavri/rt/errors.h"

namespace kavri::rg_nomination {

// A nominated path stopped being the same regular file.
using RuntimeError = rt::RuntimeError;
KAVRI_DEFINE_ERROR(NominationSnapshotChanged, RuntimeError, "NominationSnapshotChanged");

// (path, device, inode, size, mtime ns, ctime ns); all -1 for a missing path.
struct TargetIdentity {
  std::string path;
  std::int64_t dev = -1;
  std::int64_t ino = -1;
  std::int64_t size = -1;
  std::int64_t mtime_ns = -1;
  std::int64_t ctime_ns = -1;
  bool operator==(const TargetIdentity&) const = default;
};

// lstat of each target in order. Raises NominationSnapshotChanged for a path that
// exists and is not a regular file; other lstat failures than a missing path raise
// their OSError.
std::vector<TargetIdentity> nomination_target_identities(const std::vector<std::string>& targets);

class NominationVerifier {
 public:
  explicit NominationVerifier(std::optional<double> deadline, bool measure = false)
      : deadline(deadline), measure(measure) {}

  const std::optional<double> deadline;  // absolute monotonic seconds
  const bool measure;
  std::int64_t rg_calls = 0;
  std::int64_t file_args = 0;
  double rg_ms = 0.0;
  double identity_ms = 0.0;

  void record(const std::vector<std::string>& targets, std::vector<TargetIdentity> identities);
  // Rechecks every recorded batch: rt::TimeoutError "nomination verification
  // deadline expired" once the deadline is reached, NominationSnapshotChanged when
  // any identity differs.
  void verify();
  const std::vector<std::pair<std::vector<std::string>, std::vector<TargetIdentity>>>& batches() const {
    return batches_;
  }

 private:
  std::vector<std::pair<std::vector<std::string>, std::vector<TargetIdentity>>> batches_;
};

}  // namespace kavri::rg_nomination
