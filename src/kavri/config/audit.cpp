/*
 * Turns management events into JSON lines at the end of a log file and reads the newest ones back.
 * On the way in, the details are copied with the values under credential-like names replaced, so
 * those values are gone before the line is built. The reader keeps nothing between calls: it opens
 * the file anew, takes a bounded tail and walks its lines backwards. Both sides derive the file
 * from the same optional directory, so a caller has to pass the same one to both.
 */
#include "kavri/config/audit.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavri/config/settings.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::audit {

namespace {

using nlohmann::ordered_json;

// "pat" counts only as a whole word: "github_pat" matches, while as a suffix it would also catch
// words such as "compat".
constexpr std::array<std::string_view, 7> SECRET_KEY_WORDS = {"key",      "secret", "pat", "credential",
                                                              "password", "token",  "auth"};
constexpr std::array<std::string_view, 6> SECRET_KEY_SUFFIXES = {"key",      "token",      "secret",
                                                                 "password", "credential", "auth"};

bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The suffixes catch names run together, such as "apikey". "max_tokens" splits into max and
// tokens, and neither matches, so its value stays readable.
bool secret_word(std::string_view word) {
  if (std::find(SECRET_KEY_WORDS.begin(), SECRET_KEY_WORDS.end(), word) != SECRET_KEY_WORDS.end()) return true;
  return std::any_of(SECRET_KEY_SUFFIXES.begin(), SECRET_KEY_SUFFIXES.end(),
                     [&](std::string_view suffix) { return word.ends_with(suffix); });
}

// A stored event type as text, so that a filter spelling a number matches it.
std::string as_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Booleans and null take their Python spelling, so a filter has to say "True", not "true".
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_integer()) return rt::json_text::dumps_default(value);
  if (value.is_number_float()) return rt::pyfmt::py_repr(value.get<double>());
  return rt::json_text::dumps_default(value);
}

}  // namespace

bool is_secret_key(std::string_view key) {
  const std::string lowered = rt::text::lower(key);
  std::size_t i = 0;
  while (i < lowered.size()) {
    while (i < lowered.size() && !is_word_char(lowered[i])) ++i;
    const std::size_t start = i;
    while (i < lowered.size() && is_word_char(lowered[i])) ++i;
    // The i > start test covers trailing separators, where no word follows. "KAVRI_LLM_API_KEY"
    // yields kavri, llm, api and key, and matches on the fourth.
    if (i > start && secret_word(std::string_view(lowered).substr(start, i - start))) return true;
  }
  return false;
}

bool is_masked(std::string_view value) { return value.find(MASK_SENTINEL) != std::string_view::npos; }

std::string mask_sensitive(std::string_view) { return std::string(MASK_SENTINEL); }

ordered_json redact(const ordered_json& value) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, item] : value.items()) {
      // A matching member is replaced whole, without descending into it: {"auth": {"user": "x"}}
      // becomes {"auth": "****"}.
      out[key] = is_secret_key(key) ? ordered_json(mask_sensitive("")) : redact(item);
    }
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(redact(item));
    return out;
  }
  return value;
}

std::filesystem::path audit_path(const std::optional<std::filesystem::path>& user_config_dir) {
  // An empty path counts as not given; joined as it is, it would put the log into the working
  // directory.
  const std::filesystem::path dir =
      user_config_dir && !user_config_dir->empty() ? *user_config_dir : config::Settings::USER_CONFIG_DIR();
  return dir / AUDIT_FILE_NAME;
}

void append_audit_event(std::string_view event_type, std::string_view action, const ordered_json& details,
                        std::string_view path, const std::optional<std::filesystem::path>& user_config_dir) {
  ordered_json event = ordered_json::object();
  event["timestamp"] = rt::pyfmt::utc_now_isoformat();
  event["event_type"] = std::string(event_type);
  event["action"] = std::string(action);
  event["path"] = std::string(path);
  event["details"] = redact(details);
  const std::filesystem::path file = audit_path(user_config_dir);
  std::filesystem::create_directories(file.parent_path());
  rt::json_text::DumpOptions options;
  options.ensure_ascii = false;
  // One write in append mode: concurrent appenders never interleave inside a line.
  rt::fsio::append_line(file, rt::json_text::dumps(event, options));
}

std::vector<ordered_json> read_audit_events(std::int64_t limit, std::string_view event_type,
                                            const std::optional<std::filesystem::path>& user_config_dir) {
  const std::filesystem::path file = audit_path(user_config_dir);
  std::vector<ordered_json> out;
  const rt::fsio::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // errno has to be read before another call can change it. Only a log that does not exist yet
    // counts as empty; other open failures, such as missing permission, are raised.
    if (errno == ENOENT) return out;
    rt::raise_errno(file.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) rt::raise_errno(file.string());
  if (st.st_size == 0) return out;
  const auto size = static_cast<std::size_t>(st.st_size);
  const bool cut = size > MAX_TAIL_BYTES;
  // A log of 600000 bytes is read from offset 75712, which leaves exactly the last 524288.
  if (cut && ::lseek(fd.get(), static_cast<off_t>(size - MAX_TAIL_BYTES), SEEK_SET) < 0) {
    rt::raise_errno(file.string());
  }
  std::string bytes = rt::fsio::read_fd(fd.get(), file);
  if (cut) {
    // The jump lands inside a line (or on its start): everything up to the next LF
    // is dropped either way.
    const std::size_t lf = bytes.find('\n');
    // A tail without any LF lies within one oversized line, so nothing of it is kept.
    bytes.erase(0, lf == std::string::npos ? bytes.size() : lf + 1);
  }
  // Decoding waits until the partial line is gone, because the jump counts bytes and may land
  // inside a multi-byte character.
  const std::string text = rt::text::decode_utf8(bytes);
  const std::string filter = rt::text::strip(event_type);
  // The clamp comes before the cast: a negative limit turned straight into an unsigned size would
  // become a huge bound.
  const std::size_t bound = static_cast<std::size_t>(std::max<std::int64_t>(1, limit));
  const std::vector<std::string> lines = rt::text::splitlines(text);
  // The bound counts kept events only, so skipped or filtered lines do not use it up.
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < bound; ++it) {
    const std::string line = rt::text::strip(*it);
    if (line.empty()) continue;
    ordered_json event;
    try {
      event = rt::json_text::loads(line);
    } catch (const rt::ValueError&) {
      continue;  // a torn or foreign line
    }
    if (!event.is_object()) continue;
    if (!filter.empty()) {
      const auto type = event.find("event_type");
      if ((type == event.end() ? std::string() : as_text(*type)) != filter) continue;
    }
    out.push_back(std::move(event));
  }
  return out;
}

}  // namespace kavri::audit
