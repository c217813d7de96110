// Fixed-string text projections: the compiled form of one query over files that
// store their text in an encoded physical form (the memory store's dialogue rows).
//
// The memory dialogue view produces it; the fixed-string candidate search runs its
// physical patterns and hands it to the event projection (fast_search), whose parser
// and context store decode every physical line back to logical text with it.
//
// The memory recall installs a projection with rg_projection_scope around its
// dialogue searches; the fixed-string candidate search reads current_rg_projection()
// and, when one is set, runs its projected search.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/rt/context.h"

namespace kavri::rg_projection {

// Physical rg patterns and the inverse line projection for one query.
struct RgProjectedQuery {
  // One physical ripgrep regular expression per logical keyword, in keyword order.
  std::vector<std::string> patterns;
  // One physical line (without its LF) -> its logical text. It throws for a line that
  // is not in the projected encoding; any failure means "not decodable".
  std::function<std::string(std::string_view)> decode_line;
  // Logical literals whose physical hits are genuine although the keyword match
  // contract leaves them without a span.
  std::vector<std::string> contract_filtered_literals = {};
};

// Compiles logical fixed-string terms for the selected files of one request. It may
// be called from several threads of the request at once, so implementations are
// immutable or otherwise safe for that.
class RgTextProjection {
 public:
  virtual ~RgTextProjection() = default;
  // Whether the file (an absolute path from the request's listing) stores projected
  // rather than logical text.
  virtual bool applies_to(const std::string& path) const = 0;
  // One physical ripgrep regex per logical keyword (normalized, distinct, in order).
  virtual RgProjectedQuery compile(const std::vector<std::string>& keywords) const = 0;
};

// The projection active in the current request context, or null.
std::shared_ptr<const RgTextProjection> current_rg_projection();

// Applies the projection (null: none) to the fixed-string scans of this context
// until the scope ends, which restores the previous value.
rt::context::Scope rg_projection_scope(std::shared_ptr<const RgTextProjection> projection);

}  // namespace kavri::rg_projection
