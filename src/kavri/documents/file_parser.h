// The document parsing core: turns one source document into Markdown.
//
// This header holds the parse contract: the values the conversion cache records in
// an entry's metadata and compares when it decides whether a stored body may serve
// a request (the two output fidelities, the parse statuses, the parser contract
// version), the records that cross the parse boundary (ParseStaging, ParseOutcome)
// and the single entry parse_file, which the conversion of one source calls.
//
// The format converters (PDF, Office, HTML) are not part of this build yet: the
// entry checks its contract and then hands the source to the installed format core
// (install_format_core). Until one is installed every parse reports what a missing
// parser reports, a failed outcome with "missing_dependency", never a made-up body.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::file_parser {

// The output contract asked of a parse.
enum class ConversionFidelity { TEXT_ONLY, IMAGE_PRESERVING };

// How a parse ended.
enum class ParseStatus { COMPLETE, PARTIAL, FAILED };

// Version of the parser's output contract. Every generation's metadata records the
// version that produced its body; a record of another version is neither reused,
// re-stamped nor revived.
inline constexpr int PARSER_CONTRACT_VERSION = 5;

// "text-only" / "image-preserving".
constexpr std::string_view value(ConversionFidelity fidelity) noexcept {
  return fidelity == ConversionFidelity::TEXT_ONLY ? "text-only" : "image-preserving";
}

// "complete" / "partial" / "failed".
constexpr std::string_view value(ParseStatus status) noexcept {
  switch (status) {
    case ParseStatus::COMPLETE: return "complete";
    case ParseStatus::PARTIAL: return "partial";
    case ParseStatus::FAILED: return "failed";
  }
  return "failed";
}

// The member whose value is `text` exactly, or none.
constexpr std::optional<ConversionFidelity> fidelity_from_value(std::string_view text) noexcept {
  if (text == "text-only") return ConversionFidelity::TEXT_ONLY;
  if (text == "image-preserving") return ConversionFidelity::IMAGE_PRESERVING;
  return std::nullopt;
}

constexpr std::optional<ParseStatus> parse_status_from_value(std::string_view text) noexcept {
  if (text == "complete") return ParseStatus::COMPLETE;
  if (text == "partial") return ParseStatus::PARTIAL;
  if (text == "failed") return ParseStatus::FAILED;
  return std::nullopt;
}

// Whether output made under `self` serves a request for `required`: the same
// contract, or an image-preserving body for a text-only request (the images are
// extra, the text is the same).
constexpr bool satisfies(ConversionFidelity self, ConversionFidelity required) noexcept {
  return self == required ||
         (self == ConversionFidelity::IMAGE_PRESERVING && required == ConversionFidelity::TEXT_ONLY);
}

// Most issue codes one outcome carries.
inline constexpr std::size_t MAX_PARSE_ISSUES = 8;

// File types whose parser extracts embedded images: pdf, document, spreadsheet,
// presentation. The conversion cache stages an image directory only for an
// image-preserving request of one of these.
const std::set<std::string, std::less<>>& IMAGE_BEARING_TYPES();

// Source suffixes (lower case, with the dot) whose conversion the parse budget
// bounds by itself: ".docx", ".pdf", ".pptx". The typed file scan applies no file
// size limit to them; .xlsx and the legacy formats are not among them.
const std::set<std::string, std::less<>>& SIZE_BUDGETED_SOURCE_SUFFIXES();

// The caller-owned destination of an image-preserving parse: the parse writes image
// files into `image_dir` and nowhere else, and the Markdown references them under
// `image_ref_dir` (where the caller will publish them, relative to the Markdown).
struct ParseStaging {
  std::string image_dir;
  std::string image_ref_dir;

  bool operator==(const ParseStaging&) const = default;
};

// The whole result of one parse. A failed outcome carries no Markdown; a complete or
// partial one carries Markdown that is not blank; at most MAX_PARSE_ISSUES codes.
struct ParseOutcome {
  ParseStatus status = ParseStatus::FAILED;
  std::string markdown;
  std::vector<std::string> issues;

  // The outcome after the contract checks; raises ValueError "failed parse outcome
  // must not contain markdown", "publishable parse outcome must contain markdown" or
  // "parse outcome issues must be bounded".
  static ParseOutcome make(ParseStatus status, std::string markdown, std::vector<std::string> issues = {});

  bool operator==(const ParseOutcome&) const = default;
};

// The converter behind parse_file: called after the contract checks, with the path
// as the caller gave it; returns an outcome or raises as a parser defect would.
using FormatCore = std::function<ParseOutcome(const std::string& path, const std::string& file_type,
                                              ConversionFidelity fidelity, const std::optional<ParseStaging>& staging)>;

// Installs the format core for the whole process (an empty one puts the default
// back) and returns the previous one. Safe to call while other threads parse.
FormatCore install_format_core(FormatCore core);

// Parses one file of a known type into Markdown. Raises TypeError "fidelity must be
// a ConversionFidelity" for a value outside the enumeration, ValueError
// "unsupported parse file type: '<type>'" for a type without a parser, and
// ValueError "image-preserving parse requires caller-owned staging" for an
// image-bearing type asked to keep images without staging. A source that is not a
// regular file (after following links) is a failed outcome with
// "source_unreadable"; every other expected data failure is an outcome as well.
ParseOutcome parse_file(const std::string& path, const std::string& file_type,
                        ConversionFidelity fidelity = ConversionFidelity::TEXT_ONLY,
                        const std::optional<ParseStaging>& staging = std::nullopt);

}  // namespace kavri::file_parser
