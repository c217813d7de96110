/*
 * Gets hub models onto disk for the local model server and answers questions about them: their
 * directory, their served id, their config and whether they need a token. A download resolves the
 * token once, fetches the snapshot into the managed directory with retries, then lets an optional
 * patcher rewrite config.json. References that are already disk paths skip the download. Network
 * access, waiting and token lookup can be passed in as callables, and several of those parameters
 * have the same name as a free function here, which they hide inside the body. Lookups of cached
 * or remote metadata report most failures as no value, whereas a download that keeps failing
 * throws.
 */
#include "kavri/config/local_service_models.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "kavri/config/layers.h"
#include "kavri/config/local_model_store.h"
#include "kavri/config/model_hub.h"
#include "kavri/rt/dotenv.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::local_service_models {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view HUB_SWITCH = "HF_HUB_DISABLE_XET";
constexpr std::string_view REMOVED_KEY = "HF_API_TOKEN";
// Order matters: the first key with a non-blank value wins, so HF_TOKEN beats
// HUGGING_FACE_HUB_TOKEN.
constexpr std::string_view TOKEN_KEYS[] = {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN"};
constexpr std::string_view GATED_STRINGS[] = {"auto", "manual", "true", "1", "yes"};

// Limits what a download child receives from the user file; other names in that file stay out of
// its environment.
bool copied_from_user_layer(std::string_view key) {
  return key.starts_with("KAVRI_") || key == HUB_SWITCH || key == "HF_TOKEN" || key == "HUGGING_FACE_HUB_TOKEN";
}

// Keeps unset apart from set-but-empty: the first gives no value, the second an empty string.
std::optional<std::string> process_value(std::string_view name) {
  const char* raw = ::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  return std::string(raw);
}

// The first of the token keys whose value is not blank, trimmed.
template <class Lookup>
std::optional<std::string> first_token(const Lookup& lookup) {
  for (std::string_view key : TOKEN_KEYS) {
    if (std::optional<std::string> value = lookup(key)) {
      std::string token = rt::text::strip(*value);
      if (!token.empty()) return token;
    }
  }
  return std::nullopt;
}

// A path as the platform's pure path form writes it: repeated "/", "." parts and a
// trailing "/" dropped ("./models/x/" -> "models/x").
std::string plain_path_form(std::string_view path) {
  std::string out;
  // Exactly two leading slashes are kept as they are, since POSIX lets them have a meaning of
  // their own; three or more collapse to one, so "///a" becomes "/a".
  if (path.starts_with("//") && !path.starts_with("///")) {
    out = "//";
  } else if (path.starts_with("/")) {
    out = "/";
  }
  bool first = true;
  for (const std::string& part : rt::text::split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (!first) out += '/';
    out += part;
    first = false;
  }
  return out.empty() ? "." : out;
}

// Does not itself reject an unknown "~user". Both callers run is_local_model_path first, which
// throws for one.
std::string expanded(std::string_view model) {
  return model.starts_with("~") ? rt::fsio::expand_user(model) : std::string(model);
}

bool falsy(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return value.empty();
  return false;
}

// An unreadable file, invalid JSON and JSON that is not an object all give no value, so a caller
// can move on to its next candidate.
std::optional<Json> read_json_object(const fs::path& path) {
  try {
    Json value = rt::json_text::loads(rt::fsio::read_file(path));
    if (value.is_object()) return value;
  } catch (const rt::Error&) {
  }
  return std::nullopt;
}

// Patching is best effort: an rt::Error from reading, parsing, the patcher or writing is logged as
// a warning, and the downloaded model stays usable to the caller.
void patch_config(const fs::path& config_path, std::string_view model, const ConfigPatcher& config_patcher,
                  const rt::log::Logger& logger) {
  try {
    const Json config = rt::json_text::loads(rt::fsio::read_file(config_path));
    if (!config.is_object()) throw rt::ValueError("config.json does not hold a JSON object");
    const Json patched = config_patcher(config);
    // An unchanged config is not rewritten, so a second run over a patched model leaves the file
    // and its modification time alone.
    if (patched == config) return;
    struct stat st {};
    // The replacement file is given the permission bits of the old one; 0644 applies only when the
    // old one cannot be examined.
    const mode_t mode = ::stat(config_path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    rt::fsio::atomic_write(config_path, rt::json_text::dumps_indent(patched, 2, false) + "\n",
                           {.mode = mode, .temp_prefix = std::nullopt});
    logger.info("Patched config.json for {}", model);
  } catch (const rt::Error& e) {
    logger.warning("Failed to patch config.json for {}: {}", model, e.what());
  }
}

}  // namespace

EnvEntries read_user_local_service_env() { return resolved_user_env(config::Settings::USER_CONFIG_DIR()); }

EnvEntries resolved_user_env(const fs::path& user_config_dir) {
  // A vector instead of a map keeps the file's order. A repeated name stays at its first position
  // but takes the last value: A=1, B=2, A=3 gives A=3, B=2.
  std::vector<std::pair<std::string, std::optional<std::string>>> entries;
  for (rt::dotenv::Assignment& a : rt::dotenv::read_file(user_config_dir / ".env")) {
    const auto same = [&](const auto& entry) { return entry.first == a.name; };
    if (auto it = std::find_if(entries.begin(), entries.end(), same); it != entries.end()) {
      it->second = std::move(a.value);
    } else {
      entries.emplace_back(std::move(a.name), std::move(a.value));
    }
  }
  EnvEntries out;
  for (auto& [name, value] : entries) {
    // Filtering waits until the whole file is merged, so a later assignment without a value
    // removes an earlier one that had a value.
    if (value) out.emplace_back(std::move(name), std::move(*value));
  }
  return out;
}

// Layers the child environment by insertion order: the process values go in first, and emplace
// leaves an existing name alone, so user-file values and then the switch default only fill gaps.
config::EnvMap model_download_env(const TokenResolver& resolve_hf_token,
                                  const std::optional<fs::path>& user_config_dir) {
  config::EnvMap env = config::process_environ();
  const EnvEntries user = user_config_dir ? resolved_user_env(*user_config_dir) : read_user_local_service_env();
  for (const auto& [key, value] : user) {
    if (copied_from_user_layer(key)) env.emplace(key, value);  // a process value wins, even an empty one
  }
  env.emplace(std::string(HUB_SWITCH), "1");
  // An empty HF_TOKEN is treated like a missing one here, although the copy loop above respected
  // it, so the resolver still gets a chance to supply a token.
  if (auto it = env.find("HF_TOKEN"); it == env.end() || it->second.empty()) {
    if (std::optional<std::string> token = resolve_hf_token(); token && !token->empty()) env["HF_TOKEN"] = *token;
  }
  // Comes last so that the name is gone even when the process environment carried it.
  env.erase(std::string(REMOVED_KEY));
  return env;
}

fs::path hf_model_cache_dir(std::string_view model) {
  // A path reference is used where it lies, whether or not it exists; only hub ids map into the
  // managed pool.
  if (local_model_store::is_local_model_path(model)) return fs::path(expanded(model));
  return local_model_store::managed_model_dir(model);
}

// Reduces a reference to its last path component: "org/name/" and "/models/org/name" both give
// "name". Blank input, "/" and "." give the empty text.
std::string omlx_model_id(std::string_view model) {
  std::string_view rest = model;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::string trimmed = rt::text::strip(rest);
  if (trimmed.empty()) return "";
  // The leaf name of the path: "." parts and doubled "/" do not count.
  const std::string plain = plain_path_form(trimmed);
  const std::size_t slash = plain.rfind('/');
  const std::string leaf = slash == std::string::npos ? plain : plain.substr(slash + 1);
  return leaf == "." ? "" : leaf;
}

// Works on a copy, which lets patch_config compare the result with its input to see whether a
// write is needed. The type is normalised before the comparison, so " Qwen3 " matches "qwen3", and
// an architectures list that already has entries is left as it is.
Json patched_omlx_embed_config(const Json& config) {
  Json out = config;
  if (!out.is_object()) return out;
  std::optional<std::string> model_type;
  if (auto it = out.find("model_type"); it != out.end() && it->is_string()) {
    model_type = rt::text::replace(rt::text::lower(rt::text::strip(it->get<std::string>())), "-", "_");
  }
  const auto architectures = out.find("architectures");
  if ((architectures == out.end() || falsy(*architectures)) && model_type == "qwen3") {
    out["architectures"] = Json::array({std::string(EMBED_ARCHITECTURE)});
  }
  return out;
}

std::string ensure_managed_model(std::string_view model, const TokenResolver& resolve_hf_token,
                                 const rt::log::Logger& logger, const ConfigPatcher& config_patcher,
                                 const DownloadHooks& hooks) {
  if (local_model_store::is_local_model_path(model)) return plain_path_form(expanded(model));
  const fs::path target_dir = local_model_store::managed_model_dir(model);
  std::error_code ec;
  fs::create_directories(target_dir.parent_path(), ec);
  // Only the parent directory is created here; failure to do so is raised at once, outside the
  // retry loop.
  if (ec) rt::raise_os_error(ec.value(), target_dir.parent_path().string());

  const auto download = hooks.snapshot_download ? hooks.snapshot_download : model_hub::snapshot_download;
  const auto sleep = hooks.sleep ? hooks.sleep : [](std::chrono::seconds wait) {
    rt::interrupt::sleep_until(std::chrono::steady_clock::now() + wait);
  };
  std::optional<std::string> token = resolve_hf_token();
  // An empty token becomes no token, so the download is not handed a blank credential. The lookup
  // happens once and its result serves each attempt.
  if (token && token->empty()) token.reset();
  // The hub client here speaks plain HTTPS only and has no Xet transfer to switch
  // off, so HF_HUB_DISABLE_XET needs no process-wide change around the download;
  // download children still get it through model_download_env.
  for (int attempt = 1; attempt <= MAX_DOWNLOAD_ATTEMPTS; ++attempt) {
    try {
      download(model, target_dir.string(), token);
      // Only rt::Error leads to a retry; an exception of another type leaves the function at once.
      break;
    } catch (const rt::Error&) {
      // The last attempt rethrows the original error without waiting.
      if (attempt == MAX_DOWNLOAD_ATTEMPTS) throw;
      // The wait doubles with each failure: 2 seconds after attempt 1, 4 after attempt 2.
      const auto wait = std::chrono::seconds(1 << attempt);
      logger.warning("Model download failed (attempt {}/{}), retrying in {}s...", attempt, MAX_DOWNLOAD_ATTEMPTS,
                     wait.count());
      sleep(wait);
    }
  }
  const fs::path config_path = target_dir / "config.json";
  // Runs only when a patcher was given and the snapshot brought a config.json.
  if (config_patcher && fs::exists(config_path, ec)) patch_config(config_path, model, config_patcher, logger);
  return target_dir.string();
}

std::optional<Json> read_cached_model_config(std::string_view model) {
  const fs::path model_dir = hf_model_cache_dir(model);
  std::error_code ec;
  if (!fs::exists(model_dir, ec)) return std::nullopt;
  // A config.json directly in the model directory comes first. If it does not hold a readable JSON
  // object, the search goes on to the snapshots instead of giving up.
  if (fs::exists(model_dir / "config.json", ec)) {
    if (std::optional<Json> config = read_json_object(model_dir / "config.json")) return config;
  }
  std::vector<std::pair<fs::file_time_type, fs::path>> snapshots;
  // A missing snapshots directory sets ec, so the loop body does not run and the list stays empty.
  for (fs::directory_iterator it(model_dir / "snapshots", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path candidate = it->path() / "config.json";
    std::error_code stat_ec;
    const fs::file_time_type mtime = fs::last_write_time(candidate, stat_ec);
    // Entries without a config.json fail the time query and are left out.
    if (!stat_ec) snapshots.emplace_back(mtime, candidate);
  }
  // Newest first, so the first candidate that parses is the most recently written usable config;
  // equal times keep the order in which the directory was read.
  std::stable_sort(snapshots.begin(), snapshots.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [mtime, candidate] : snapshots) {
    if (std::optional<Json> config = read_json_object(candidate)) return config;
  }
  return std::nullopt;
}

std::optional<Json> fetch_remote_model_info(std::string_view model) {
  const std::string trimmed = rt::text::strip(model);
  if (trimmed.empty()) return std::nullopt;
  try {
    const rt::http::Response response = model_hub::get_model_info(trimmed, MODEL_INFO_TIMEOUT);
    // An error status counts as nothing known, the same as a failed transport or a body that is
    // not a JSON object.
    if (response.status >= 400) return std::nullopt;
    Json info = rt::json_text::loads(response.body);
    if (info.is_object()) return info;
  } catch (const rt::OSError&) {        // transport failures and time-outs among them
  } catch (const rt::ValueError&) {     // a request that cannot be sent, a body that is not JSON
  }
  return std::nullopt;
}

bool model_requires_hf_token(std::string_view model, const std::set<std::string, std::less<>>& known_gated_models,
                             const std::set<std::string, std::less<>>& known_public_models,
                             const ModelInfoFetcher& fetch_remote_model_info) {
  const std::string trimmed = rt::text::strip(model);
  if (trimmed.empty()) return false;
  // The known lists are consulted before the fetcher, so a listed model costs no request. A model
  // on both lists counts as gated.
  if (known_gated_models.contains(trimmed)) return true;
  if (known_public_models.contains(trimmed)) return false;
  const std::optional<Json> info = fetch_remote_model_info(trimmed);
  // Without metadata the answer is no, so being offline does not by itself make a token mandatory.
  if (!info || !info->is_object()) return false;
  if (auto gated = info->find("gated"); gated != info->end()) {
    if (gated->is_boolean()) return gated->get<bool>();
    if (gated->is_string()) {
      // Trimming and lower-casing come before the lookup, so " Manual " matches "manual".
      const std::string value = rt::text::lower(rt::text::strip(gated->get<std::string>()));
      return std::find(std::begin(GATED_STRINGS), std::end(GATED_STRINGS), value) != std::end(GATED_STRINGS);
    }
  }
  if (auto priv = info->find("private"); priv != info->end() && priv->is_boolean()) return priv->get<bool>();
  return false;
}

std::optional<std::string> read_hf_token_from_user_env(const fs::path& user_config_dir) {
  const fs::path path = user_config_dir / ".env";
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  config::EnvMap values;
  for (rt::dotenv::Assignment& a : rt::dotenv::read_file(path)) {
    if (a.value) {
      values[a.name] = std::move(*a.value);
    } else {
      // A later assignment without a value cancels an earlier one, which can let the second token
      // key be chosen.
      values.erase(a.name);
    }
  }
  return first_token([&](std::string_view key) -> std::optional<std::string> {
    if (auto it = values.find(key); it != values.end()) return it->second;
    return std::nullopt;
  });
}

// Tries the process environment, then the given reader, then the token file under the home
// directory, and stops at the first that is not empty. The process comes first so that a token
// exported for one run overrides stored ones.
std::optional<std::string> resolve_hf_token(const TokenResolver& read_hf_token_from_user_env,
                                            const std::optional<fs::path>& home_dir) {
  if (std::optional<std::string> token = first_token(process_value)) return token;
  if (std::optional<std::string> token = read_hf_token_from_user_env(); token && !token->empty()) return token;
  const fs::path home = home_dir ? *home_dir : fs::path(rt::fsio::home_directory());
  const fs::path token_file = home / ".cache" / "huggingface" / "token";
  try {
    if (std::optional<std::string> content = rt::fsio::read_file_if_exists(token_file)) {
      std::string token = rt::text::strip(*content);
      if (!token.empty()) return token;
    }
  } catch (const rt::OSError&) {
  }
  return std::nullopt;
}

}  // namespace kavri::local_service_models
