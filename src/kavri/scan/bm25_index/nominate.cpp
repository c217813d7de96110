/*
 * Turns a search request into the slice of the lexical index that may nominate files for ripgrep,
 * and refuses where the index could not stand in for ripgrep's own walk. check_serviceable and
 * reject_nested_targets only throw or pass; scope_for repeats the mode check but not the others,
 * so both belong before it. scope_for maps mode, type and targets to a ScanScope,
 * compile_nomination_keywords maps keywords to posting clauses, and nominate_scopes hands clauses
 * and scopes to the backend. A request outside the index's reach raises IndexUnavailable, while
 * keywords it cannot prove complete yield an empty optional. The only shared state is two constant
 * tables built on first use.
 */
#include "kavri/scan/bm25_index/nominate.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kavri/scan/bm25_index/analyzer.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::bm25_index::nominate {

namespace {

namespace fs = std::filesystem;
using types::FileKind;
using types::IndexUnavailable;

struct AuxKinds {
  std::string_view mode;
  std::vector<FileKind> kinds;
};

// Which row kinds each auxiliary mode reads; no other mode is serviceable.
const std::vector<AuxKinds>& aux_kinds() {
  // Static, so the pointers kinds_for hands out stay valid after it returns.
  static const std::vector<AuxKinds> table{
      {"none", {FileKind::MAIN}},
      {"cache_glob", {FileKind::MAIN, FileKind::CACHE_MD}},
      {"cache_and_vision", {FileKind::MAIN, FileKind::CACHE_MD, FileKind::VISION_MD}},
  };
  return table;
}

// Null marks a mode the index cannot serve. The result points into the shared table, so a caller
// that narrows the kinds must work on a copy, as scope_for does.
const std::vector<FileKind>* kinds_for(std::string_view aux_mode) {
  for (const auto& row : aux_kinds())
    if (row.mode == aux_mode) return &row.kinds;
  return nullptr;
}

// A literal extension such as md or tar.gz: no glob character, slash, empty part
// or trailing full stop.
const rt::re::Pattern& literal_type_re() {
  // The pattern carries no anchors and relies on the caller using fullmatch: "tar.gz" passes,
  // while "*.md", "a..b" and "md." do not.
  static const rt::re::Pattern re = rt::re::compile(R"([^./*?\[\]{}\\!]+(?:\.[^./*?\[\]{}\\!]+)*)");
  return re;
}

// Lexical normal form without a trailing separator, so component comparisons
// treat "/a/b/" and "/a/b" alike.
fs::path tidy(const fs::path& p) {
  fs::path out = p.lexically_normal();
  // "/a/b/" has an empty filename and its parent_path is "/a/b". The root "/" has no filename
  // either, but must stay as it is.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// ~ expanded, made absolute and resolved through links as far as the path exists;
// the part that does not exist stays as written (lexically normalized).
fs::path resolve_target(const std::string& target) {
  fs::path p = rt::fsio::expand_user(target.empty() ? std::string(".") : target);
  // The error_code overloads keep an unresolvable target from throwing; each failure falls back to
  // the form reached so far.
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) absolute = p;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute;
  return tidy(resolved);
}

// The components of `path` below `root`; absent when it is not below it (or is it).
std::optional<std::vector<std::string>> components_below(const fs::path& root, const fs::path& path) {
  const fs::path r = tidy(root);
  const fs::path p = tidy(path);
  auto ri = r.begin();
  auto pi = p.begin();
  // Comparing whole components keeps "/a/bc" from counting as below "/a/b", which a plain text
  // prefix would allow.
  for (; ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return std::nullopt;
  }
  // For equal paths nothing is left here and the list comes back empty, not absent.
  // is_proper_ancestor and scope_for's root test depend on telling the two apart.
  std::vector<std::string> parts;
  for (; pi != p.end(); ++pi)
    if (!pi->empty()) parts.push_back(pi->string());
  return parts;
}

bool is_proper_ancestor(const fs::path& outer, const fs::path& inner) {
  auto parts = components_below(outer, inner);
  return parts && !parts->empty();
}

}  // namespace

void check_serviceable(std::string_view aux_mode, const std::vector<std::string>& path_filters,
                       const std::vector<std::string>& include_patterns) {
  if (!kinds_for(aux_mode)) throw IndexUnavailable(fmt::format("aux_mode={} is not index-serviceable", aux_mode));
  if (!path_filters.empty()) throw IndexUnavailable("path_filters (--glob/--iglob) are not index-serviceable");
  if (!include_patterns.empty()) throw IndexUnavailable("include_patterns re-admit files the index never stored");
}

// Targets are compared after resolution, so "src" with "./src/lib" is refused even though the
// spellings differ. The same directory named twice resolves to equal paths and passes.
void reject_nested_targets(const std::vector<std::string>& targets) {
  std::vector<fs::path> resolved;
  resolved.reserve(targets.size());
  for (const auto& t : targets) resolved.push_back(resolve_target(t));
  for (const auto& inner : resolved) {
    for (const auto& outer : resolved) {
      if (inner != outer && is_proper_ancestor(outer, inner)) {
        throw IndexUnavailable(fmt::format(
            "target {} is nested inside target {}; ripgrep bypasses ignore rules for explicitly named paths, which "
            "the index universe cannot reproduce",
            inner.string(), outer.string()));
      }
    }
  }
}

// Rebuilds the path in the spelling found on disk by listing one directory per component, starting
// at the root. The result is "" for the root itself, and absent when a directory cannot be listed
// or a component has no unambiguous match.
std::optional<std::string> real_relative(const fs::path& root, const fs::path& path) {
  std::optional<std::vector<std::string>> parts = components_below(root, path);
  if (!parts) return std::nullopt;
  fs::path current = tidy(root);
  std::vector<std::string> spelled;
  for (const auto& component : *parts) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      names.push_back(it->path().filename().string());
    }
    // A failed increment makes the iterator equal to the end, so the loop stops and the error
    // surfaces here. A partial listing must not decide the spelling.
    if (ec) return std::nullopt;
    std::string chosen;
    if (std::find(names.begin(), names.end(), component) != names.end()) {
      chosen = component;
    } else {
      const std::string wanted = rt::text::lower(component);
      int hits = 0;
      for (const auto& n : names) {
        if (rt::text::lower(n) == wanted) {
          chosen = n;
          ++hits;
        }
      }
      // An exact name wins outright; otherwise exactly one name may match without regard to case.
      // With "Foo" and "FOO" on disk, "foo" gives two hits and no answer.
      if (hits != 1) return std::nullopt;
    }
    spelled.push_back(chosen);
    current /= chosen;
  }
  return rt::text::join("/", spelled);
}

ScanScope scope_for(const std::optional<std::string>& file_type, std::string_view aux_mode,
                    const std::optional<std::string>& vision_contract, const fs::path& root,
                    const std::vector<std::string>& targets) {
  const fs::path indexed_root = tidy(root);
  std::vector<std::string> prefixes;
  for (const auto& target : targets) {
    const fs::path resolved = resolve_target(target);
    if (resolved == indexed_root) {
      // The root covers every other target, so earlier prefixes are dropped and later targets are
      // not examined. An empty prefix list therefore means the whole index.
      prefixes.clear();
      break;
    }
    std::optional<std::vector<std::string>> parts = components_below(indexed_root, resolved);
    if (!parts) {
      auto cause = std::make_exception_ptr(rt::ValueError(fmt::format(
          "{} is not in the subpath of {}", rt::pyfmt::py_repr(resolved.string()),
          rt::pyfmt::py_repr(indexed_root.string()))));
      throw IndexUnavailable(fmt::format("target {} is outside the indexed root", target), cause);
    }
    std::optional<std::string> spelled = real_relative(indexed_root, resolved);
    // Without a confirmed disk spelling, the resolved target's own components serve as the prefix.
    prefixes.push_back(spelled && !spelled->empty() ? *spelled : rt::text::join("/", *parts));
  }

  const std::vector<FileKind>* table_kinds = kinds_for(aux_mode);
  // check_serviceable refuses an unknown mode first; refuse here too rather than guess.
  if (!table_kinds) throw IndexUnavailable(fmt::format("aux_mode={} is not index-serviceable", aux_mode));
  std::vector<FileKind> kinds = *table_kinds;

  std::optional<std::string> ext;
  if (file_type && !file_type->empty()) {
    // ".md" and "md" mean the same type. A lone "." strips to nothing, fails the match below and
    // is refused.
    std::string_view stripped = *file_type;
    while (!stripped.empty() && stripped.front() == '.') stripped.remove_prefix(1);
    if (!literal_type_re().fullmatch(stripped))
      throw IndexUnavailable(fmt::format("--type '{}' is a glob the index cannot express", *file_type));
    ext = std::string(stripped);
  }

  const auto& convertible = conversion_cache::BINARY_CONVERTIBLE_EXTENSIONS();
  std::vector<std::string> exclude_exts;
  if (aux_mode != "none") exclude_exts.assign(convertible.begin(), convertible.end());

  std::optional<std::string> owner_ext;
  auto drop = [&kinds](FileKind k) { kinds.erase(std::remove(kinds.begin(), kinds.end(), k), kinds.end()); };
  // MAIN is kept for every type. A convertible type also keeps CACHE_MD where the mode reads it,
  // "md" keeps VISION_MD, and the rest lose both. Case is folded for these tests only; the scope
  // carries the extension as typed.
  if (ext) {
    const std::string lowered = rt::text::lower(*ext);
    // Converted Markdown is admitted by its source's extension.
    if (convertible.count(lowered)) owner_ext = *ext;
    else drop(FileKind::CACHE_MD);
    if (lowered != "md") drop(FileKind::VISION_MD);
  }

  std::vector<std::string> unique_prefixes;
  for (auto& p : prefixes)
    if (std::find(unique_prefixes.begin(), unique_prefixes.end(), p) == unique_prefixes.end())
      unique_prefixes.push_back(std::move(p));

  ScanScope scope;
  scope.ext = ext;
  scope.kinds = kinds;
  scope.path_prefixes = std::move(unique_prefixes);
  // The contract matters only while vision rows survive the type filter above.
  if (std::find(kinds.begin(), kinds.end(), FileKind::VISION_MD) != kinds.end()) scope.vision_contract = vision_contract;
  scope.exclude_exts = std::move(exclude_exts);
  // The typed ripgrep scan guards its type glob against hidden files; an untyped
  // scan includes dotfiles.
  scope.exclude_dotfiles = ext.has_value();
  scope.owner_ext = owner_ext;
  return scope;
}

// Each keyword becomes one clause. A single keyword that cannot be proven findable voids the whole
// set, because dropping it silently would lose files that ripgrep would match. Callers must read
// an absent result as "cannot tell", not as "no files".
std::optional<std::vector<NominationClause>> compile_nomination_keywords(const std::vector<std::string>& keywords) {
  const std::vector<std::string> normalized = fast_search::normalize_rg_keywords(keywords);
  if (normalized.empty()) return std::nullopt;
  std::vector<NominationClause> clauses;
  for (const auto& kw : normalized) {
    const std::size_t length = rt::text::cp_len(kw);
    if (length >= 3) {
      // An rg -i -F hit of kw implies its superset fold is a substring of the folded
      // text, so every trigram of the fold is a necessary posting term.
      const std::u32string folded = rt::text::to_u32(rg_contract::superset_fold(kw));
      NominationClause clause{"tri", {}};
      // If the fold leaves "error" unchanged, the terms are "err", "rro" and "ror"; "aaaa" gives
      // "aaa" once. Adding to i instead of subtracting from the size avoids unsigned wraparound if
      // the fold has fewer than three characters.
      for (std::size_t i = 0; i + 3 <= folded.size(); ++i) {
        std::string term = rt::text::from_u32(folded.substr(i, 3));
        if (std::find(clause.terms.begin(), clause.terms.end(), term) == clause.terms.end())
          clause.terms.push_back(std::move(term));
      }
      clauses.push_back(std::move(clause));
      continue;
    }
    // One or two characters cannot form a trigram, so only CJK text that the analyzer confirms it
    // keeps can go on, as a single whole term.
    bool keeps = false;
    if (rg_contract::is_cjk_text(kw)) {
      try {
        keeps = analyzer::fts_keeps(kw);
      } catch (const rt::Error&) {
        keeps = false;  // cannot prove the CJK postings find it: unsafe
      }
    }
    if (!keeps) return std::nullopt;
    clauses.push_back({"cjk", {kw}});
  }
  return clauses;
}

// The keywords are compiled once and shared by all scopes in a single backend call. If they cannot
// be compiled, the backend is not queried at all.
std::optional<std::vector<NominationResult>> nominate_scopes(SqliteBm25Backend& backend,
                                                             const std::vector<std::string>& keywords,
                                                             const std::vector<ScanScope>& scopes,
                                                             const NominateOptions& options) {
  std::optional<std::vector<NominationClause>> clauses = compile_nomination_keywords(keywords);
  if (!clauses) return std::nullopt;
  SqliteBm25Backend::NominateLimits limits;
  limits.max_candidates = options.max_candidates;
  limits.max_candidate_ratio = options.max_candidate_ratio;
  limits.timeout_sec = options.timeout_sec;
  limits.cost = options.cost;
  return backend.nominate_files_many(*clauses, scopes, options.required_paths, limits);
}

}  // namespace kavri::bm25_index::nominate
