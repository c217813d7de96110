// `kavri tokenize-server --socket PATH [--backend ltp] [--log-level LEVEL]`: the
// hidden plumbing command that hosts the tokenize worker. The control plane's
// tokenize supervisor runs the program's own executable with it as its child;
// an administrator may run it by hand to reproduce a worker failure.
//
// The handler rebuilds the worker's argument list from the parsed options and runs
// the worker's own entry (text/tokenize_server main) with the command line's
// logging kept, then ends the process with the worker's status. The command tree
// registers it through parser::add_tokenize_server_parser with cmd_tokenize_server
// as its handler.
#pragma once

#include <string>
#include <vector>

#include "kavri/rt/argparse.h"

namespace kavri::cli::tokenize_server {

// Runs the worker and ends with its status (an exit request, also for 0).
void cmd_tokenize_server(rt::argparse::Namespace& args);

namespace detail {
// "--socket", the socket, "--backend", the backend, then "--log-level" and the
// level when one is given and not empty.
std::vector<std::string> worker_arguments(const rt::argparse::Namespace& args);
}  // namespace detail

}  // namespace kavri::cli::tokenize_server
