/*
 * Works out which files an index has put forward for a request and detects whether those files
 * changed while a scan read them. Paths are compared as text, by components, so two spellings of
 * one path count once; extended and for_query return changed copies and leave the bound nomination
 * as it was. The file check has two phases: identities taken by lstat before a batch is read go
 * into NominationVerifier::record, and verify takes them again and throws on a difference.
 * Identities must therefore predate the read, and verify must follow the last one.
 */
#include "kavri/scan/rg_nomination/rg_nomination.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kavri/scan/rg_status.h"
#include "kavri/rt/fsio.h"

namespace kavri::rg_nomination {

namespace {


// Reaching the deadline exactly already counts as expired; without a deadline this never throws.
void check_deadline(const std::optional<double>& deadline) {
  if (deadline && rg_status::monotonic_now() >= *deadline) {
    throw rt::TimeoutError("nomination verification deadline expired");
  }
}

// A path as its components: repeated and trailing "/" and "." components do not
// count, so "/a//b/" and "/a/b" compare equal. No file-system access.
struct PathParts {
  bool absolute = false;
  // Views into the string given to path_parts, so that string must outlive this value.
  std::vector<std::string_view> parts;
  bool operator==(const PathParts&) const = default;
};

PathParts path_parts(std::string_view path) {
  PathParts out;
  out.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i < path.size()) {
    // Without a further slash, find returns npos and min turns it into the end of the path. For
    // "/a//b/" the pieces are "", "a", "", "b", and the empty ones are dropped below. A ".." stays
    // an ordinary component, since resolving it would need the disk.
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    i = j + 1;
  }
  return out;
}

// The canonical text of a path value, for set membership.
std::string path_key(std::string_view path) {
  const PathParts pp = path_parts(path);
  std::string key = pp.absolute ? "/" : "";
  for (std::size_t i = 0; i < pp.parts.size(); ++i) {
    // The leading slash is already in the key, so separators go only between components: "/a//b/"
    // gives "/a/b", and both "" and "." give "".
    if (i) key += '/';
    key += pp.parts[i];
  }
  return key;
}

// root equals target or is a proper ancestor of it, by whole components.
bool is_at_or_above(const PathParts& root, const PathParts& target) {
  // The size test also protects std::equal below, which reads as many components from target as
  // root has.
  if (root.absolute != target.absolute || root.parts.size() > target.parts.size()) return false;
  return std::equal(root.parts.begin(), root.parts.end(), target.parts.begin());
}

// Order and duplicates matter here; only the spelling of each path is forgiven.
bool same_paths(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (path_parts(a[i]) != path_parts(b[i])) return false;
  }
  return true;
}

}  // namespace

std::set<std::string> CandidateNomination::withdrawn() const {
  if (!source) return {};
  return source->withdrawn();
}

// Withdrawal is matched against the root itself, not its ancestors: with roots /a and /a/b and
// only /a withdrawn, /a/b/c is still covered through /a/b. The withdrawn set is fetched once, so
// every root is judged against the same state.
bool CandidateNomination::covers(const std::string& target) const {
  const std::set<std::string> gone = withdrawn();
  std::unordered_set<std::string> gone_keys;
  for (const std::string& root : gone) gone_keys.insert(path_key(root));
  const PathParts target_parts = path_parts(target);
  for (const std::string& root : roots) {
    if (is_at_or_above(path_parts(root), target_parts) && !gone_keys.contains(path_key(root))) return true;
  }
  return false;
}

// Matches the text exactly. The pointer leads into rankings and is valid only while that vector
// stays unchanged.
const std::vector<std::string>* CandidateNomination::ranking(const std::string& text) const {
  for (const auto& [key, ranked] : rankings) {
    if (key == text) return &ranked;
  }
  return nullptr;
}

CandidateNomination CandidateNomination::extended(const NominationRankings& new_rankings,
                                                  const std::optional<NominationPlanTexts>& new_plan_texts) const {
  std::unordered_set<std::string> seen;
  for (const std::string& path : paths) seen.insert(path_key(path));
  CandidateNomination out = *this;
  // A path new to the nomination may turn up in several rankings; it joins once, at
  // its first occurrence.
  std::unordered_set<std::string> added;
  for (const auto& [text, ranked] : new_rankings) {
    std::unordered_set<std::string> in_ranking;
    for (const std::string& path : ranked) {
      std::string key = path_key(path);
      // With paths [/a/x] and a new ranking [/a/x, /a/y, /a//y], seen drops the first and
      // in_ranking the last, so only /a/y joins.
      if (!in_ranking.insert(key).second || seen.contains(key)) continue;
      if (added.insert(std::move(key)).second) out.paths.push_back(path);
    }
  }
  // Replaces the value of a known key in place, so insertion order holds, and appends an unknown
  // key at the end.
  auto put = [](auto& pairs, const std::string& key, const auto& value) {
    for (auto& entry : pairs) {
      if (entry.first == key) {
        entry.second = value;
        return;
      }
    }
    pairs.emplace_back(key, value);
  };
  for (const auto& [text, ranked] : new_rankings) put(out.rankings, text, ranked);
  if (new_plan_texts) {
    for (const auto& [plan, text] : *new_plan_texts) put(out.plan_texts, plan, text);
  }
  return out;
}

// With rankings q1 -> [a, b] and q2 -> [b, c] and paths [a, b, c, d], asking for q1 keeps a, b and
// d: c belongs only to another query, while d is in no ranking. The result keeps the order of
// paths, not that of the ranking.
CandidateNomination CandidateNomination::for_query(const std::string& text) const {
  const std::vector<std::string>* own = ranking(text);
  // An empty ranking is not a missing one: it goes on and leaves just the unranked paths.
  if (own == nullptr) return *this;
  std::unordered_set<std::string> all_ranked;
  for (const auto& [key, ranked] : rankings) {
    for (const std::string& path : ranked) all_ranked.insert(path_key(path));
  }
  std::unordered_set<std::string> own_ranked;
  for (const std::string& path : *own) own_ranked.insert(path_key(path));
  CandidateNomination out = *this;
  out.paths.clear();
  for (const std::string& path : paths) {
    const std::string key = path_key(path);
    if (own_ranked.contains(key) || !all_ranked.contains(key)) out.paths.push_back(path);
  }
  return out;
}

bool CandidateNomination::operator==(const CandidateNomination& other) const {
  return same_paths(paths, other.paths) && same_paths(roots, other.roots) && prior_weight == other.prior_weight &&
         query == other.query;
}

rt::context::Scope candidate_nomination_scope(CandidateNomination nomination) {
  return CANDIDATE_NOMINATION.set(std::move(nomination));
}

std::shared_ptr<const CandidateNomination> current_candidate_nomination() { return CANDIDATE_NOMINATION.get_ptr(); }

nlohmann::ordered_json* NominationPlan::cost() const {
  if (cost_diagnostics == nullptr) return nullptr;
  // A missing key is created as null and becomes an object at the first keyed write.
  return &(*cost_diagnostics)["index_cost"];
}

// Two std::function values cannot be compared, so owner_probe counts only by being set or not.
bool NominationPlan::operator==(const NominationPlan& other) const {
  return main_targets == other.main_targets && aux_targets == other.aux_targets &&
         main_universe_count == other.main_universe_count && universe_count == other.universe_count &&
         deadline == other.deadline && owner_root == other.owner_root && owner_generation == other.owner_generation &&
         static_cast<bool>(owner_probe) == static_cast<bool>(other.owner_probe) &&
         read_error_targets == other.read_error_targets && blind_spots == other.blind_spots &&
         derived_coverage_unknown == other.derived_coverage_unknown;
}

std::vector<TargetIdentity> nomination_target_identities(const std::vector<std::string>& targets) {
  std::vector<TargetIdentity> identities;
  identities.reserve(targets.size());
  for (const std::string& target : targets) {
    // lstat does not follow links, so a path replaced by a symbolic link fails the regular-file
    // test below.
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        // A missing file keeps its place with -1 values: missing both times compares equal, while
        // appearing or vanishing in between counts as a change.
        identities.push_back(TargetIdentity{.path = target});
        continue;
      }
      rt::raise_errno(target);
    }
    if (!S_ISREG(st.st_mode)) {
      throw NominationSnapshotChanged("nominated target is no longer a regular file: " + target);
    }
    // Device and inode reveal a file swapped by rename; ctime reveals a rewrite even when size and
    // mtime were put back.
    identities.push_back(TargetIdentity{.path = target,
                                        .dev = static_cast<std::int64_t>(st.st_dev),
                                        .ino = static_cast<std::int64_t>(st.st_ino),
                                        .size = static_cast<std::int64_t>(st.st_size),
                                        .mtime_ns = rt::fsio::ns_of(st.st_mtim),
                                        .ctime_ns = rt::fsio::ns_of(st.st_ctim)});
  }
  return identities;
}

void NominationVerifier::record(const std::vector<std::string>& targets, std::vector<TargetIdentity> identities) {
  batches_.emplace_back(targets, std::move(identities));
}

void NominationVerifier::verify() {
  // Without measuring, no clock is read besides the deadline checks.
  const auto started = measure ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  struct AddTime {
    NominationVerifier& self;
    std::chrono::steady_clock::time_point started;
    // Runs on a throw as well, so the time of a failed check still reaches identity_ms.
    ~AddTime() {
      if (self.measure) {
        self.identity_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      }
    }
  } add_time{*this, started};
  for (const auto& [targets, identities] : batches_) {
    check_deadline(deadline);
    // Takes the identities afresh and compares the whole batch; a target that is no longer a
    // regular file throws from inside this call.
    if (nomination_target_identities(targets) != identities) {
      throw NominationSnapshotChanged("a nominated target changed during ripgrep verification");
    }
  }
  // Catches a deadline passed during the last batch, and applies it even when no batch was
  // recorded.
  check_deadline(deadline);
}

}  // namespace kavri::rg_nomination
