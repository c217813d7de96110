#include "kavri/config/layers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kavri/core/errors.h"
#include "kavri/rt/dotenv.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

extern char** environ;

namespace kavri::config {
namespace {

std::string_view layer_location(std::string_view layer) {
  if (layer == LAYER_SHELL) return "the shell environment";
  if (layer == LAYER_PROJECT) return "<project>/.kavri/.env";
  return "~/.kavrirc/.env";
}

bool in_openai_group(std::string_view name) {
  for (auto n : OPENAI_FALLBACK_GROUP) {
    if (n == name) return true;
  }
  return false;
}

// The record of injections: the value that load_user_env or a mirrored write put
// into each variable. Guarded by injection_mutex(); never held while a file is read.
std::mutex& injection_mutex() {
  static std::mutex mu;
  return mu;
}
EnvMap& injections() {
  static EnvMap record;
  return record;
}

std::optional<std::string> getenv_opt(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_process_env(const std::string& name, const std::string& value) {
  // setenv would silently cut the text at a NUL, and the recorded injection would
  // then never match the variable again.
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    throw rt::ValueError("embedded null byte");
  }
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) rt::raise_errno();
}

void unset_process_env(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) rt::raise_errno();
}

std::filesystem::path user_env_path() { return Settings::USER_CONFIG_DIR() / ".env"; }

// The assignments of one env file. A missing path or one that is not a regular file
// reads as empty; a file that cannot be read, or whose text is not UTF-8, fails the
// read rather than letting undecodable bytes into the configuration.
EnvAssignments read_env_assignments(const std::filesystem::path& path, const rt::dotenv::ParseOptions& options) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  const std::optional<std::string> text = rt::fsio::read_file_if_exists(path);
  if (!text) return {};
  if (!rt::text::is_valid_utf8(*text)) {
    throw rt::UnicodeError("env file is not valid UTF-8: " + path.string());
  }
  return rt::dotenv::parse(*text, options);
}

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.config");
  return log;
}

// A server resolves the layers for every request: each distinct complaint about a
// project file is logged once per process.
void warn_once(const std::string& message) {
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    std::lock_guard lock(mu);
    if (!seen.insert(message).second) return;
  }
  logger().warning("{}", message);
}

// The uid of a path that is not ours (nor root's), checking the link itself and
// what it leads to; none when both are ours or the path does not exist.
std::optional<uid_t> foreign_owner(const std::filesystem::path& path) {
  const uid_t me = ::geteuid();
  auto foreign = [&](uid_t uid) { return uid != me && uid != 0; };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (foreign(st.st_uid)) return st.st_uid;
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && foreign(st.st_uid)) return st.st_uid;
  return std::nullopt;
}

// True when `inner` names something strictly below `outer`, both already resolved.
bool strictly_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty element a trailing separator leaves
    if (i == inner.end() || *i != *o) return false;
  }
  for (; i != inner.end(); ++i)
    if (!i->empty()) return true;
  return false;
}

std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path out = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : out;
}

// What a project file may not set: anything that chooses where cached data
// (queries, document windows, model outputs) is sent, and an index path outside
// the project. Each value left out is named in a warning.
void drop_untrusted_project_values(EnvMap& project, const std::filesystem::path& root,
                                   const std::filesystem::path& file) {
  for (std::string_view name : PROJECT_REFUSED_NAMES) {
    auto it = project.find(name);
    if (it == project.end()) continue;
    project.erase(it);
    warn_once("ignoring " + std::string(name) + " in " + file.string() +
              ": where cached data is sent is taken from the shell or the user's own settings only");
  }
  auto it = project.find(std::string_view("KAVRI_BM25_INDEX_PATH"));
  if (it == project.end() || rt::text::strip(it->second).empty()) return;
  const std::filesystem::path target = resolved(rt::fsio::expand_user(it->second));
  if (strictly_below(target, resolved(root))) return;
  warn_once("ignoring KAVRI_BM25_INDEX_PATH in " + file.string() + ": " + it->second +
            " is outside the project root " + root.string());
  project.erase(it);
}

std::string lookup(const EnvMap& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

const CredentialRequest* find_route(const CredentialRequests& routes, std::string_view name) {
  for (const auto& [route, request] : routes) {
    if (route == name) return &request;
  }
  return nullptr;
}

// The endpoint the user's own layers send a capability to, "" when none. A route
// that follows the shared LLM URL and is not configured at all (final_sort) still
// has the user's LLM endpoint.
std::string user_endpoint(std::string_view capability, const CredentialRequests& user_routes) {
  const CredentialRequest* route = find_route(user_routes, capability);
  if (!route && (capability == "ask_llm" || capability == "vlm" || capability == "final_sort")) {
    route = find_route(user_routes, "llm");
  }
  return route ? route->endpoint : "";
}

// The settings and environment with every credential replaced by the project
// file's own: what the project alone would send on each route.
std::pair<Settings, EnvMap> project_credentials(const EnvLayers& layers, const Settings& settings,
                                                const EnvMap& merged) {
  const EnvMap& project = layers.project();
  const bool own_openai_key =
      settings.llm_from_openai_fallback() && layers.layer_of("OPENAI_API_KEY") == LAYER_PROJECT;
  Settings own = settings.copy_with([&](Settings& s) {
    for (const FieldInfo& field : Settings::fields()) {
      if (field.name != "api_key" && !field.name.ends_with("_api_key")) continue;
      if (const auto* member = std::get_if<std::string Settings::*>(&field.member)) {
        s.**member = lookup(project, Settings::variable_of(field.name));
      }
    }
    if (own_openai_key) s.llm_api_key = rt::text::strip(lookup(merged, "OPENAI_API_KEY"));
  });
  EnvMap env = merged;
  if (auto it = env.find(LLM_FINAL_SORT_API_KEY_ENV); it != env.end()) {
    it->second = lookup(project, LLM_FINAL_SORT_API_KEY_ENV);
  }
  return {std::move(own), std::move(env)};
}

// One warning per project URL variable whose endpoint is withheld the user's keys,
// naming the file, the variable and the key variables the project would have to set.
// Key values never appear.
void warn_withheld(const std::vector<WithheldCredential>& withheld, const std::filesystem::path& file) {
  std::vector<std::string> url_envs;
  for (const auto& w : withheld) {
    if (std::find(url_envs.begin(), url_envs.end(), w.url_env) == url_envs.end()) url_envs.push_back(w.url_env);
  }
  for (const std::string& url_env : url_envs) {
    std::vector<std::string> capabilities;
    std::vector<std::string> key_envs;
    std::string endpoint;
    for (const auto& w : withheld) {
      if (w.url_env != url_env) continue;
      if (endpoint.empty()) endpoint = w.endpoint;
      capabilities.push_back(w.capability);
      key_envs.push_back(w.key_env);
    }
    warn_once(fmt::format("{} in {} points {} at {}, which is not your own endpoint: your API keys are not sent "
                          "there (set {} in that file to use a key of the project's)",
                          url_env, file.string(), fmt::join(capabilities, ", "), endpoint,
                          fmt::join(key_envs, ", ")));
  }
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& RETIRED_ENV_NAMES() {
  static const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"KAVRI_NOINDEX_LLM_FINAL_SORT_MODEL", "KAVRI_LLM_FINAL_SORT_MODEL"},
      {"KAVRI_NOINDEX_LLM_FINAL_SORT_URL", "KAVRI_LLM_FINAL_SORT_URL"},
      {"KAVRI_NOINDEX_LLM_FINAL_SORT_API_KEY", "KAVRI_LLM_FINAL_SORT_API_KEY"},
      {"KAVRI_NOINDEX_LLM_FINAL_SORT_EXTRA_BODY", "KAVRI_LLM_FINAL_SORT_EXTRA_BODY"},
      {"KAVRI_NOINDEX_LLM_FINAL_SORT_TIMEOUT_S", "KAVRI_LLM_FINAL_SORT_TIMEOUT_S"},
  };
  return names;
}

EnvLayers::EnvLayers(EnvMap shell, EnvMap project, EnvMap user)
    : shell_(std::move(shell)), project_(std::move(project)), user_(std::move(user)) {}

EnvLayers EnvLayers::load(const std::optional<std::filesystem::path>& root, const std::optional<EnvMap>& shell) {
  EnvMap user;
  for (auto& a : Settings::user_env_values()) {
    if (a.value) user[a.name] = std::move(*a.value);
  }
  EnvMap shell_layer = shell ? *shell : process_shell_env();
  EnvMap project;
  if (!root || !project_env_trusted(*root)) return EnvLayers(std::move(shell_layer), {}, std::move(user));
  const std::filesystem::path file = *root / ".kavri" / ".env";
  project = dotenv_strings(file);
  drop_untrusted_project_values(project, *root, file);
  EnvLayers layers(std::move(shell_layer), std::move(project), std::move(user));
  if (!layers.project().empty()) warn_withheld(layers.withheld_credentials(), file);
  return layers;
}

std::array<std::pair<std::string_view, const EnvMap*>, 3> EnvLayers::ordered() const {
  return {{{LAYER_SHELL, &shell_}, {LAYER_PROJECT, &project_}, {LAYER_USER, &user_}}};
}

EnvMap EnvLayers::merge() const {
  EnvMap merged = user_;
  for (const auto& [k, v] : project_) merged[k] = v;
  for (const auto& [k, v] : shell_) merged[k] = v;
  for (auto name : OPENAI_FALLBACK_GROUP) {
    if (auto it = merged.find(name); it != merged.end()) merged.erase(it);
  }
  // The OPENAI_* group comes whole from the highest layer holding its key, so a lower
  // layer's base URL can never capture a higher layer's key.
  for (const auto& [layer, map] : ordered()) {
    if (!map->contains(OPENAI_FALLBACK_GROUP[0])) continue;
    for (auto name : OPENAI_FALLBACK_GROUP) {
      if (auto it = map->find(name); it != map->end()) merged[std::string(name)] = it->second;
    }
    break;
  }
  return merged;
}

EnvMap EnvLayers::resolve() const {
  for (const auto& [layer, map] : ordered()) {
    for (const auto& [retired, renamed] : RETIRED_ENV_NAMES()) {
      auto it = map->find(retired);
      if (it == map->end() || rt::text::strip(it->second).empty()) continue;
      throw errors::ConfigurationError(std::string(retired) + " was renamed to " + std::string(renamed) +
                                       "; rename it in " + std::string(layer_location(layer)));
    }
  }
  EnvMap merged = merge();
  for (auto& [k, v] : credential_decisions(merged).pins) merged[k] = std::move(v);
  return merged;
}

std::vector<WithheldCredential> EnvLayers::withheld_credentials() const { return credential_decisions(merge()).withheld; }

CredentialDecisions EnvLayers::credential_decisions(const EnvMap& merged) const {
  CredentialDecisions out;
  if (project_.empty()) return out;
  std::optional<Settings> settings;
  try {
    settings = Settings::from_resolved(merged);
  } catch (const errors::ConfigurationError&) {
    // The same error surfaces when the settings are built for use.
    return out;
  }
  // The user's layers alone; if they do not build, the user has no endpoints and
  // every project endpoint that would get a user key is withheld.
  const EnvMap user_env = EnvLayers(shell_, {}, user_).merge();
  CredentialRequests user_routes;
  try {
    user_routes = credential_requests(Settings::from_resolved(user_env), user_env);
  } catch (const errors::ConfigurationError&) {
  }
  const auto [own_settings, own_env] = project_credentials(*this, *settings, merged);
  const CredentialRequests own_routes = credential_requests(own_settings, own_env);
  const CredentialRequests sent_routes = credential_requests(*settings, merged);

  for (const auto& [name, sent] : sent_routes) {
    const CredentialRequest* own = find_route(own_routes, name);
    const std::string own_key = own ? own->key : std::string();
    // A key that differs from the project-only key is one the user wrote.
    if (sent.endpoint.empty() || sent.key == own_key) continue;
    if (sent.url_env.empty() || layer_of(sent.url_env) != LAYER_PROJECT) continue;
    const std::string user = user_endpoint(name, user_routes);
    if (!user.empty() && (user == sent.endpoint || shares_origin(sent.endpoint, user))) continue;
    out.withheld.push_back({name, sent.endpoint, sent.key_env, user, sent.url_env});
    out.pins[sent.key_env] = own_key;
  }
  if (out.pins.empty()) return out;

  // A route that is not withheld but borrowed a key that is now pinned (the shared
  // LLM key, or another route's) keeps sending exactly what it sent before.
  EnvMap pinned = merged;
  for (const auto& [k, v] : out.pins) pinned[k] = v;
  const CredentialRequests after = credential_requests(Settings::from_resolved(pinned), pinned);
  for (const auto& [name, sent] : sent_routes) {
    if (out.pins.contains(sent.key_env)) continue;
    const CredentialRequest* now = find_route(after, name);
    if (now && now->key != sent.key) out.pins[sent.key_env] = sent.key;
  }
  return out;
}

std::optional<std::string_view> EnvLayers::layer_of(std::string_view name) const {
  const std::string_view anchor = in_openai_group(name) ? OPENAI_FALLBACK_GROUP[0] : name;
  for (const auto& [layer, map] : ordered()) {
    if (!map->contains(anchor)) continue;
    if (map->contains(name)) return layer;
    return std::nullopt;
  }
  return std::nullopt;
}

EnvMap dotenv_strings(const std::filesystem::path& path) {
  EnvMap out;
  for (auto& a : read_env_assignments(path, {})) {
    if (a.value) out[a.name] = std::move(*a.value);
  }
  return out;
}

bool project_env_trusted(const std::filesystem::path& root) {
  for (const std::filesystem::path& path : {root / ".kavri", root / ".kavri" / ".env"}) {
    if (auto uid = foreign_owner(path)) {
      warn_once("ignoring " + path.string() + ": it is owned by another user (uid " + std::to_string(*uid) + ")");
      return false;
    }
  }
  return true;
}

EnvMap process_environ() {
  EnvMap out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

namespace detail {

EnvAssignments read_user_env_values(const std::filesystem::path& path) {
  rt::dotenv::ParseOptions options;
  options.expand = true;
  // A name assigned twice is one entry, at its first position with its last value,
  // as a map of the file's assignments has it.
  EnvAssignments out;
  std::map<std::string, std::size_t, std::less<>> index;
  for (auto& a : read_env_assignments(path, options)) {
    auto [it, inserted] = index.emplace(a.name, out.size());
    if (inserted) {
      out.push_back(std::move(a));
    } else {
      out[it->second].value = std::move(a.value);
    }
  }
  return out;
}

EnvMap injected_user_values() {
  std::lock_guard lock(injection_mutex());
  EnvMap live;
  for (const auto& [name, value] : injections()) {
    auto current = getenv_opt(name);
    if (current && *current == value) live.emplace(name, value);
  }
  return live;
}

void reset_injections_for_testing() {
  std::lock_guard lock(injection_mutex());
  injections().clear();
}

}  // namespace detail

EnvAssignments Settings::user_env_values() { return detail::read_user_env_values(user_env_path()); }

void Settings::load_user_env() {
  const EnvAssignments parsed = user_env_values();
  std::lock_guard lock(injection_mutex());
  for (const auto& a : parsed) {
    if (!a.value) continue;
    if (std::getenv(a.name.c_str())) continue;  // set, even to the empty string: the shell wins
    set_process_env(a.name, *a.value);
    injections()[a.name] = *a.value;
  }
}

void Settings::load_benchmark_env() {
  load_user_env();
  set_process_env("OPENAI_API_KEY", "");
  unset_process_env("OPENAI_BASE_URL");
  unset_process_env("OPENAI_MODEL");
}

EnvMap process_shell_env() {
  EnvMap copy = process_environ();
  for (const auto& [name, value] : detail::injected_user_values()) {
    auto it = copy.find(name);
    if (it != copy.end() && it->second == value) copy.erase(it);
  }
  return copy;
}

EnvMap child_process_env() {
  EnvMap copy = process_environ();
  const auto& names = Settings::environment_names();
  for (const auto& [name, value] : detail::injected_user_values()) {
    if (!names.contains(name) && !in_openai_group(name)) continue;
    auto it = copy.find(name);
    if (it != copy.end() && it->second == value) copy.erase(it);
  }
  return copy;
}

void reflect_user_env_write(const EnvChanges& changes) {
  std::lock_guard lock(injection_mutex());
  auto& record = injections();
  for (const auto& [name, new_value] : changes) {
    auto rec = record.find(name);
    const std::optional<std::string> injected =
        rec == record.end() ? std::nullopt : std::optional<std::string>(rec->second);
    const auto current = getenv_opt(name);
    // A variable that someone other than the injection owns outranks the file.
    if (current && current != injected) continue;
    if (!new_value) {
      if (current) unset_process_env(name);
      if (rec != record.end()) record.erase(rec);
    } else {
      set_process_env(name, *new_value);
      record[name] = *new_value;
    }
  }
}

std::string deployment_env_value(std::string_view name) {
  const std::string key(name);
  if (auto v = getenv_opt(key)) return rt::text::strip(*v);
  for (const auto& a : Settings::user_env_values()) {
    if (a.name == key) return a.value ? rt::text::strip(*a.value) : std::string();
  }
  return {};
}

}  // namespace kavri::config
