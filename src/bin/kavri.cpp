// The `kavri` command line.
#include "kavri/cli/main.h"
#include "kavri/cli/search/search.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/rt/argparse.h"
#include "kavri/rt/workers.h"
#include "kavri/text/tokenize_client.h"

int main(int argc, char** argv) {
  // Freshness checks read vision sidecars through the sidecar module's parser.
  kavri::image_augment::sidecar::install_conversion_cache_reader();
  // The LTP backend prefers a running tokenize server when one answers.
  kavri::tokenize_client::install_remote_route();
  kavri::cli::main::install_interrupt_exit();
  // `search` runs the local search pipeline; the web commands wait for their back end.
  kavri::cli::search::register_search_command(kavri::cli::search::local_search_services());
  kavri::rt::workers::exit_process(kavri::cli::main::run(kavri::rt::argparse::args_from_main(argc, argv)));
}
