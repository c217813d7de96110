/*
 * Talks to the model hub over HTTP and stores repository files on disk. A snapshot first fetches
 * and checks the complete file list, then downloads the files one after another, each through a
 * temporary file that is renamed into place. The listing and the downloads share one request
 * builder, which sets the token, redirects and timeouts; the model-info call builds its own. The
 * hub's origin is read from the environment for each request, and failures leave as exceptions.
 */
#include "kavri/config/model_hub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/rt/digest.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::model_hub {
namespace {

namespace fs = std::filesystem;

// No overall limit on a model download (files run to gigabytes), but a stalled
// connection fails on the idle limit instead of holding set-up forever.
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10'000};
constexpr std::chrono::milliseconds IDLE_TIMEOUT{60'000};
// The listing is a single small answer, so unlike a file it also gets this limit as its request
// timeout.
constexpr std::chrono::milliseconds LISTING_TIMEOUT{60'000};

// Percent-encodes everything but the unreserved characters and "/".
std::string quote_path(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    // The cast keeps bytes above 127 positive; with a signed char the shift below could give a
    // negative index into HEX. Byte 0xC3 becomes "%C3" and a space "%20".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// A listed name must stay inside the snapshot directory.
void check_filename(std::string_view filename) {
  // Throws, so each test below may rely on the ones before it: front() needs the name to be
  // non-empty.
  const auto bad = [&](std::string_view why) {
    throw rt::ValueError("invalid hub filename " + std::string(filename) + ": " + std::string(why));
  };
  if (filename.empty()) bad("empty");
  if (filename.front() == '/') bad("absolute");
  if (filename.find('\0') != std::string_view::npos) bad("holds a NUL byte");
  // Components are checked whole, so "a/../b" is refused while "a/..b" passes.
  for (const auto& part : rt::text::split(filename, "/")) {
    if (part.empty() || part == "." || part == "..") bad("empty, \".\" or \"..\" path component");
  }
}

// The URL passes through redact_url because this text ends up in an exception message.
std::string status_message(long status, const std::string& url) {
  const char* kind = status >= 500 ? "Server Error" : status >= 400 ? "Client Error" : "Unexpected Status";
  return std::to_string(status) + " " + kind + " for url: " + rt::http::redact_url(url);
}

rt::http::Request hub_request(std::string url, const std::optional<std::string>& token) {
  rt::http::Request request;
  request.url = std::move(url);
  request.follow_redirects = true;
  request.connect_timeout = CONNECT_TIMEOUT;
  request.idle_timeout = IDLE_TIMEOUT;
  // An empty token counts as none, so no blank Bearer header is sent.
  if (token && !token->empty()) request.headers.emplace_back("Authorization", "Bearer " + *token);
  return request;
}

std::vector<std::string> list_files(std::string_view repo_id, const std::optional<std::string>& token) {
  rt::http::Request request = hub_request(endpoint() + "/api/models/" + quote_path(repo_id) + "/revision/main", token);
  request.timeout = LISTING_TIMEOUT;
  const rt::http::Response response = rt::http::perform(request);
  if (response.status != 200) throw HubHTTPError(status_message(response.status, request.url), response.status);
  const nlohmann::ordered_json info = rt::json_text::loads(response.body);
  const auto not_listing = [&] {
    return rt::ValueError("the hub's file list of " + std::string(repo_id) + " is not in its usual form");
  };
  if (!info.is_object() || !info.contains("siblings") || !info["siblings"].is_array()) throw not_listing();
  std::vector<std::string> files;
  for (const auto& sibling : info["siblings"]) {
    if (!sibling.is_object() || !sibling.contains("rfilename") || !sibling["rfilename"].is_string()) {
      throw not_listing();
    }
    // Every name is checked while the list is built, so one bad entry fails the snapshot before
    // any file is fetched.
    files.push_back(sibling["rfilename"].get<std::string>());
    check_filename(files.back());
  }
  return files;
}

}  // namespace

// Callers append paths that start with "/", hence the trimming of trailing slashes. A blank
// variable falls back to the default, and a value of just "/" stays as it is.
std::string endpoint() {
  const char* raw = std::getenv(std::string(ENDPOINT_ENV).c_str());
  std::string value = rt::text::strip(raw != nullptr ? raw : "");
  if (value.empty()) value = std::string(DEFAULT_ENDPOINT);
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

// Does not go through hub_request, so the connect and idle limits above are not set here; the
// caller's timeout is the one that is.
rt::http::Response get_model_info(std::string_view repo_id, std::chrono::milliseconds timeout) {
  rt::http::Request request;
  request.url = endpoint() + "/api/models/" + std::string(repo_id);
  request.follow_redirects = true;
  request.timeout = timeout;
  return rt::http::perform(request);
}

std::string download_file(std::string_view repo_id, std::string_view filename, const std::string& local_dir,
                          const std::optional<std::string>& token,
                          std::optional<rt::http::Clock::time_point> deadline) {
  // Repeated here because this function can also be called directly, with a name that no listing
  // has checked.
  check_filename(filename);
  const fs::path target = fs::path(local_dir) / fs::path(filename);
  const fs::path dir = target.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) rt::raise_os_error(ec.value(), dir.string());

  rt::http::Request request =
      hub_request(endpoint() + "/" + quote_path(repo_id) + "/resolve/main/" + quote_path(filename), token);
  request.deadline = deadline;
  // The temporary file sits in the target's own folder so that the rename stays within one file
  // system and replaces the target in one step. The random part keeps parallel downloads of the
  // same file apart, and O_EXCL refuses a name that already exists.
  const fs::path temp = dir / ("." + target.filename().string() + "." + rt::digest::token_hex(8) + ".incomplete");
  rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  try {
    // Model files are shared, read-only data: 0644 whatever the umask.
    if (::fchmod(fd.get(), 0644) != 0) rt::raise_errno(temp.string());
    long status = 0;
    const auto response = rt::http::perform_stream(
        request,
        [&](std::string_view chunk) {
          // The head callback below records the status that this test reads; until it is 200 no
          // byte is written, which keeps an error page's body out of the file.
          if (status != 200) return false;
          rt::fsio::write_all(fd.get(), chunk, temp);
          return true;
        },
        [&](const rt::http::Response& head) { status = head.status; });
    if (response.status != 200) throw HubHTTPError(status_message(response.status, request.url), response.status);
    // The data is flushed before the rename, so that a crash cannot leave the real name pointing
    // at contents that never reached the disk.
    if (::fsync(fd.get()) != 0) rt::raise_errno(temp.string());
    // release() gives up ownership first, so the handler below cannot close the same descriptor
    // twice. The result is checked because close can report a late write error.
    if (::close(fd.release()) != 0) rt::raise_errno(temp.string());
    if (::rename(temp.c_str(), target.c_str()) != 0) rt::raise_errno(target.string());
  } catch (...) {
    // Runs for failures from fchmod to rename: closes the descriptor if it is still held, removes
    // the temporary file and passes the original error on.
    fd.reset();
    ::unlink(temp.c_str());
    throw;
  }
  return target.string();
}


void snapshot_download(std::string_view repo_id, const std::string& local_dir,
                       const std::optional<std::string>& token) {
  if (rt::text::strip(repo_id).empty()) throw rt::ValueError("repo_id must not be empty");
  // Listing comes before the directory is created, so an unknown repository or a refused token
  // leaves no empty directory behind.
  const std::vector<std::string> files = list_files(repo_id, token);
  std::error_code ec;
  fs::create_directories(local_dir, ec);
  if (ec) rt::raise_os_error(ec.value(), local_dir);
  // The first failure ends the loop. Files already present are not skipped: a repeated call
  // fetches and replaces each one again.
  for (const std::string& file : files) download_file(repo_id, file, local_dir, token);
}

}  // namespace kavri::model_hub
