// `kavri skill index {build,status,drop} [DIR]`: the opt-in per-directory skill index
// that lets `kavri skill search` nominate manifests from a prebuilt store.
//
// The `skill` declaration of the command tree calls add_skill_index_parser with its
// own sub-command set and the skill handler; every action stores that handler with
// skill_action "index", and the skill handler hands the record on to the index
// actions, which read skill_index_action, path, json_output, strict and yes.
#pragma once

#include "kavri/cli/common.h"
#include "kavri/rt/argparse.h"

namespace kavri::cli::skill_index {

// Adds `index` with its required actions build, status and drop to the `skill`
// sub-command set.
void add_skill_index_parser(rt::argparse::SubParsersAction& skill_subs, const common::Handler& cmd_skill);

}  // namespace kavri::cli::skill_index
