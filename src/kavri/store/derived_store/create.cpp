// Store creation, declaration, repair and trust: the only writer of new stores.
// Creation trusts only what it creates; an existing marker is judged in place and
// never rewritten, so a cloned project's store stays untrusted until the user
// trusts it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "kavri/store/derived_store/derived_store.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"

namespace kavri::derived_store {

namespace {

constexpr std::size_t STORE_ID_BYTES = 16;

StoreProbe foreign(const std::string& root, std::string reason) {
  return StoreProbe{root, StoreState::FOREIGN, "", std::move(reason)};
}

// Sets the exact mode of a directory without following a link put in its place.
void chmod_directory(const std::string& path, mode_t mode) {
  rt::fsio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) rt::raise_errno(path);
  if (::fchmod(fd.get(), mode) != 0) rt::raise_errno(path);
}

// Created exclusively in place, never through a temporary: the exclusive create is
// what lets a marker appear only once.
void write_marker(const std::string& marker, const std::string& store_id) {
  rt::fsio::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) rt::raise_errno(marker);
  rt::fsio::write_all(fd.get(), detail::marker_text(store_id), marker);
  if (::fsync(fd.get()) != 0) rt::raise_errno(marker);
  if (::fchmod(fd.get(), 0600) != 0) rt::raise_errno(marker);
}

}  // namespace

namespace detail {

std::optional<StoreProbe> repair_derived(const std::string& root) {
  const Store store(root);
  const std::string state_dir = store.state_dir();
  const std::string marker = state_dir + "/" + std::string(MARKER_NAME);
  struct stat sst {};
  struct stat mst {};
  if (::lstat(state_dir.c_str(), &sst) != 0 || ::lstat(marker.c_str(), &mst) != 0) return std::nullopt;
  const std::optional<nlohmann::ordered_json> value = read_marker_json(marker);
  if (!value) return std::nullopt;
  // The same proof a usable store gives, minus the derived directory it lacks.
  if (!S_ISDIR(sst.st_mode) || !S_ISREG(mst.st_mode) || !owned(sst) || !owned(mst)) return std::nullopt;
  if ((sst.st_mode & S_IWOTH) != 0 || (mst.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  if (!value->is_object()) return std::nullopt;
  const auto id = value->find("id");
  if (id == value->end() || !id->is_string()) return std::nullopt;
  const std::string store_id = id->get<std::string>();
  // Only the root itself proves the store was trusted here; a copy elsewhere of a
  // trusted project is not repaired into trust.
  const auto locations = load_locations_strict();
  const std::vector<Location>* known = locations->find(store_id);
  if (known == nullptr) return std::nullopt;
  bool here = false;
  for (const Location& loc : *known) here = here || loc.root == root;
  if (!here) return std::nullopt;
  const std::string derived = store.derived();
  if (::mkdir(derived.c_str(), 0700) != 0 && errno != EEXIST) rt::raise_errno(derived);
  register_unlocked(store_id, root);
  return probe_store(root);
}

StoreProbe create_store_locked(const std::string& root) {
  if (const std::optional<StoreProbe> existing = probe_store(root)) {
    if (existing->reason == "derived_missing") {
      if (std::optional<StoreProbe> repaired = repair_derived(root)) return *repaired;
    }
    return *existing;
  }
  const Store store(root);
  const std::string state_dir = store.state_dir();
  if (::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) rt::raise_errno(state_dir);
  struct stat sst {};
  if (::lstat(state_dir.c_str(), &sst) != 0) {
    const int err = errno;
    try {
      rt::raise_os_error(err, state_dir);
    } catch (const rt::OSError&) {
      std::throw_with_nested(rt::OSError(err, "cannot create " + state_dir + ": " + std::strerror(err)));
    }
  }
  // A group-writable state directory is accepted: it holds nothing trusted by itself.
  if (!S_ISDIR(sst.st_mode) || !owned(sst) || (sst.st_mode & S_IWOTH) != 0)
    return foreign(root, "state_dir_unusable");
  const std::string derived = store.derived();
  if (::mkdir(derived.c_str(), 0700) != 0) {
    if (errno != EEXIST) rt::raise_errno(derived);
    // An entries directory without a marker proves nothing about who filled it.
    if (std::optional<StoreProbe> now = probe_store(root)) return *now;
    return foreign(root, "derived_without_marker");
  }
  chmod_directory(derived, 0700);
  const std::string store_id = rt::digest::token_hex(STORE_ID_BYTES);
  write_marker(state_dir + "/" + std::string(MARKER_NAME), store_id);
  register_unlocked(store_id, root);
  if (std::optional<StoreProbe> made = probe_store(root)) return *made;
  return foreign(root, "marker_vanished");
}

}  // namespace detail

StoreProbe create_store(const std::string& root) {
  StoreProbe probe;
  {
    const rt::fsio::FileLock lock = detail::registry_locked();
    probe = detail::create_store_locked(root);
  }
  // Outside the lock: the registry is never held across these writes.
  if (const std::optional<Store> store = probe.store()) ensure_self_ignore(*store);
  return probe;
}

StoreProbe declare_store(const std::string& directory) {
  // A declaration never trusts, repairs or replaces an existing marker.
  if (std::optional<StoreProbe> existing = probe_store(directory)) return *existing;
  return create_store(directory);
}

StoreProbe trust_store(const std::string& root) {
  const std::optional<StoreProbe> probe = probe_store(root);
  if (!probe) return foreign(root, "no_store");
  // Trust would not make a foreign store safe, and this never repairs modes,
  // owners or directories.
  if (probe->state == StoreState::FOREIGN) return *probe;
  register_store(probe->store_id, root);
  if (std::optional<StoreProbe> fresh = probe_store(root)) return *fresh;
  return *probe;
}

void remember_location(const Store& store) {
  const auto locations = detail::load_locations();
  const std::vector<detail::Location>* known = locations->find(store.store_id);
  if (known != nullptr) {
    for (const detail::Location& loc : *known)
      if (loc.root == store.root && loc.device != -1) return;
  }
  register_store(store.store_id, store.root);
}

}  // namespace kavri::derived_store
