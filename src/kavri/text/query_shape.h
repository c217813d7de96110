// The query shape classifier: decides, before any keyword extraction or model call,
// whether raw search text is a plain grep query.
//
// classify_query_shape reads the whole stripped query against a small set of
// grammars (an http(s) URL, a `scope::path`, a `field:value` pair, an OR-list of
// plain atoms, one regex token in ripgrep's dialect, a slash-separated path, a code
// symbol or constant). A pure shape lets query planning search its literals or its
// one pattern directly; text that mixes a pattern with words stays "semantic"; a
// pattern that would match almost everything is "too_broad" and carries the degrade
// reason the caller reports. Query planning calls it on every request, and the web
// search pipeline uses it to tell an exact web query.
//
// Classification is a pure function of the text: no configuration, no I/O, no
// logging, and every scan is linear in the length of the query. Safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::query_shape {

// The degrade reasons of a refused query; they reach result pages.
inline constexpr std::string_view TOO_BROAD_OR_LITERALS = "too_broad_or_literals";
inline constexpr std::string_view TOO_BROAD_REGEX = "too_broad_regex";

// The verdict of the classifier. `kind` is one of "semantic", "url_literal",
// "literal", "fielded_literal", "or_literals", "too_broad", "regex" and
// "path_literal" (stable vocabulary: planners record it in plan metadata).
struct QueryShape {
  std::string kind;
  bool is_pure_grep = false;
  // Fixed strings to search: trimmed, de-duplicated, in order of first appearance.
  std::vector<std::string> literals;
  // Exactly one pattern in ripgrep's syntax for kind "regex"; empty otherwise.
  std::vector<std::string> regex_patterns;
  // The lower-cased field name of a `field:value` query.
  std::optional<std::string> field;
  // Set only for kind "too_broad".
  std::optional<std::string> degrade_reason;

  bool operator==(const QueryShape&) const = default;
};

// Classifies raw search text; returns a shape for every text and never fails.
QueryShape classify_query_shape(std::string_view query);

namespace detail {

// How ripgrep reads one regex-looking token: "literal" (a regex reading is
// impossible or almost surely not what was typed, so search it as fixed text),
// "unsupported" (a construct ripgrep refuses: lookaround, atomic groups,
// conditionals, backreferences, \Z) or "regex". Accepts any text; offsets and
// lengths count code points.
std::string regex_reading(std::string_view query);

// The index of the "]" closing the class whose "[" stands at code point `start`;
// none when the class is not closed. Classes nest, as in ripgrep.
std::optional<std::size_t> class_end(std::u32string_view query, std::size_t start);

// Whether the text between a class's outer brackets is a word (`tool.poetry`,
// `[package]`).
bool class_body_reads_as_word(std::u32string_view body);

// Whether the whole token is one class whose body is a word: a TOML or INI section
// header such as `[tool.poetry]`.
bool is_bracketed_word(std::u32string_view query);

}  // namespace detail

}  // namespace kavri::query_shape
