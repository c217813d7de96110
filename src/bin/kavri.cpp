// The `kavri` command line.
#include "kavri/cli/main.h"
#include "kavri/rt/argparse.h"
#include "kavri/rt/workers.h"

int main(int argc, char** argv) {
  kavri::cli::main::install_interrupt_exit();
  kavri::rt::workers::exit_process(kavri::cli::main::run(kavri::rt::argparse::args_from_main(argc, argv)));
}
