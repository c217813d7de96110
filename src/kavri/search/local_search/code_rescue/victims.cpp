// The victim slots of the code rescues.
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/code_rescue/code_rescue.h"

namespace kavri::local_search::code_rescue {

// Returns slots in order of preference, not position: repeated rows first, then support files if
// allowed, each group from the top down. With 5 protected rows, a support file at 5 and a repeat
// at 7 give 7, 5.
std::vector<std::size_t> code_file_rescue_victim_indices(const std::vector<SearchResult>& results,
                                                         bool support_victims) {
  const auto protected_rows = static_cast<std::size_t>(code_relation_helpers::CODE_FILE_RESCUE_PROTECTED);
  std::vector<std::size_t> duplicates;
  std::vector<std::size_t> support;
  std::set<std::string> seen;
  for (std::size_t index = 0; index < results.size(); ++index) {
    const std::string& file = results[index].file_path;
    const bool repeated = seen.count(file) != 0;
    if (index >= protected_rows) {
      if (repeated) {
        duplicates.push_back(index);
      } else if (support_victims && code_paths::is_code_support_victim_path(file)) {
        support.push_back(index);
      }
    }
    // Protected rows are recorded too, so a later row repeating one counts as a duplicate.
    seen.insert(file);
  }
  duplicates.insert(duplicates.end(), support.begin(), support.end());
  return duplicates;
}

}  // namespace kavri::local_search::code_rescue
