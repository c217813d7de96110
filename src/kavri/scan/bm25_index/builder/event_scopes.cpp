// Watch events to reconcile scopes: one debounce batch of watcher hints becomes
// the slice of the universe a pass must compare (stored members to re-confirm,
// anchors rg re-lists, repository markers the pass records as known), or the whole
// root when an event can change what rg lists for stored rows. Events only choose
// scopes; rg's listing stays the authority for membership.
#include "kavri/scan/bm25_index/builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/store/derived_store/derived_store.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::bm25_index::builder {

namespace {

using universe::among;
using universe::Anchor;
using universe::last_component;

std::vector<std::string> components(const std::string& rel) {
  if (rel == "." || rel.empty()) return {};
  return rt::text::split(rel, "/");
}

bool starts_with_dir(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The byte length of the UTF-8 sequence a lead byte starts (1 for anything else).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// rel in single quotes, each byte outside a valid UTF-8 sequence as \xNN.
std::string quoted_bytes(std::string_view rel) {
  std::string out = "'";
  for (std::size_t pos = 0; pos < rel.size();) {
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(rel[pos])), rel.size() - pos);
    if (rt::text::is_valid_utf8(rel.substr(pos, len))) {
      out.append(rel.substr(pos, len));
      pos += len;
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(rel[pos]));
      ++pos;
    }
  }
  return out + "'";
}

}  // namespace

void require_storable(std::string_view rel) {
  if (rt::text::is_valid_utf8(rel)) return;
  // rg lists the file but the store cannot hold its name, so no complete store
  // exists for the root.
  throw types::IndexUnavailable("file name is not valid UTF-8 and cannot be indexed: " + quoted_bytes(rel));
}

std::vector<std::string> possible_derived_rows(std::string_view owner_rel) {
  const std::string_view name = last_component(owner_rel);
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : rt::text::lower(name.substr(dot + 1));
  if (conversion_cache::BINARY_CONVERTIBLE_EXTENSIONS().count(ext))
    return {universe::derived_row_path(owner_rel, types::FileKind::CACHE_MD)};
  if (ext == "md") return {universe::derived_row_path(owner_rel, types::FileKind::VISION_MD)};
  return {};
}

std::optional<std::string> derived_event_owner(const std::string& path) {
  std::optional<std::string> derived = derived_store::derived_root_of(path);
  if (!derived) return std::nullopt;
  std::string_view rest = std::string_view(path).substr(std::min(derived->size(), path.size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty() || rest == ".") return std::nullopt;
  std::vector<std::string> parts = rt::text::split(rest, "/");
  // An image generation, or anything in it, speaks for the entry.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] != derived_store::IMAGES_NAME) continue;
    if (i + 1 == parts.size() || rt::text::startswith(parts[i + 1], "g-") ||
        rt::text::startswith(parts[i + 1], ".staging-g-")) {
      parts.resize(i);
      break;
    }
  }
  // An entry member, or a temporary file of an entry, speaks for the entry.
  if (!parts.empty()) {
    const std::string& member = parts.back();
    if (among(derived_store::ENTRY_FILE_NAMES, member) ||
        (rt::text::startswith(member, ".") &&
         (rt::text::endswith(member, ".tmp") || rt::text::endswith(member, ".backup"))))
      parts.pop_back();
  }
  if (parts.empty()) return std::nullopt;
  // The store root R lies two levels above R/.kavri/derived.
  std::string store_root = rt::fsio::parent_dir(rt::fsio::parent_dir(*derived));
  return rt::fsio::join_path(store_root.empty() ? "/" : store_root, rt::text::join("/", parts));
}

bool unknown_noise(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::optional<std::string> rel = universe::lexical_relative(root, path);
  if (!rel) return true;
  const std::vector<std::string> parts = components(*rel);
  for (const std::string& part : parts) {
    if (part == ".git" || part == "node_modules") return true;
  }
  return !parts.empty() && parts.front() == ".kavri" && *rel != ".kavri/.ignore";
}

std::optional<universe::Scope> classify_event_scopes(sqlite_backend::SqliteBm25Backend& backend,
                                                     universe::Universe& universe,
                                                     const std::vector<std::string>& event_paths) {
  const std::filesystem::path& root = universe.root();
  std::set<std::string> members;
  std::vector<Anchor> anchors;
  std::vector<std::string> markers;
  std::optional<std::vector<std::string>> blind_spots;

  auto add_nearest = [&](const std::string& path, bool widen) {
    std::optional<Anchor> a = nearest_member_anchor(backend, root, path);
    if (!a) return;
    if (widen) a->direct_children_only = false;
    anchors.push_back(std::move(*a));
  };

  for (const std::string& event : event_paths) {
    std::string path = rt::fsio::abspath(event);
    if (derived_store::derived_root_of(path)) {
      std::optional<std::string> owner = derived_event_owner(path);
      if (!owner) continue;
      path = std::move(*owner);
    }
    // An ignore control: whatever the batch held, the pass is whole-root.
    if (universe.is_control_event(path)) return std::nullopt;
    std::optional<std::string> rel_opt = universe::lexical_relative(root, path);
    if (!rel_opt) continue;
    const std::string rel = std::move(*rel_opt);
    require_storable(rel);

    if (among(universe::REPOSITORY_MARKERS, last_component(path))) {
      // An existing marker directory: known is ordinary VCS activity; a new one
      // can only add members under its nearest anchor.
      if (universe.knows_marker(rel)) continue;
      std::optional<Anchor> a = nearest_member_anchor(backend, root, path);
      if (a) {
        anchors.push_back(Anchor{a->path, false});
        markers.push_back(rel);
      }
      continue;
    }

    if (!blind_spots) blind_spots = backend.unreadable_paths();
    const bool near_blind_spot = std::any_of(blind_spots->begin(), blind_spots->end(), [&](const std::string& b) {
      return b == rel || starts_with_dir(b, rel) || starts_with_dir(rel, b);
    });
    if (near_blind_spot) add_nearest(path, /*widen=*/true);

    if (backend.row(rel)) {
      members.insert(rel);
      for (std::string& sidecar : backend.sidecars_for_owner(rel)) members.insert(std::move(sidecar));
      for (std::string& derived : possible_derived_rows(rel)) members.insert(std::move(derived));
      continue;
    }

    std::vector<types::FileKind> kinds(universe::ALL_FILE_KINDS.begin(), universe::ALL_FILE_KINDS.end());
    std::vector<std::string> descendants;
    for (auto& [p, row] : backend.rows_under(rel, kinds)) descendants.push_back(p);
    for (auto& [p, row] : backend.derived_rows_under(rel)) descendants.push_back(p);
    if (!descendants.empty()) {
      std::optional<universe::Metadata> st = universe::stat_or_missing(path);
      if (st && S_ISDIR(st->st_mode)) {
        add_nearest(path, /*widen=*/false);
      } else {
        // The directory went (or became something else): its rows are re-confirmed.
        members.insert(descendants.begin(), descendants.end());
      }
      continue;
    }

    if (unknown_noise(root, path)) continue;
    std::optional<universe::Metadata> st = universe::stat_or_missing(path);
    // rg never follows a symlink it meets while walking.
    if (!st || S_ISLNK(st->st_mode)) continue;
    add_nearest(path, /*widen=*/false);
  }

  universe::Scope scope;
  scope.anchors = merge_anchors(anchors);
  // std::set of UTF-8 text orders by unsigned bytes, which is code-point order.
  scope.members.assign(members.begin(), members.end());
  scope.markers = std::move(markers);
  return scope;
}

}  // namespace kavri::bm25_index::builder
