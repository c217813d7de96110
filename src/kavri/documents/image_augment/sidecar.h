// The vision sidecar of a native Markdown file: the `vision.md` member of the file's
// entry, where the OCR transcripts and vision-model descriptions of the images the
// file references are kept, so that a file a person wrote is never changed.
//
// The text is an ordinary Markdown document with one section per image; programs
// read only its HTML comments (a header with the revision of the Markdown file it
// describes, and one fence per block, as key="value" attributes) and a few marked
// body lines. The reader is tolerant: a damaged or hand-edited file reads as far as
// it can, with defaults for the rest, and never fails.
//
// Callers: the native Markdown augmentation builds records, reads the previous
// sidecar (hand-edited blocks are reused untouched) and publishes with
// write_sidecar_atomic; the conversion cache's freshness and re-stamping read the
// header; store upkeep reads blocks and writes migrated sidecars; the lexical
// index's file universe reads headers. Writers hold the Markdown file's exclusive
// source artifact lock; write_sidecar_atomic takes no lock of its own.
//
// The conversion cache reads sidecar headers through its install_sidecar_reader
// seam. This module installs its reader there while the program starts (a static
// registration in sidecar.cpp); install_conversion_cache_reader() does the same
// explicitly, for an entry point that wants it regardless of what the linker keeps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/documents/conversion_cache/conversion_cache.h"

namespace kavri::image_augment::sidecar {

using conversion_cache::SIDECAR_FORMAT_VERSION;

inline constexpr std::string_view OCR_SECTION_HEADER = "### Text (OCR)";

// One image of the Markdown file. (line, image) is the block's key.
struct SidecarBlock {
  std::int64_t line = 0;
  std::string image;
  std::string image_hash;
  std::int64_t image_bytes = 0;
  std::string context_digest;
  std::int64_t context_digest_scheme = 1;
  std::string ocr_model;
  std::string vlm_model;
  std::string confidence_vlm;
  double confidence_ocr = 0.0;
  std::string source = "vlm";
  bool user_edited = false;
  std::string description;
  std::string ocr_text;
  std::string section;
  std::string caption;
  std::string image_path_display;

  bool operator==(const SidecarBlock&) const = default;
};

// A whole sidecar. The five source_* stat fields are the recorded fingerprint of the
// Markdown file (-1: not recorded). generated_at and magic are the volatile fields: a
// serialization fills them only when they are empty, and a record read from a file
// keeps the file's values.
struct VisionSidecar {
  std::int64_t version = 1;
  std::string md_name;
  std::string generated_at;
  std::int64_t sidecar_model_epoch = SIDECAR_FORMAT_VERSION;
  std::int64_t source_size = -1;
  std::int64_t source_mtime_ns = -1;
  std::int64_t source_ctime_ns = -1;
  std::int64_t source_device = -1;
  std::int64_t source_inode = -1;
  std::string source_sha256;
  std::string augmentation_contract;
  std::string magic;
  std::vector<SidecarBlock> blocks;

  bool operator==(const VisionSidecar&) const = default;
};

// ---- format ---------------------------------------------------------------------

// Reads a sidecar's whole text (valid UTF-8). Never fails on malformed content:
// what cannot be read keeps its default; an open fence without a close is skipped
// with the warning "Unclosed kavri:block at offset <n>".
VisionSidecar parse_sidecar(std::string_view content);
// The complete file text. Reads the clock and the random source only for an empty
// generated_at or magic; the record is not changed. Attribute values are written
// verbatim: a double quote or "-->" inside one does not read back unchanged.
std::string serialize_sidecar(const VisionSidecar& sidecar);
// 12 characters of unpadded URL-safe Base64 over 9 random bytes.
std::string generate_magic();

// The header fields the conversion cache's freshness reads.
conversion_cache::VisionSidecar header_of(const VisionSidecar& sidecar);
// The recorded fingerprint of the Markdown file.
conversion_cache::SourceFingerprint recorded_fingerprint(const VisionSidecar& sidecar) noexcept;

namespace detail {
// One block's text without a final line feed; md_name names the owning file.
std::string serialize_block(const SidecarBlock& block, std::string_view md_name);
// Now in UTC, whole seconds: 2026-03-01T09:30:05+00:00.
std::string now_iso();
// The text without the generated_at and magic header attributes (and the line feed
// and five spaces before each).
std::string stable_sidecar_view(std::string_view text);
// key -> value of one comment's attribute text; a later key replaces an earlier one.
std::map<std::string, std::string, std::less<>> parse_kv_attrs(std::string_view raw);
std::int64_t safe_int(std::string_view val, std::int64_t fallback = 0);
double safe_float(std::string_view val, double fallback = 0.0);
bool safe_bool(std::string_view val);
}  // namespace detail

// ---- files ------------------------------------------------------------------------

// The sidecar path of a Markdown file (its entry's vision.md); none when no
// available store owns the file.
std::optional<std::string> sidecar_path_for(const std::string& md_path,
                                            conversion_cache::StoreResolver* resolver = nullptr);
// The parsed sidecar; none (silently) when the file is missing, and none after a
// warning when it cannot be read, is not valid UTF-8 or fails to parse. Follows a
// symbolic link: callers that need a regular file test that first.
std::optional<VisionSidecar> read_sidecar(const std::string& sidecar_path);
// Publishes the sidecar atomically (a ".vision-*.tmp" file, 0600, in the entry
// directory, synced and renamed over the target) and removes the entry's orphan
// mark. When the file on disk already says the same apart from generated_at and
// magic, nothing is written (the mark stays) and the answer is true. False after
// one warning on any failure, never raised; the temporary file is removed, and a
// failure before the rename leaves the previous sidecar in place.
bool write_sidecar_atomic(const std::string& sidecar_path, const VisionSidecar& sidecar);

// Installs read_sidecar as the conversion cache's sidecar reader; returns the
// reader it replaced.
conversion_cache::SidecarReader install_conversion_cache_reader();

}  // namespace kavri::image_augment::sidecar
