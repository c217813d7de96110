// Where the managed local model server's models live: oMLX's own models directory
// (~/.omlx/models), one directory per model hub repository id, each component of
// the id one level. Models stay there, not in a directory of this system, so that
// the oMLX service discovers them itself and every program using oMLX shares one
// pool. Set-up and the local model runtime download into managed_model_dir; the
// model clients turn a configured model name into a local path with
// resolve_local_model_path_if_present. Nothing here creates, downloads or deletes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kavri::local_model_store {

// ~/.omlx/models, from the home directory of the moment; not created.
std::filesystem::path local_models_dir();

// Whether a model reference is a path on disk rather than a hub repository id:
// not blank, and (after "~" expansion) absolute, existing, or written starting with
// "." or "~". A "~user" of an unknown user raises rt::RuntimeError.
bool is_local_model_path(std::string_view model);

// The directory of a repository id below local_models_dir: the trimmed id split at
// "/", components "", "." and ".." dropped, so the result always lies inside.
// rt::ValueError "model must not be empty" when nothing is left.
std::filesystem::path managed_model_dir(std::string_view model);

// A local path reference with "~" expanded; else the managed directory when it
// exists; else the reference unchanged, so a server that knows the model by its id
// can still be asked for it.
std::string resolve_local_model_path_if_present(std::string_view model);

}  // namespace kavri::local_model_store
