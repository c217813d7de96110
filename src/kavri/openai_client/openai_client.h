// OpenAI-compatible wire client: how every model-backed stage reaches chat
// completions, embeddings and the Responses API.
//
// Calls keep the provider's official call shape: client.chat.completions.create,
// client.embeddings.create and client.responses.create take named options (an
// ordered JSON object) and answer with records read by field name. A call splits
// its transport options from its body options and builds the JSON body (body
// shaping), hands the body to a transport, and parses the decoded reply into a
// result record. A streamed chat completion is folded into the plain reply body
// before parsing, so callers see one result shape.
//
// Model-family rules that other subsystems share live here too:
// chat_token_limit_kwargs is the one place a chat request's token-limit member is
// chosen (the provider policy, the model clients, the image describer and the
// site authoring adapters take it from here), and is_gpt5_plus_model serves the
// provider policy's sampling decisions.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavri::openai_client {

// ---------------------------------------------------------------------------
// Request body shaping

// Whether a model id names the GPT family at major version 5 or later
// ("gpt-5", "openai/gpt-5.4-nano", "gpt-10"), matched on the last "/" segment.
bool is_gpt5_plus_model(std::string_view model);

// The one token-limit member a chat-completions request for this model carries:
// {"max_completion_tokens": n} for GPT-5 and later, else {"max_tokens": n}.
nlohmann::ordered_json chat_token_limit_kwargs(std::string_view model, std::int64_t max_tokens);

namespace detail {
// Moves "timeout" and "max_retries" (in that order, null values too) out of the
// caller's named options and returns them as the transport options.
nlohmann::ordered_json split_transport_kwargs(nlohmann::ordered_json& kwargs);
// The JSON body: every named option but "extra_body", in order, with the members
// of "extra_body" merged in at the top level (a known name keeps its place).
nlohmann::ordered_json build_request_body(const nlohmann::ordered_json& kwargs);
}  // namespace detail

}  // namespace kavri::openai_client
