// `kavri gen-stopwords [path] [--dry-run] [--force] [--min-docs N] [--min-cf N]
// [--min-df N] [--min-entropy R] [--cutoff-slope R] [--max-derived N] [--json]`:
// induces the project's own raw-query stoplist and writes `<path>/.kavri/stopwords.txt`.
//
// The command is thin: it resolves the project directory, builds that project's
// settings (the segmentation backend), maps its six thresholds onto
// GenerationOptions, calls stopword_generation::generate_stopwords once and prints
// the report as a few text lines or one JSON document. It exits 1 when the corpus
// is too small to activate a list, and 2 (the message on standard error, nothing on
// standard output) when a stoplist exists and neither --force nor --dry-run is
// given. The option parsers enforce the generator's own bounds, so a value that
// parses never trips the generator's checks. The command tree registers it through
// parser::add_gen_stopwords_parser with cmd_gen_stopwords as its handler.
#pragma once

#include "kavri/rt/argparse.h"

namespace kavri::cli::gen_stopwords {

// The handler: prints the report (text, or JSON with --json) and exits 1 when the
// corpus is ineligible; a stoplist already there without --force or --dry-run is
// its message on standard error and exit 2.
void cmd_gen_stopwords(rt::argparse::Namespace& args);

}  // namespace kavri::cli::gen_stopwords
