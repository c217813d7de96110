// Shaping of embedding inputs: no text empty or oversized, and the instruction
// prefix its model expects for its side of the search.
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/rt/text.h"

namespace kavri::clients::detail {

// Trailing slashes are cut first, so "org/Model/" gives the leaf "model" and not an empty one.
// Patterns match anywhere in the leaf and the first matching entry wins, so registry order matters
// where patterns overlap.
std::string auto_detect_prefix(std::string_view model, bool is_query) {
  while (!model.empty() && model.back() == '/') model.remove_suffix(1);
  if (const auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
  const std::string leaf = rt::text::lower(model);
  for (const auto& entry : MODEL_PREFIX_REGISTRY) {
    if (leaf.find(entry.pattern) != std::string::npos) {
      return std::string(is_query ? entry.query_prefix : entry.doc_prefix);
    }
  }
  return "";
}

std::vector<std::string> apply_embed_prefix(const std::vector<std::string>& texts, bool is_query, std::string_view model,
                                            std::string_view query_prefix, std::string_view doc_prefix) {
  // A configured prefix on either side decides both sides.
  const std::string prefix = (!query_prefix.empty() || !doc_prefix.empty())
                                 ? std::string(is_query ? query_prefix : doc_prefix)
                                 : auto_detect_prefix(model, is_query);
  // With only one side configured, the other side's prefix is empty here and its texts go out
  // unchanged; the registry is not consulted for it.
  if (prefix.empty()) return texts;
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(prefix + text);
  return out;
}

std::vector<std::string> normalize_embedding_input_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    // Each input yields exactly one output in the same order, so results can be matched by index;
    // an empty text becomes one space instead of being dropped.
    if (text.empty()) {
      out.emplace_back(" ");
    } else if (text.size() > EMBED_MAX_CHARS && rt::text::cp_len(text) > EMBED_MAX_CHARS) {
      // The limit counts code points. The byte size is never smaller than that count, so the size
      // test spares short texts the counting.
      out.push_back(rt::text::cp_prefix(text, EMBED_MAX_CHARS));
    } else {
      out.push_back(text);
    }
  }
  return out;
}

}  // namespace kavri::clients::detail
