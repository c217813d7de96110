// Logging: named loggers under the package logger "kavri", writing to standard error.
//
// Every module takes one logger for its dotted name ("kavri.search",
// "kavri.cli.main") and writes diagnostics through it; standard output carries
// results only, so nothing here ever touches it. The command line sets the one
// global threshold (WARNING by default, DEBUG under --verbose). Each record is one
// line of the form
//   2026-01-02 03:04:05 | WARNING | kavri.search:run_search:42 - text
// (local time, level padded to 7, logger name, function, line, message), written
// with a single write(2) so lines of concurrent threads never interleave.
// Tests replace the output with a capture sink to assert exact lines.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kavri::rt::log {

enum class Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(Level level) noexcept;

// The global threshold: records below it are dropped before their message is formatted.
void set_level(Level level) noexcept;
Level level() noexcept;
// DEBUG when on, WARNING when off.
void set_verbose(bool verbose) noexcept;
bool enabled(Level level) noexcept;

// One log record, as the sink receives it.
struct Record {
  Level level = Level::WARNING;
  std::string name;       // logger name
  std::string func_name;  // bare function name
  unsigned line = 0;
  std::string message;
  std::chrono::system_clock::time_point time{};
};

// The exact bytes of one record, final newline included.
std::string format_record(const Record& record);

// Reduces a compiler function signature ("ret ns::Class::name(args) const [with T = int]")
// to the bare name ("name"); lambdas become "<lambda>", operators keep their
// symbol ("operator()"). Never fails: unparseable text comes back unchanged.
std::string bare_function_name(std::string_view signature);

// Where records go. `line` is format_record(record). An empty sink means standard error.
using Sink = std::function<void(const Record& record, std::string_view line)>;
// Installs a sink for the whole process and returns the previous one.
Sink set_sink(Sink sink);

// Captures every record for its lifetime (test hook), then puts the previous sink back.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<std::string> lines() const;  // exact bytes, newline included
  std::vector<Record> records() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<Record> records;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  Sink previous_;
};

// A format string checked at compile time together with the call site, so that
// `log.warning("x {}", v)` records the caller's function and line.
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> format;
  std::source_location where;

  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& text, std::source_location loc = std::source_location::current())
      : format(text), where(loc) {}
  // For a format string only known at run time: log.warning(fmt::runtime(text)).
  FormatAt(fmt::basic_runtime<char> text, std::source_location loc = std::source_location::current())
      : format(text), where(loc) {}
};
template <class... Args>
using Fmt = FormatAt<std::type_identity_t<Args>...>;

namespace detail {
// "\nTypeName: message" for the given exception ("\nNoneType: None" without one).
std::string describe_exception(const std::exception_ptr& error);
}  // namespace detail

// The exception being handled, as "\nTypeName: message" (call inside a catch block).
inline std::string exception_text() { return detail::describe_exception(std::current_exception()); }

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const noexcept { return name_; }
  bool enabled(Level lvl) const noexcept { return log::enabled(lvl); }

  template <class... Args>
  void debug(Fmt<Args...> f, Args&&... args) const {
    write(Level::DEBUG, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(Fmt<Args...> f, Args&&... args) const {
    write(Level::INFO, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warning(Fmt<Args...> f, Args&&... args) const {
    write(Level::WARNING, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(Fmt<Args...> f, Args&&... args) const {
    write(Level::ERROR, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void critical(Fmt<Args...> f, Args&&... args) const {
    write(Level::CRITICAL, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void log(Level lvl, Fmt<Args...> f, Args&&... args) const {
    write(lvl, f, std::forward<Args>(args)...);
  }
  // An ERROR record followed by the type name and message of the exception being
  // handled (call it inside a catch block).
  template <class... Args>
  void error_with_exception(Fmt<Args...> f, Args&&... args) const {
    if (!enabled(Level::ERROR)) return;
    std::string message = fmt::format(f.format, std::forward<Args>(args)...);
    message += detail::describe_exception(std::current_exception());
    emit(Level::ERROR, std::move(message), f.where);
  }

  // Writes an already formatted message (no threshold check).
  void emit(Level lvl, std::string message, const std::source_location& where) const;

 private:
  template <class F, class... Args>
  void write(Level lvl, const F& f, Args&&... args) const {
    if (!enabled(lvl)) return;
    emit(lvl, fmt::format(f.format, std::forward<Args>(args)...), f.where);
  }

  std::string name_;
};

// The logger for a dotted name; an empty name is the package logger "kavri".
Logger get_logger(std::string name);

}  // namespace kavri::rt::log
