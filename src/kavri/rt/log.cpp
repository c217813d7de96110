#include "kavri/rt/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "kavri/rt/errors.h"

namespace kavri::rt::log {
namespace {

std::atomic<int> g_threshold{static_cast<int>(Level::WARNING)};

std::mutex g_sink_mu;
std::shared_ptr<const Sink> g_sink;  // null: standard error

// Serializes our own writes so that even a record longer than the pipe's atomic
// size is not split by another thread of this process.
std::mutex g_write_mu;

void write_stderr(std::string_view line) {
  std::lock_guard lock(g_write_mu);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Index of the '(' matching the ')' at `close`, or npos.
std::size_t matching_open(std::string_view s, std::size_t close) {
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') {
      ++depth;
    } else if (s[i] == '(') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// The operator name ("operator()", "operator bool") when the last component of
// `head` is one; empty otherwise.
std::string_view operator_name(std::string_view head) {
  std::size_t pos = head.size();
  while (pos > 0) {
    pos = head.rfind("operator", pos - 1);
    if (pos == std::string_view::npos) return {};
    const std::size_t after = pos + 8;
    const bool starts = pos == 0 || head[pos - 1] == ':' || head[pos - 1] == ' ' || head[pos - 1] == '*' ||
                        head[pos - 1] == '&';
    const bool keyword = after >= head.size() || !is_ident_char(head[after]);
    if (starts && keyword) {
      std::string_view rest = head.substr(pos);
      // A "::" after the symbol means the operator is an enclosing scope of the
      // real function (a local class's method); a conversion's target type may
      // itself be qualified ("operator std::string").
      const std::string_view symbol = rest.substr(8);
      const bool conversion = !symbol.empty() && symbol.front() == ' ';
      if (conversion || symbol.find("::") == std::string_view::npos) return rest;
      return {};
    }
    if (pos == 0) return {};
  }
  return {};
}

}  // namespace

const char* level_name(Level level) noexcept {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
  }
  return "NOTSET";
}

void set_level(Level level) noexcept { g_threshold.store(static_cast<int>(level), std::memory_order_relaxed); }

Level level() noexcept { return static_cast<Level>(g_threshold.load(std::memory_order_relaxed)); }

void set_verbose(bool verbose) noexcept { set_level(verbose ? Level::DEBUG : Level::WARNING); }

bool enabled(Level level) noexcept {
  return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed);
}

std::string bare_function_name(std::string_view sig) {
  std::string_view s = sig;
  if (const auto with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return std::string(sig);

  // A lambda's body reports "enclosing()::<lambda(args)>".
  if (s.back() == '>') {
    const auto lam = s.rfind("<lambda");
    if (lam != std::string_view::npos && (lam == 0 || s[lam - 1] == ':')) return "<lambda>";
  }

  // Find the parameter list: the last balanced "(...)" group, skipping trailing
  // qualifiers (" const &", " noexcept"). A function returning a function pointer
  // ("void (* f(int))(int)") nests the name one group deeper: step inside.
  std::string_view head = s;
  for (int guard = 0; guard < 8; ++guard) {
    const auto close = head.rfind(')');
    if (close == std::string_view::npos) return std::string(sig);
    const auto open = matching_open(head, close);
    if (open == std::string_view::npos) return std::string(sig);
    std::string_view before = head.substr(0, open);
    while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
    if (!before.empty() && before.back() == ')') {
      // Either "operator()" followed by its parameters, or a declarator group.
      if (before.size() >= 10 && before.substr(before.size() - 10) == "operator()") {
        head = before;
        break;
      }
      const auto inner_open = matching_open(before, before.size() - 1);
      if (inner_open == std::string_view::npos) return std::string(sig);
      head = before.substr(inner_open + 1, before.size() - inner_open - 2);
      continue;
    }
    head = before;
    break;
  }
  if (head.empty()) return std::string(sig);

  if (const auto op = operator_name(head); !op.empty()) return std::string(op);

  // The last component of the qualified name: stop at "::" or a space outside
  // template brackets.
  std::size_t end = head.size();
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = end; i-- > 0;) {
    const char c = head[i];
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      if (depth > 0) --depth;
    } else if (depth == 0 && (c == ':' || c == ' ' || c == '*' || c == '&')) {
      start = i + 1;
      break;
    }
  }
  std::string_view name = head.substr(start);
  if (const auto lt = name.find('<'); lt != std::string_view::npos && lt > 0) name = name.substr(0, lt);
  if (name.empty()) return std::string(sig);
  return std::string(name);
}

std::string format_record(const Record& record) {
  const std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{} | {:<7} | {}:{}:{} - {}\n", std::string_view(stamp, n), level_name(record.level),
                     record.name, record.func_name, record.line, record.message);
}

Sink set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(g_sink_mu);
  auto previous = std::exchange(g_sink, std::move(next));
  return previous ? *previous : Sink{};
}

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  // The sink owns the state too: a record arriving from a worker thread while
  // this object is being torn down lands in live memory.
  previous_ = set_sink([state = state_](const Record& record, std::string_view line) {
    std::lock_guard lock(state->mu);
    state->records.push_back(record);
    state->lines.emplace_back(line);
  });
}

CaptureSink::~CaptureSink() { set_sink(std::move(previous_)); }

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

namespace detail {

std::string describe_exception(const std::exception_ptr& error) {
  if (!error) return "\nNoneType: None";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    const std::string_view what = e.what();
    std::string out = "\n";
    out += exception_type_name(e);
    // Our interrupts report their own type as what(); Python prints them bare.
    if (!what.empty() && what != exception_type_name(e)) {
      out += ": ";
      out += what;
    }
    return out;
  } catch (...) {
    return "\nException";
  }
}

}  // namespace detail

void Logger::emit(Level lvl, std::string message, const std::source_location& where) const {
  Record record;
  record.level = lvl;
  record.name = name_;
  record.func_name = bare_function_name(where.function_name());
  record.line = where.line();
  record.message = std::move(message);
  record.time = std::chrono::system_clock::now();
  const std::string line = format_record(record);

  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_sink_mu);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(record, line);
  } else {
    write_stderr(line);
  }
}

Logger get_logger(std::string name) { return Logger(name.empty() ? std::string("kavri") : std::move(name)); }

}  // namespace kavri::rt::log
