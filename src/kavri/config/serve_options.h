// The network defaults of the management server: the address and port `kavri serve`
// binds when the command line names none. The serve command declarations take their
// defaults and help texts from here, and the server, its OS service definitions and
// the reader of an installed service's binding fill an omitted option from the same
// two names, so the command line and the server cannot drift apart.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavri::config {

// TCP port of the management server when none is given.
inline constexpr std::int64_t DEFAULT_SERVE_PORT = 16800;
// Address the management server binds when none is given: the IPv4 loopback address.
inline constexpr std::string_view DEFAULT_SERVE_HOST = "127.0.0.1";

}  // namespace kavri::config
