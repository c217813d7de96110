// Store lookups for searches: the stores a search over some targets reads, and the
// lexical test that keeps a search out of any store's private derived directory.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kavri/store/derived_store/derived_store.h"
#include "kavri/rt/text.h"

namespace kavri::derived_store {

namespace {

std::string with_one_slash(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string out(path);
  out += '/';
  return out;
}

std::ptrdiff_t depth(const std::string& root) { return std::count(root.begin(), root.end(), '/'); }

}  // namespace

std::optional<Store> owning_store(const std::string& path) { return StoreResolver().owning_store(path); }

TargetStores stores_for_targets(const std::vector<std::string>& targets, StoreResolver* resolver) {
  std::unique_ptr<StoreResolver> own;
  if (resolver == nullptr) {
    own = new_store_resolver();
    resolver = own.get();
  }
  // Insertion-ordered: unavailable stores are reported in the order they were met.
  std::vector<StoreProbe> found;
  std::map<std::string, std::size_t, std::less<>> index;
  const auto add = [&](const StoreProbe& probe) {
    if (index.contains(probe.root)) return;
    index.emplace(probe.root, found.size());
    found.push_back(probe);
  };
  TargetStores out;
  if (targets.empty()) return out;
  const std::vector<std::string> registered = registered_store_roots();
  for (const std::string& target : targets) {
    if (const std::optional<StoreProbe> probe = resolver->deepest(target)) add(*probe);
    // Below a target only registered stores are found; the target's own root is not
    // "below" it and came from the walk above.
    const std::string prefix = with_one_slash(target);
    for (const std::string& root : registered) {
      if (!root.starts_with(prefix) || index.contains(root)) continue;
      if (const std::optional<StoreProbe> probe = resolver->probe(root)) add(*probe);
    }
  }
  for (const StoreProbe& probe : found) {
    if (std::optional<Store> store = probe.store()) {
      out.available.push_back(std::move(*store));
    } else {
      out.unavailable.push_back(probe);
    }
  }
  std::stable_sort(out.available.begin(), out.available.end(), [](const Store& a, const Store& b) {
    const auto da = depth(a.root);
    const auto db = depth(b.root);
    if (da != db) return da > db;
    return a.root < b.root;
  });
  return out;
}

bool in_derived_store(std::string_view path) {
  // Case-insensitive because a case-insensitive file system reaches the same
  // directory through any spelling.
  bool previous_is_state = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const std::string folded = rt::text::casefold(part);
    if (previous_is_state && folded == DERIVED_DIR) return true;
    previous_is_state = folded == STATE_DIR;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace kavri::derived_store
