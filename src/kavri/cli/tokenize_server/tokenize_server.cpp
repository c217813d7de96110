/*
 * Declares a command that runs the tokenize worker inside the current process, and provides its
 * handler. Parsed options are turned back into an argument list, because the worker's entry takes
 * its arguments in that form. The worker's return value then becomes the exit status.
 */
#include "kavri/cli/tokenize_server/tokenize_server.h"

#include "kavri/cli/catalog.h"
#include "kavri/cli/common.h"
#include "kavri/cli/parser/parser.h"
#include "kavri/rt/errors.h"
#include "kavri/text/tokenize_server.h"

namespace kavri::cli::tokenize_server {

namespace detail {

std::vector<std::string> worker_arguments(const rt::argparse::Namespace& args) {
  std::vector<std::string> argv{"--socket", common::text_of(args, "socket"), "--backend",
                                common::text_of(args, "backend")};
  // An empty level is dropped together with its flag, so the worker never sees "--log-level"
  // without a usable value. With socket "/tmp/t" and backend "ltp" alone, the list has four
  // entries.
  if (std::string level = common::text_of(args, "log_level"); !level.empty()) {
    argv.emplace_back("--log-level");
    argv.push_back(std::move(level));
  }
  return argv;
}

}  // namespace detail

void cmd_tokenize_server(rt::argparse::Namespace& args) {
  // This call blocks until the worker ends, since it runs here and not in a child process.
  const int status = kavri::tokenize_server::main(detail::worker_arguments(args));
  throw rt::SystemExit(status);
}

}  // namespace kavri::cli::tokenize_server

namespace kavri::cli::parser {

argparse::ArgumentParser& add_tokenize_server_parser(argparse::SubParsersAction& subparsers,
                                                     const common::Handler& handler) {
  using argparse::Value;
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "tokenize-server", "plumbing", {.help = "Run the tokenizer subprocess `kavri serve` spawns"});
  p.add_argument({"--socket"}, {.required = true, .help = "Unix domain socket path", .dest = "socket"});
  // The default fills in an omitted backend, so the rebuilt list carries "--backend ltp" either
  // way; the choices reject other names at parse time.
  p.add_argument({"--backend"}, {.default_value = Value("ltp"),
                                 .choices = std::vector<Value>{Value("ltp")},
                                 .help = "Tokenizer backend (only ltp is supported)",
                                 .dest = "backend"});
  p.add_argument({"--log-level"}, {.help = "Logging level override", .dest = "log_level"});
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

}  // namespace kavri::cli::parser
