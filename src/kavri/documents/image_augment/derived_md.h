// Image description blocks written inline into the derived Markdown of converted
// documents, and the image references of a derived body.
//
// The block format version lives here: the augmentation contract
// (image_augment/state) hashes it, so raising it marks every stored description
// set as outdated and has every document described again. The refs hash of a body
// digests the document's own image references (never those quoted inside
// description blocks); store upkeep calls legacy_refs_to_entry_refs when it moves a
// legacy container's body into an entry, so its augmentation stays current.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kavri::image_augment::derived_md {

// Format version of the inline description blocks.
inline constexpr int BLOCK_FORMAT_VERSION = 3;

// "images/<generation>/": the prefix of a generation's references in an entry.
std::string generation_prefix(std::string_view generation);

// Whether a line is one of the document's own image-reference lines: not quoted
// (">" after leading white space) and holding "![" or, in any case, "<img".
bool is_image_ref_line(std::string_view line);

// Each byte of the UTF-8 text as "%XX" (upper-case hex) except ASCII letters,
// digits and "_.-~/".
std::string percent_encode(std::string_view text);

// The body with every line that is exactly one standard image reference under
// `prefix` normalized: its URL percent-encoded when it holds white space, "%", "#"
// or "?", or when the reference reader would not read it back as written.
std::string normalize_generation_image_urls(std::string_view content, std::string_view prefix);

// The refs hash over the URLs of the document's own image references.
std::string document_refs_hash(std::string_view content);

// A legacy container body rewritten to the entry layout: references under
// ".kavri.d/<source_name>.kavri.images/<generation>/" (as written or encoded) point
// at "images/<generation>/" instead. The refs hash comes back recomputed when the
// recorded one described the legacy body, else as recorded. An empty generation
// returns both inputs unchanged.
std::pair<std::string, std::string> legacy_refs_to_entry_refs(std::string_view content, std::string_view source_name,
                                                              std::string_view generation,
                                                              std::string_view recorded_refs_hash);

}  // namespace kavri::image_augment::derived_md
