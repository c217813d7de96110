// File description channel: code searches rank their candidate files by what each
// file says about itself.
//
// The fusion stage hands one pool of candidate chunks to
// build_file_description_channel. The channel groups the chunks by a lexical file
// identity under the search root (canonical_relative_path), picks one representative
// chunk per file (representative_index), takes a bounded LF-joined text snapshot of
// the decoded lines the request already holds (decoded_lines_prefix), has the file
// described by the source describer, and ranks the described files by BM25 of the
// masked query. The result is atomic: a full ranking or a typed status; a passed
// deadline never publishes a partial ranking and never leaves partial writes in the
// request's description cache (entries are staged and committed at the end).
//
// Descriptions are query-independent, so they are cached twice: per request
// (DescriptionCache, owned by the local filesystem source for one pipeline run and
// written only here) and, for rank_files_by_description, which reads files from the
// tree itself, per root in a bounded process cache keyed by path, mtime and size.
//
// What a file's description is, and which files may have one, is the source
// describer's business (SourceDescriber); without one the channel is not offered.
// Nothing here calls a model, and the channel never touches the file system.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/models/models.h"
#include "kavri/rt/deadline.h"

namespace kavri::local_search::file_desc {

inline constexpr std::string_view FILE_DESC_ARM_ENV = "KAVRI_EXPERIMENT_FILE_DESC_ARM";
inline constexpr double FILE_DESC_ALPHA = 0.1;
inline constexpr std::string_view FILE_DESC_REPRESENTATION_VERSION = "decoded-lines-lf-utf8-prefix-v1";
inline constexpr std::string_view FILE_DESC_REPRESENTATIVE_VERSION = "max-lexical-stable-coordinate-content-v1";
// Budget of a description's text, in UTF-8 bytes.
inline constexpr std::int64_t DESC_READ_BYTES = 65536;
// The per-root tree cache: at most this many roots, at most this many files a call.
inline constexpr std::size_t DESC_CACHE_ROOTS = 8;
inline constexpr std::size_t DESC_MAX_FILES = 6000;

using Lines = std::vector<std::string>;
using Families = std::vector<std::string>;

// What a file's self-description is and which files may have one. eligibility_reason
// gives "eligible" or why the path may not be described; describe gives the
// description of a root-relative path and its text (possibly empty).
struct SourceDescriber {
  std::function<std::string(const std::string& rel_path, const Families& families)> eligibility_reason;
  std::function<std::string(const std::string& rel_path, const std::string& text)> describe;

  explicit operator bool() const { return eligibility_reason && describe; }
};

// The describer linked into this program; empty while no self-description stage is,
// and then the fusion stage reports the channel "unavailable".
SourceDescriber linked_source_describer();

// ---- Request description cache ----------------------------------------------------------

struct DescriptionCacheKey {
  std::string root_id;
  std::string file_id;
  std::string representation_version{FILE_DESC_REPRESENTATION_VERSION};

  friend auto operator<=>(const DescriptionCacheKey&, const DescriptionCacheKey&) = default;
};

struct CachedFileDescription {
  std::string description;  // never blank
  std::string prefix_sha256;
  std::int64_t prefix_utf8_bytes = 0;  // 1..DESC_READ_BYTES

  friend bool operator==(const CachedFileDescription&, const CachedFileDescription&) = default;
};

using DescriptionCache = std::map<DescriptionCacheKey, CachedFileDescription>;

// ---- Identities and text snapshot ------------------------------------------------------

// The search root, absolute (against the current directory when relative) and
// lexically normalized; symbolic links are kept as written.
std::string canonical_root_id(const std::filesystem::path& query_root);
// file_path (absolute, or relative to the root) as a normalized root-relative path;
// none when it does not name something strictly inside the root. Lexical only.
std::optional<std::string> canonical_relative_path(const std::filesystem::path& query_root,
                                                   std::string_view file_path);

struct Utf8Prefix {
  std::string text;    // whole code points, at most the budget in bytes
  bool whole = false;  // the whole text was kept
};
Utf8Prefix append_utf8_prefix(std::string_view text, std::int64_t remaining);

struct TextSnapshot {
  std::string text;
  std::string sha256;  // hex digest of exactly text's bytes
  std::int64_t utf8_bytes = 0;
};
// The longest prefix of the LF-joined lines of at most DESC_READ_BYTES bytes that
// ends between two code points.
TextSnapshot decoded_lines_prefix(const Lines& lines);

// content_hash of the content, namespaced by the dedup scope when there is one.
std::string candidate_content_key(const models::CandidateChunk& candidate);
// Of the positions (non-empty), the chunk with the highest lexical score, then the
// earliest lines, path, content key and position.
std::size_t representative_index(const std::vector<std::size_t>& indices,
                                 const std::vector<models::CandidateChunk>& candidates);

// ---- The channel -----------------------------------------------------------------------

struct FileDescriptionRecord {
  std::string file_id;
  std::string source_path;
  std::string eligibility_reason;
  std::optional<std::string> description;
  std::optional<std::string> prefix_sha256;
  std::int64_t prefix_utf8_bytes = 0;
  std::optional<double> score;
  std::optional<std::int64_t> rank;
  std::optional<std::int64_t> vote_rank;
  std::optional<std::int64_t> representative_index;
  std::optional<std::string> representative_file_path;
  std::optional<std::int64_t> representative_start_line;
  std::optional<std::int64_t> representative_end_line;
  std::optional<std::string> representative_content_key;
  std::optional<double> representative_lexical_score;

  // The fifteen fields by name, in this order, absent ones as null.
  nlohmann::ordered_json payload() const;
};

// Digest over the described records (by file id) and the representation version.
std::string description_set_hash(const std::vector<FileDescriptionRecord>& records);

struct FileDescriptionChannel {
  // "ready", "insufficient_descriptions", "query_no_terms", "all_zero", "all_equal"
  // or "deadline".
  std::string status;
  std::vector<FileDescriptionRecord> records;
  std::vector<std::int64_t> ranked_representative_indices;  // positions in the candidates, best first
  std::optional<std::string> masked_query_sha256;
  std::optional<std::string> description_set_sha256;
  std::string representation_version{FILE_DESC_REPRESENTATION_VERSION};
  std::string representative_version{FILE_DESC_REPRESENTATIVE_VERSION};
  double alpha = FILE_DESC_ALPHA;

  bool complete() const { return status != "deadline"; }
  nlohmann::ordered_json as_capture_payload() const;
};

// Path as the candidates carry it -> the decoded lines the request read for it (null
// when it read none).
using CachedLines = std::vector<std::pair<std::string, const Lines*>>;

struct ChannelOptions {
  Families families{"js", "python"};
  std::optional<rt::deadline::Deadline> deadline;  // absent: none
  // The clock the deadline is read on; absent: the steady clock.
  std::function<rt::deadline::Deadline::clock::time_point()> clock;
};

// One pass over a fusion pool. Errors of the describer or of BM25 reach the caller and
// leave request_cache untouched.
FileDescriptionChannel build_file_description_channel(const SourceDescriber& describer, const std::string& query,
                                                      const std::filesystem::path& query_root,
                                                      const std::vector<models::CandidateChunk>& candidates,
                                                      const CachedLines& cached_lines,
                                                      DescriptionCache& request_cache,
                                                      const ChannelOptions& options = {});

// ---- Ranking files read from the tree ----------------------------------------------------

struct TreeDescriptions {
  std::vector<std::string> paths;  // the accepted paths as given
  std::vector<std::string> descriptions;
};
// Descriptions of the eligible, readable files among rel_paths (at most
// DESC_MAX_FILES), from the first DESC_READ_BYTES bytes of each, through the per-root
// process cache.
TreeDescriptions tree_descriptions(const SourceDescriber& describer, const std::filesystem::path& query_root,
                                   const std::vector<std::string>& rel_paths, const Families& families);
// The files among rel_paths ranked by BM25 of the query (unmasked) against their
// descriptions: score descending, then path; at most limit, positive scores only.
std::vector<std::pair<std::string, double>> rank_files_by_description(const SourceDescriber& describer,
                                                                      const std::string& query,
                                                                      const std::filesystem::path& query_root,
                                                                      const std::vector<std::string>& rel_paths,
                                                                      const Families& families, std::int64_t limit);

namespace detail {
// The per-root tree cache: how many roots it holds, and emptying it (tests).
std::size_t tree_cache_roots();
void clear_tree_cache();
}  // namespace detail

}  // namespace kavri::local_search::file_desc
