// `kavri read-source PATH --root ROOT [--offset N] [--max-bytes N] [--start-line N]
// [--end-line N] [--expected-fingerprint F]`: one versioned read page of a file's
// text, printed as one JSON line.
//
// A thin adapter over the source read service (search/source_read): it makes
// exactly one read_source call with the parsed record's fields and prints the page.
// It opens nothing, validates no path and catches nothing; the record is marked as
// machine output by the command's parser, so the process entry answers every
// failure (a refusal of the service exits 2 as INVALID_ARGS, an operating-system
// error 5 as RUNTIME_ERROR) with one JSON error document instead. Nothing reaches
// standard output before the service has returned. The command tree registers it
// through parser::add_read_source_parser with cmd_read_source as its handler.
#pragma once

#include "kavri/rt/argparse.h"

namespace kavri::cli::source_read {

// The handler; prints the page and returns (exit status 0).
void cmd_read_source(rt::argparse::Namespace& args);

}  // namespace kavri::cli::source_read
