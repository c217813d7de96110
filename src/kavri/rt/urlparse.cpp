/*
 * Splits a URL by cutting pieces off a working string, and converts text to and from percent
 * escapes. urlsplit cleans the input, takes scheme and authority from the front, then fragment and
 * query from the back, and leaves the rest as the path. Only bracket errors surface there:
 * hostname() and port() parse the stored netloc anew on each call, so a bad port throws from
 * port(), not from the split. quote and unquote work on bytes and share nothing with the
 * splitting.
 */
#include "kavri/rt/urlparse.h"

#include <arpa/inet.h>

#include "kavri/rt/errors.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::rt::urlparse {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

[[noreturn]] void invalid_ipv6() { throw ValueError("Invalid IPv6 URL"); }

// A bracketed host must be an IPv6 address (optionally with a zone) or an
// IPvFuture literal ("v" hex "." anything).
void check_bracketed_host(const std::string& host) {
  // "v1.x" passes: the hex run ends at the dot and something follows it. "v.x" has no hex digit
  // and "v1." nothing after the dot, so both throw.
  if (!host.empty() && host.front() == 'v') {
    std::size_t i = 1;
    while (i < host.size() && is_hex(host[i])) ++i;
    if (i == 1 || i >= host.size() || host[i] != '.' || i + 1 >= host.size()) invalid_ipv6();
    return;
  }
  // inet_pton does not take a zone, so "fe80::1%eth0" is checked as "fe80::1". Without "%" find
  // gives npos and substr keeps the whole host.
  const std::string address = host.substr(0, host.find('%'));
  unsigned char buffer[16];
  if (address.empty() || ::inet_pton(AF_INET6, address.c_str(), buffer) != 1) invalid_ipv6();
}

// Called by urlsplit only when netloc holds both "[" and "]".
void check_bracketed_netloc(const std::string& netloc) {
  const std::string host_and_port = text::rpartition(netloc, "@").tail;
  const auto open = text::partition(host_and_port, "[");
  if (!open.sep.empty()) {
    // The bracket must open the host: "a[::1]" throws.
    if (!open.head.empty()) invalid_ipv6();
    const auto close = text::partition(open.tail, "]");
    // Only a port may follow the bracket: "[::1]:80" passes, "[::1]x" throws.
    if (!close.tail.empty() && close.tail.front() != ':') invalid_ipv6();
    check_bracketed_host(close.head);
  } else {
    // Reached when the "[" stands before the last "@". The host after it must still pass as an
    // address, so "[x]@host" throws.
    check_bracketed_host(text::partition(host_and_port, ":").head);
  }
}

struct HostInfo {
  std::string host;
  // Unset both for "h" and for "h:", so callers need not tell a missing port from an empty one.
  std::optional<std::string> port;
};

// Cuts at the last "@", so user information may itself contain one. A bracketed host is cut at "]"
// first, because its own colons would otherwise be taken for the port separator.
HostInfo host_info(const std::string& netloc) {
  const std::string info = text::rpartition(netloc, "@").tail;
  const auto open = text::partition(info, "[");
  HostInfo out;
  std::string port;
  if (!open.sep.empty()) {
    const auto close = text::partition(open.tail, "]");
    out.host = close.head;
    port = text::partition(close.tail, ":").tail;
  } else {
    const auto colon = text::partition(info, ":");
    out.host = colon.head;
    port = colon.tail;
  }
  if (!port.empty()) out.port = port;
  return out;
}

}  // namespace

std::optional<std::string> SplitResult::hostname() const {
  const HostInfo info = host_info(netloc);
  if (info.host.empty()) return std::nullopt;
  // Only the part before "%" is lower-cased; the zone is put back as written.
  const auto zone = text::partition(info.host, "%");
  return text::lower(zone.head) + (!zone.sep.empty() ? "%" + zone.tail : std::string());
}

std::optional<int> SplitResult::port() const {
  const HostInfo info = host_info(netloc);
  if (!info.port) return std::nullopt;
  const std::string& written = *info.port;
  for (char c : written)
    if (c < '0' || c > '9') throw ValueError("Port could not be cast to integer value as " + pyfmt::py_repr(written));
  // Leading zeros are allowed; anything beyond five significant digits is out of range.
  std::size_t first = written.find_first_not_of('0');
  // "00080" becomes "80"; a port of zeros only has no other digit to find and becomes "0".
  const std::string digits = first == std::string::npos ? "0" : written.substr(first);
  // The length test comes first and keeps std::stoi within int range, however many digits were
  // written.
  if (digits.size() > 5 || std::stoi(digits) > 65535) throw ValueError("Port out of range 0-65535");
  return std::stoi(digits);
}

SplitResult urlsplit(std::string_view raw) {
  // Leading C0 controls and spaces go, then every tab and line break.
  std::size_t lead = 0;
  while (lead < raw.size() && static_cast<unsigned char>(raw[lead]) <= 0x20) ++lead;
  std::string url;
  url.reserve(raw.size() - lead);
  for (char c : raw.substr(lead))
    if (c != '\t' && c != '\r' && c != '\n') url += c;

  SplitResult out;
  const std::size_t colon = url.find(':');
  // A scheme needs a letter first and only scheme characters up to the first colon.
  // "localhost:8080/x" meets that too, giving scheme "localhost", path "8080/x" and no netloc.
  if (colon != std::string::npos && colon > 0 && is_ascii_alpha(url[0])) {
    bool all = true;
    for (std::size_t i = 0; i < colon; ++i)
      if (!is_scheme_char(url[i])) {
        all = false;
        break;
      }
    if (all) {
      out.scheme = ascii_lower(url.substr(0, colon));
      url = url.substr(colon + 1);
    }
  }
  if (url.compare(0, 2, "//") == 0) {
    // The search starts behind the two slashes, which would otherwise end the authority at once.
    // The delimiter stays in url for the steps below.
    std::size_t delim = url.find_first_of("/?#", 2);
    if (delim == std::string::npos) delim = url.size();
    out.netloc = url.substr(2, delim - 2);
    url = url.substr(delim);
    const bool open = out.netloc.find('[') != std::string::npos;
    const bool close = out.netloc.find(']') != std::string::npos;
    if (open != close) invalid_ipv6();
    if (open) check_bracketed_netloc(out.netloc);
  }
  // The fragment must go before the query is sought, as it may contain "?": "p#a?b" has fragment
  // "a?b" and no query.
  if (const std::size_t hash = url.find('#'); hash != std::string::npos) {
    out.fragment = url.substr(hash + 1);
    url = url.substr(0, hash);
  }
  if (const std::size_t q = url.find('?'); q != std::string::npos) {
    out.query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  out.path = std::move(url);
  return out;
}

namespace {
// Returns -1 for a character that is not a hex digit, which unquote uses as its test.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string quote(std::string_view text, std::string_view safe) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up are escaped even if `safe` contains them, so a multi-byte character
        // is never left half escaped.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '.' || c == '-' || c == '~' || (c < 0x80 && safe.find(ch) != std::string_view::npos);
        if (plain) {
            out += ch;
        } else {
            out += '%';
            // c is unsigned, so both indexes stay within 0 to 15: "/" is 0x2F and gives "%2F".
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

std::string unquote(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An incomplete or non-hex escape is kept literally, "%" included. The text is read once,
        // so "%2541" gives "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    // Decoding waits until all bytes are collected, since one character may span several escapes,
    // as in "%C3%A9".
    return text::decode_utf8(bytes);
}

}  // namespace kavri::rt::urlparse
