// The one policy source for the managed local model stack: the oMLX server that
// set-up installs on macOS Apple Silicon and that serves every model capability
// through one local OpenAI-compatible endpoint.
//
// It answers which platform this machine is (a stable id and a label for people),
// whether the machine can run the managed stack at all, whether the configuration
// points a capability (embedding, llm, rerank, ocr, in that order) away from the
// managed endpoint and, if so, whether that runtime is a cloud service or another
// local server; build_managed_local_platform_status combines all of it into one
// record. Set-up, the doctor and the management surfaces take these answers from
// here instead of working them out again. Nothing is kept: every answer is computed
// afresh from uname, the settings and the managed server's settings file (whose
// port the managed endpoint follows).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "kavri/config/settings.h"

namespace kavri::managed_local_policy {

// Runtime sources.
inline constexpr std::string_view SOURCE_MANAGED_LOCAL = "managed_local";
inline constexpr std::string_view SOURCE_CLOUD = "cloud";
inline constexpr std::string_view SOURCE_EXTERNAL_LOCAL = "external_local";

struct ManagedLocalPlatformStatus {
  std::string platform_id;
  std::string platform_label;
  bool managed_local_supported = false;
  std::string recommended_source;  // managed_local, cloud or external_local
  bool managed_local_auto_start_enabled = false;
  bool managed_local_auto_start_active = false;
  bool explicit_runtime_override = false;
  // unsupported_platform, explicit_runtime_override, managed_local_auto or disabled
  std::string reason;

  // The eight fields under their own names, in field order.
  nlohmann::ordered_json to_payload() const;
  bool operator==(const ManagedLocalPlatformStatus&) const = default;
};

// "macos_arm64", "macos_other", "linux", or the lower-cased system name elsewhere.
std::string managed_local_platform_id();
// "macOS Apple Silicon", "macOS (non-Apple-Silicon)", "Linux", else "<name> (<machine>)".
std::string managed_local_platform_label();
// Only macOS on arm64: the managed server's packaged build exists for nothing else.
bool is_managed_local_supported_platform();

// Some tested capability's endpoint is set and differs, as text, from its managed
// endpoint; the first such capability decides.
bool has_explicit_runtime_override(const config::Settings& settings);
// "cloud" when any overriding endpoint names a host other than this machine, else
// "external_local" (also when nothing overrides).
std::string explicit_runtime_override_source(const config::Settings& settings);

// The status for the given settings, or for Settings::from_env() when none are given
// (its errors reach the caller).
ManagedLocalPlatformStatus build_managed_local_platform_status(const std::optional<config::Settings>& settings =
                                                                   std::nullopt);

namespace detail {
// The platform id and label for one uname answer (system name, machine name).
std::string platform_id_for(std::string_view sysname, std::string_view machine);
std::string platform_label_for(std::string_view sysname, std::string_view machine);
// One endpoint value overrides the managed endpoint: non-blank after trimming and not
// that endpoint, compared exactly (no URL normalization).
bool endpoint_override(std::string_view value, std::string_view managed_endpoint);
// One endpoint value names a host that is not a loopback name; a blank, host-less or
// unparsable value is not remote.
bool endpoint_is_remote(std::string_view value);
// The status on a platform of the given support, with the background auto-start
// switch as the settings give it (no such switch exists yet: false).
ManagedLocalPlatformStatus status_for(const config::Settings& settings, std::string platform_id,
                                      std::string platform_label, bool supported, bool auto_start_setting);
}  // namespace detail

}  // namespace kavri::managed_local_policy
