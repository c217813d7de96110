/*
 * Builds OSError messages and turns errno values into the exception types the rest of the program
 * catches. A failing call reaches raise_os_error(), directly or through raise_errno(), which picks
 * a subclass by errno; the constructor then formats the message once, with the file name quoted.
 * In the other direction, exception_type_name() maps a caught exception back to the name used in
 * reports.
 */
#include "kavri/rt/errors.h"

#include <cerrno>
#include <cstring>

namespace kavri::rt {
namespace {

// Quotes a file name the way the messages of OSError show it ('name'), escaping
// what would make the message ambiguous.
std::string quote_filename(const std::string& name) {
  // Single quotes are the default; double quotes are used only when the name holds ' and no ".
  // With both present, the ' is escaped instead.
  const bool has_single = name.find('\'') != std::string::npos;
  const bool has_double = name.find('"') != std::string::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : name) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      // Other control bytes become two hex digits, so 0x1b gives \x1b. Bytes from 0x80 up pass
      // through unchanged.
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

std::string os_message(int err, const std::string& text, const std::optional<std::string>& filename) {
  std::string m = "[Errno " + std::to_string(err) + "] " + text;
  if (filename) m += ": " + quote_filename(*filename);
  return m;
}

}  // namespace

OSError::OSError(std::string message) : Error(std::move(message)) {}

// The base is built first and reads both strings before the members move them away.
OSError::OSError(int err, std::string strerror_text, std::optional<std::string> filename)
    : Error(os_message(err, strerror_text, filename)),
      errno_(err),
      strerror_(std::move(strerror_text)),
      filename_(std::move(filename)) {}

void raise_os_error(int err, std::optional<std::string> filename) {
  std::string text = std::strerror(err);
  switch (err) {
    // An errno without a case, such as ELOOP, becomes a plain OSError.
    case ENOENT: throw FileNotFoundError(err, text, std::move(filename));
    case EEXIST: throw FileExistsError(err, text, std::move(filename));
    case EACCES:
    case EPERM: throw PermissionError(err, text, std::move(filename));
    case EISDIR: throw IsADirectoryError(err, text, std::move(filename));
    case ENOTDIR: throw NotADirectoryError(err, text, std::move(filename));
    case EINTR: throw InterruptedError(err, text, std::move(filename));
    case ETIMEDOUT: throw TimeoutError(err, text, std::move(filename));
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: throw ConnectionError(err, text, std::move(filename));
    default: throw OSError(err, text, std::move(filename));
  }
}

// Call it before anything else that may change errno.
void raise_errno(std::optional<std::string> filename) { raise_os_error(errno, std::move(filename)); }

const char* exception_type_name(const std::exception& e) noexcept {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->type_name();
  if (auto* ki = dynamic_cast<const KeyboardInterrupt*>(&e)) return ki->type_name();
  if (auto* se = dynamic_cast<const SystemExit*>(&e)) return se->type_name();
  return "Exception";
}

}  // namespace kavri::rt
