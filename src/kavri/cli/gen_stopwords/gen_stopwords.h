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

#include <nlohmann/json.hpp>

#include "kavri/rt/argparse.h"
#include "kavri/scan/stopword_generation.h"

namespace kavri::cli::gen_stopwords {

void cmd_gen_stopwords(rt::argparse::Namespace& args);

namespace detail {
// The report as the --json document, keys in output order.
nlohmann::ordered_json report_dict(const stopword_generation::GenerationReport& report);
// The text report; status is "written", "dry-run" or "insufficient-corpus".
std::string report_text(const stopword_generation::GenerationReport& report, bool dry_run);
}  // namespace detail

}  // namespace kavri::cli::gen_stopwords
