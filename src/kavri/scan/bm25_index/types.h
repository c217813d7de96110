// The value records and errors that every part of the lexical nomination index
// shares: the store's schema identity, the kinds of stored rows, what passes
// between the store, the nomination front, the index commands and the building
// side, and the two ways the index declines a request.
//
// The index only names files for a real ripgrep scan to verify, so these records
// hold file facts, scopes, candidate lists and counts, never text or scores.
// Nothing here checks its fields; the operations that consume a record reject
// what they cannot serve. The building side builds an IndexedFile per stored file
// and fills an IndexStats per build; the nomination front builds scopes and
// clauses; the store returns nomination results and statistics.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/scan/bm25_index/row_state.h"
#include "kavri/rt/errors.h"

namespace kavri::bm25_index::types {

using row_state::RowState;

// The identity of the current store schema (metadata key schema_version).
inline constexpr std::string_view SCHEMA_VERSION = "bm25-13";

// The kind of a stored row, kept in the store as its text ("main", "cache_md",
// "vision_md"). A derived row (CACHE_MD, VISION_MD) carries a virtual path under
// .kavri/derived/ and names its owner in owner_path.
enum class FileKind { MAIN, CACHE_MD, VISION_MD };

std::string_view file_kind_value(FileKind kind) noexcept;
std::optional<FileKind> parse_file_kind(std::string_view value) noexcept;

// One file row as stored by the index.
struct IndexedFile {
  std::string path{};
  FileKind kind = FileKind::MAIN;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::string ext{};
  std::string owner_path{};
  std::string vision_contract{};
  std::optional<std::int64_t> nul_offset{};
  RowState state{};

  friend bool operator==(const IndexedFile&, const IndexedFile&) = default;
};

// Everything a backend needs to reproduce ripgrep's file-set semantics. Each field
// narrows the selection; an absent field, an empty list and a false flag narrow
// nothing. Path and extension comparisons are case-sensitive, like ripgrep's globs.
struct ScanScope {
  std::optional<std::string> ext{};
  std::vector<FileKind> kinds{FileKind::MAIN};
  bool exclude_dotfiles = false;
  std::optional<std::string> owner_ext{};
  std::vector<std::string> exclude_exts{};
  std::vector<std::string> path_prefixes{};
  std::optional<std::string> vision_contract{};

  friend bool operator==(const ScanScope&, const ScanScope&) = default;
};

// One term's exact-token statistics from one stored snapshot.
struct TermFrequency {
  std::string term{};
  std::int64_t tf = 0;
  std::int64_t df = 0;
  std::optional<double> idf{};

  friend bool operator==(const TermFrequency&, const TermFrequency&) = default;
};

// The term statistics of one scope, read from one stored snapshot.
struct TermStatistics {
  std::int64_t documents = 0;
  std::int64_t unavailable_documents = 0;
  std::vector<std::string> unreadable_paths{};
  bool complete = false;
  std::vector<TermFrequency> terms{};

  friend bool operator==(const TermStatistics&, const TermStatistics&) = default;
};

// One keyword's necessary posting terms; clauses are ORed. facet is "tri" or "cjk".
struct NominationClause {
  std::string facet{};
  std::vector<std::string> terms{};

  friend bool operator==(const NominationClause&, const NominationClause&) = default;
};

// File candidates and the same-snapshot rg-universe denominator.
struct NominationResult {
  std::vector<std::string> paths{};
  std::int64_t universe_count = 0;
  std::vector<std::string> read_errors{};
  std::int64_t candidate_bytes = 0;
  std::int64_t always_nominate_count = 0;

  friend bool operator==(const NominationResult&, const NominationResult&) = default;
};

// What a build produced. The one mutable record: a build creates it with root and
// backend and fills the rest as it learns them.
struct IndexStats {
  std::string root{};
  std::string backend{};
  std::int64_t files = 0;
  std::int64_t bytes_indexed = 0;
  std::int64_t reindexed_bytes = 0;
  std::int64_t added = 0;
  std::int64_t updated = 0;
  std::int64_t removed = 0;
  std::int64_t skipped_binary = 0;
  std::int64_t read_errors = 0;
  bool build_complete = true;
  std::string schema_version{SCHEMA_VERSION};
  double built_at = 0.0;
  std::int64_t store_bytes = 0;
  std::vector<std::pair<std::string, std::int64_t>> largest_files{};

  friend bool operator==(const IndexStats&, const IndexStats&) = default;
};

// The index cannot serve this request; ripgrep answers it instead. An expected
// decline, never a fault: it derives from the general error type and not from
// RuntimeError, so handlers that guard a failing ripgrep scan (they catch runtime
// errors) never swallow it and report a healthy ripgrep as broken.
class IndexUnavailable : public rt::Error {
 public:
  explicit IndexUnavailable(std::string reason, std::exception_ptr cause = nullptr)
      : rt::Error(reason), reason_(std::move(reason)), cause_(std::move(cause)) {}
  const std::string& reason() const noexcept { return reason_; }
  // The underlying failure (a database or operating-system error), when one caused it.
  const std::exception_ptr& cause() const noexcept { return cause_; }
  const char* type_name() const noexcept override { return "IndexUnavailable"; }

 private:
  std::string reason_;
  std::exception_ptr cause_;
};

// A sound nomination stopped after proving that its cost limit was exceeded.
// reason_code is "candidate_budget" or "candidate_ratio".
class NominationBudgetExceeded : public IndexUnavailable {
 public:
  NominationBudgetExceeded(std::string reason_code, std::int64_t budget_limit,
                           std::int64_t observed_lower_bound, std::int64_t universe_count);
  const std::string& reason_code() const noexcept { return reason_code_; }
  std::int64_t budget_limit() const noexcept { return budget_limit_; }
  std::int64_t observed_lower_bound() const noexcept { return observed_lower_bound_; }
  std::int64_t universe_count() const noexcept { return universe_count_; }
  const char* type_name() const noexcept override { return "NominationBudgetExceeded"; }

 private:
  std::string reason_code_;
  std::int64_t budget_limit_;
  std::int64_t observed_lower_bound_;
  std::int64_t universe_count_;
};

// Why KAVRI_BM25_INDEX_BACKEND=<backend> enables nothing, in the user's value.
// The index commands raise the text as a configuration error.
std::string unknown_backend_reason(std::string_view backend);

}  // namespace kavri::bm25_index::types
