/*
 * Recognizes the plans of sentence groups by a case-sensitive name prefix alone.
 */
#include "kavri/search/local_search/types.h"

namespace kavri::local_search::types {

bool is_query_operand_plan(std::string_view name) noexcept { return name.starts_with("query_operand_"); }

}  // namespace kavri::local_search::types
