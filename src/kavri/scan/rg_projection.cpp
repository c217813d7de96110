// The request-scoped slot of the text projection.
#include "kavri/scan/rg_projection.h"

namespace kavri::rg_projection {
namespace {

// Defaults to null, so a context with no active scope reads as having no projection.
const rt::context::ContextVar<std::shared_ptr<const RgTextProjection>> RG_TEXT_PROJECTION{
    "kavri_rg_text_projection", nullptr};

}  // namespace

std::shared_ptr<const RgTextProjection> current_rg_projection() { return RG_TEXT_PROJECTION.get(); }

// Dropping the returned Scope ends the binding, so it must be held around the scans.
rt::context::Scope rg_projection_scope(std::shared_ptr<const RgTextProjection> projection) {
  return RG_TEXT_PROJECTION.set(std::move(projection));
}

}  // namespace kavri::rg_projection
