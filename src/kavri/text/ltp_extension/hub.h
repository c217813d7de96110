// Fetches one file of a model repository on the Hugging Face hub into a local
// directory. ltp_tokenizer calls it for an LTP model file that is missing from the
// model directory, and nothing else does.
//
// One HTTPS GET of "<endpoint>/<repo_id>/resolve/main/<filename>", redirects
// followed, where the endpoint is HF_ENDPOINT (process environment) or
// "https://huggingface.co". The body streams into a temporary file beside the
// target, which is renamed over "<local_dir>/<filename>" (mode 0644) only after the
// whole body arrived, so an interrupted download never leaves a partial model file
// under the real name. The whole download is bounded by the caller's deadline, or by
// DEFAULT_DOWNLOAD_TIMEOUT_S when it gives none, besides the idle limit: a server
// that trickles bytes cannot hold set-up forever.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kavri/config/model_hub.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"

namespace kavri::ltp_extension::hub {

// The whole download when the caller sets no deadline: ample for a model file of
// a few hundred megabytes on a slow line.
inline constexpr double DEFAULT_DOWNLOAD_TIMEOUT_S = 1800.0;

// The hub answered with a status other than 200 ("404 Client Error for url: …").
using HubHTTPError = model_hub::HubHTTPError;

// Downloads the file and returns the local path "<local_dir>/<filename>" as text.
// local_dir (with its parents) is created when missing. ValueError for an empty
// repo_id or a filename that is empty, absolute or climbs out of local_dir;
// HubHTTPError for a non-200 answer; the errors of rt::http (TimeoutError,
// HttpError) for transport failures, TimeoutError also when the deadline passes;
// OSError kinds for the local file. On any failure (an interrupt included) no file
// is left behind under the target name or as a temporary.
std::string hf_hub_download(std::string_view repo_id, std::string_view filename, const std::string& local_dir,
                            std::optional<rt::deadline::Deadline> deadline = std::nullopt);

}  // namespace kavri::ltp_extension::hub
