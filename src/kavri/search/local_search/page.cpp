/*
 * Implements the ordered row list behind a page and the bookkeeping around it. Lists handed in by
 * a caller go through own_evidence_ before they are stored, gated or published. A one-way flag,
 * gated_, splits the life of a composition: before it, apply and set_rows replace the list freely;
 * after it, those calls throw and publish_late takes over. Placements and page diffs pile up
 * beside the rows, and the protected set is worked out from the placements on demand.
 */
#include "kavri/search/local_search/page.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/rt/errors.h"

namespace kavri::local_search::page {

namespace {

// The clamp makes odd counts harmless: with 5 rows, n = 3 copies 3, n = 8 copies all 5, and a
// negative n gives an empty list rather than a huge unsigned count.
Rows first(const Rows& rows, std::int64_t n) {
  const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(rows.size())));
  return Rows(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
}

// Keeps the order of `files`, not of `other`. Repeats in `files` would survive, but capture passes
// lists that members() has already made distinct.
std::vector<std::string> missing_from(const std::vector<std::string>& files, const std::vector<std::string>& other) {
  const std::unordered_set<std::string> present(other.begin(), other.end());
  std::vector<std::string> out;
  for (const auto& f : files)
    if (!present.contains(f)) out.push_back(f);
  return out;
}

std::string quoted_stage(std::string_view operation, const std::string& stage) {
  return fmt::format("{}('{}')", operation, stage);
}

}  // namespace

// These strings end up in diagnostic keys through diag_key, and some differ from their enumerator
// (REASONING gives "rescued"), so changing one changes the output. The switch has no default; the
// empty string after it is reached just for a value outside the enumeration.
std::string_view value(PlacementKind kind) noexcept {
  switch (kind) {
    case PlacementKind::COUNTERPART: return "counterpart";
    case PlacementKind::RELATION: return "relation";
    case PlacementKind::NEIGHBOR: return "neighbor";
    case PlacementKind::PRESENT_PROMOTION: return "promoted_present";
    case PlacementKind::CRASH_FRAME: return "crash_frame";
    case PlacementKind::COMPANION: return "companion";
    case PlacementKind::REASONING: return "rescued";
    case PlacementKind::QUERY_NAMED: return "hint";
    case PlacementKind::PROMOTED: return "promoted";
    case PlacementKind::INSERTED: return "inserted";
  }
  return "";
}

std::string diag_key(PlacementKind kind) { return std::string(value(kind)) + "_files"; }

// Built once on first use and shared by reference afterwards. A new kind must also be added to
// ALL_PLACEMENT_KINDS, or it is missing here.
const std::set<PlacementKind>& arbitration_protected_kinds() {
  static const std::set<PlacementKind> kinds = [] {
    std::set<PlacementKind> all(std::begin(ALL_PLACEMENT_KINDS), std::end(ALL_PLACEMENT_KINDS));
    all.erase(PlacementKind::CRASH_FRAME);
    all.erase(PlacementKind::COMPANION);
    return all;
  }();
  return kinds;
}

std::size_t PlacementHash::operator()(const Placement& placement) const noexcept {
  return std::hash<std::string>{}(placement.file_path) * 31 + static_cast<std::size_t>(placement.kind);
}

std::vector<std::string> placement_files(const std::vector<Placement>& placements, PlacementKind kind) {
  std::vector<std::string> out;
  for (const auto& p : placements)
    if (p.kind == kind) out.push_back(p.file_path);
  return out;
}

// The query is moved into the closure, so the gate stays valid after the caller's string is gone.
LateGate validated_late_gate(std::string query, std::int64_t top_k) {
  return [query = std::move(query), top_k](const Rows& accepted, const Rows& selected) {
    auto [page, quality] = kernel::validate_late_selected_page(query, accepted, selected, top_k, false);
    return std::pair<Rows, nlohmann::ordered_json>(std::move(page), quality.to_json());
  };
}

nlohmann::ordered_json PageDiff::to_json() const {
  return {{"stage", stage}, {"inserted_files", inserted_files}, {"removed_files", removed_files}};
}

namespace detail {

// The cap counts rows, not files: for rows a, a, b and top_k 2 the result is just a, since b sits
// in the third row.
std::vector<std::string> members(const Rows& rows, std::int64_t top_k) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(top_k, 0, static_cast<std::int64_t>(rows.size())));
  for (std::size_t i = 0; i < n; ++i)
    if (seen.insert(rows[i].file_path).second) out.push_back(rows[i].file_path);
  return out;
}

}  // namespace detail

// Members initialize in declaration order, so own_evidence_ must stay declared ahead of rows_,
// whose initializer calls it. An empty own_evidence becomes an identity copy, which spares later
// calls a check. late_gate gets no such default; calling an empty one in publish_late throws
// std::bad_function_call.
PageComposition::PageComposition(const Rows& rows, std::int64_t top_k, LateGate late_gate, OwnEvidence own_evidence,
                                 bool capture_diffs)
    : top_k_(top_k),
      own_evidence_(own_evidence ? std::move(own_evidence) : OwnEvidence([](const Rows& r) { return r; })),
      rows_(own_evidence_(rows)),
      late_gate_(std::move(late_gate)),
      capture_diffs_(capture_diffs) {}

Rows PageComposition::rows() const { return rows_; }

Rows PageComposition::page() const { return first(rows_, top_k_); }

void PageComposition::require_ungated(const std::string& operation) const {
  if (gated_) throw rt::RuntimeError(operation + " after the terminal weak-tail gate; use publish_late");
}

void PageComposition::hold_overflow() {
  require_ungated("hold_overflow");
  if (overflow_) throw rt::RuntimeError("overflow already held");
  // With 12 rows and top_k 10, 10 stay and 2 are held. With 10 rows or fewer the hold is empty but
  // still engaged, so a second hold throws and a release succeeds.
  const auto split = static_cast<std::ptrdiff_t>(
      std::clamp<std::int64_t>(top_k_, 0, static_cast<std::int64_t>(rows_.size())));
  overflow_ = Rows(rows_.begin() + split, rows_.end());
  rows_.erase(rows_.begin() + split, rows_.end());
}

void PageComposition::release_overflow() {
  require_ungated("release_overflow");
  if (!overflow_) throw rt::RuntimeError("no overflow held");
  // Held rows come back as they were: no own-evidence pass, no de-duplication
  // against what the stages meanwhile put on the page.
  rows_.insert(rows_.end(), overflow_->begin(), overflow_->end());
  // Held rows close up behind whatever is there: if stages cut a page of 10 to 8, two held rows
  // now fall inside the first 10.
  overflow_.reset();
}

void PageComposition::set_rows(const Rows& rows) {
  require_ungated("set_rows");
  rows_ = own_evidence_(rows);
}

void PageComposition::pass_terminal_gate(const Rows& rows) {
  require_ungated("pass_terminal_gate");
  rows_ = own_evidence_(rows);
  // Set last, so an exception from own_evidence_ leaves the composition ungated with its old rows.
  // Nothing clears the flag, and a second call throws.
  gated_ = true;
}

// None means capture is off, which capture() reads as "record nothing"; an empty page gives an
// engaged, empty list instead.
std::optional<std::vector<std::string>> PageComposition::snapshot(const Rows& rows) const {
  if (!capture_diffs_) return std::nullopt;
  return detail::members(rows, top_k_);
}

void PageComposition::apply(const std::string& stage, const Rows& rows, const std::vector<Placement>& placements) {
  require_ungated(quoted_stage("apply", stage));
  // Must be taken before rows_ is replaced, or the diff would compare the new page with itself.
  const auto before = snapshot(rows_);
  // Built in a local first: if own_evidence_ throws, rows, placements and diffs all stay as they
  // were.
  Rows adopted = own_evidence_(rows);
  rows_ = std::move(adopted);
  record(stage, placements);
  capture(stage, before);
}

void PageComposition::publish_late(const std::string& stage, const Rows& selected, nlohmann::ordered_json& diag,
                                   const std::vector<Placement>& placements) {
  if (!gated_) throw rt::RuntimeError(quoted_stage("publish_late", stage) + " before the terminal weak-tail gate");
  const Rows accepted = page();
  const auto before = snapshot(accepted);
  // Both calls may fail; nothing of the composition or of diag has changed yet.
  auto [published, quality] = late_gate_(accepted, own_evidence_(selected));
  diag["terminal_quality"] = std::move(quality);
  // The gate's answer replaces the whole list, so a tail past the accepted page is gone unless the
  // gate returned it.
  rows_ = std::move(published);
  std::unordered_set<std::string> on_page;
  for (const auto& r : page()) on_page.insert(r.file_path);
  // If a stage places a and b and the gate publishes a page with a alone, b is not recorded, so
  // this stage does not add it to protected_files().
  std::vector<Placement> kept;
  for (const auto& p : placements)
    if (on_page.contains(p.file_path)) kept.push_back(p);
  record(stage, kept);
  capture(stage, before);
}

void PageComposition::record(const std::string& stage, const std::vector<Placement>& placements) {
  for (const auto& p : placements) placements_.emplace_back(stage, p);
}

void PageComposition::capture(const std::string& stage, const std::optional<std::vector<std::string>>& before) {
  if (!before) return;
  const std::vector<std::string> after = detail::members(rows_, top_k_);
  // Before [a, b, c] and after [c, d, a] records d as inserted and b as removed; the move of c
  // leaves no trace.
  late_sources_.push_back(PageDiff{stage, missing_from(after, *before), missing_from(*before, after)});
}

// An absent filter matches everything, while an engaged but empty set of kinds matches nothing.
std::vector<std::string> PageComposition::placed_files(const std::optional<std::string>& stage,
                                                       const std::optional<std::set<PlacementKind>>& kinds) const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& [name, p] : placements_) {
    if (stage && *stage != name) continue;
    if (kinds && !kinds->contains(p.kind)) continue;
    // De-duplication comes after both filters, so a file first placed under an excluded kind is
    // still found through a later matching placement.
    if (seen.insert(p.file_path).second) out.push_back(p.file_path);
  }
  return out;
}

std::set<std::string> PageComposition::protected_files() const {
  const auto files = placed_files(std::nullopt, arbitration_protected_kinds());
  return {files.begin(), files.end()};
}

}  // namespace kavri::local_search::page
