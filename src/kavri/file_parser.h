// The document parsing core: turns one source document into Markdown.
//
// For now this header holds the parse contract values that the conversion cache
// records in an entry's metadata and compares when it decides whether a stored
// body may serve a request: the two output fidelities, the parse statuses and the
// parser contract version. The parse entry itself joins this module later.
#pragma once

#include <optional>
#include <string_view>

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

}  // namespace kavri::file_parser
