/*
 * Rejects a blank repo_id and puts a time limit on the download before handing it to
 * model_hub::download_file.
 */
#include "kavri/text/ltp_extension/hub.h"

#include "kavri/rt/text.h"

namespace kavri::ltp_extension::hub {

std::string hf_hub_download(std::string_view repo_id, std::string_view filename, const std::string& local_dir,
                            std::optional<rt::deadline::Deadline> deadline) {
  if (rt::text::strip(repo_id).empty()) throw rt::ValueError("repo_id must not be empty");
  // The default becomes a fixed point in time here, so its 1800 seconds run from this call.
  const rt::deadline::Deadline limit = deadline.value_or(rt::deadline::Deadline::after(DEFAULT_DOWNLOAD_TIMEOUT_S));
  return model_hub::download_file(repo_id, filename, local_dir, std::nullopt, limit.time_point());
}

}  // namespace kavri::ltp_extension::hub
