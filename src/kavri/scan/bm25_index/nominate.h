// The nomination front: what a search request sees of the lexical index. It turns
// the request's shape (keywords, file type, auxiliary mode, vision contract,
// targets) into scan scopes and keyword clauses, declines the shapes the index
// cannot reproduce, and hands the rest to the store's batched nomination.
//
// Nomination is sound for a later real ripgrep pass over every candidate: the index
// only answers "which files may match?", never with evidence. A keyword the index
// cannot express makes the whole request unsafe, since keywords are alternatives
// and dropping one would lose files. Every refusal is IndexUnavailable (or the
// absent result of compile_nomination_keywords and nominate_scopes); the search
// step records the reason and lets the full ripgrep scan answer.
//
// The search step's index attempt calls, in order: check_serviceable;
// reject_nested_targets once it found the indexed root; scope_for after opening
// the store (it splits the scope into a main scope and, when other kinds remain,
// an auxiliary one); real_relative for each explicitly named file; nominate_scopes.
// The query planner's term-statistics lookup calls scope_for with aux mode "none".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/scan/bm25_index/types.h"

namespace kavri::bm25_index::nominate {

using sqlite_backend::SqliteBm25Backend;
using types::NominationClause;
using types::NominationResult;
using types::ScanScope;

// Refuses an aux mode outside none/cache_glob/cache_and_vision, any path filter
// (--glob/--iglob) and any include pattern, in that order.
void check_serviceable(std::string_view aux_mode, const std::vector<std::string>& path_filters,
                       const std::vector<std::string>& include_patterns);

// Refuses a target that lies inside another target (after ~ expansion and link
// resolution): ripgrep bypasses ignore rules for a path named on its command line,
// which the index's file universe cannot reproduce. Equal targets are fine.
void reject_nested_targets(const std::vector<std::string>& targets);

// The combined scan scope of a request. `root` is the indexed root, absolute with
// links resolved. A target equal to the root clears the prefixes; one outside the
// root is refused; a file type that is a glob is refused.
ScanScope scope_for(const std::optional<std::string>& file_type, std::string_view aux_mode,
                    const std::optional<std::string>& vision_contract, const std::filesystem::path& root,
                    const std::vector<std::string>& targets);

// The root-relative path of `path` (absolute, links resolved) spelled as the
// directory listings spell it, so a target typed "sub" selects stored "Sub/" rows
// on a case-insensitive filesystem. Absent when the path is not below the root,
// a listing fails, or a component matches no entry or several only by case.
std::optional<std::string> real_relative(const std::filesystem::path& root, const std::filesystem::path& path);

// One clause per normalized keyword: the trigrams of its superset fold, or for a
// one- or two-character CJK keyword the keyword itself. Absent (unsafe) when no
// keyword is left or one cannot be expressed.
std::optional<std::vector<NominationClause>> compile_nomination_keywords(const std::vector<std::string>& keywords);

struct NominateOptions {
  // Root-relative paths the request names explicitly.
  std::vector<std::string> required_paths{};
  std::optional<std::int64_t> max_candidates{};
  std::optional<double> max_candidate_ratio{};
  std::optional<double> timeout_sec{};
  SqliteBm25Backend::CostMap* cost = nullptr;
};

// One result per scope, in order, or absent when the keywords cannot be served
// (then no statement runs). Whatever the store raises passes through unchanged.
std::optional<std::vector<NominationResult>> nominate_scopes(SqliteBm25Backend& backend,
                                                             const std::vector<std::string>& keywords,
                                                             const std::vector<ScanScope>& scopes,
                                                             const NominateOptions& options = {});

}  // namespace kavri::bm25_index::nominate
