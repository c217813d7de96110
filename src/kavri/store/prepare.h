// Project preparation: what search reads of it.
//
// Preparation remembers, per derived store, the documents it failed to convert in
// the failure ledger <store root>/.kavri/prepare-failures.json, so unchanged broken
// documents are not retried. The derived coverage summary of a search (rg_sidecar)
// asks known_failed_sources while publishing a page and reports those documents as
// known failures instead of unprepared ones: telling an agent to prepare again
// would only loop it.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace kavri::prepare {

// The convert lane's and the augment lane's report files, relative to a store root.
inline constexpr std::string_view PREPARATION_REPORT_PATH = ".kavri/prepare-report.json";
inline constexpr std::string_view AUGMENTATION_REPORT_PATH = ".kavri/augment-report.json";
// The failure ledger, relative to a store root.
inline constexpr std::string_view PREPARATION_FAILURES_PATH = ".kavri/prepare-failures.json";

// The store-root-relative sources named as keys under "entries" of `root`'s
// failure ledger. No schema or revision check; empty when the ledger is missing,
// unreadable, not UTF-8 JSON, or its top level or "entries" is not an object.
// Never fails.
std::set<std::string> known_failed_sources(const std::string& root);

}  // namespace kavri::prepare
