/*
 * Takes lstat snapshots of files and later compares them with fresh ones to notice a change in
 * between. record() keeps each batch of paths with the identities its caller captured; verify()
 * repeats nomination_target_identities for the batches in turn and throws at the first difference.
 * It therefore has to run after the scans whose batches were recorded.
 */
#include "kavri/rg_nomination.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "kavri/rg_status.h"

namespace kavri::rg_nomination {

namespace {

std::int64_t ns_of(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + static_cast<std::int64_t>(ts.tv_nsec);
}

void check_deadline(const std::optional<double>& deadline) {
  if (deadline && rg_status::monotonic_now() >= *deadline) {
    throw rt::TimeoutError("nomination verification deadline expired");
  }
}

}  // namespace

std::vector<TargetIdentity> nomination_target_identities(const std::vector<std::string>& targets) {
  std::vector<TargetIdentity> identities;
  identities.reserve(targets.size());
  for (const std::string& target : targets) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a path that was replaced by a link fails the
    // regular-file test below.
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        // A path missing both times compares equal; one that appears or vanishes in between does
        // not.
        identities.push_back(TargetIdentity{.path = target});
        continue;
      }
      rt::raise_errno(target);
    }
    if (!S_ISREG(st.st_mode)) {
      throw NominationSnapshotChanged("nominated target is no longer a regular file: " + target);
    }
    identities.push_back(TargetIdentity{.path = target,
                                        .dev = static_cast<std::int64_t>(st.st_dev),
                                        .ino = static_cast<std::int64_t>(st.st_ino),
                                        .size = static_cast<std::int64_t>(st.st_size),
                                        .mtime_ns = ns_of(st.st_mtim),
                                        .ctime_ns = ns_of(st.st_ctim)});
  }
  return identities;
}

void NominationVerifier::record(const std::vector<std::string>& targets, std::vector<TargetIdentity> identities) {
  batches_.emplace_back(targets, std::move(identities));
}

void NominationVerifier::verify() {
  const auto started = std::chrono::steady_clock::now();
  struct AddTime {
    NominationVerifier& self;
    std::chrono::steady_clock::time_point started;
    // The destructor also runs when verify() throws, so a failed or expired check is timed too.
    ~AddTime() {
      if (self.measure) {
        self.identity_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      }
    }
  } add_time{*this, started};
  for (const auto& [targets, identities] : batches_) {
    check_deadline(deadline);
    if (nomination_target_identities(targets) != identities) {
      throw NominationSnapshotChanged("a nominated target changed during ripgrep verification");
    }
  }
  // The last batch may have used up the time, and with no batches the loop makes no check at all.
  check_deadline(deadline);
}

}  // namespace kavri::rg_nomination
