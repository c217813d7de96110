// The readers of a late selector's model answer over arbitrary bytes: the JSON
// payload cut out of the reply and the strict id selection. A bad answer yields no
// ids; any accepted selection must name only window ids, each once, in the count
// asked for. Anything escaping, a crash or a broken selection is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "kavri/llm/clients/provider_policy.h"
#include "kavri/llm/llm_selector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sel = kavri::llm_selector;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  (void)kavri::clients::extract_json_payload(raw);

  sel::LLMSelectorParsePolicy policy;
  policy.valid_ids = {"r0", "r1", "r2", "r3"};
  // The first byte chooses the count and whether fewer ids may be returned.
  policy.expected_count = size > 0 ? data[0] % 5 : 2;
  if (size > 0 && (data[0] & 0x80) != 0) policy.min_count = 0;
  const auto ids = sel::parse_llm_selector_ids(raw, policy);
  const std::set<std::string> unique(ids.begin(), ids.end());
  if (unique.size() != ids.size()) std::abort();
  if (static_cast<std::int64_t>(ids.size()) > policy.expected_count) std::abort();
  if (!policy.min_count && !ids.empty() && static_cast<std::int64_t>(ids.size()) != policy.expected_count) std::abort();
  for (const auto& id : ids) {
    if (policy.valid_ids.count(id) == 0) std::abort();
  }
  (void)sel::llm_selector_declined(raw, policy);
  (void)sel::llm_selector_raw_preview(raw);
  return 0;
}
