/*
 * Classifies the machine from one uname answer and the settings from four endpoint fields, then
 * merges both into a status record. Small pure functions in detail do the deciding on plain
 * arguments, while the public functions feed them live uname values and settings. The override
 * tests share one table of capabilities, so the yes/no answer and the source answer cover the same
 * endpoints. Nothing is cached, and no call has to come before another.
 */
#include "kavri/config/managed_local_policy.h"

#include <sys/utsname.h>

#include <array>
#include <utility>

#include "kavri/config/service_catalog.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/rt/urlparse.h"

namespace kavri::managed_local_policy {

namespace {

struct Uname {
  std::string sysname;
  std::string machine;
};

// When uname fails both strings stay empty, which the functions below turn into the id "unknown"
// and the label "Unknown OS (unknown)" instead of an error.
Uname current_uname() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return {u.sysname, u.machine};
}

// The capabilities whose endpoints may point away from the managed server, in the
// order they are tested. Vision, ask and decision endpoints are not among them.
struct TestedCapability {
  std::string_view id;
  std::string config::Settings::*field;
};
// Each id is paired with a pointer to its settings field, so a row added here reaches both the
// override test and the source test; the array size must grow with it.
constexpr std::array<TestedCapability, 4> TESTED_CAPABILITIES{{
    {"embedding", &config::Settings::embedding_url},
    {"llm", &config::Settings::llm_url},
    {"rerank", &config::Settings::rerank_url},
    {"ocr", &config::Settings::ocr_url},
}};

bool overrides(const config::Settings& settings, const TestedCapability& capability) {
  return detail::endpoint_override(settings.*capability.field,
                                   service_catalog::managed_endpoint_for_capability(capability.id));
}

}  // namespace

nlohmann::ordered_json ManagedLocalPlatformStatus::to_payload() const {
  return {{"platform_id", platform_id},
          {"platform_label", platform_label},
          {"managed_local_supported", managed_local_supported},
          {"recommended_source", recommended_source},
          {"managed_local_auto_start_enabled", managed_local_auto_start_enabled},
          {"managed_local_auto_start_active", managed_local_auto_start_active},
          {"explicit_runtime_override", explicit_runtime_override},
          {"reason", reason}};
}

namespace detail {

// The system name is compared exactly but the machine name in lower case: "Darwin" with "ARM64"
// gives macos_arm64, "Darwin" with "x86_64" gives macos_other. Another name such as "FreeBSD"
// becomes "freebsd", and a blank one "unknown".
std::string platform_id_for(std::string_view sysname, std::string_view machine) {
  if (sysname == "Darwin") return rt::text::lower(machine) == "arm64" ? "macos_arm64" : "macos_other";
  if (sysname == "Linux") return "linux";
  const std::string name = rt::text::lower(rt::text::strip(sysname));
  return name.empty() ? "unknown" : name;
}

std::string platform_label_for(std::string_view sysname, std::string_view machine) {
  const std::string id = platform_id_for(sysname, machine);
  if (id == "macos_arm64") return "macOS Apple Silicon";
  if (id == "macos_other") return "macOS (non-Apple-Silicon)";
  if (id == "linux") return "Linux";
  // Unlike the id, the fallback label keeps the system's own capitals: "FreeBSD" and "amd64" give
  // "FreeBSD (amd64)".
  std::string name = rt::text::strip(sysname);
  std::string arch = rt::text::strip(machine);
  if (name.empty()) name = "Unknown OS";
  if (arch.empty()) arch = "unknown";
  return name + " (" + arch + ")";
}

bool endpoint_override(std::string_view value, std::string_view managed_endpoint) {
  const std::string trimmed = rt::text::strip(value);
  return !trimmed.empty() && trimmed != managed_endpoint;
}

bool endpoint_is_remote(std::string_view value) {
  const std::string trimmed = rt::text::strip(value);
  if (trimmed.empty()) return false;
  std::optional<std::string> host;
  try {
    host = rt::urlparse::urlsplit(trimmed).hostname();
  } catch (const rt::ValueError&) {
    return false;  // an authority the parser rejects names no host
  }
  if (!host) return false;
  // The three loopback names are matched in lower case, so "LOCALHOST" counts as this machine too.
  const std::string name = rt::text::lower(rt::text::strip(*host));
  if (name.empty()) return false;
  return name != "localhost" && name != "127.0.0.1" && name != "::1";
}

ManagedLocalPlatformStatus status_for(const config::Settings& settings, std::string platform_id,
                                      std::string platform_label, bool supported, bool auto_start_setting) {
  ManagedLocalPlatformStatus status;
  status.platform_id = std::move(platform_id);
  status.platform_label = std::move(platform_label);
  status.managed_local_supported = supported;
  status.managed_local_auto_start_enabled = supported && auto_start_setting;
  status.explicit_runtime_override = has_explicit_runtime_override(settings);
  // Enabled says the platform and the switch allow auto-start; active also demands that no
  // endpoint overrides the managed one.
  status.managed_local_auto_start_active =
      status.managed_local_auto_start_enabled && !status.explicit_runtime_override;
  // The order of these branches ranks the reasons. On an unsupported platform an override still
  // sets explicit_runtime_override to true, yet the reason stays unsupported_platform and the
  // source external_local, even if the endpoint is remote.
  if (!supported) {
    status.reason = "unsupported_platform";
    status.recommended_source = SOURCE_EXTERNAL_LOCAL;
  } else if (status.explicit_runtime_override) {
    status.reason = "explicit_runtime_override";
    status.recommended_source = explicit_runtime_override_source(settings);
  } else if (status.managed_local_auto_start_enabled) {
    status.reason = "managed_local_auto";
    status.recommended_source = SOURCE_MANAGED_LOCAL;
  } else {
    // Switched-off auto-start does not change the advice: the managed server is still the
    // recommended source on a supported machine without overrides.
    status.reason = "disabled";
    status.recommended_source = SOURCE_MANAGED_LOCAL;
  }
  return status;
}

}  // namespace detail

std::string managed_local_platform_id() {
  const Uname u = current_uname();
  return detail::platform_id_for(u.sysname, u.machine);
}

std::string managed_local_platform_label() {
  const Uname u = current_uname();
  return detail::platform_label_for(u.sysname, u.machine);
}

bool is_managed_local_supported_platform() { return managed_local_platform_id() == "macos_arm64"; }

bool has_explicit_runtime_override(const config::Settings& settings) {
  for (const auto& capability : TESTED_CAPABILITIES) {
    if (overrides(settings, capability)) return true;
  }
  return false;
}

// Overrides are combined across the whole table, and one remote host outweighs the local ones:
// embedding on another localhost port plus llm on a remote host gives cloud. An endpoint equal to
// the managed one is skipped before its host is looked at.
std::string explicit_runtime_override_source(const config::Settings& settings) {
  bool remote = false;
  for (const auto& capability : TESTED_CAPABILITIES) {
    if (overrides(settings, capability) && detail::endpoint_is_remote(settings.*capability.field)) remote = true;
  }
  return std::string(remote ? SOURCE_CLOUD : SOURCE_EXTERNAL_LOCAL);
}

ManagedLocalPlatformStatus build_managed_local_platform_status(const std::optional<config::Settings>& settings) {
  // The environment is read only when the caller passes no settings.
  const config::Settings resolved = settings ? *settings : config::Settings::from_env();
  const bool supported = is_managed_local_supported_platform();
  // Settings carry no background auto-start switch, so auto-start is never enabled.
  return detail::status_for(resolved, managed_local_platform_id(), managed_local_platform_label(), supported,
                            false);
}

}  // namespace kavri::managed_local_policy
