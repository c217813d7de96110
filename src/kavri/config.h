// The configuration module: typed settings, environment layers, the search
// configuration record with its mode presets, and the configuration root of a
// search. It is large, so its declarations are split into the headers included here.
#pragma once

#include "kavri/config/file_types.h"
#include "kavri/config/layers.h"
#include "kavri/config/search_root.h"
#include "kavri/config/sections.h"
#include "kavri/config/settings.h"
