// The default local model set of a personal deployment whose models run on a
// managed local model server.
//
// Settings takes the code defaults of embed_model, rerank_model and ocr_model from
// DEFAULT_LOCAL_MODEL_POLICY, and dependency set-up downloads exactly these models.
// The packaged data file data/env.local is the single source of the choices; the
// fallback constants keep the policy usable when the file is missing or leaves a
// model empty. Neither the process environment nor any env layer is consulted.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kavri::local_model_policy {

struct LocalModelPolicy {
  std::string profile;
  std::string profile_version;
  std::string embed_model;
  std::string rerank_model;
  std::string ocr_model;
  std::string llm_model;
  std::string qmd_model;

  bool operator==(const LocalModelPolicy&) const = default;
};

// Built once, the first time it is asked for, and immutable afterwards.
const LocalModelPolicy& DEFAULT_LOCAL_MODEL_POLICY();

namespace detail {
// The text of the packaged env.local, or the empty text when there is none.
std::string read_env_local_text();
// KEY=VALUE lines; comments, blank lines and lines without '=' skipped; one pair of
// matching surrounding quotes removed; a later line for a name replaces the earlier.
std::map<std::string, std::string> parse_env_vars(std::string_view content);
// The policy built from the text of an env.local file.
LocalModelPolicy policy_from_text(std::string_view env_local_text);
}  // namespace detail

}  // namespace kavri::local_model_policy
