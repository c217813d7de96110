// The configuration module: everything a run knows about how it is configured.
// Its declarations are split into the headers included here.
//
// Configuration is environment variables only, persisted in `.env` files. EnvLayers
// (layers.h) resolves the shell, the project `<root>/.kavri/.env` and the user
// `~/.kavrirc/.env` into one flat map, the highest layer winning. From such a map
// Settings::from_env (settings.h) builds Settings, the typed record of endpoints,
// model routes, credentials and switches, one field per KAVRI_<FIELD> variable; a
// malformed value is a ConfigurationError naming the variable. Config (sections.h)
// is the internal tuning of one search (weights, budgets, switches, time limits, per
// section), built by load_config and shaped by apply_mode_preset for the request's
// mode. The search root (search_root.h) names the one project configuration a
// search sees (resolve_search_config_root) and freezes it
// (resolve_search_request_env) for the request environment, and holds the built-in
// scan exclusions and the local secret-file test; file_types.h maps extensions to
// file types and code languages.
//
// A search entry resolves once per request: freeze the environment, install it with
// request_env::use_request_env, build Settings and Config from it, apply the mode
// preset and the request's own overrides. Code inside the request reads a
// configured switch through request_env_get; only the process-level switch readers
// (env_bool, env_int, env_float) look at the process environment itself.
#pragma once

#include "kavri/config/file_types.h"
#include "kavri/config/layers.h"
#include "kavri/config/search_root.h"
#include "kavri/config/sections.h"
#include "kavri/config/settings.h"
