// Environment layers: which configuration one root sees.
//
// EnvLayers holds the shell (the process environment less the user-file values that
// load_user_env injected), the project file <root>/.kavri/.env and the user file
// ~/.kavrirc/.env, and resolves them into one flat map in which every name takes
// the value of the highest layer that holds it; the OPENAI_* group comes whole from
// one layer, and a retired variable name that still holds a value is refused with a
// ConfigurationError saying where to rename it. Settings::from_env, the search
// request environment, the command line and the server's children all build from it.
//
// The user environment injection lives here too: load_user_env copies user-file
// values into the process and records them, so that process_shell_env and
// child_process_env can keep treating them as the user layer.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/config/settings.h"

namespace kavri::config {

// Layer names in precedence order, highest first.
inline constexpr std::string_view LAYER_SHELL = "shell";
inline constexpr std::string_view LAYER_PROJECT = "project";
inline constexpr std::string_view LAYER_USER = "user";

inline constexpr std::array<std::string_view, 3> OPENAI_FALLBACK_GROUP = {"OPENAI_API_KEY", "OPENAI_BASE_URL",
                                                                          "OPENAI_MODEL"};

// Names a project file may not set: they choose where cached data is sent, so
// they come from the shell and the user's own file only.
inline constexpr std::array<std::string_view, 2> PROJECT_REFUSED_NAMES = {"REDIS_URL", "KAVRI_CACHE_REDIS_DIR"};

// Retired variable name -> the name that replaced it, in order.
const std::vector<std::pair<std::string_view, std::string_view>>& RETIRED_ENV_NAMES();

// A route whose endpoint the project file wrote and that would have carried a key
// the user wrote: the key is withheld there. `user_endpoint` is the user's own
// endpoint for the capability ("" when the user has none); `url_env` the project
// variable that supplied `endpoint`; `key_env` the key variable that is pinned.
struct WithheldCredential {
  std::string capability;
  std::string endpoint;
  std::string key_env;
  std::string user_endpoint;
  std::string url_env;
  bool operator==(const WithheldCredential&) const = default;
};

// The withheld routes, and the pins: key variable -> the value it must carry.
struct CredentialDecisions {
  std::vector<WithheldCredential> withheld;
  EnvMap pins;
};

class EnvLayers {
 public:
  EnvLayers(EnvMap shell, EnvMap project = {}, EnvMap user = {});

  // `root` used unchanged (not made absolute); no root reads no project file. A
  // given `shell` replaces the process environment; the user file is always read.
  // A project or user file that exists but cannot be read or decoded fails the load.
  // A project file that another user owns is not read (project_env_trusted); from
  // one that is, PROJECT_REFUSED_NAMES and a KAVRI_BM25_INDEX_PATH that does not
  // resolve inside `root` are left out, each with a warning. Each project URL
  // variable whose endpoint is withheld the user's keys is warned about once per
  // process, naming the file, the variable and the key variables to set there.
  static EnvLayers load(const std::optional<std::filesystem::path>& root = std::nullopt,
                        const std::optional<EnvMap>& shell = std::nullopt);

  const EnvMap& shell() const { return shell_; }
  const EnvMap& project() const { return project_; }
  const EnvMap& user() const { return user_; }

  // The effective environment; a new map each call, with the credential pins
  // written over the merge. Throws ConfigurationError for a retired name with a
  // non-blank value.
  EnvMap resolve() const;
  // The routes that would send a user-written key (shell or user file) to an
  // endpoint the project file wrote, other than the user's own endpoint for that
  // capability or one on its origin; in route order, computed on merge().
  std::vector<WithheldCredential> withheld_credentials() const;
  // The withheld routes of `merged` and the pins that resolve() writes over it:
  // each withheld route's key variable carries what the project's own keys alone
  // would send ("dur-ovavar" for a model route when the project has none), and a
  // route that is not withheld but had borrowed a pinned key keeps what it sent.
  CredentialDecisions credential_decisions(const EnvMap& merged) const;
  // The layer that supplies `name` in resolve()'s result, or none.
  std::optional<std::string_view> layer_of(std::string_view name) const;
  // (layer name, map) in precedence order; every walk over the layers uses it.
  std::array<std::pair<std::string_view, const EnvMap*>, 3> ordered() const;
  // The precedence merge with the OPENAI_* group rule, without the retired-name
  // check and without credential pins.
  EnvMap merge() const;

 private:
  EnvMap shell_;
  EnvMap project_;
  EnvMap user_;
};

// The assignments of one env file that have a value, read with expansion off; a
// missing path or a directory gives an empty map. A file that cannot be read raises
// its OSError, and one that is not UTF-8 raises rt::UnicodeError.
EnvMap dotenv_strings(const std::filesystem::path& path);

// Whether <root>/.kavri and its .env may configure this process: neither may be
// owned (as a link or through one) by a user other than the current one or root,
// as git refuses a repository it does not own. A refusal is logged once, naming
// the path.
bool project_env_trusted(const std::filesystem::path& root);

// A copy of the whole process environment.
EnvMap process_environ();
// The shell layer: the process environment less every live injection.
EnvMap process_shell_env();
// The environment for a child that inherits the configuration: the process
// environment less the live injections of layered names.
EnvMap child_process_env();
// Mirrors changes just persisted to the user file into this process.
void reflect_user_env_write(const EnvChanges& changes);
// One deployment setting from the process environment, else the user file; trimmed.
std::string deployment_env_value(std::string_view name);

namespace detail {
EnvAssignments read_user_env_values(const std::filesystem::path& path);
// The live injections: recorded entries whose variable holds exactly the recorded value.
EnvMap injected_user_values();
// Forgets every recorded injection (tests only).
void reset_injections_for_testing();
}  // namespace detail

}  // namespace kavri::config
