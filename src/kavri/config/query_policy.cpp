/*
 * Maps a target name to one of two constant policy records, returned by reference, and throws for
 * other names.
 */
#include "kavri/config/query_policy.h"

#include <string>

#include "kavri/rt/errors.h"

namespace kavri::query_policy {

const QueryPolicy& resolve_query_policy(std::string_view target) {
  if (target == "document") return DOCUMENT_QUERY_POLICY;
  if (target == "skill") return SKILL_QUERY_POLICY;
  throw rt::ValueError("Unsupported query expansion target: " + std::string(target));
}

}  // namespace kavri::query_policy
