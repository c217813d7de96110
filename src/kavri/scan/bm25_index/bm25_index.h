// The lexical nomination index: an opt-in SQLite store per indexed root that tells
// the ripgrep step which files may match a set of fixed-string keywords. It never
// ranks and never replaces ripgrep, which verifies every file it names.
//
// What a search needs before deciding on the index lives here: the request's
// IndexConfig from load_config (off unless KAVRI_BM25_INDEX_BACKEND is "sqlite"),
// the IndexUnavailable decline on which the caller falls back to the full scan,
// and the IndexStats record that the store reports. The store itself
// (sqlite_backend), root discovery (resolve), the nomination front (nominate) and
// the building side's lease and universe (owner, universe) have their own headers;
// a search path reaches for them only once the config is enabled.
#pragma once

#include "kavri/scan/bm25_index/resolve.h"
#include "kavri/scan/bm25_index/types.h"

namespace kavri::bm25_index {

using resolve::IndexConfig;
using resolve::load_config;
using types::IndexStats;
using types::IndexUnavailable;

}  // namespace kavri::bm25_index
