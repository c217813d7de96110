// The command handlers the command tree stores under `func`, looked up by name.
//
// The tree assembly (cli/parser) asks built_handler for the handler of each command
// it declares and registers the command only when one exists: a command whose
// module has not landed yet is no command at all, so its word gets the ordinary
// unknown-command answer and nothing pretends to run it. Each command module adds
// its entry to the table in handlers.cpp when it lands.
#pragma once

#include <functional>
#include <string_view>

#include "kavri/cli/common.h"

namespace kavri::cli::handlers {

// The handler named name ("cmd_search"), or null when that command is not built.
common::Handler built_handler(std::string_view name);

// Installs `handler` as the handler of its name for every tree built afterwards; a
// later call for the same name replaces it. A command module whose handler needs
// services the program wires at start-up (the search entry) registers it this way
// instead of through the fixed table.
void register_handler(common::Handler handler);

// How the tree assembly finds handlers: built_handler in the program; a test may
// hand in stand-ins to parse every declared command.
using HandlerLookup = std::function<common::Handler(std::string_view name)>;

}  // namespace kavri::cli::handlers
