/*
 * Turns one command line into an exit status. main parses the arguments, sets the log level from
 * the parsed result and hands the chosen handler to run_handler, which maps failures to exit
 * exceptions; run catches those at the outside and makes them a number. Control leaves by
 * exception on each path but success, so the catch order in run_handler and run decides the
 * status. Parsed values travel in one Namespace, to which a search may gain `stdin_text` just
 * before its handler runs.
 */
#include "kavri/cli/main.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>


#include "kavri/cli/parser/parser.h"
#include "kavri/cli/routing.h"
#include "kavri/core/errors.h"
#include "kavri/core/exit_codes.h"
#include "kavri/search/formatter/formatter.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/log.h"

namespace kavri::cli::main {

namespace {

using argparse::Namespace;
using argparse::Value;

// How long piped standard input may take to show data before a search runs without it.
constexpr int STDIN_WAIT_MS = 50;

// The handler name of the search command, whose runs alone take piped input.
constexpr std::string_view SEARCH_HANDLER = "cmd_search";

// Flushing at once keeps the text from waiting in the stdio buffer while other output is written
// or the process ends. Empty text leaves the stream untouched, which lets run pass both texts of a
// ParserExit without testing them.
void write_fd_text(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// An absent path, None, "." and the list ["."] all count as default, so a "." typed by the user is
// treated like none. An empty list or [".", "src"] counts as explicit.
bool path_is_default(const Namespace& args) {
  const Value* path = args.find("path");
  if (path == nullptr || path->is_none()) return true;
  if (path->is_string()) return path->as_string() == ".";
  if (path->is_list()) return path->as_list().size() == 1 && path->as_list().front() == ".";
  return false;
}

// Reads to end of input, so it blocks for as long as the writer keeps the pipe open; the 50 ms
// limit covers just the wait for the first data. A read broken by a signal is retried, other
// errors raise.
std::string read_all_stdin() {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      rt::raise_errno("<stdin>");
    }
  }
}

// One handled failure: the JSON line in machine mode, else the log line.
void report(bool machine, std::string_view code, const std::string& message, std::string_view action) {
  if (machine) {
    write_fd_text(stdout, formatter::format_error_json(code, message, action) + "\n");
  } else {
    // The message is an argument of "{}" rather than the format itself, so braces in it are
    // printed as they are.
    common::logger().error("{}", message);
  }
}

}  // namespace

namespace detail {

// A signal during the poll restarts it with the full 50 ms, so an interrupted wait can last longer
// in total.
bool stdin_has_data() {
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&pfd, 1, STDIN_WAIT_MS);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  if (pfd.revents & POLLNVAL) return false;
  // A writer that closed without sending anything shows up as POLLHUP. It counts as data because
  // the read that follows returns at once with end of input.
  return (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// The kernel ends each argument with a NUL, so "kavri\0search\0\0" yields "kavri", "search" and
// "", and an empty last argument survives. The program name is then dropped; if nothing could be
// read the result is empty.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    out.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

}  // namespace detail

void setup_logging(bool verbose) {
  // The first call installs the threshold; later calls may only turn on kavri's own
  // debug output. kavri's loggers are the only ones writing through rt::log: the HTTP
  // client and other libraries log nothing there, so no source needs holding back.
  static bool installed = false;
  if (!installed) {
    installed = true;
    rt::log::set_verbose(verbose);
  } else if (verbose) {
    rt::log::set_level(rt::log::Level::DEBUG);
  }
}

bool is_machine_output(const Namespace& args) {
  if (common::flag_of(args, "machine_output")) return true;
  if (common::flag_of(args, "json_output")) return true;
  const std::string format = common::text_of(args, "output_format");
  return format == "json" || format == "jsonl";
}

// Standard input is consumed only after every check has passed; each early return leaves it unread
// for the handler or the next process.
void prepare_search_stdin(Namespace& args) {
  if (!common::routes_to(common::handler_of(args), SEARCH_HANDLER)) return;
  const bool default_path = path_is_default(args);
  const Value* format = args.find("stdin_format");
  const bool explicit_format = format != nullptr && !format->is_none();
  // A terminal is never waited on.
  const bool has_data = ::isatty(STDIN_FILENO) ? false : detail::stdin_has_data();
  // Must come before the return for explicit paths, which would otherwise drop the piped text
  // silently although a format was named for it.
  if (explicit_format && !default_path && has_data)
    throw errors::InvalidArgumentsError(std::string(STDIN_FORMAT_WITH_PATHS_MESSAGE));
  if (!default_path) return;
  if (common::flag_of(args, "all") || !common::text_of(args, "project_name").empty()) return;
  if (!has_data) return;
  std::string text = read_all_stdin();
  // Empty input leaves `stdin_text` unset, so an empty pipe looks the same as no pipe.
  if (!text.empty()) args.set("stdin_text", std::move(text));
}

void run_handler(const common::Handler& handler, Namespace& args) {
  // Settled before the handler runs, so the form of an error does not depend on what the handler
  // does to the arguments.
  const bool machine = is_machine_output(args);
  try {
    // Inside the try so that its InvalidArgumentsError is reported like one from the handler.
    prepare_search_stdin(args);
    handler->run(args);
    // A run interrupted where nothing waited (pure computation) still ends as one.
    rt::interrupt::check();
    return;
  } catch (const rt::SystemExit&) {
    // A bare rethrow keeps the exception's dynamic type and whatever it carries; the later
    // std::exception clause must not get to see it.
    throw;
  } catch (const rt::KeyboardInterrupt&) {
    throw rt::SystemExit(EXIT_INTERRUPTED);
  } catch (const errors::InvalidArgumentsError& e) {
    report(machine, "INVALID_ARGS", e.message(), "retry");
    throw rt::SystemExit(exit_codes::EXIT_BAD_ARGS);
  } catch (const errors::ConfigurationError& e) {
    report(machine, "CONFIG_ERROR", e.message(), "check_config");
    throw rt::SystemExit(exit_codes::EXIT_CONFIG_ERROR);
  } catch (const std::exception& e) {
    // Machine mode and --verbose are independent here: with both, the JSON line goes to standard
    // output and the detailed log entry is written too. Machine mode alone skips the log.
    const std::string message = e.what();
    const bool verbose = common::flag_of(args, "verbose");
    if (machine) write_fd_text(stdout, formatter::format_error_json("RUNTIME_ERROR", message, "report") + "\n");
    if (verbose) {
      common::logger().error_with_exception("Unexpected error: {}", message);
    } else if (!machine) {
      common::logger().error("Unexpected error: {}", message);
    }
    throw rt::SystemExit(exit_codes::EXIT_RUNTIME_ERROR);
  } catch (...) {
    // Reached by thrown values that do not derive from std::exception; they have no text to show,
    // so a fixed message stands in and --verbose changes nothing.
    const std::string message = "unknown exception";
    if (machine) write_fd_text(stdout, formatter::format_error_json("RUNTIME_ERROR", message, "report") + "\n");
    else common::logger().error("Unexpected error: {}", message);
    throw rt::SystemExit(exit_codes::EXIT_RUNTIME_ERROR);
  }
}

void main(std::optional<std::vector<std::string>> argv) {
  std::vector<std::string> raw = argv ? std::move(*argv) : detail::process_arguments();
  const std::vector<std::string> list = routing::preprocess_argv(raw);
  std::unique_ptr<parser::ArgumentParser> root = parser::build_parser();
  Namespace args = root->parse_args(list, Namespace{});
  // Has to follow parsing, since the level comes from a parsed option.
  setup_logging(common::flag_of(args, "verbose"));
  common::Handler handler = common::handler_of(args);
  if (!handler) {
    // A line that selects no handler gets the root help and counts as success, because main
    // returns normally.
    write_fd_text(stdout, root->format_help());
    return;
  }
  run_handler(handler, args);
}

int run(std::optional<std::vector<std::string>> argv) {
  try {
    main(std::move(argv));
    return exit_codes::EXIT_OK;
  } catch (const argparse::ParserExit& e) {
    write_fd_text(stdout, e.stdout_text);
    write_fd_text(stderr, e.stderr_text);
    return e.status;
  } catch (const rt::SystemExit& e) {
    return e.code();
  } catch (const rt::KeyboardInterrupt&) {
    // Covers an interrupt outside run_handler, for example while the arguments are being parsed.
    return EXIT_INTERRUPTED;
  } catch (const std::exception& e) {
    write_fd_text(stderr, std::string(rt::exception_type_name(e)) + ": " + e.what() + "\n");
    return 1;
  }
}

void install_interrupt_exit() { rt::interrupt::install(); }

}  // namespace kavri::cli::main
