/*
 * Maps a parsed record onto the options of one read call and prints the returned page as a line of
 * JSON. Two helpers separate fields that were not given from real values, so defaults are applied
 * here in one place.
 */
#include "kavri/cli/source_read/source_read.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kavri/cli/common.h"
#include "kavri/rt/json_text.h"
#include "kavri/search/source_read/source_read.h"

namespace kavri::cli::source_read {

namespace {

std::optional<std::int64_t> int_field(const rt::argparse::Namespace& args, std::string_view dest) {
  const rt::argparse::Value* v = args.find(dest);
  if (v == nullptr || v->is_none()) return std::nullopt;
  return v->as_int();
}

std::optional<std::string> text_field(const rt::argparse::Namespace& args, std::string_view dest) {
  const rt::argparse::Value* v = args.find(dest);
  if (v == nullptr || v->is_none()) return std::nullopt;
  return v->as_string();
}

}  // namespace

void cmd_read_source(rt::argparse::Namespace& args) {
  kavri::source_read::ReadOptions options;
  // The fallbacks replace only missing fields: an explicit 0 or negative number goes through to
  // the service unchanged. end_line has no fallback and stays unset when absent.
  options.offset = int_field(args, "offset").value_or(0);
  options.max_bytes = int_field(args, "max_bytes").value_or(kavri::source_read::DEFAULT_MAX_BYTES);
  options.start_line = int_field(args, "start_line").value_or(1);
  options.end_line = int_field(args, "end_line");
  options.expected_fingerprint = text_field(args, "expected_fingerprint");
  const nlohmann::ordered_json page =
      kavri::source_read::read_source(args.get_string("root"), args.get_string("path"), options);
  rt::json_text::DumpOptions dump;
  dump.ensure_ascii = false;
  common::write_stdout(rt::json_text::dumps(page, dump) + "\n");
}

}  // namespace kavri::cli::source_read
