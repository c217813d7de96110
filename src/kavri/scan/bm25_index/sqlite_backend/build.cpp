// Build lifecycle and maintenance identity of the store.
//
// INTENT: a maintenance lease must vouch for exactly the store a reader has open
// and for nothing else. The generation is therefore revoked on every build entry
// (a build is not the lease holder, and no lease may vouch for a store being
// rewritten) and a fresh one is drawn only when a build completes; the identity
// digest binds that generation to the file's incarnation, the root and the
// recorded universe.
//
// INVARIANTS: the completion and its new generation become visible in one write;
// an exception inside a build publishes nothing and undoes nothing. VACUUM,
// "PRAGMA optimize" and the page counts only log: they never fail a build.

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/scan/bm25_index/universe.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::bm25_index::sqlite_backend {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.bm25_index.sqlite_backend");
  return log;
}

// Bytes of the build generation, drawn from the operating system's random source.
constexpr std::size_t GENERATION_BYTES = 16;

std::optional<std::int64_t> first_integer(Connection& conn, std::string_view pragma) {
  std::vector<Row> rows = conn.query(pragma);
  if (rows.empty() || rows.front().size() == 0) return 0;
  const Value& v = rows.front().at(0);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return std::nullopt;
}

double unix_seconds_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The store path made absolute with every symbolic link resolved.
std::string resolved_path(const std::filesystem::path& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  std::error_code ec;
  std::filesystem::path weak = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? std::filesystem::absolute(path).string() : weak.string();
}

}  // namespace

std::optional<std::string> SqliteBm25Backend::build_state() { return meta("build_state"); }

std::optional<std::string> SqliteBm25Backend::build_generation() { return meta("build_generation"); }

void SqliteBm25Backend::build(const std::function<void(bool full)>& body, bool reset) {
  // Read before anything changes; an absent state counts as incomplete.
  std::optional<std::string> state = build_state();
  const bool was_incomplete = !state || *state != BUILD_COMPLETE;
  invalidate_maintenance();
  if (reset) this->reset();
  body(reset || was_incomplete);
  finish_build();
}

void SqliteBm25Backend::invalidate_maintenance() {
  write({{"DELETE FROM meta WHERE key = 'build_generation'", {}}});
}

void SqliteBm25Backend::reset() {
  // Recreating beats re-inserting every file into the old B-tree: pages freed by
  // per-file deletes are reused in a worse shape than a straight insert makes, and
  // no later VACUUM recovers that shape.
  recreate();
  try {
    conn_.execute("VACUUM");
  } catch (const SqliteError& e) {
    logger().warning("bm25: VACUUM before rebuild failed: {}", e.message());
  }
}

void SqliteBm25Backend::finish_build() {
  std::string generation;
  try {
    generation = rt::digest::token_hex(GENERATION_BYTES);
  } catch (const rt::OSError& e) {
    throw IndexUnavailable(fmt::format("bm25 store at {} failed: {}", db_path_.string(), e.what()),
                           std::current_exception());
  }
  write({
      {"INSERT OR REPLACE INTO meta(key, value) VALUES('built_at', ?)", {rt::pyfmt::float_repr(unix_seconds_now())}},
      {"INSERT OR REPLACE INTO meta(key, value) VALUES('build_generation', ?)", {generation}},
      {"INSERT OR REPLACE INTO meta(key, value) VALUES('root', ?)", {root_}},
      {"INSERT OR REPLACE INTO meta(key, value) VALUES('build_state', ?)", {std::string(BUILD_COMPLETE)}},
  });
  try {
    conn_.query("PRAGMA optimize");
  } catch (const SqliteError& e) {
    logger().warning("bm25: PRAGMA optimize failed: {}", e.message());
  }
  reclaim();
  flush();
}

bool SqliteBm25Backend::reclaim_due(std::int64_t free_pages, std::int64_t pages) noexcept {
  return pages > 0 && 4 * free_pages >= pages;
}

void SqliteBm25Backend::reclaim() {
  std::optional<std::int64_t> free_pages;
  std::optional<std::int64_t> pages;
  try {
    free_pages = first_integer(conn_, "PRAGMA freelist_count");
    pages = first_integer(conn_, "PRAGMA page_count");
  } catch (const SqliteError& e) {
    logger().warning("bm25: cannot read page counts: {}", e.message());
    return;
  }
  if (!free_pages || !pages) {
    logger().warning("bm25: cannot read page counts: {}", "a page count is not an integer");
    return;
  }
  // Only mass deletion leaves a quarter of the file free; an unconditional VACUUM
  // would rewrite the whole file after a one-file incremental build.
  if (!reclaim_due(*free_pages, *pages)) return;
  logger().info("bm25: vacuuming ({} of {} pages free)", *free_pages, *pages);
  try {
    conn_.execute("VACUUM");
  } catch (const SqliteError& e) {
    logger().warning("bm25: VACUUM failed: {}", e.message());
  }
}

std::string SqliteBm25Backend::maintenance_identity() {
  struct stat st {};
  if (::stat(db_path_.c_str(), &st) != 0) {
    int err = errno;
    rt::OSError error(err, std::strerror(err), db_path_.string());
    throw IndexUnavailable(fmt::format("cannot inspect index identity: {}", error.what()),
                           std::make_exception_ptr(error));
  }
  if (std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(st.st_dev),
                                              static_cast<std::uint64_t>(st.st_ino)} != opened_identity_)
    throw IndexUnavailable("index file was replaced while open");
  std::optional<std::string> generation = build_generation();
  if (!generation || generation->empty() || build_state() != std::optional<std::string>(BUILD_COMPLETE))
    throw IndexUnavailable("index has no completed maintenance generation; run `kavri index build`");
  std::optional<std::string> fingerprint = universe_fingerprint();
  if (!fingerprint || fingerprint->empty())
    throw IndexUnavailable("index has no recorded file universe; a full reconcile is pending");
  // Compared, not hashed: a server enumerating another universe must not vouch.
  std::optional<std::string> recorded = meta("universe_definition");
  if (recorded != std::optional<std::string>(universe::definition())) {
    throw IndexUnavailable(
        "the store's file universe was enumerated with another rg, argv or builtin-exclude set than this process "
        "uses; restart `kavri serve` or rerun `kavri index build`");
  }
  // Each text in its Python repr: quoting and escaping make the rendering injective.
  using rt::pyfmt::py_repr;
  std::string text = fmt::format("({}, ({}, {}), {}, {}, {})", py_repr(resolved_path(db_path_)),
                                 opened_identity_.first, opened_identity_.second, py_repr(root_),
                                 py_repr(*generation), py_repr(*fingerprint));
  return rt::digest::sha256(text);
}

std::optional<std::string> SqliteBm25Backend::universe_fingerprint() { return meta("universe_fingerprint"); }

void SqliteBm25Backend::set_universe_fingerprint(const std::optional<std::string>& fingerprint) {
  if (!fingerprint) {
    write({{"DELETE FROM meta WHERE key IN ('universe_fingerprint', 'universe_definition')", {}}});
    return;
  }
  const std::string definition = universe::definition();
  write({
      {"INSERT OR REPLACE INTO meta(key, value) VALUES('universe_fingerprint', ?)", {*fingerprint}},
      {"INSERT OR REPLACE INTO meta(key, value) VALUES('universe_definition', ?)", {definition}},
  });
}

}  // namespace kavri::bm25_index::sqlite_backend
