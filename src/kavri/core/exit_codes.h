// The exit statuses every command ends with; agents decide their next step from
// these alone, so each value means the same for every command. 3 is unassigned.
#pragma once

namespace kavri::exit_codes {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_NO_RESULTS = 1;
inline constexpr int EXIT_BAD_ARGS = 2;
inline constexpr int EXIT_CONFIG_ERROR = 4;
inline constexpr int EXIT_RUNTIME_ERROR = 5;

}  // namespace kavri::exit_codes
