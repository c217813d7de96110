// The hypothetical document and code channels of query planning: the query
// transforms (text/query_transform) with the process-wide model-result cache
// around them, so a repeated query costs no model call.
//
// hyde_generate returns a hypothetical evidence passage whose vocabulary matches
// real documents better than the bare query. code_hyde_generate has the model
// write a code fragment and keeps only what code-to-code matching needs: the
// ranked identifiers (through code_identifiers, sanitized) and the dotted-path
// phrases. The cached value is that pair, never the code, so a hit needs neither
// the model nor the parser; entries read back pass the keyword sanitizer again,
// so entries written under older rules meet the current identifier contract.
//
// Both key their entry by the transform's system prompt (the Code HyDE prompt
// with its language line), the model identity, the contract versions and the
// project context; hits and misses count under "llm_query_expansion". Empty
// results are never stored. With raise_on_error a transform failure reaches the
// caller (the planner's runner records the slot's failure reason); without it the
// transform has logged its warning and the channel returns its empty result.
// Taking the cache, building the key, reading the cache and the identifier
// extraction are not guarded. The normal-mode planner calls both on its channel
// workers (slots "hyde" and "code_hyde").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri::clients {
class Clients;
}  // namespace kavri::clients

namespace kavri::hypothetical_channels {

struct ChannelOptions {
  std::optional<std::string> project_context;
  std::optional<double> timeout_s;
  bool raise_on_error = false;
};

// The passage, or "".
std::string hyde_generate(const std::string& query, clients::Clients& clients, const ChannelOptions& options = {});

// (keywords, phrases) of the hypothetical code; ([], []) when nothing was
// generated. A stored value with fewer than two members, or whose first member is
// not a list, raises rt::ValueError.
std::pair<std::vector<std::string>, std::vector<std::string>> code_hyde_generate(
    const std::string& query, clients::Clients& clients, std::string_view code_lang = "go",
    const ChannelOptions& options = {});

}  // namespace kavri::hypothetical_channels
