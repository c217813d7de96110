/*
 * Runs the stoplist generator for one project, prints its report and declares the command line
 * that feeds it. Option text passes through range-checking converters during parsing, so the
 * handler reads typed fields by their dest names and falls back to the values in GenerationOptions
 * when a field is missing. The handler resolves the directory, builds the settings, calls the
 * generator once and hands the GenerationReport to the JSON or the text renderer. The renderers
 * only format; the handler picks the exit status, and it does so for a small corpus after the
 * output is written.
 */
#include "kavri/cli/gen_stopwords/gen_stopwords.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavri/cli/common.h"
#include "kavri/cli/parser/parser.h"
#include "kavri/config/settings.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/scan/stopword_generation.h"

namespace kavri::cli::gen_stopwords {

namespace {

namespace argparse = rt::argparse;
using argparse::Value;
using stopword_generation::GenerationReport;

// The nearest value with six decimals, as a reviewer reads it.
double round6(double value) {
  // Rounding goes through decimal text, so the result is the double closest to the printed digits:
  // 2.0/3 prints as 0.666667 and reads back as 0.666667, without a long tail of digits in the
  // JSON.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  return std::strtod(buf, nullptr);
}

// Keeps trailing zeros, so 0.8 becomes "0.8000". The result is text for the report lines, while
// the JSON document needs numbers and uses round6.
std::string fixed4(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", value);
  return buf;
}

// The bound is captured by value, so the converter stays valid after this call returns. With a
// minimum of 2, "1" parses to 1 and is refused, while "2" passes; the bound itself is allowed.
argparse::TypeFn integer_at_least(std::int64_t minimum) {
  return {"int", [minimum](const std::string& raw) -> Value {
            const Value parsed = argparse::int_type().convert(raw);
            if (parsed.as_int() < minimum) throw argparse::ArgumentTypeError(fmt::format("must be at least {}", minimum));
            return parsed;
          }};
}

argparse::TypeFn ratio() {
  return {"float", [](const std::string& raw) -> Value {
            const Value parsed = argparse::float_type().convert(raw);
            const double v = parsed.as_double();
            // The range test is negated on purpose: with NaN both comparisons are false, so the
            // negation refuses it, where a plain "v < 0 || v > 1" would let it through. The ends 0
            // and 1 are both accepted.
            if (!(v >= 0.0 && v <= 1.0)) throw argparse::ArgumentTypeError("must be between 0 and 1");
            return parsed;
          }};
}

// Zero is refused, and -0.0 as well, because neither compares less than 0.0. The default slope of
// -1 lies inside the range.
argparse::TypeFn negative_float() {
  return {"float", [](const std::string& raw) -> Value {
            const Value parsed = argparse::float_type().convert(raw);
            // A NaN is no negative number either.
            if (!(parsed.as_double() < 0.0)) throw argparse::ArgumentTypeError("must be negative");
            return parsed;
          }};
}

// A field of another type counts as missing: a stored 3.0 gives the fallback and is not truncated
// to 3.
std::int64_t int_field(const argparse::Namespace& args, std::string_view dest, std::int64_t fallback) {
  const Value* v = args.find(dest);
  return v != nullptr && v->is_int() ? v->as_int() : fallback;
}

// An integer is widened, so a stored 1 reads as 1.0. Anything that is neither a double nor an
// integer gives the fallback.
double real_field(const argparse::Namespace& args, std::string_view dest, double fallback) {
  const Value* v = args.find(dest);
  if (v == nullptr) return fallback;
  if (v->is_double()) return v->as_double();
  if (v->is_int()) return static_cast<double>(v->as_int());
  return fallback;
}

// The project directory: "~" expanded, made absolute, every link resolved; a path
// that does not exist fails here with the system's not-found error.
std::filesystem::path resolve_project(const std::string& path) {
  // The tilde must be expanded first, because realpath treats "~" as an ordinary file name.
  const std::string expanded = rt::fsio::expand_user(path);
  char buffer[PATH_MAX];
  // With a caller-supplied buffer, realpath needs room for PATH_MAX bytes. The error carries the
  // expanded path, not the text as typed.
  if (::realpath(expanded.c_str(), buffer) == nullptr) rt::raise_errno(expanded);
  return std::filesystem::path(buffer);
}

// The report as the --json document, keys in output order.
nlohmann::ordered_json report_dict(const GenerationReport& report) {
  // Starts as an explicit array so that a report without candidates prints [] and not null.
  nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
  for (const auto& c : report.candidates) {
    // The two ratios are rounded for reading, while the score goes out as the generator gave it.
    candidates.push_back({{"term", c.term},
                          {"cf", c.collection_frequency},
                          {"df", c.df},
                          {"df_ratio", round6(c.df_ratio)},
                          {"normalized_entropy", round6(c.normalized_entropy)},
                          {"tdf", c.score}});
  }
  const auto& n = report.candidate_counts;
  const auto& o = report.options;
  // The ordered_json type keeps insertion order, so moving an entry here moves it in the output. A
  // missing cutoff score becomes null, which keeps it apart from a real score of 0. The thresholds
  // come from the options held in the report, not from the command line.
  return nlohmann::ordered_json{
      {"root", report.root.string()},
      {"output_path", report.output_path.string()},
      {"eligible", report.eligible},
      {"written", report.written},
      {"document_count", report.document_count},
      {"derived_terms", report.derived_terms},
      {"derived_count", report.derived_terms.size()},
      {"candidates", std::move(candidates)},
      {"candidate_counts",
       {{"observed", n.observed},
        {"shape_rejected", n.shape_rejected},
        {"cf_rejected", n.cf_rejected},
        {"df_rejected", n.df_rejected},
        {"entropy_rejected", n.entropy_rejected},
        {"cutoff_rejected", n.cutoff_rejected},
        {"cap_rejected", n.cap_rejected},
        {"selected", n.selected}}},
      {"cutoff_score", report.cutoff_score ? nlohmann::ordered_json(*report.cutoff_score) : nlohmann::ordered_json()},
      {"term_count", report.term_count},
      {"digest", report.digest},
      {"corpus_fingerprint", report.corpus_fingerprint},
      {"algorithm", stopwords::detail::ALGORITHM},
      {"thresholds",
       {{"min_documents", o.min_documents},
        {"min_collection_frequency", o.min_collection_frequency},
        {"min_document_frequency", o.min_document_frequency},
        {"min_entropy", o.min_entropy},
        {"cutoff_slope", o.cutoff_slope},
        {"max_derived", o.max_derived}}},
  };
}

// The text report; the status word is "written", "dry-run" or "insufficient-corpus".
std::string report_text(const GenerationReport& report, bool dry_run) {
  // The order of the tests matters: a written list wins, then a dry run is named as such even when
  // the corpus is too small. In that last case the exit status of 1 still tells the caller that
  // the corpus is ineligible.
  const std::string_view status = report.written ? "written" : dry_run ? "dry-run" : "insufficient-corpus";
  std::string out = fmt::format("{}: documents={} derived={} total={}\n", status, report.document_count,
                                report.derived_terms.size(), report.term_count);
  const auto& n = report.candidate_counts;
  out += fmt::format(
      "candidates: observed={} shape_rejected={} cf_rejected={} df_rejected={} entropy_rejected={} "
      "cutoff_rejected={} cap_rejected={} selected={}\n",
      n.observed, n.shape_rejected, n.cf_rejected, n.df_rejected, n.entropy_rejected, n.cutoff_rejected,
      n.cap_rejected, n.selected);
  if (!report.derived_terms.empty()) {
    // The guard looks at the derived terms but the rows come from the candidates, which hold the
    // frequencies and the score. With no derived terms, only the two summary lines are printed.
    for (const auto& c : report.candidates) {
      out += fmt::format("{}\tcf={}\tdf={}\tdf_ratio={}\tentropy={}\ttdf={}\n", c.term, c.collection_frequency, c.df,
                         fixed4(c.df_ratio), fixed4(c.normalized_entropy), c.score);
    }
  }
  if (report.written) out += "path: " + report.output_path.string() + "\n";
  return out;
}

}  // namespace

void cmd_gen_stopwords(argparse::Namespace& args) {
  // This runs outside the try block below, so a missing directory leaves as the system error and
  // is not turned into exit status 2.
  const std::filesystem::path root = resolve_project(common::text_of(args, "path", "."));
  const bool dry_run = common::flag_of(args, "dry_run");
  const bool force = common::flag_of(args, "force");
  GenerationReport report;
  try {
    const config::Settings settings = config::Settings::from_env(root);
    // A default-constructed options object supplies the fallback for each field, so a Namespace
    // built without this parser still gets usable thresholds.
    stopwords::GenerationOptions options;
    options.min_documents = int_field(args, "min_docs", options.min_documents);
    options.min_collection_frequency = int_field(args, "min_cf", options.min_collection_frequency);
    options.min_document_frequency = int_field(args, "min_df", options.min_document_frequency);
    options.min_entropy = real_field(args, "min_entropy", options.min_entropy);
    options.cutoff_slope = real_field(args, "cutoff_slope", options.cutoff_slope);
    options.max_derived = int_field(args, "max_derived", options.max_derived);
    // The settings are passed by address and live only inside this try block; the report is
    // declared outside it so that it can be printed afterwards.
    report = stopword_generation::generate_stopwords(root, &settings, options, dry_run, force);
  } catch (const rt::FileExistsError& e) {
    std::fputs((std::string(e.what()) + "\n").c_str(), stderr);
    std::fflush(stderr);
    // Only the existing-file error becomes status 2. Other failures from the settings or the
    // generator pass through unchanged, and nothing has reached standard output by then.
    throw rt::SystemExit(2);
  }
  if (common::flag_of(args, "json_output")) {
    rt::json_text::DumpOptions dump;
    dump.indent = 2;
    dump.ensure_ascii = false;
    common::write_stdout(rt::json_text::dumps(report_dict(report), dump) + "\n");
  } else {
    common::write_stdout(report_text(report, dry_run));
  }
  // This comes after the printing, so a caller that gets status 1 still has the document count and
  // the rejection counts that explain it.
  if (!report.eligible) throw rt::SystemExit(1);
}

}  // namespace kavri::cli::gen_stopwords

namespace kavri::cli::parser {

// Each dest below must match the name that cmd_gen_stopwords reads. A mismatch would not fail; the
// field readers would quietly use their fallback.
argparse::ArgumentParser& add_gen_stopwords_parser(argparse::SubParsersAction& subparsers,
                                                   const common::Handler& handler) {
  using argparse::ActionKind;
  using argparse::Value;
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "gen-stopwords", "plumbing", {.help = "Generate a project-owned .kavri/stopwords.txt"});
  // The '?' makes the path optional, and without it the current directory is used.
  p.add_argument({"path"}, {.nargs = argparse::Nargs('?'), .default_value = Value("."),
                            .help = "Project directory (default: .)"});
  p.add_argument({"--dry-run"}, {.action = ActionKind::store_true, .help = "Analyze without writing the active file",
                                 .dest = "dry_run"});
  p.add_argument({"--force"}, {.action = ActionKind::store_true, .help = "Replace an existing stopwords.txt",
                               .dest = "force"});
  // The defaults are typed values that repeat the number in the help text, so the two must change
  // together. Document counts start at 2, collection frequency at 1.
  p.add_argument({"--min-docs"}, {.default_value = Value(20), .type = gen_stopwords::integer_at_least(2),
                                  .help = "Minimum readable documents (default: 20)", .dest = "min_docs"});
  p.add_argument({"--min-cf"}, {.default_value = Value(3), .type = gen_stopwords::integer_at_least(1),
                                .help = "Minimum collection frequency (default: 3)", .dest = "min_cf"});
  p.add_argument({"--min-df"}, {.default_value = Value(3), .type = gen_stopwords::integer_at_least(2),
                                .help = "Minimum document frequency (default: 3)", .dest = "min_df"});
  p.add_argument({"--min-entropy"}, {.default_value = Value(0.8), .type = gen_stopwords::ratio(),
                                     .help = "Minimum normalized distribution entropy (default: 0.80)",
                                     .dest = "min_entropy"});
  p.add_argument({"--cutoff-slope"}, {.default_value = Value(-1.0), .type = gen_stopwords::negative_float(),
                                      .help = "Negative slope for the geometric knee (default: -1)",
                                      .dest = "cutoff_slope"});
  // Zero is a legal cap here, unlike for the other integer options, whose minimum is 1 or 2.
  p.add_argument({"--max-derived"}, {.default_value = Value(128), .type = gen_stopwords::integer_at_least(0),
                                     .help = "Maximum induced terms (default: 128)", .dest = "max_derived"});
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "Emit structured JSON", .dest = "json_output"});
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

}  // namespace kavri::cli::parser
