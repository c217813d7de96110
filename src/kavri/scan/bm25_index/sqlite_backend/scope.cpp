// Scan scopes as SQL: the one rendering that nomination and term statistics put
// into their own statements, and the extension probe built on it.
#include <fmt/format.h>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/rt/text.h"

namespace kavri::bm25_index::sqlite_backend {

namespace {

// Three gives "?,?,?". Zero gives an empty string, and SQLite accepts the resulting "IN ()" as a
// list that matches nothing.
std::string holes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

// substr with a negative start counts characters from the end, so the length of
// a suffix is its code-point count, not its byte count.
std::int64_t suffix_start(const std::string& suffix) {
  // ".md" gives -3, so substr(path, -3) is the last three characters.
  return -static_cast<std::int64_t>(rt::text::cp_len(suffix));
}

// "d.ts" gives "ts"; an extension without a dot comes back whole.
std::string last_part(const std::string& ext) {
  const std::size_t dot = ext.rfind('.');
  return dot == std::string::npos ? ext : ext.substr(dot + 1);
}

}  // namespace

// Placeholders are positional, so each clause and its values are appended in the same order. The
// alias goes into the SQL text itself and must be a plain identifier.
std::pair<std::string, Params> SqliteBm25Backend::scope_sql(const types::ScanScope& scope, std::string_view alias,
                                                            const std::vector<std::string>& explicit_paths) {
  const std::string a(alias);
  std::vector<std::string> clauses;
  Params params;

  clauses.push_back(fmt::format("{}.kind IN ({})", a, holes(scope.kinds.size())));
  for (FileKind k : scope.kinds) params.emplace_back(std::string(types::file_kind_value(k)));

  if (scope.ext) {
    const std::string suffix = "." + *scope.ext;
    // For "d.ts" the binds are "ts", -5 and ".d.ts": the ext column narrows the rows and the
    // suffix test settles compound extensions.
    clauses.push_back(fmt::format("({0}.kind != 'main' OR ({0}.ext = ? AND substr({0}.path, ?) = ?))", a));
    params.emplace_back(last_part(*scope.ext));
    params.emplace_back(suffix_start(suffix));
    params.emplace_back(suffix);
  }

  if (scope.exclude_dotfiles) {
    // The first test sees a dot at the start of the path, the second one after a slash: "a/.b/c"
    // is hidden, "a.b/c" is visible.
    const std::string visible = fmt::format("(substr({0}.path, 1, 1) <> '.' AND instr({0}.path, '/.') = 0)", a);
    if (explicit_paths.empty()) {
      clauses.push_back(fmt::format("({}.kind != 'main' OR {})", a, visible));
    } else {
      clauses.push_back(
          fmt::format("({0}.kind != 'main' OR {1} OR {0}.path IN ({2}))", a, visible, holes(explicit_paths.size())));
      for (const auto& p : explicit_paths) params.emplace_back(p);
    }
  }

  if (scope.owner_ext) {
    const std::string suffix = "." + *scope.owner_ext;
    clauses.push_back(fmt::format("({0}.kind != 'cache_md' OR substr({0}.owner_path, ?) = ?)", a));
    params.emplace_back(suffix_start(suffix));
    params.emplace_back(suffix);
  }

  if (!scope.exclude_exts.empty()) {
    clauses.push_back(fmt::format("({0}.kind != 'main' OR {0}.ext NOT IN ({1}))", a, holes(scope.exclude_exts.size())));
    for (const auto& e : scope.exclude_exts) params.emplace_back(e);
  }

  if (!scope.path_prefixes.empty()) {
    // '0' is the character right after '/' in ASCII, so the range from "src/" up to "src0" holds
    // what lies beneath src: "src/a.c" matches, "src.c" and "src-old" do not. Rows other than main
    // may also match through their owner.
    const std::string term = fmt::format(
        "(({0}.path = ? OR ({0}.path >= ? AND {0}.path < ?)) OR ({0}.kind != 'main' AND ({0}.owner_path = ? OR "
        "({0}.owner_path >= ? AND {0}.owner_path < ?))))",
        a);
    std::vector<std::string> terms;
    for (const auto& raw : scope.path_prefixes) {
      std::string_view p = raw;
      while (!p.empty() && p.back() == '/') p.remove_suffix(1);
      const std::string prefix(p);
      terms.push_back(term);
      // The same three values serve the path test first and the owner_path test second, six binds
      // for each term.
      for (int twice = 0; twice < 2; ++twice) {
        params.emplace_back(prefix);
        params.emplace_back(prefix + "/");
        params.emplace_back(prefix + "0");
      }
    }
    clauses.push_back("(" + rt::text::join(" OR ", terms) + ")");
  }

  if (scope.vision_contract) {
    clauses.push_back(fmt::format("({0}.kind != 'vision_md' OR {0}.vision_contract = ?)", a));
    params.emplace_back(*scope.vision_contract);
  }

  // The kinds clause is always present, so the joined text is never empty.
  return {rt::text::join(" AND ", clauses), std::move(params)};
}

bool SqliteBm25Backend::has_extension(const types::ScanScope& scope, const std::vector<std::string>& exts) {
  if (exts.empty()) return false;
  auto [where, params] = scope_sql(scope);
  // The extension list stands after the scope in the statement, so its values must follow the
  // scope's.
  for (const auto& e : exts) params.emplace_back(e);
  return fetch_row("SELECT 1 AS found FROM files f WHERE " + where + " AND f.ext IN (" + holes(exts.size()) +
                       ") LIMIT 1",
                   params)
      .has_value();
}

}  // namespace kavri::bm25_index::sqlite_backend
