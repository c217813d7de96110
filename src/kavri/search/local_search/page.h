// Page composition: the one owner of the ordered, capped page of a local finalize
// call, from the kernel's finalize result to the published page.
//
// A page is the first `top_k` rows of one ordered list. PageComposition is the only
// place that knows that ceiling, that list order is page order, which files the
// structural stages placed (typed Placement facts, from which the protected set is
// derived, never from diagnostic keys), the page difference each stage made, and
// that a stage running after the terminal weak-tail gate must cross that gate again
// before its page is published.
//
// The local finalize stage creates one composition per call and drives it: the
// early rescues through `apply` while the overflow past the page is held
// (`hold_overflow`), the enrichment and promotion stages after `release_overflow`,
// the kernel's final page through `set_rows`, the bounded promotions through
// `apply`, the terminal gate through `pass_terminal_gate`, and every later stage
// through `publish_late`, which publishes the stage's page only when the late gate
// lets it through and otherwise keeps the accepted page. Structural stages report
// their work as a StageOutcome; the late arbitration stages are handed
// `protected_files()`.
//
// The composition never sorts, never reads a score, never creates or changes a
// row, and never fills a slot a gate emptied. It belongs to one call's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/core/models/models.h"

namespace kavri::local_search::page {

using models::SearchResult;
using Rows = std::vector<SearchResult>;

// Why a structural stage put a file on the page.
enum class PlacementKind {
  COUNTERPART,
  RELATION,
  NEIGHBOR,
  PRESENT_PROMOTION,
  CRASH_FRAME,
  COMPANION,
  REASONING,
  QUERY_NAMED,
  PROMOTED,
  INSERTED,
};

// Every member, in declaration order.
inline constexpr PlacementKind ALL_PLACEMENT_KINDS[] = {
    PlacementKind::COUNTERPART, PlacementKind::RELATION,    PlacementKind::NEIGHBOR,
    PlacementKind::PRESENT_PROMOTION, PlacementKind::CRASH_FRAME, PlacementKind::COMPANION,
    PlacementKind::REASONING,   PlacementKind::QUERY_NAMED, PlacementKind::PROMOTED,
    PlacementKind::INSERTED,
};

// The kind's value, as diagnostics and traces carry it ("promoted_present",
// "rescued", "hint", ...).
std::string_view value(PlacementKind kind) noexcept;
// The diagnostic key a stage lists the files it placed for this kind under: the
// value followed by "_files".
std::string diag_key(PlacementKind kind);
// A kind compares equal to its value.
inline bool operator==(PlacementKind kind, std::string_view text) noexcept { return value(kind) == text; }

// Every kind but CRASH_FRAME and COMPANION: the files that late code arbitration
// may not displace. Computed as all kinds less those two, so a kind added later is
// protected.
const std::set<PlacementKind>& arbitration_protected_kinds();

// One stage's fact that a file was placed for a reason.
struct Placement {
  std::string file_path;
  PlacementKind kind = PlacementKind::INSERTED;

  bool operator==(const Placement&) const = default;
  auto operator<=>(const Placement&) const = default;
};

struct PlacementHash {
  std::size_t operator()(const Placement& placement) const noexcept;
};

// What a structural finalize stage returns.
struct StageOutcome {
  Rows rows;
  nlohmann::ordered_json diag = nlohmann::ordered_json::object();
  std::vector<Placement> placements;
};

// The file_path of every placement of that kind, in order, duplicates kept. A stage
// lists its placed files under diag_key(kind) from exactly this.
std::vector<std::string> placement_files(const std::vector<Placement>& placements, PlacementKind kind);

// (accepted page, selected list) -> (page to publish, quality record).
using LateGate = std::function<std::pair<Rows, nlohmann::ordered_json>(const Rows& accepted, const Rows& selected)>;
// Applied to every list adopted from a caller, so a stage-made row never reaches a
// gate or the page carrying its seat as evidence.
using OwnEvidence = std::function<Rows(const Rows& rows)>;

// The late gate the local finalize stage binds: the kernel's
// validate_late_selected_page for the request's query and top_k, never letting raw
// evidence override a low rerank verdict; its quality record is {"enabled",
// "dropped", "restored_fallback"}.
LateGate validated_late_gate(std::string query, std::int64_t top_k);

// The page membership a stage changed: the page files after that were not page
// files before (in their order after), and those before that are gone (in their
// order before). A pure reorder records two empty lists.
struct PageDiff {
  std::string stage;
  std::vector<std::string> inserted_files;
  std::vector<std::string> removed_files;

  bool operator==(const PageDiff&) const = default;
  nlohmann::ordered_json to_json() const;
};

class PageComposition {
 public:
  // The list starts as own_evidence(rows) (a plain copy when none is given).
  PageComposition(const Rows& rows, std::int64_t top_k, LateGate late_gate, OwnEvidence own_evidence = {},
                  bool capture_diffs = false);

  std::int64_t top_k() const noexcept { return top_k_; }
  // Copies: the whole list (page first, then the tail) and the first top_k rows.
  Rows rows() const;
  Rows page() const;
  // One record per apply and per publish_late while diff capture is on.
  const std::vector<PageDiff>& late_sources() const noexcept { return late_sources_; }

  // Narrows the list to the page; the rows past top_k wait for release_overflow.
  void hold_overflow();
  // Appends the held rows, unchanged and in their order, behind the current list.
  void release_overflow();
  // Replaces the list at a kernel boundary; no placements, no diff.
  void set_rows(const Rows& rows);
  // Adopts the page that crossed the terminal weak-tail gate; from now on the page
  // changes only through publish_late.
  void pass_terminal_gate(const Rows& rows);
  // Adopts a stage's list and records its placements (all of them, on the page or
  // not) and, with capture on, its page diff.
  void apply(const std::string& stage, const Rows& rows, const std::vector<Placement>& placements = {});
  // Publishes a stage that runs after the terminal gate: the late gate decides
  // between the stage's page and the accepted one, its quality record goes into
  // diag["terminal_quality"], and only placements whose files made the published
  // page are recorded.
  void publish_late(const std::string& stage, const Rows& selected, nlohmann::ordered_json& diag,
                    const std::vector<Placement>& placements = {});

  // Placed files in record order, each once, optionally of one stage and of some kinds.
  std::vector<std::string> placed_files(const std::optional<std::string>& stage = std::nullopt,
                                        const std::optional<std::set<PlacementKind>>& kinds = std::nullopt) const;
  // Every file ever placed with a protected kind, on the page now or not.
  std::set<std::string> protected_files() const;

 private:
  void require_ungated(const std::string& operation) const;
  void record(const std::string& stage, const std::vector<Placement>& placements);
  void capture(const std::string& stage, const std::optional<std::vector<std::string>>& before);
  std::optional<std::vector<std::string>> snapshot(const Rows& rows) const;

  std::int64_t top_k_;
  OwnEvidence own_evidence_;
  Rows rows_;
  std::optional<Rows> overflow_;  // absent: nothing held; empty: an empty hold
  LateGate late_gate_;
  bool capture_diffs_ = false;
  std::vector<std::pair<std::string, Placement>> placements_;
  bool gated_ = false;
  std::vector<PageDiff> late_sources_;
};

namespace detail {
// The distinct file paths of the first top_k rows, in order of first occurrence.
std::vector<std::string> members(const Rows& rows, std::int64_t top_k);
}  // namespace detail

}  // namespace kavri::local_search::page
