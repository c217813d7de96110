/*
 * Sorts model references into disk paths and hub ids, and maps an id to its directory under the
 * home directory's model pool. Resolution asks first whether the reference is a path, and only an
 * id goes on to the managed directory.
 */
#include "kavri/config/local_model_store.h"

#include <system_error>
#include <vector>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::local_model_store {

namespace {

// "~" or "~user" at the start expanded; a user the system does not know is an error
// rather than a path that silently stays relative.
std::string expand_tilde(std::string_view model) {
  if (!model.starts_with("~")) return std::string(model);
  std::string expanded = rt::fsio::expand_user(model);
  // An unchanged result means the user was not found: "~nosuch/m" throws, while "~" and "~/m" pass
  // through.
  if (expanded == model && model != "~" && !model.starts_with("~/")) {
    throw rt::RuntimeError("Could not determine home directory.");
  }
  return expanded;
}

bool present(const std::filesystem::path& path) {
  // The error_code form does not throw; a path that cannot be examined counts as absent.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::filesystem::path local_models_dir() {
  return std::filesystem::path(rt::fsio::home_directory()) / ".omlx" / "models";
}

bool is_local_model_path(std::string_view model) {
  if (rt::text::strip(model).empty()) return false;
  const std::filesystem::path path(expand_tilde(model));
  // The existence test depends on the working directory: "org/name" is a path when ./org/name
  // exists.
  return path.is_absolute() || present(path) || model.starts_with(".") || model.starts_with("~");
}

std::filesystem::path managed_model_dir(std::string_view model) {
  std::vector<std::string> parts;
  for (std::string& part : rt::text::split(rt::text::strip(model), "/")) {
    // Dropping ".." keeps the result below the pool: "../a//b" becomes a/b.
    if (part.empty() || part == "." || part == "..") continue;
    parts.push_back(std::move(part));
  }
  if (parts.empty()) throw rt::ValueError("model must not be empty");
  std::filesystem::path dir = local_models_dir();
  for (const std::string& part : parts) dir /= part;
  return dir;
}

std::string resolve_local_model_path_if_present(std::string_view model) {
  if (is_local_model_path(model)) return expand_tilde(model);
  const std::filesystem::path dir = managed_model_dir(model);
  return present(dir) ? dir.string() : std::string(model);
}

}  // namespace kavri::local_model_store
