// The model side of the managed local model server (oMLX), shared by dependency
// set-up and the doctor: where a model's files are and under which id the server
// shows it, how a model hub repository is downloaded into the server's models
// directory (~/.omlx/models) and its config.json patched, and how the hub is
// reached (model info, whether a token is needed, where the token comes from).
//
// The operations take their collaborators as arguments (a token resolver, the
// reader of the user layer, the model-info fetcher, a config patcher) and keep no
// state. Set-up wires them: ensure_managed_model with resolve_hf_token bound to
// read_hf_token_from_user_env(Settings::USER_CONFIG_DIR()) and, for the embedding
// model, patched_omlx_embed_config; it names the models by omlx_model_id and reads
// the embedding width from read_cached_model_config. The user layer
// (~/.kavrirc/.env, where set-up stores local-service settings) counts for a
// download even when the invoking shell never exported its values. The hub itself
// is spoken by model_hub.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/config/settings.h"
#include "kavri/rt/log.h"

namespace kavri::local_service_models {

using Json = nlohmann::ordered_json;
// Entries of an env file in file order.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;
using TokenResolver = std::function<std::optional<std::string>()>;
using ConfigPatcher = std::function<Json(const Json&)>;
using ModelInfoFetcher = std::function<std::optional<Json>(std::string_view)>;

inline constexpr int MAX_DOWNLOAD_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds MODEL_INFO_TIMEOUT{5000};
inline constexpr std::string_view EMBED_ARCHITECTURE = "Qwen3ForTextEmbedding";

// The user layer's entries that have a value, read from Settings::USER_CONFIG_DIR()
// now.
EnvEntries read_user_local_service_env();
// Every entry of <user_config_dir>/.env that has a value, in file order (a name
// assigned twice keeps its first place and its last value, and drops out when the
// last assignment has none). A missing file gives none.
EnvEntries resolved_user_env(const std::filesystem::path& user_config_dir);

// The complete environment of a model-download child: the process environment,
// plus the user layer's KAVRI_* and hub keys the process does not hold, the hub
// client's switch HF_HUB_DISABLE_XET=1 unless set, HF_TOKEN from the resolver when
// still empty, and never HF_API_TOKEN. The process environment is not changed.
config::EnvMap model_download_env(const TokenResolver& resolve_hf_token,
                                  const std::optional<std::filesystem::path>& user_config_dir = std::nullopt);

// A local path reference with "~" expanded, else the managed directory of the id.
std::filesystem::path hf_model_cache_dir(std::string_view model);
// The id under which the local server shows a model: the last path component,
// trailing "/" and surrounding blanks removed ("org/name" -> "name").
std::string omlx_model_id(std::string_view model);
// A copy in which a Qwen3 config without architectures names the embedding class,
// so that the local server loads it as an embedding model.
Json patched_omlx_embed_config(const Json& config);

// The seams of a managed download: the hub client and the wait between attempts.
struct DownloadHooks {
  std::function<void(std::string_view repo_id, const std::string& local_dir, const std::optional<std::string>& token)>
      snapshot_download{};  // empty: model_hub::snapshot_download
  std::function<void(std::chrono::seconds)> sleep{};  // empty: an interruptible sleep
};

// Downloads a hub repository into its managed directory (up to three attempts,
// 2 s and 4 s apart) and returns that directory; a local path reference is
// returned expanded without any download. The process environment is left as it
// is. With a patcher, a changed config.json is written back. The last download
// error reaches the caller.
std::string ensure_managed_model(std::string_view model, const TokenResolver& resolve_hf_token,
                                 const rt::log::Logger& logger, const ConfigPatcher& config_patcher = {},
                                 const DownloadHooks& hooks = {});

// The config.json of a model that is present (top level, else the most recently
// modified hub-cache snapshot); none when there is no readable JSON object.
std::optional<Json> read_cached_model_config(std::string_view model);

// The hub's model info of a repository, or none on any failure.
std::optional<Json> fetch_remote_model_info(std::string_view model);
// Whether downloading the model needs a token: the known sets first, else the
// model info's gated and private flags; false when nothing is known.
bool model_requires_hf_token(std::string_view model, const std::set<std::string, std::less<>>& known_gated_models,
                             const std::set<std::string, std::less<>>& known_public_models,
                             const ModelInfoFetcher& fetch_remote_model_info);

// HF_TOKEN, else HUGGING_FACE_HUB_TOKEN, of <user_config_dir>/.env, trimmed; none
// when the file is missing or neither is set to non-blank text.
std::optional<std::string> read_hf_token_from_user_env(const std::filesystem::path& user_config_dir);
// The process's HF_TOKEN or HUGGING_FACE_HUB_TOKEN, else the user layer's (through
// the reader), else the hub's cached login token under home_dir (the user's home
// when none); none without any.
std::optional<std::string> resolve_hf_token(const TokenResolver& read_hf_token_from_user_env,
                                            const std::optional<std::filesystem::path>& home_dir = std::nullopt);

}  // namespace kavri::local_service_models
