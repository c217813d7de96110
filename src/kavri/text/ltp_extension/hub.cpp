#include "kavri/text/ltp_extension/hub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kavri/rt/digest.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/http.h"
#include "kavri/rt/text.h"

namespace kavri::ltp_extension::hub {
namespace {

namespace fs = std::filesystem;

// A stalled connection fails on the idle limit long before the overall deadline.
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10'000};
constexpr std::chrono::milliseconds IDLE_TIMEOUT{60'000};

std::string endpoint() {
  const char* raw = std::getenv(std::string(ENDPOINT_ENV).c_str());
  std::string value = rt::text::strip(raw != nullptr ? raw : "");
  if (value.empty()) value = std::string(DEFAULT_ENDPOINT);
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

// Percent-encodes everything but the unreserved characters and "/".
std::string quote_path(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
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

void check_filename(std::string_view filename) {
  const auto bad = [&](std::string_view why) {
    throw rt::ValueError("invalid hub filename " + std::string(filename) + ": " + std::string(why));
  };
  if (filename.empty()) bad("empty");
  if (filename.front() == '/') bad("absolute");
  if (filename.find('\0') != std::string_view::npos) bad("holds a NUL byte");
  for (const auto& part : rt::text::split(filename, "/")) {
    if (part.empty() || part == "." || part == "..") bad("empty, \".\" or \"..\" path component");
  }
}

std::string status_message(long status, const std::string& url) {
  const char* kind = status >= 500 ? "Server Error" : status >= 400 ? "Client Error" : "Unexpected Status";
  return std::to_string(status) + " " + kind + " for url: " + rt::http::redact_url(url);
}

}  // namespace

std::string hf_hub_download(std::string_view repo_id, std::string_view filename, const std::string& local_dir,
                            std::optional<rt::deadline::Deadline> deadline) {
  if (rt::text::strip(repo_id).empty()) throw rt::ValueError("repo_id must not be empty");
  check_filename(filename);

  const fs::path target = fs::path(local_dir) / fs::path(filename);
  const fs::path dir = target.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) rt::raise_os_error(ec.value(), dir.string());

  rt::http::Request request;
  request.url = endpoint() + "/" + quote_path(repo_id) + "/resolve/main/" + quote_path(filename);
  request.follow_redirects = true;
  request.connect_timeout = CONNECT_TIMEOUT;
  request.idle_timeout = IDLE_TIMEOUT;
  const rt::deadline::Deadline limit = deadline.value_or(rt::deadline::Deadline::after(DEFAULT_DOWNLOAD_TIMEOUT_S));
  request.deadline = limit.time_point();

  const fs::path temp = dir / ("." + target.filename().string() + "." + rt::digest::token_hex(8) + ".incomplete");
  rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  try {
    // Exactly 0644 whatever the umask: model files are shared, read-only data.
    if (::fchmod(fd.get(), 0644) != 0) rt::raise_errno(temp.string());
    long status = 0;
    const auto response = rt::http::perform_stream(
        request,
        [&](std::string_view chunk) {
          if (status != 200) return false;
          rt::fsio::write_all(fd.get(), chunk, temp);
          return true;
        },
        [&](const rt::http::Response& head) { status = head.status; });
    if (response.status != 200) throw HubHTTPError(status_message(response.status, request.url), response.status);
    if (::fsync(fd.get()) != 0) rt::raise_errno(temp.string());
    if (::close(fd.release()) != 0) rt::raise_errno(temp.string());
    if (::rename(temp.c_str(), target.c_str()) != 0) rt::raise_errno(target.string());
  } catch (...) {
    fd.reset();
    ::unlink(temp.c_str());
    throw;
  }
  return target.string();
}

}  // namespace kavri::ltp_extension::hub
