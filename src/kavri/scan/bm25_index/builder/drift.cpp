// The one reconcile comparison: ripgrep's listing of a scope against the stored
// rows of the same scope.
//
// INVARIANTS: the enumeration runs before the stored side is read, so a row
// written by nobody (the caller holds the writer lock) cannot be judged against a
// listing older than itself; nothing here writes; a scoped comparison reads only
// what its scope can list (one prefix and one owner query per anchor, one point
// lookup per member), so its cost follows the scope, not the tree.
#include <utility>

#include "kavri/scan/bm25_index/builder.h"

namespace kavri::bm25_index::builder {

namespace fs = std::filesystem;
using row_state::StoredRow;

namespace detail {

std::set<std::string> stored_paths_in_anchor(const std::map<std::string, StoredRow>& known, const fs::path& root,
                                             const universe::Anchor& anchor) {
  std::set<std::string> out;
  const std::optional<std::string> anchor_rel = universe::relative(root, anchor.path);
  if (!anchor_rel) return out;
  if (*anchor_rel == ".") {
    for (const auto& [rel, row] : known) out.insert(rel);
    return out;
  }
  std::string prefix = *anchor_rel;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  for (const auto& [rel, row] : known) {
    if (anchor.direct_children_only) {
      if (rel.starts_with(prefix) && rel.find('/', prefix.size()) == std::string::npos) out.insert(rel);
    } else if (rel == *anchor_rel || rel.starts_with(prefix)) {
      out.insert(rel);
    }
  }
  return out;
}

std::map<std::string, StoredRow> stored_rows(sqlite_backend::SqliteBm25Backend& backend, const fs::path& root,
                                             const universe::Scope& scope) {
  if (scope.whole) return backend.rows();
  std::map<std::string, StoredRow> out;
  const std::vector<types::FileKind> kinds(universe::ALL_FILE_KINDS.begin(), universe::ALL_FILE_KINDS.end());
  for (const universe::Anchor& anchor : scope.anchors) {
    // An anchor outside the root (never built by the callers) must not widen the
    // stored side to rows outside it.
    const std::optional<std::string> anchor_rel = universe::lexical_relative(root, anchor.path);
    if (!anchor_rel) continue;
    const std::string prefix = *anchor_rel == "." ? std::string() : *anchor_rel;
    const std::map<std::string, StoredRow> rows = backend.rows_under(prefix, kinds, anchor.direct_children_only);
    for (const std::string& rel : stored_paths_in_anchor(rows, root, anchor)) out.insert_or_assign(rel, rows.at(rel));
    for (auto& [rel, row] : backend.derived_rows_under(prefix, anchor.direct_children_only))
      out.insert_or_assign(rel, row);
  }
  for (const std::string& rel : scope.members)
    if (std::optional<StoredRow> row = backend.row(rel)) out.insert_or_assign(rel, *row);
  return out;
}

Drift drift(sqlite_backend::SqliteBm25Backend& backend, universe::Universe& universe, const universe::Scope& scope,
            bool force_all, const std::optional<std::set<std::string>>& force_paths) {
  static const std::set<std::string> none;
  const std::set<std::string>& forced = force_paths && !force_paths->empty() ? *force_paths : none;
  const fs::path root = universe.root();
  universe::Enumeration listed = universe.enumerate(scope);
  const std::map<std::string, StoredRow> stored = stored_rows(backend, root, scope);

  // Both sides are maps in byte (code point) order: one merged walk finds each live
  // path's row and every stored path the listing no longer shows, and leaves both
  // lists in that order.
  Drift out;
  auto row_it = stored.begin();
  for (const auto& [rel, live] : listed.live) {
    for (; row_it != stored.end() && row_it->first < rel; ++row_it) out.removed.push_back(row_it->first);
    std::optional<StoredRow> row;
    if (row_it != stored.end() && row_it->first == rel) row = (row_it++)->second;
    if (force_all || forced.contains(rel)) {
      out.changed.push_back(rel);
      continue;
    }
    // The verdict reads the path only for a row recorded unreadable.
    const bool check_access = row && row->state.content == row_state::Content::UNREADABLE;
    const fs::path path = !check_access                                     ? root
                          : rel.starts_with(universe::DERIVED_ROW_PREFIX) ? fs::path(universe::physical_path(root, rel))
                                                                            : root / rel;
    if (!row_state::is_current(row, live, path)) out.changed.push_back(rel);
  }
  for (; row_it != stored.end(); ++row_it) out.removed.push_back(row_it->first);
  out.unreadable = std::move(listed.unreadable);
  return out;
}

}  // namespace detail

}  // namespace kavri::bm25_index::builder
