// The evidence lines that ground a judge intent in what the first pass found.

#include <set>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/llm/prompt_safety.h"
#include "kavri/text/query_channels/channel_support.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::query_channels {

// Walks the rows in the caller's order. With max_files 2, rows a.cpp L3, a.cpp L9 and b.cpp L1
// give the lines for a.cpp L3 and b.cpp L1.
std::vector<std::string> grounded_intent_candidate_lines(const std::vector<GroundedEvidenceRow>& entries,
                                                         std::size_t max_files, std::size_t line_chars) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    if (lines.size() >= max_files) break;
    // The insert both tests and records the path. An empty path is rejected first and so never
    // enters the set.
    if (entry.path.empty() || !seen.insert(entry.path).second) continue;
    // Whitespace is collapsed before the cut, so indentation does not use up the character budget
    // and a row cannot spill over several prompt lines. The path and line number added below are
    // not counted in line_chars.
    std::string content = rt::text::cp_prefix(rt::text::join(" ", rt::text::split(entry.content)), line_chars);
    lines.push_back("- " + entry.path + " L" + std::to_string(entry.line_number) + ": " + content);
  }
  return lines;
}

std::string grounded_intent(const std::string& query, const std::vector<std::string>& candidate_lines,
                            clients::Clients& clients, std::optional<double> timeout_s, bool raise_on_error) {
  if (candidate_lines.empty()) return std::string();
  return detail::channel_guard<std::string>(
      raise_on_error,
      [&] {
        // The cache steps run inside the guard here, so a cache error follows raise_on_error just
        // as a model error does.
        const auto cache = detail::llm_cache(clients);
        const std::string evidence = rt::text::join("\n", candidate_lines);
        // The evidence enters the key as a digest of the joined lines, which keeps the key short
        // while any change in their text or order leads to a different entry.
        const std::string key = detail::query_transform_cache_key(
            "grounded_intent", query, clients, GROUNDED_INTENT_PROMPT,
            {{"ctx", std::string(GROUNDED_INTENT_PROMPT_VERSION)}, {"evidence", rt::digest::sha256_hex(evidence)}});
        // A stored JSON null counts as a miss and leads to a new model call.
        if (auto cached = detail::llm_cache_get(*cache, key, clients); cached && !cached->is_null()) {
          // A cached value of another JSON type is returned as its serialized text rather than
          // raising a type error.
          return cached->is_string() ? cached->get<std::string>() : cached->dump();
        }
        static const std::vector<std::string_view> tags(std::begin(GROUNDED_INTENT_TAGS),
                                                        std::end(GROUNDED_INTENT_TAGS));
        // Both texts are sanitized against both tag names, because the question could contain the
        // closing tag of the candidates section and the other way round.
        const std::string prompt = "<question>" + prompt_safety::sanitize_untrusted_for_section(query, tags) +
                                   "</question>\n<candidates>\n" +
                                   prompt_safety::sanitize_untrusted_for_section(evidence, tags) + "\n</candidates>";
        detail::ChannelCall call;
        call.timeout_s = timeout_s;
        const std::string answer =
            detail::llm_generate(clients, prompt, GROUNDED_INTENT_PROMPT, GROUNDED_INTENT_MAX_TOKENS, call);
        const std::string cleaned = clients::sanitize_query_transform_text(answer, true);
        // Collapsing happens before the store, so a cache hit returns the same single paragraph as
        // the call that produced it.
        std::string paragraph = rt::text::join(" ", rt::text::split(cleaned));
        // An empty paragraph is not stored, so the next request asks the model again.
        if (!paragraph.empty()) cache->put(key, paragraph);
        return paragraph;
      },
      [] { detail::channel_logger().warning("Grounded intent failed{}", rt::log::exception_text()); },
      std::string());
}

}  // namespace kavri::query_channels
