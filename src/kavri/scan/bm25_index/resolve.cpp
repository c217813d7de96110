/*
 * Settles which store belongs to a request: it reads the backend and path settings, finds the
 * indexed root for the targets and opens that root's store. discover_root starts from the deepest
 * directory the targets share. With a configured sqlite database the root is the one recorded in
 * its meta table and must contain every target; otherwise the nearest directory upward with a
 * default database is taken. Paths are compared by component, so both sides are normalized first.
 * An absent root means no usable index, while open_backend throws for a backend other than sqlite.
 */
#include "kavri/scan/bm25_index/resolve.h"

#include <sqlite3.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kavri/core/request_env.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::bm25_index::resolve {

namespace fs = std::filesystem;
using sqlite_backend::Connection;
using sqlite_backend::OpenOptions;
using sqlite_backend::SqliteError;
using types::IndexUnavailable;

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.bm25_index.resolve");
  return log;
}

bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_directory_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Lexical normal form without a trailing separator ("/a/b/" and "/a/b" alike).
fs::path tidy(const fs::path& p) {
  fs::path out = p.lexically_normal();
  // The filesystem root has no filename either, so it is excluded here and stays "/".
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// `inner` equals `outer` or lies below it, component by component.
bool at_or_below(const fs::path& outer, const fs::path& inner) {
  auto oi = outer.begin();
  auto ii = inner.begin();
  for (; oi != outer.end(); ++oi, ++ii) {
    if (oi->empty()) continue;  // a trailing separator of the outer path
    // Comparing whole components keeps "/a/bc" from counting as below "/a/b", which a plain string
    // prefix test would accept.
    if (ii == inner.end() || *ii != *oi) return false;
  }
  return true;
}

}  // namespace

namespace detail {

std::string env(std::string_view name, std::string_view default_value) {
  std::optional<std::string> value = request_env::request_env_get(name);
  // An empty variable counts as unset and yields the default. One holding only whitespace is not
  // empty at this point, so it is stripped to an empty string and does not fall back to the
  // default.
  std::string chosen = value && !value->empty() ? *value : std::string(default_value);
  return rt::text::strip(chosen);
}

fs::path normalize_target(const std::string& target) {
  fs::path p = rt::fsio::expand_user(target);
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) absolute = p;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  return tidy(resolved);
}

std::optional<fs::path> common_ancestor(const std::vector<std::string>& targets) {
  if (targets.empty()) return std::nullopt;
  std::optional<fs::path> common;
  for (const auto& target : targets) {
    fs::path p = normalize_target(target);
    // A file, or a path that does not exist, contributes its parent directory. For the targets
    // /r/src/a.cpp and /r/lib, the latter a directory, the loop compares /r/src with /r/lib, and
    // the shared leading components give /r.
    fs::path dir = is_directory_quietly(p) ? p : p.parent_path();
    if (!common) {
      common = dir;
      continue;
    }
    fs::path shared;
    auto a = common->begin();
    auto b = dir.begin();
    for (; a != common->end() && b != dir.end() && *a == *b; ++a, ++b) shared /= *a;
    common = shared;
  }
  if (!common || common->empty()) return std::nullopt;
  return tidy(*common);
}

bool contains_all(const fs::path& root, const std::vector<std::string>& targets) {
  const fs::path r = tidy(root);
  for (const auto& target : targets) {
    // The target is normalized here but the root is only tidied, so the caller must pass a root
    // whose links are already resolved, as discover_root does.
    if (!at_or_below(r, normalize_target(target))) return false;
  }
  return true;
}

std::optional<fs::path> stored_root(const fs::path& db_path, double timeout_s) {
  if (!exists_quietly(db_path)) return std::nullopt;
  std::error_code ec;
  fs::path absolute = fs::absolute(db_path, ec);
  if (ec) absolute = db_path;
  // The path is percent-encoded into the URI: a raw "?" or "#" in a file name
  // would otherwise be read as the start of the query or fragment.
  const std::string uri = sqlite_backend::detail::file_uri(absolute);
  std::string last_error;
  // A read-only connection to a WAL database may still need shared-memory files that a read-only
  // directory does not let it create. With immutable=1 SQLite skips locking and change detection,
  // so that form is tried only after the ordinary one has failed.
  for (const char* query : {"?mode=ro", "?immutable=1"}) {
    try {
      Connection conn = Connection::open(uri + query, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
      conn.set_busy_timeout(static_cast<int>(timeout_s * 1000.0));
      auto rows = conn.query("SELECT value FROM meta WHERE key='root'");
      // A missing row, a NULL or an empty value is a final answer: the database was readable, so
      // neither the second form nor the warning follows.
      if (rows.empty() || rows.front().is_null("value")) return std::nullopt;
      std::string value = rows.front().text("value");
      if (value.empty()) return std::nullopt;
      return fs::path(value);
    } catch (const SqliteError& e) {
      last_error = e.message();
    }
  }
  logger().warning("bm25: cannot read root from {}: {}", db_path.string(), last_error);
  return std::nullopt;
}

}  // namespace detail

IndexConfig load_config() {
  IndexConfig config;
  config.backend = rt::text::lower(detail::env("KAVRI_BM25_INDEX_BACKEND", "none"));
  if (config.backend != "none" && config.backend != "sqlite") {
    logger().warning("bm25: unknown backend {}; disabling", rt::pyfmt::py_repr(std::string_view(config.backend)));
    config.backend = "none";
  }
  config.db_path = detail::env("KAVRI_BM25_INDEX_PATH", "");
  return config;
}

fs::path db_path_for(const fs::path& root, const IndexConfig& config) {
  if (!config.db_path.empty()) return fs::path(rt::fsio::expand_user(config.db_path));
  return root / ".kavri" / std::string(DEFAULT_DB_NAME);
}

std::optional<fs::path> discover_root(const std::vector<std::string>& targets, const IndexConfig& config,
                                      double read_timeout_s) {
  std::optional<fs::path> start = detail::common_ancestor(targets);
  if (!start) return std::nullopt;
  if (config.backend == "sqlite" && !config.db_path.empty()) {
    std::optional<fs::path> stored =
        detail::stored_root(fs::path(rt::fsio::expand_user(config.db_path)), read_timeout_s);
    // A configured database is binding: if its root cannot be read or does not cover the targets,
    // the search ends here and no directory walk replaces it.
    if (!stored) return std::nullopt;
    fs::path root = detail::normalize_target(stored->string());
    if (detail::contains_all(root, targets)) return root;
    return std::nullopt;
  }
  fs::path current = *start;
  while (true) {
    // The nearest database wins, so an indexed directory nested in another indexed one is served
    // by its own store. Starting at /r/src/x with a database only under /r, the walk tests
    // /r/src/x, /r/src and then returns /r. It ends at the filesystem root, which is its own
    // parent.
    if (exists_quietly(current / ".kavri" / std::string(DEFAULT_DB_NAME))) return current;
    fs::path parent = current.parent_path();
    if (parent == current || parent.empty()) return std::nullopt;
    current = parent;
  }
}

SqliteBm25Backend open_backend(const fs::path& root, const IndexConfig& config, bool create) {
  if (config.backend != "sqlite") {
    throw IndexUnavailable(
        fmt::format("bm25 backend {} is not available", rt::pyfmt::py_repr(std::string_view(config.backend))));
  }
  return SqliteBm25Backend(db_path_for(root, config), root.string(),
                           OpenOptions{.create = create, .managed = config.db_path.empty()});
}

}  // namespace kavri::bm25_index::resolve
