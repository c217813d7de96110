// Import specifiers of an issue (JavaScript imports, package URLs, Python imports)
// with the names they bind, and the repository subtree each one names.
#include <algorithm>
#include <system_error>

#include "kavri/search/local_search/code_localizer/code_localizer.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_localizer {

namespace {

// The named groups tell import_specifiers which form matched. A clause may hold no quote or
// semicolon and at most 300 characters, which keeps a match from running on into later statements.
// A bound require matches from its const, let or var, ahead of the bare require form, so the bound
// name is kept.
const rt::re::Pattern& js_import_re() {
  static const rt::re::Pattern p = rt::re::compile(
      R"(import\s+(?P<clause>[^'";]{0,300}?)\s*from\s*['"](?P<spec>[^'"\n]+)['"])"
      R"(|import\s*['"](?P<bare>[^'"\n]+)['"])"
      R"(|(?:const|let|var)\s+(?P<dclause>\{[^}]*\}|[A-Za-z_$][\w$]*)\s*=\s*require\(\s*['"](?P<rspec>[^'"\n]+)['"]\s*\))"
      R"(|require\(\s*['"](?P<rspec2>[^'"\n]+)['"]\s*\))");
  return p;
}
// Four public hosts that serve npm packages by URL; jsDelivr serves them under /npm/.
const rt::re::Pattern& js_cdn_import_re() {
  static const rt::re::Pattern p = rt::re::compile(
      R"(https?://(?:unpkg\.com|cdn\.jsdelivr\.net/npm|esm\.sh|cdn\.skypack\.dev)/(?:stable/)?(@?[\w.-]+(?:/[\w.-]+)?))");
  return p;
}
const rt::re::Pattern& js_version_suffix_re() {
  static const rt::re::Pattern p = rt::re::compile(R"((?<=[^/@])@\d[\w.+-]*(?=/|$))");
  return p;
}
// Groups 1 and 2 hold the module and names of a from-import, group 3 the module of a plain import.
// A module must start with a letter or underscore, so relative imports such as "from .x import y"
// do not match.
const rt::re::Pattern& py_import_re() {
  static const rt::re::Pattern p = rt::re::compile(
      R"((?m)^\s*from\s+([A-Za-z_][\w.]*)\s+import\s+([^\n#]+)|^\s*import\s+([A-Za-z_][\w.]*))");
  return p;
}
const rt::re::Pattern& import_name_re() {
  static const rt::re::Pattern p = rt::re::compile(R"([A-Za-z_$][\w$]*)");
  return p;
}
const rt::re::Pattern& brace_group_re() {
  static const rt::re::Pattern p = rt::re::compile(R"(\{([^}]*)\})");
  return p;
}
const rt::re::Pattern& as_alias_re() {
  static const rt::re::Pattern p = rt::re::compile(R"(\bas\s+\w+)");
  return p;
}

// The whole text must be a name, so pieces such as "a: b" or "a.b" are refused.
bool is_name(std::string_view text) { return import_name_re().fullmatch(text).has_value(); }

void append_unique(std::vector<std::string>& into, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (std::find(into.begin(), into.end(), name) == into.end()) into.push_back(name);
  }
}

// Holds one entry for each specifier in order of first mention and merges the names of later
// mentions into it. The order matters because scoped_definition_proposals stops after
// MAX_IMPORT_SCOPES resolved entries.
class Accumulator {
 public:
  void add(std::string_view text, const std::vector<std::string>& names) {
    // Cuts a bundler-style query, so "pkg/style.css?inline" is kept as "pkg/style.css".
    std::string spec = rt::text::strip(rt::text::partition(text, "?").head);
    // Relative and absolute specifiers depend on the importing file or machine, which the issue
    // text does not settle, so they are dropped. The empty test also protects the calls to
    // front().
    if (spec.empty() || spec.front() == '.' || spec.front() == '/') return;
    spec = js_version_suffix_re().sub("", spec);
    for (ImportSpecifier& entry : entries_) {
      if (entry.first == spec) {
        append_unique(entry.second, names);
        return;
      }
    }
    ImportSpecifier entry{spec, {}};
    append_unique(entry.second, names);
    entries_.push_back(std::move(entry));
  }
  // Moves the entries out, so it has to be the last use of the object.
  std::vector<ImportSpecifier> take() { return std::move(entries_); }

 private:
  std::vector<ImportSpecifier> entries_;
};

bool has_family(const std::vector<std::string>& families, std::string_view family) {
  return std::find(families.begin(), families.end(), family) != families.end();
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool exists_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

}  // namespace

// Returns the braced names first and a default name after them. For "Router, { createStore as
// makeStore, memo }" the braces give makeStore and memo, the remaining "Router, " gives Router,
// and the result is makeStore, memo, Router.
std::vector<std::string> import_names(std::string_view clause_in) {
  std::string clause = rt::text::strip(clause_in);
  std::vector<std::string> braced, others;
  if (const auto group = brace_group_re().search(clause)) {
    for (const std::string& raw : rt::text::split(*group->group(1), ",")) {
      std::string piece = rt::text::strip(raw);
      if (piece.empty()) continue;
      // The alias replaces the original name; the separator is four characters long, hence the
      // offset of 4.
      if (const std::size_t at = piece.find(" as "); at != std::string::npos) {
        piece = rt::text::strip(std::string_view(piece).substr(at + 4));
      }
      if (is_name(piece)) braced.push_back(piece);
    }
    // Byte offsets are needed because substr counts bytes, not characters.
    const std::size_t from = static_cast<std::size_t>(group->start_byte());
    const std::size_t to = static_cast<std::size_t>(group->end_byte());
    clause = clause.substr(0, from) + clause.substr(to);
  }
  // A namespace import yields no name: "* as utils" loses its star here, then the alias pattern
  // removes "as utils", and the empty piece is skipped.
  clause.erase(std::remove(clause.begin(), clause.end(), '*'), clause.end());
  for (const std::string& raw : rt::text::split(clause, ",")) {
    std::string piece = rt::text::strip(rt::text::strip(as_alias_re().sub("", raw)), ";");
    if (!piece.empty() && is_name(piece)) others.push_back(piece);
  }
  std::vector<std::string> out;
  for (std::vector<std::string>* group : {&braced, &others}) {
    for (std::string& name : *group) {
      // Short and very common words would match too many definitions. This also drops the keyword
      // left over from "import type { Foo }", since "type" is a stopword.
      if (rt::text::cp_len(name) < 3 || is_definition_symbol_stopword(rt::text::lower(name))) continue;
      out.push_back(std::move(name));
    }
  }
  return out;
}

// JavaScript statements are collected first, then package URLs, then Python imports, each only if
// its family is requested; that sequence is also the order in which the scopes are later tried.
std::vector<ImportSpecifier> import_specifiers(std::string_view query_in, const std::vector<std::string>& families) {
  const std::string query = rt::text::decode_utf8(query_in);
  Accumulator acc;
  if (has_family(families, "js")) {
    for (const rt::re::Match& m : js_import_re().finditer(query)) {
      const auto spec = m.group("spec"), bare = m.group("bare"), rspec = m.group("rspec"),
                 rspec2 = m.group("rspec2");
      if (spec && !spec->empty()) {
        acc.add(*spec, import_names(m.group("clause").value_or("")));
      } else if (bare && !bare->empty()) {
        acc.add(*bare, {});
      } else if (rspec && !rspec->empty()) {
        const std::string binding = m.group("dclause").value_or("");
        std::vector<std::string> names;
        // A destructured binding goes through the filters of import_names, while a plain one is
        // kept as written, so "const fs = require('fs-extra')" keeps the two-letter name.
        if (rt::text::startswith(binding, "{")) {
          names = import_names(binding);
        } else if (!binding.empty()) {
          names.push_back(binding);
        }
        acc.add(*rspec, names);
      } else if (rspec2 && !rspec2->empty()) {
        acc.add(*rspec2, {});
      }
    }
    for (const rt::re::Match& m : js_cdn_import_re().finditer(query)) acc.add(*m.group(1), {});
  }
  if (has_family(families, "python")) {
    for (const rt::re::Match& m : py_import_re().finditer(query)) {
      if (const auto module = m.group(1)) {
        std::vector<std::string> names;
        for (const std::string& raw : rt::text::split(*m.group(2), ",")) {
          // Here the name before the alias is kept, as that is the one the module defines.
          // Stripping parentheses turns "(alpha, beta)" into alpha and beta.
          std::string piece = rt::text::partition(raw, " as ").head;
          piece = rt::text::strip(rt::text::strip(piece), "()");
          if (is_name(piece) && rt::text::cp_len(piece) >= 3) names.push_back(piece);
        }
        acc.add(*module, names);
      } else if (const auto plain = m.group(3)) {
        acc.add(*plain, {});
      }
    }
  }
  return acc.take();
}

// Tries the JavaScript workspace lookup first and falls back to a dotted Python path when that
// finds nothing. The result is relative to the resolved root, and is empty when the import names
// nothing in the repository.
std::optional<std::string> resolve_import_scope(const std::filesystem::path& query_root, std::string_view spec,
                                                const std::vector<std::string>& families) {
  const std::filesystem::path root = paths::resolve_nonstrict(query_root);
  std::optional<std::filesystem::path> taken;
  if (has_family(families, "js")) {
    taken = code_relation_helpers::code_relation_js_workspace_path(query_root, spec);
  }
  if (!taken) {
    if (!has_family(families, "python") || spec.find('/') != std::string_view::npos) return std::nullopt;
    const std::vector<std::string> parts = rt::text::split(spec, ".");
    // Tries the longest prefix first: pkg.sub.mod looks for pkg/sub/mod as a directory, then
    // pkg/sub/mod.py, then does the same for pkg/sub and pkg. An import that ends in a function or
    // class name thus still finds its module.
    for (std::size_t k = parts.size(); k >= 1 && !taken; --k) {
      std::filesystem::path dir = root;
      for (std::size_t i = 0; i + 1 < k; ++i) {
        if (!parts[i].empty()) dir /= parts[i];
      }
      const std::filesystem::path package = parts[k - 1].empty() ? dir : dir / parts[k - 1];
      std::error_code ec;
      if (std::filesystem::is_directory(package, ec)) {
        taken = package;
      } else if (std::filesystem::is_regular_file(dir / (parts[k - 1] + ".py"), ec)) {
        taken = dir / (parts[k - 1] + ".py");
      }
    }
    if (!taken) return std::nullopt;
  }
  const std::optional<std::string> rel = paths::display_path_from_abs(*taken, root);
  // An empty path or "." would widen the scope to the whole repository, which is the job of the
  // later unscoped scan.
  if (!rel || rel->empty() || *rel == ".") return std::nullopt;
  // Also covers the workspace path, whose existence has not been tested in this function.
  if (!exists_quietly(root / *rel)) return std::nullopt;
  return rel;
}

}  // namespace kavri::local_search::code_localizer
