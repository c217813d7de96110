// The optional intent of a request: free text next to the query that says what
// the search is for.
//
// normalize_intent is the one rule for intent text, applied wherever an intent
// enters: the search orchestration (row metadata, the shared planner key), local
// search (the rerank and fusion intent of a search without an index) and the
// routes that receive one. Retrieval and rerank never branch on a category of the
// intent: IntentClass, classify_intent and compose_query_with_intent are kept as
// compatibility utilities that no search stage consults. classify_intent is a
// cheap keyword classifier (no model call); compose_query_with_intent appends the
// intent to prompt text. All four are pure and thread-safe; the keyword matchers
// are compiled once, on first use, and only read afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri::query_intent {

// The legacy categories, in declaration order (which breaks ties).
enum class IntentClass { DEBUGGING, ARCHITECTURE, CODE_SEARCH, CONFIG, LEARNING, GENERAL };

// The category's value: "debugging", "architecture", "code_search", "config",
// "learning" or "general".
std::string_view intent_class_value(IntentClass cls);

// The keywords of each category but GENERAL, in declaration and keyword order.
// No keyword belongs to two categories.
const std::vector<std::pair<IntentClass, std::vector<std::string_view>>>& intent_patterns();

// The category with the most matched keywords of the lower-cased intent (each
// keyword counts once); the earlier category wins a tie; GENERAL for a missing
// or empty intent or when nothing matches. A single ASCII keyword matches only
// as a whole word; a keyword with a blank or a non-ASCII character matches
// anywhere.
IntentClass classify_intent(const std::optional<std::string>& intent);

// The intent stripped of surrounding white space (non-ASCII spaces included);
// none when absent or blank.
std::optional<std::string> normalize_intent(const std::optional<std::string>& intent);

// query + "\n\n[INTENT]\n" + the normalized intent, or the query unchanged when
// the intent normalizes to none.
std::string compose_query_with_intent(const std::string& query, const std::optional<std::string>& intent);

}  // namespace kavri::query_intent
