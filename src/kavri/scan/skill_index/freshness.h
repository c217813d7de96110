// The comparison of a root's current listing of manifests with the `files` rows of
// its skill index, and the one rule that decides what a search serves from it.
//
// A manifest is trusted only while its identity (size, modification time and
// status-change time in nanoseconds) equals the identity its row recorded; a
// same-size rewrite that restored the modification time still moves the change
// time. The index's freshness check (built later, with skill search) makes a
// report; skill search's nomination and the index status report both ask its
// state(), so the status a user sees is the state a search would serve: "fresh",
// "partial" (unchanged manifests come from the index, the others are read
// directly) or "stale" (the root is searched without the index).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kavri::skill_index {

// One comparison, never updated; a later check makes a new report.
struct FreshnessReport {
  std::size_t listed = 0;   // manifests in the listing
  std::size_t indexed = 0;  // rows of the index's files table
  // Listed manifests without a row, in listing order (a listed path outside the
  // root counts here, as listed).
  std::vector<std::filesystem::path> missing_paths;
  // Listed manifests whose row records another identity, or whose identity cannot
  // be read, in listing order.
  std::vector<std::filesystem::path> stale_paths;
  // The files row ids of stale_paths, in the same order.
  std::vector<std::int64_t> stale_rows;
  // Row ids whose path is in no listed manifest, ascending.
  std::vector<std::int64_t> extra_rows;

  std::size_t missing() const noexcept { return missing_paths.size(); }
  std::size_t stale() const noexcept { return stale_paths.size(); }
  std::size_t extra() const noexcept { return extra_rows.size(); }
  bool fresh() const noexcept { return missing() == 0 && stale() == 0 && extra() == 0; }
  // The listed manifests the index does not describe: missing, then stale.
  std::vector<std::filesystem::path> unknown() const;
  // The rows that describe no listed manifest as it now is: stale, then extra.
  std::vector<std::int64_t> excluded_rows() const;

  // "stale" when more manifests are unknown than unknown_limit (one plan's file
  // budget for reading manifests directly), else "fresh" when fresh(), else
  // "partial". Extra rows never make a root stale.
  std::string_view state(std::int64_t unknown_limit) const noexcept;
};

}  // namespace kavri::skill_index
