/*
 * Finds the derived text and vision members of the source files that a search selects, and keeps
 * account of the sources that lack them. derived_join answers from the memo bound to the context
 * or has JoinComputation list the sources, resolve their deepest stores and match them against a
 * listing of the stores' members. The result feeds the DerivedCoverage of the same context, which
 * later turns it into counts and examples. AuxSidecarUniverseScope binds memo and coverage
 * together and hands the coverage to a sink, so a DerivedCoverageCapture has to be opened before
 * that scope.
 */
#include "kavri/scan/rg_sidecar.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/store/prepare.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/rt/fsio.h"

namespace kavri::rg_sidecar {

namespace fs = std::filesystem;
using derived_store::StoreProbe;
using derived_store::StoreResolver;
using rg_status::RipgrepListingUnavailable;

namespace detail {

// None of the three has a default, so get_ptr() gives null outside a scope. Code that reads a
// value treats that and a bound null pointer alike.
const rt::context::ContextVar<std::shared_ptr<JoinMemo>> AUX_SIDECAR_UNIVERSE("kavri_aux_sidecar_universe");
const rt::context::ContextVar<std::shared_ptr<DerivedCoverage>> DERIVED_COVERAGE("kavri_derived_coverage");
const rt::context::ContextVar<std::shared_ptr<DerivedCoverageSink>> DERIVED_COVERAGE_SINK(
    "kavri_derived_coverage_sink");

}  // namespace detail

namespace {

// Lexical parent ("/a/b" -> "/a", "/b" -> "/").
std::string parent_of(std::string_view path) {
  // A path without a slash has no parent here and gives an empty string.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

using rt::fsio::join_path;
using rt::fsio::lexists;

// Uses lstat, so a symlink to a directory does not count, unlike in is_dir below.
bool is_real_dir(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Empty records are dropped and a last record without its NUL is kept, so "a\0\0b" gives "a" and
// "b".
std::vector<std::string> split_nul(const std::string& data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    if (end > start) out.emplace_back(data, start, end - start);
    start = end + 1;
  }
  return out;
}

// Keeps the order of base, so equal sets give the same examples in each summary.
std::vector<std::string> sorted_minus(const std::set<std::string>& base,
                                      std::initializer_list<const std::set<std::string>*> minus) {
  std::vector<std::string> out;
  for (const auto& path : base) {
    bool dropped = false;
    for (const auto* set : minus) dropped = dropped || set->contains(path);
    if (!dropped) out.push_back(path);
  }
  return out;
}

// One batch of the entry listing.
std::string list_members_batch(const std::vector<std::string>& roots, double timeout_sec) {
  std::vector<std::string> argv(rg_scope::RG_ARGV.begin(), rg_scope::RG_ARGV.end());
  // No ignore file of any kind: the store's own derived/.ignore hides the tree
  // from every ordinary scan, and an explicit --ignore-file would survive
  // --no-ignore. The only globs are the member names.
  argv.insert(argv.end(),
              {"--files", "--null", "--no-ignore", "--hidden", "-g", std::string(derived_store::TEXT_NAME), "-g",
               std::string(derived_store::VISION_NAME), "-g", std::string(derived_store::ORPHANED_NAME)});
  argv.insert(argv.end(), roots.begin(), roots.end());

  rg_listing::RgFilesChildResult child = rg_listing::run_rg_files_child(argv, timeout_sec);
  if (child.timed_out) {
    const std::string message = "store entry listing did not finish within " +
                                rt::pyfmt::percent_format("%g", {timeout_sec}) + "s";
    // Thrown and caught at once because throw_with_nested attaches the exception being handled:
    // the timeout becomes the cause of the listing error.
    try {
      throw rt::TimeoutError(message);
    } catch (const rt::TimeoutError&) {
      std::throw_with_nested(RipgrepListingUnavailable(message));
    }
  }
  // ripgrep exits with 1 when it finds no file, which here just means that no member exists yet.
  if (child.returncode != 0 && child.returncode != 1) {
    throw RipgrepListingUnavailable("store entry listing exited " + std::to_string(child.returncode) + ": " +
                                    rt::text::cp_prefix(child.stderr_data, 500));
  }
  return std::move(child.stdout_data);
}

// Where a source's deepest store leaves it.
struct Owning {
  // no_store lets the source go on as unprepared or legacy, not_served leaves it out of the join,
  // and store comes with the store member set.
  enum class Kind { no_store, not_served, store };
  Kind kind = Kind::no_store;
  std::optional<Store> store;
};

// The working state of one join computation.
class JoinComputation {
 public:
  explicit JoinComputation(const DerivedJoinOptions& options) : options_(options) {}

  DerivedJoin run(const std::vector<std::string>& targets) {
    DerivedJoin join;
    std::set<std::string> wanted = options_.doc_extensions;
    // Markdown sources are joined to their vision member, unless doc_extensions names "md" as
    // well, which makes them documents.
    if (options_.include_vision) wanted.insert("md");
    if (wanted.empty() || targets.empty()) return join;

    const derived_store::TargetStores reached = derived_store::stores_for_targets(targets, &resolver_);
    if (reached.available.empty()) {
      // Markdown owners only have vision.md in an available store.
      wanted = options_.doc_extensions;
      if (wanted.empty()) return join;
    }

    std::vector<std::string> listed;
    rg_listing::ListRipgrepFilesOptions listing;
    listing.file_type = options_.file_type;
    listing.path_filters = options_.path_filters;
    listing.include_patterns = options_.include_patterns;
    listing.timeout_sec = options_.timeout_sec;
    listing.select_extensions = std::vector<std::string>(wanted.begin(), wanted.end());
    listing.status = options_.status;
    for (auto& batch : detail::argv_batches(targets)) {
      auto paths = rg_listing::list_ripgrep_files(rg_listing::RipgrepPathInput(std::move(batch)), listing);
      listed.insert(listed.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
    }

    // A positive user glob beats the type selection, so the extension is judged
    // again here.
    std::vector<std::pair<std::string, std::string>> sources;
    // Overlapping targets, such as /w and /w/a in different batches, can list one file twice.
    std::unordered_set<std::string> seen;
    for (auto& path : listed) {
      if (!seen.insert(path).second) continue;
      std::string ext = detail::extension(path);
      if (wanted.contains(ext)) sources.emplace_back(std::move(path), std::move(ext));
    }

    // Reported even if none of the selected sources lies in such a store.
    for (const auto& probe : reached.unavailable) untrusted_.insert(probe.root);
    for (const auto& store : reached.available) add_store(store);

    // All owners are resolved before the members are listed, because owning() can add stores that
    // stores_for_targets did not report, and the listing has to cover those too.
    std::vector<Owning> owned;
    owned.reserve(sources.size());
    for (const auto& [source, ext] : sources) owned.push_back(owning(parent_of(source)));

    std::set<std::string> entries;
    if (!stores_.empty()) entries = detail::list_entry_members(stores_, targets, options_.timeout_sec);

    // Sorts each source by what was found. A document whose text member is listed goes into
    // members; otherwise it is unprepared, and also legacy if an old container holds it. A
    // markdown source without a vision member is at most legacy, never unprepared.
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const auto& [source, ext] = sources[i];
      const Owning& outcome = owned[i];
      // Neither unprepared nor legacy: the root of its store already stands in untrusted_.
      if (outcome.kind == Owning::Kind::not_served) continue;
      const bool is_doc = options_.doc_extensions.contains(ext);
      if (outcome.store) {
        std::string member =
            join_path(outcome.store->entry_dir(source), is_doc ? derived_store::TEXT_NAME : derived_store::VISION_NAME);
        // Members of orphaned entries are missing from this set, so a document whose entry is
        // orphaned counts as unprepared.
        if (entries.contains(member)) {
          join.members.emplace_back(std::move(member), source);
          continue;
        }
      }
      // A legacy copy does not make a document prepared, so it lands in both lists here;
      // DerivedCoverage::summary takes it out of the unprepared count.
      if (has_legacy(source, is_doc)) join.legacy.push_back(source);
      if (is_doc) join.unprepared.push_back(source);
    }
    join.untrusted.assign(untrusted_.begin(), untrusted_.end());
    return join;
  }

 private:
  // stores_ keeps the order of discovery while store_roots_ keeps a root from entering twice,
  // which would have its tree examined again.
  void add_store(const Store& store) {
    if (store_roots_.insert(store.root).second) stores_.push_back(store);
  }

  // The outcome is cached by directory, so the sources of one directory share a single store
  // lookup.
  Owning owning(const std::string& directory) {
    if (auto it = store_of_.find(directory); it != store_of_.end()) return it->second;
    Owning outcome;
    const std::optional<StoreProbe> probe = resolver_.deepest(directory);
    if (probe) {
      if (auto store = probe->store()) {
        add_store(*store);
        outcome.kind = Owning::Kind::store;
        outcome.store = std::move(store);
      } else {
        // The sources of an unavailable deepest store are never an upper store's.
        untrusted_.insert(probe->root);
        outcome.kind = Owning::Kind::not_served;
      }
    }
    store_of_.emplace(directory, outcome);
    return outcome;
  }

  // Whether the directory has a container is looked up once and remembered, which spares the file
  // checks for its other sources where there is none.
  bool has_legacy(const std::string& source, bool is_doc) {
    const std::string directory = parent_of(source);
    auto it = container_seen_.find(directory);
    if (it == container_seen_.end()) {
      it = container_seen_.emplace(directory, is_real_dir(join_path(directory, conversion_cache::LEGACY_CONTAINER))).first;
    }
    if (!it->second) return false;
    const auto [text, meta, images, vision] = conversion_cache::legacy_container_paths(source);
    // Either file is enough, so a container with only one of the two still counts as legacy.
    if (is_doc) return lexists(meta) || lexists(text);
    return lexists(vision);
  }

  // Held by reference, so the options must outlive this object; compute_join uses it within one
  // expression.
  const DerivedJoinOptions& options_;
  StoreResolver resolver_;
  std::unordered_map<std::string, Owning> store_of_;
  std::set<std::string> untrusted_;
  std::set<std::string> store_roots_;
  std::vector<Store> stores_;
  std::unordered_map<std::string, bool> container_seen_;
};

// The timeout and the status object stay out of the key, so calls that differ only in them share a
// memo entry. Targets keep their order, so the same targets in another order make another key.
detail::JoinKey join_key(const std::vector<std::string>& targets, const DerivedJoinOptions& options) {
  detail::JoinKey key;
  key.targets = targets;
  key.file_type = options.file_type;
  if (options.path_filters) {
    for (const auto& filter : *options.path_filters) key.path_filters.emplace_back(filter.kind, filter.pattern);
  }
  if (options.include_patterns) key.include_patterns = *options.include_patterns;
  key.doc_extensions = options.doc_extensions;
  key.include_vision = options.include_vision;
  return key;
}

void record(const DerivedJoin& join, DerivedCoverage* coverage) {
  if (!coverage) return;
  coverage->add_unprepared(join.unprepared);
  coverage->add_legacy(join.legacy);
  coverage->add_untrusted_stores(join.untrusted);
}

}  // namespace

// ---- coverage ----------------------------------------------------------------------

nlohmann::ordered_json DerivedCoverageSummary::payload() const {
  // An unknown count becomes a JSON null, which a reader can tell from a real 0.
  const auto count = [](const std::optional<std::int64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["unprepared"] = count(unprepared);
  out["stale_matched"] = stale_matched;
  out["stale_needs_augmentation"] = stale_needs_augmentation;
  out["known_failed"] = count(known_failed);
  out["legacy_unmigrated"] = count(legacy_unmigrated);
  out["untrusted_stores"] = untrusted_stores;
  out["examples"] = examples;
  return out;
}

// The flag stays set once a join has failed, and absorb passes it on, so one failure makes the
// merged counts unknown too.
void DerivedCoverage::mark_unknown() {
  std::lock_guard guard(lock_);
  unknown_ = true;
}

// The set must be one of this object's own, since lock_ guards those. A path already present is
// not added again, so a source seen by several joins counts once.
void DerivedCoverage::add(std::set<std::string>& set, const std::vector<std::string>& paths) {
  std::lock_guard guard(lock_);
  set.insert(paths.begin(), paths.end());
}

DerivedCoverage::Snapshot DerivedCoverage::snapshot() const {
  std::lock_guard guard(lock_);
  return Snapshot{unprepared_, stale_, needs_augmentation_, legacy_, untrusted_, unknown_};
}

// The other state is copied under its own lock before this lock is taken. The two are never held
// together, so two objects that absorb each other cannot deadlock.
void DerivedCoverage::absorb(const DerivedCoverage& other) {
  Snapshot copy = other.snapshot();
  std::lock_guard guard(lock_);
  unprepared_.merge(copy.unprepared);
  stale_.merge(copy.stale);
  needs_augmentation_.merge(copy.needs_augmentation);
  legacy_.merge(copy.legacy);
  untrusted_.merge(copy.untrusted);
  unknown_ = unknown_ || copy.unknown;
}

// Gives no summary when there is nothing to report. An unknown state alone is worth reporting and
// gives one with its three join counts unset.
std::optional<DerivedCoverageSummary> DerivedCoverage::summary() const {
  Snapshot s;
  {
    std::lock_guard guard(lock_);
    if (!unknown_ && unprepared_.empty() && stale_.empty() && needs_augmentation_.empty() && legacy_.empty() &&
        untrusted_.empty()) {
      return std::nullopt;
    }
    // Copied so that the lock is free again before the ledgers are read; otherwise threads still
    // recording would wait for that.
    s = Snapshot{unprepared_, stale_, needs_augmentation_, legacy_, untrusted_, unknown_};
  }
  // The ledger is read for every unprepared source, legacy ones included: a legacy
  // source the ledger names counts under both.
  const std::set<std::string> known_failed = detail::known_failed_sources(s.unprepared);
  std::set<std::string> unprepared;
  // With a, b and c unprepared, b in the ledger and c legacy, the result is one unprepared (a),
  // one known failure and one legacy source.
  for (const auto& path : s.unprepared) {
    if (!known_failed.contains(path) && !s.legacy.contains(path)) unprepared.insert(path);
  }

  // Examples come in a fixed order: unprepared, stale, in need of augmentation, known failures.
  // Each step leaves out paths that another group lists, so none appears twice, and the cut at the
  // end hits the known failures first.
  std::vector<std::string> examples(unprepared.begin(), unprepared.end());
  for (auto& path : sorted_minus(s.stale, {&unprepared, &known_failed})) examples.push_back(std::move(path));
  for (auto& path : sorted_minus(s.needs_augmentation, {&s.stale, &unprepared, &known_failed})) {
    examples.push_back(std::move(path));
  }
  examples.insert(examples.end(), known_failed.begin(), known_failed.end());
  if (examples.size() > DERIVED_COVERAGE_EXAMPLES) examples.resize(DERIVED_COVERAGE_EXAMPLES);

  DerivedCoverageSummary out;
  const auto size = [](const auto& set) { return static_cast<std::int64_t>(set.size()); };
  // After a failed listing these three would cover only part of the sources, so they stay unset.
  // The other counts are given even then.
  if (!s.unknown) {
    out.unprepared = size(unprepared);
    out.known_failed = size(known_failed);
    out.legacy_unmigrated = size(s.legacy);
  }
  out.stale_matched = size(s.stale);
  out.stale_needs_augmentation = size(s.needs_augmentation);
  out.untrusted_stores = size(s.untrusted);
  out.examples = std::move(examples);
  return out;
}

void DerivedCoverageSink::append(std::shared_ptr<DerivedCoverage> coverage) {
  std::lock_guard guard(lock_);
  coverages_.push_back(std::move(coverage));
}

// Returns a copy of the list, so a caller can walk it while others append. The coverages in it are
// shared and may still grow.
std::vector<std::shared_ptr<DerivedCoverage>> DerivedCoverageSink::coverages() const {
  std::lock_guard guard(lock_);
  return coverages_;
}

// Joins the sets before counting, so a source found in two coverages counts once; adding up their
// summaries would count it twice.
std::optional<DerivedCoverageSummary> merge_derived_coverage(
    const std::vector<std::shared_ptr<DerivedCoverage>>& coverages) {
  DerivedCoverage merged;
  for (const auto& coverage : coverages) {
    if (coverage) merged.absorb(*coverage);
  }
  return merged.summary();
}

std::optional<DerivedCoverageSummary> derived_coverage_summary() {
  const auto bound = detail::DERIVED_COVERAGE.get_ptr();
  if (!bound || !*bound) return std::nullopt;
  return (*bound)->summary();
}

DerivedCoverageCapture::DerivedCoverageCapture()
    : sink_(std::make_shared<DerivedCoverageSink>()), binding_(detail::DERIVED_COVERAGE_SINK.set(sink_)) {}

AuxSidecarUniverseScope::AuxSidecarUniverseScope(bool augmentation_enabled) {
  // A nested scope binds nothing, so its joins share the memo and coverage of the outer one, and
  // its augmentation_enabled has no effect.
  if (detail::AUX_SIDECAR_UNIVERSE.is_set()) return;
  memo_.emplace(detail::AUX_SIDECAR_UNIVERSE.set(std::make_shared<detail::JoinMemo>()));
  auto coverage = std::make_shared<DerivedCoverage>(augmentation_enabled);
  // The sink receives the coverage while it is still empty and shares ownership, so what the joins
  // add later can be read there even after this scope has ended.
  if (const auto sink = detail::DERIVED_COVERAGE_SINK.get_ptr(); sink && *sink) (*sink)->append(coverage);
  coverage_.emplace(detail::DERIVED_COVERAGE.set(std::move(coverage)));
}

// ---- owner-join ------------------------------------------------------------------------

std::shared_ptr<const DerivedJoin> derived_join(const std::vector<std::string>& targets,
                                                const DerivedJoinOptions& options) {
  const auto memo_ptr = detail::AUX_SIDECAR_UNIVERSE.get_ptr();
  const std::shared_ptr<detail::JoinMemo> memo = memo_ptr ? *memo_ptr : nullptr;
  detail::JoinKey key = join_key(targets, options);
  if (memo) {
    std::lock_guard guard(memo->mu);
    // A hit is not recorded again, since the call that filled the entry has already recorded it.
    if (auto it = memo->entries.find(key); it != memo->entries.end()) return it->second;
  }
  const auto coverage_ptr = detail::DERIVED_COVERAGE.get_ptr();
  DerivedCoverage* coverage = coverage_ptr ? coverage_ptr->get() : nullptr;

  std::shared_ptr<const DerivedJoin> join;
  try {
    join = std::make_shared<const DerivedJoin>(detail::compute_join(targets, options));
  } catch (...) {
    // A universe that was never listed has no unprepared count, not a count of 0.
    if (coverage) coverage->mark_unknown();
    throw;
  }
  // Two threads with the same key may both get here, because the memo lock is not held while
  // computing. Recording both results changes no count, as the coverage keeps sets, and the later
  // result replaces the earlier in the memo. A failed join leaves no entry, so the next call tries
  // again.
  record(*join, coverage);
  if (memo) {
    std::lock_guard guard(memo->mu);
    memo->entries.insert_or_assign(std::move(key), join);
  }
  return join;
}

namespace detail {

DerivedJoin compute_join(const std::vector<std::string>& targets, const DerivedJoinOptions& options) {
  return JoinComputation(options).run(targets);
}

// Reads each store's ledger once and looks sources up by their path relative to the root: for the
// root /w, /w/a/b.pdf is looked up as a/b.pdf. The probe's root is enough, so the ledger of an
// unavailable store is consulted too.
std::set<std::string> known_failed_sources(const std::set<std::string>& sources) {
  std::set<std::string> known;
  if (sources.empty()) return known;
  StoreResolver resolver;
  std::unordered_map<std::string, std::set<std::string>> ledgers;
  for (const auto& source : sources) {
    const std::optional<StoreProbe> probe = resolver.deepest(parent_of(source));
    if (!probe) continue;
    auto it = ledgers.find(probe->root);
    if (it == ledgers.end()) it = ledgers.emplace(probe->root, prepare::known_failed_sources(probe->root)).first;
    if (it->second.contains(Store(probe->root).rel(source))) known.insert(source);
  }
  return known;
}

// "Report.PDF" gives "pdf", "a.tar.gz" gives "gz" and ".env" gives "env". A name without a dot or
// with nothing after its last one gives an empty string.
std::string extension(std::string_view path) {
  const std::string_view name = last_component(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return rt::text::lower(name.substr(dot + 1));
}

// Fills batches greedily and keeps the order. A path that alone exceeds ARGV_BYTES_MAX still gets
// a batch of its own, and no paths give no batches, so the callers' loops run nothing.
std::vector<std::vector<std::string>> argv_batches(const std::vector<std::string>& paths) {
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> batch;
  std::size_t bytes = 0;
  for (const auto& path : paths) {
    // The extra byte is the terminating NUL that each argument takes up.
    const std::size_t cost = path.size() + 1;
    if (!batch.empty() && (batch.size() >= ARGV_TARGETS_MAX || bytes + cost > ARGV_BYTES_MAX)) {
      batches.push_back(std::move(batch));
      // A moved-from vector has an unspecified content, so it is cleared before it is filled
      // again.
      batch.clear();
      bytes = 0;
    }
    batch.push_back(path);
    bytes += cost;
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  return batches;
}

// Compares whole components: "/a" contains "/a/b" but neither "/a" nor "/ab". The root "/" is
// trimmed to an empty string and contains any absolute path.
bool contains(std::string_view root, std::string_view path) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// A target inside the store selects only its counterpart below derived(), while one at or above
// the store's root selects the whole derived tree. A target elsewhere selects nothing, so the
// listing stays as small as the targets allow.
std::vector<std::string> mirror_subtrees(const Store& store, const std::vector<std::string>& targets) {
  std::set<std::string> mirrors;
  for (const auto& target : targets) {
    if (contains(store.root, target)) {
      mirrors.insert(join_path(store.derived(), store.rel(target)));
    } else if (target == store.root || contains(target, store.root)) {
      mirrors.insert(store.derived());
    }
  }
  return {mirrors.begin(), mirrors.end()};
}

std::set<std::string> list_entry_members(const std::vector<Store>& stores, const std::vector<std::string>& targets,
                                         double timeout_sec) {
  std::set<std::string> roots;
  for (const auto& store : stores) {
    for (auto& subtree : mirror_subtrees(store, targets)) {
      // ripgrep follows a link named on its command line, which would lead the
      // listing out of the store's tree.
      if (is_dir(subtree) && derived_store::real_directory_chain(store.state_dir(), subtree)) {
        roots.insert(std::move(subtree));
      }
    }
  }
  if (roots.empty()) return {};

  std::vector<std::string> listed;
  for (const auto& batch : argv_batches({roots.begin(), roots.end()})) {
    for (auto& path : split_nul(list_members_batch(batch, timeout_sec))) listed.push_back(std::move(path));
  }

  // Takes a pass of its own because the listing has no fixed order: the marker of an entry can
  // come after its text or vision member.
  std::unordered_set<std::string> orphaned;
  for (const auto& path : listed) {
    if (last_component(path) == derived_store::ORPHANED_NAME) orphaned.insert(parent_of(path));
  }
  std::set<std::string> members;
  for (auto& path : listed) {
    if (last_component(path) == derived_store::ORPHANED_NAME || orphaned.contains(parent_of(path))) continue;
    members.insert(std::move(path));
  }
  return members;
}

}  // namespace detail

}  // namespace kavri::rg_sidecar
