// The audit log of management actions, and the vocabulary for hiding credentials.
//
// The log is ~/.kavrirc/audit.log (or audit.log in a directory the caller names):
// one JSON object per line, only ever appended, with no lock, index or rotation.
// Configuration writes, plugin installs, cache clears, memory writes and requests of
// the management server append one event each; its configuration API reads the
// newest events back. Only `details` is redacted: every entry whose name bears a
// credential shows the mask "****" instead of its value, so callers put no
// credential into event_type, action or path.
//
// is_secret_key, MASK_SENTINEL, mask_sensitive and is_masked are shared with every
// place that shows or writes configuration: values are shown only masked, and a
// write path skips an incoming value that carries the mask instead of storing it
// over the real credential.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavri::audit {

// A display marker, not a secret: it tells nothing of the value, not even whether
// it was empty.
inline constexpr std::string_view MASK_SENTINEL = "****";
inline constexpr std::string_view AUDIT_FILE_NAME = "audit.log";
// A read looks at this many bytes from the end of the log, however long it grows.
inline constexpr std::size_t MAX_TAIL_BYTES = 524288;

// Whether a setting, variable or field name bears a credential: one of its words
// (lower-cased, split at everything but a-z and 0-9) is key, secret, pat,
// credential, password, token or auth, or ends with key, token, secret, password,
// credential or auth.
bool is_secret_key(std::string_view key);
// Whether the mask occurs anywhere in a value handed back by a client.
bool is_masked(std::string_view value);
// The mask, for every value.
std::string mask_sensitive(std::string_view value);
// A copy of `value` in which every object member whose name bears a credential is
// the mask, whatever it held; arrays are walked, their texts never masked.
nlohmann::ordered_json redact(const nlohmann::ordered_json& value);

// <user_config_dir or Settings::USER_CONFIG_DIR()>/audit.log.
std::filesystem::path audit_path(const std::optional<std::filesystem::path>& user_config_dir = std::nullopt);

// Appends one event {timestamp (UTC, ISO 8601), event_type, action, path,
// details redacted} as one line in one write, creating the directory first.
// Failures reach the caller.
void append_audit_event(std::string_view event_type, std::string_view action, const nlohmann::ordered_json& details,
                        std::string_view path = "",
                        const std::optional<std::filesystem::path>& user_config_dir = std::nullopt);

// The newest events, newest first by position in the file, at most max(1, limit);
// only those whose event_type (as text) equals the trimmed filter when it is not
// empty. Blank, malformed and non-object lines are skipped; a missing or empty log
// gives none.
std::vector<nlohmann::ordered_json> read_audit_events(
    std::int64_t limit = 100, std::string_view event_type = "",
    const std::optional<std::filesystem::path>& user_config_dir = std::nullopt);

}  // namespace kavri::audit
