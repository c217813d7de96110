// Token estimate: one conservative token count for a text, without a tokenizer or
// a model vocabulary, that leans upward for mixed ASCII, CJK, emoji and code.
//
// Budgeted prompt builders and request batchers (rerank batching among them)
// size their requests with estimate_tokens.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavri::token_estimate {

inline constexpr std::int64_t CJK_TOKENS_PER_CHAR = 2;

// ASCII costs a quarter token a character (rounded up over the whole text), a
// CJK character 2 tokens, any other character one token per UTF-8 byte.
std::int64_t estimate_tokens(std::string_view text);

}  // namespace kavri::token_estimate
