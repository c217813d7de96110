// The replay capture as a search request opens it: a case capture that also takes
// the fusion stage's whole passes.
//
// The search command opens one SearchCaseCapture per captured request
// (open_search_case_capture, under --phase1-replay-dir); the fusion stage finds it
// through current_phase1_capture() and hands each phase-1 pass over as the stage's
// own Phase1PassInput, which is turned here into the capture's detached snapshot
// (fusion_pass_input): the kernel's signals, prepared groups and ranking copied, the
// description channel's representative rows found again in the pass's pool. The
// code-language table of file suffixes, which the capture module sits below, is
// handed in from the configuration's table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kavri/core/phase1_trace.h"
#include "kavri/search/local_search/search/fusion.h"

namespace kavri::search {

class SearchCaseCapture : public phase1_trace::Phase1CaseCapture, public local_search::search::Phase1PassCapture {
 public:
  explicit SearchCaseCapture(phase1_trace::CaptureOptions options);
  using Phase1CaseCapture::capture_pass;
  void capture_pass(const local_search::search::Phase1PassInput& pass) override;
};

// The capture's snapshot of one fusion pass.
phase1_trace::FusionPassInput fusion_pass_input(const local_search::search::Phase1PassInput& pass);

// The code language of a lower-cased suffix, from the configuration's table.
std::optional<std::string> code_language_of_suffix(std::string_view suffix);

// A capture of one search with the code-language table filled in.
std::shared_ptr<SearchCaseCapture> open_search_case_capture(phase1_trace::CaptureOptions options);

// One search request to capture as a one-case trace.
struct SearchCaseRequest {
  std::string replay_dir;  // as given; "~" is expanded
  std::string root;        // the one search root, the corpus root of the case
  std::string query;
  std::string mode;
  bool code_mode = false;
  std::string code_language;
  std::int64_t top_k = 10;
};

// The case id of a search command's one-case trace.
inline constexpr std::string_view SEARCH_CASE_ID = "search";

// Runs search inside a capture of one case under <replay_dir>/<new run id>, then
// publishes the case and finalizes the trace (its manifest path is returned). A
// search that raises publishes nothing and its failure goes on.
std::filesystem::path capture_search_case(const SearchCaseRequest& request, const std::function<void()>& search);

}  // namespace kavri::search
