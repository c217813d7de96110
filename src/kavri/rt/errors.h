// The exception hierarchy every module raises and catches.
//
// Type names reach outputs (error objects, logs, traces), so each class reports a
// stable type_name() and the is-a relations of the familiar Python-style built-in
// errors hold: TimeoutError and FileNotFoundError are kinds of OSError, KeyError a kind
// of LookupError. KeyboardInterrupt and SystemExit stand outside Error so that
// handlers which catch "any error" let interrupts and exits pass.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::rt {

// Root of every error of ours.
class Error : public std::exception {
 public:
  explicit Error(std::string message = {}) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  virtual const char* type_name() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

#define KAVRI_DEFINE_ERROR(Name, Base, Text)                                   \
  class Name : public Base {                                                   \
   public:                                                                     \
    using Base::Base;                                                          \
    const char* type_name() const noexcept override { return Text; }           \
  }

KAVRI_DEFINE_ERROR(ValueError, Error, "ValueError");
KAVRI_DEFINE_ERROR(UnicodeError, ValueError, "UnicodeError");
KAVRI_DEFINE_ERROR(TypeError, Error, "TypeError");
KAVRI_DEFINE_ERROR(LookupError, Error, "LookupError");
KAVRI_DEFINE_ERROR(KeyError, LookupError, "KeyError");
KAVRI_DEFINE_ERROR(IndexError, LookupError, "IndexError");
KAVRI_DEFINE_ERROR(RuntimeError, Error, "RuntimeError");
KAVRI_DEFINE_ERROR(NotImplementedError, RuntimeError, "NotImplementedError");

// An operating-system failure with its errno and, when one is involved, a file name.
// what() reads like "[Errno 2] No such file or directory: '/x'".
class OSError : public Error {
 public:
  explicit OSError(std::string message = {});
  OSError(int err, std::string strerror_text, std::optional<std::string> filename = std::nullopt);
  int error_number() const noexcept { return errno_; }
  const std::string& strerror_text() const noexcept { return strerror_; }
  const std::optional<std::string>& filename() const noexcept { return filename_; }
  const char* type_name() const noexcept override { return "OSError"; }

 private:
  int errno_ = 0;
  std::string strerror_;
  std::optional<std::string> filename_;
};

KAVRI_DEFINE_ERROR(FileNotFoundError, OSError, "FileNotFoundError");
KAVRI_DEFINE_ERROR(FileExistsError, OSError, "FileExistsError");
KAVRI_DEFINE_ERROR(PermissionError, OSError, "PermissionError");
KAVRI_DEFINE_ERROR(IsADirectoryError, OSError, "IsADirectoryError");
KAVRI_DEFINE_ERROR(NotADirectoryError, OSError, "NotADirectoryError");
KAVRI_DEFINE_ERROR(InterruptedError, OSError, "InterruptedError");
KAVRI_DEFINE_ERROR(ConnectionError, OSError, "ConnectionError");
KAVRI_DEFINE_ERROR(TimeoutError, OSError, "TimeoutError");

// Throws the OSError subclass that matches err (ENOENT -> FileNotFoundError, ...),
// with strerror(err) as its text.
[[noreturn]] void raise_os_error(int err, std::optional<std::string> filename = std::nullopt);
// Same, from the current errno.
[[noreturn]] void raise_errno(std::optional<std::string> filename = std::nullopt);

// Outside Error on purpose: "catch any error" handlers do not swallow these.
class KeyboardInterrupt : public std::exception {
 public:
  const char* what() const noexcept override { return "KeyboardInterrupt"; }
  const char* type_name() const noexcept { return "KeyboardInterrupt"; }
};

class SystemExit : public std::exception {
 public:
  explicit SystemExit(int code = 0) : code_(code) {}
  int code() const noexcept { return code_; }
  const char* what() const noexcept override { return "SystemExit"; }
  const char* type_name() const noexcept { return "SystemExit"; }

 private:
  int code_;
};

// Runs `body`; an interrupt or exit request passes through, any other failure is
// handed to `on_failure` instead (the fail-open caches: a broken store costs a
// miss, never the request).
template <class Body, class OnFailure>
void fail_open(Body&& body, OnFailure&& on_failure) {
  try {
    body();
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const SystemExit&) {
    throw;
  } catch (const std::exception&) {
    on_failure();
  }
}

// The type name of any caught exception: ours report their own, anything else
// is reported as "Exception".
const char* exception_type_name(const std::exception& e) noexcept;

}  // namespace kavri::rt
