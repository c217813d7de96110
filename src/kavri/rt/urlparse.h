// URL splitting as the generic URL syntax reads it (scheme, authority, path,
// query, fragment), for routing decisions that compare endpoint URLs by host,
// port and path. No I/O; nothing is resolved or fetched.
//
// The endpoint recognition of the model provider policy and the base-URL
// normaliser of the chat model selection read hosts and ports through it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavri::rt::urlparse {

struct SplitResult {
  std::string scheme;    // lower-cased; "" when the text names none
  std::string netloc;    // the authority as written (after "//"), "" without one
  std::string path;
  std::string query;     // without "?"
  std::string fragment;  // without "#"

  // The host: no user information, no port, no IPv6 brackets, lower-cased (an IPv6
  // zone after "%" keeps its case). None when the authority names no host.
  std::optional<std::string> hostname() const;
  // The port as a number; none when the authority names none or its port part is
  // empty. ValueError when it is not a decimal number from 0 to 65535.
  std::optional<int> port() const;
};

// Splits a URL. Leading control characters and spaces are dropped, tabs and line
// breaks removed. ValueError ("Invalid IPv6 URL") when the authority has an
// unbalanced or malformed IPv6 bracket.
SplitResult urlsplit(std::string_view url);

// Percent-encoding of every byte but ASCII letters, digits, "_.-~" and the ASCII
// characters of `safe`, with upper-case hex digits.
std::string quote(std::string_view text, std::string_view safe = "");
// %XX escapes to bytes, the bytes read as UTF-8 with invalid sequences replaced.
std::string unquote(std::string_view text);

}  // namespace kavri::rt::urlparse
