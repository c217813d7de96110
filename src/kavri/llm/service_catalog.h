// Service catalog: where the system's own managed local model server (oMLX)
// listens. Every oMLX-served capability shares one endpoint, built from the port
// in the server's own settings file, which is read afresh on every call so that a
// changed port is seen without a restart. The model clients compare base URLs
// with these endpoints to tell the managed server from other local servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavri::service_catalog {

inline constexpr std::int64_t DEFAULT_OMLX_PORT = 8765;

// "http://<host>:<port>/v1", host and port inserted verbatim.
std::string default_omlx_endpoint(std::int64_t port = DEFAULT_OMLX_PORT, std::string_view host = "localhost");

// (port, API key) from the oMLX settings file (~/.omlx/settings.json unless a
// path is given); (8765, "") when the file is missing, unreadable or malformed.
std::pair<std::int64_t, std::string> read_omlx_settings(const std::optional<std::string>& settings_path = std::nullopt);

// default_omlx_endpoint with the configured port; never carries the key.
std::string configured_omlx_endpoint(std::string_view host = "localhost",
                                     const std::optional<std::string>& settings_path = std::nullopt);

}  // namespace kavri::service_catalog
