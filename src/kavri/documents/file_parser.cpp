// The parse entry: its contract checks, the source check and the seam to the format
// core that does the converting.
#include "kavri/documents/file_parser.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::file_parser {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.file_parser");
  return log;
}

using NameSet = std::set<std::string, std::less<>>;

// Types whose decoded text is their Markdown; they have no format parser.
const NameSet& plain_text_types() {
  static const NameSet types{"markdown", "code", "text"};
  return types;
}

// The types the format core has a parser for.
const NameSet& format_parser_types() {
  static const NameSet types{"pdf", "document", "spreadsheet", "presentation", "html", "csv", "jsonl"};
  return types;
}

// What a parse reports when no converter for the format is installed: the
// dependency is missing, which explains the failure by itself (no "parse_failed"),
// so preparation treats it as a condition of this installation, not of the file.
ParseOutcome missing_format_core(const std::string& path, const std::string&, ConversionFidelity,
                                 const std::optional<ParseStaging>&) {
  logger().warning("Parser dependency unavailable for {}, trying fallbacks", path);
  logger().warning("All parsers failed for {}, returning empty", path);
  return ParseOutcome::make(ParseStatus::FAILED, "", {"missing_dependency"});
}

std::mutex& core_mutex() {
  static std::mutex mu;
  return mu;
}

FormatCore& core_slot() {
  static FormatCore core = missing_format_core;
  return core;
}

}  // namespace

const NameSet& IMAGE_BEARING_TYPES() {
  static const NameSet types{"pdf", "document", "spreadsheet", "presentation"};
  return types;
}

const NameSet& SIZE_BUDGETED_SOURCE_SUFFIXES() {
  static const NameSet suffixes{".docx", ".pdf", ".pptx"};
  return suffixes;
}

ParseOutcome ParseOutcome::make(ParseStatus status, std::string markdown, std::vector<std::string> issues) {
  if (status == ParseStatus::FAILED && !markdown.empty())
    throw rt::ValueError("failed parse outcome must not contain markdown");
  if (status != ParseStatus::FAILED && rt::text::strip(markdown).empty())
    throw rt::ValueError("publishable parse outcome must contain markdown");
  if (issues.size() > MAX_PARSE_ISSUES) throw rt::ValueError("parse outcome issues must be bounded");
  return ParseOutcome{status, std::move(markdown), std::move(issues)};
}

FormatCore install_format_core(FormatCore core) {
  std::lock_guard lock(core_mutex());
  FormatCore previous = std::move(core_slot());
  core_slot() = core ? std::move(core) : FormatCore(missing_format_core);
  return previous;
}

ParseOutcome parse_file(const std::string& path, const std::string& file_type, ConversionFidelity fidelity,
                        const std::optional<ParseStaging>& staging) {
  if (fidelity != ConversionFidelity::TEXT_ONLY && fidelity != ConversionFidelity::IMAGE_PRESERVING)
    throw rt::TypeError("fidelity must be a ConversionFidelity");
  if (!plain_text_types().contains(file_type) && !format_parser_types().contains(file_type))
    throw rt::ValueError("unsupported parse file type: '" + file_type + "'");
  if (IMAGE_BEARING_TYPES().contains(file_type) && fidelity == ConversionFidelity::IMAGE_PRESERVING && !staging)
    throw rt::ValueError("image-preserving parse requires caller-owned staging");

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) {
      logger().warning("Cannot inspect parse source: {}", rt::OSError(err, std::strerror(err), path).what());
      return ParseOutcome::make(ParseStatus::FAILED, "", {"source_unreadable"});
    }
  }
  if (!S_ISREG(st.st_mode)) {
    logger().warning("Parse source is not a regular file: {}", path);
    return ParseOutcome::make(ParseStatus::FAILED, "", {"source_unreadable"});
  }

  FormatCore core;
  {
    std::lock_guard lock(core_mutex());
    core = core_slot();
  }
  ParseOutcome outcome = core(path, file_type, fidelity, staging);
  // Whatever converter answered, callers rely on the outcome's invariants.
  return ParseOutcome::make(outcome.status, std::move(outcome.markdown), std::move(outcome.issues));
}

}  // namespace kavri::file_parser
