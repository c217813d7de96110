// The `kavri` command line in one include: the process entry and its error boundary
// (main), the command tree with its routing, help and completion (parser/), the
// implicit-search test (routing), the command catalog (catalog), the header every
// command module shares (common), the handler table (handlers), the search, web
// and answer commands (search/) and search root resolution (search_roots).
//
// Each name the command modules share (the version, the recall modes, the
// `--mode` choices, the logger, the log layout, the upgrade command and the host
// markers) has one definition, in common; every module that uses it reads that
// one, so a module can never see a value another module does not. The one binding
// the program replaces at start-up is a command's handler, and
// handlers::register_handler installs it for every tree built afterwards.
//
// src/bin/kavri.cpp includes this header; a later entry program or a test that
// drives the command line as a whole does the same.
#pragma once

#include "kavri/cli/catalog.h"
#include "kavri/cli/common.h"
#include "kavri/cli/handlers.h"
#include "kavri/cli/main.h"
#include "kavri/cli/parser/parser.h"
#include "kavri/cli/routing.h"
#include "kavri/cli/search/search.h"
#include "kavri/cli/search_roots.h"
