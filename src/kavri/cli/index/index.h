// `kavri index build|status`: the lifecycle commands of a directory's lexical store.
//
// `build` takes the root's writer lock without waiting, opens (or creates) the
// SQLite store and reconciles it with ripgrep's file universe through the index
// builder; `status` opens an existing store, reports what it holds, how far it has
// drifted from the live universe and who keeps it fresh. Both work on the SQLite
// store whatever KAVRI_BM25_INDEX_BACKEND says for searches (the setting is still
// validated). Document conversion before the store step belongs to the preparation
// pipeline, which this command does not run yet: `build` covers the store alone.
//
// Nothing of the index is opened, read or created while the command tree is built;
// each handler reaches the store and the builder only when it runs. The command tree
// registers the command through parser::add_index_parser with cmd_bm25_build as the
// handler that gates it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "kavri/rt/argparse.h"
#include "kavri/scan/bm25_index/resolve.h"

namespace kavri::cli::index {

// The handlers of `index build` and `index status`.
void cmd_bm25_build(rt::argparse::Namespace& args);
void cmd_bm25_status(rt::argparse::Namespace& args);

namespace detail {
// The user's path made absolute with links and ".." resolved as far as it exists;
// InvalidArgumentsError "Index root is not an existing directory: <raw>" otherwise.
std::filesystem::path resolve_root(const std::string& raw_path);
// The SQLite store with the request's explicit store path; ConfigurationError when
// KAVRI_BM25_INDEX_BACKEND holds a value other than "sqlite" or "none".
bm25_index::resolve::IndexConfig store_config();
// "1.0 MB" for 1048576 bytes.
std::string mb(std::int64_t num_bytes);
// "3.00x" for 300 over 100; "n/a" over an empty corpus.
std::string ratio(std::int64_t store_bytes, std::int64_t corpus_bytes);
// "serve", "serve_reconciling" or "none": who vouches for the store right now.
std::string maintainer(const std::filesystem::path& root, const bm25_index::resolve::IndexConfig& config);
// Takes the writer lock, builds and returns the lexical result (every build
// statistic plus elapsed_sec).
nlohmann::ordered_json build_lexical_store(const std::filesystem::path& root,
                                           const bm25_index::resolve::IndexConfig& config, bool rebuild);
}  // namespace detail

}  // namespace kavri::cli::index
