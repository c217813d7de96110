// The `kavri` command line.
#include <malloc.h>

#include "kavri/cli/cli.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/rt/argparse.h"
#include "kavri/rt/workers.h"
#include "kavri/text/tokenize_client.h"

int main(int argc, char** argv) {
  // A search grows its pipeline thread's heap to hundreds of megabytes; without a
  // pad glibc extends a thread heap one page per mprotect call (tens of thousands
  // of calls per search of a large tree). A 64 MiB pad reserves address space, not
  // memory: untouched pages are never resident.
  mallopt(M_TOP_PAD, 64 << 20);
  // Freshness checks read vision sidecars through the sidecar module's parser.
  kavri::image_augment::sidecar::install_conversion_cache_reader();
  // The LTP backend prefers a running tokenize server when one answers.
  kavri::tokenize_client::install_remote_route();
  kavri::cli::main::install_interrupt_exit();
  // `search` runs the local search pipeline; the web commands wait for their back end.
  kavri::cli::search::register_search_command(kavri::cli::search::local_search_services());
  kavri::rt::workers::exit_process(kavri::cli::main::run(kavri::rt::argparse::args_from_main(argc, argv)));
}
