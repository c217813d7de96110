// The entry of the `kavri` command line and its one error boundary.
//
// Every run of `kavri ARGS...` is one call of main: it builds the command tree, lets
// the root parser choose the command, configures logging on standard error, attaches
// piped standard input to a search, and runs the chosen handler inside the boundary
// that turns every failure into an exit status and, for machine output, into one JSON
// error line on standard output. Standard output carries results and that error only.
//
// The program's main() (src/bin/kavri.cpp) calls run() and leaves through
// rt::workers::exit_process with the status it returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/cli/common.h"
#include "kavri/rt/argparse.h"

namespace kavri::cli::main {

namespace argparse = kavri::rt::argparse;

// The status of a run stopped by an interrupt from the terminal.
inline constexpr int EXIT_INTERRUPTED = 130;

inline constexpr std::string_view STDIN_FORMAT_WITH_PATHS_MESSAGE =
    "--stdin-format cannot be combined with explicit search paths";

// Runs one command line (argv without the program name; absent: this process's own
// arguments). Returns when the command succeeded; every other outcome is an exit
// request (rt::SystemExit, or argparse::ParserExit carrying texts to print).
void main(std::optional<std::vector<std::string>> argv = std::nullopt);

// main() with its exit requests carried out except the exit itself: prints their
// texts and returns the status (0 when main returned, 130 for an interrupt). An
// error that escapes main (a broken command declaration) is reported on standard
// error with status 1.
int run(std::optional<std::vector<std::string>> argv = std::nullopt);

// Makes an interrupt (Ctrl-C, SIGTERM, a closed terminal) end the run with status
// 130, writing nothing: the waits under way raise KeyboardInterrupt, every scope
// cleans up on the way out, and a second interrupt ends the process at once. The
// program's main() installs it once.
void install_interrupt_exit();

// WARNING on standard error, DEBUG under --verbose. The first call sets the level;
// a later call can only raise the detail to DEBUG.
void setup_logging(bool verbose = false);

// True when the parsed arguments ask for output meant for programs: machine_output,
// json_output, or --format json / jsonl (compared exactly).
bool is_machine_output(const argparse::Namespace& args);

// For the search command only: stores piped standard input as `stdin_text` when no
// explicit root, project or --all was given and data arrives within 50 ms. Raises
// InvalidArgumentsError when --stdin-format meets explicit paths and piped data.
void prepare_search_stdin(argparse::Namespace& args);

// The error boundary around one handler call: returns when the handler returned;
// otherwise throws the exit request the failure maps to (2 for bad arguments, 4 for
// configuration, 5 for anything else, 130 for an interrupt; exit requests unchanged),
// after writing the JSON error (machine output) or the log line.
void run_handler(const common::Handler& handler, argparse::Namespace& args);

namespace detail {
// Waits at most 50 ms for standard input to become readable, consuming nothing; end
// of input counts as readable, a failed wait as not.
bool stdin_has_data();
// The process's own arguments without the program name.
std::vector<std::string> process_arguments();
}  // namespace detail

}  // namespace kavri::cli::main
