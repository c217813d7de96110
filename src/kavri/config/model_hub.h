// The model hub (the Hugging Face hub) as set-up and diagnostics reach it: the
// model-info API and the download of a whole repository snapshot into a local
// directory. local_service_models is its caller; it knows nothing of oMLX or of
// the user's settings, only the hub's wire form.
//
// The hub's origin is HF_ENDPOINT of the process environment, else
// "https://huggingface.co". A snapshot is the file list of the repository's "main"
// revision ("<origin>/api/models/<repo>/revision/main", member "siblings", each
// with "rfilename"), then one GET of "<origin>/<repo>/resolve/main/<file>" per file,
// redirects followed. Each body streams into a temporary file beside its target and
// is renamed over it only once whole, so a failed download never leaves a partial
// file under a real name; files already downloaded stay. A token travels as
// "Authorization: Bearer <token>".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kavri/rt/errors.h"
#include "kavri/rt/http.h"

namespace kavri::model_hub {

inline constexpr std::string_view DEFAULT_ENDPOINT = "https://huggingface.co";
inline constexpr std::string_view ENDPOINT_ENV = "HF_ENDPOINT";

// The hub answered a download with a status other than 200. what() reads like
// "401 Client Error for url: https://huggingface.co/api/models/org/name/revision/main".
class HubHTTPError : public rt::OSError {
 public:
  HubHTTPError(std::string message, long status) : OSError(std::move(message)), status_(status) {}
  const char* type_name() const noexcept override { return "HfHubHTTPError"; }
  long status() const noexcept { return status_; }

 private:
  long status_;
};

// The origin in use, without trailing slashes.
std::string endpoint();

// GET "<origin>/api/models/<repo_id>" (the id as written, its "/" included), with
// the time limit, redirects followed and no token. The response whatever its
// status; transport failures raise as rt::http::perform does.
rt::http::Response get_model_info(std::string_view repo_id, std::chrono::milliseconds timeout);

// Downloads one file of the repository's main revision to "<local_dir>/<filename>"
// (its folders created), mode 0644, by way of the temporary file above; `deadline`
// bounds the whole transfer besides the idle limit. Returns the target's path.
// ValueError for a file name that is empty, absolute or climbs out of local_dir;
// HubHTTPError for a non-200 answer; the rt::http errors for transport failures.
std::string download_file(std::string_view repo_id, std::string_view filename, const std::string& local_dir,
                          const std::optional<std::string>& token,
                          std::optional<rt::http::Clock::time_point> deadline = std::nullopt);

// Downloads every file of the repository's main revision into local_dir (created
// with its parents when missing). ValueError for an empty repo id or a listed file
// name that is absolute or climbs out of local_dir, or a file list that is not
// the hub's form; HubHTTPError for a non-200 answer; the rt::http errors for
// transport failures; OSError kinds for the local files.
void snapshot_download(std::string_view repo_id, const std::string& local_dir,
                       const std::optional<std::string>& token);

}  // namespace kavri::model_hub
