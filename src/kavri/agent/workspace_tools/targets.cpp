// Argument objects and the containment rules every file tool shares.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>

#include "kavri/agent/workspace_tools/workspace_tools.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::workspace_tools {
namespace fs = std::filesystem;

namespace {

ToolResult error_result(std::string content, std::string preview) {
  return ToolResult{"error", std::move(content), std::move(preview), {}};
}

// Falls back to "/" when the working directory cannot be determined, for instance after it was
// deleted, so that `real_path` still has an absolute start.
std::string current_directory() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string("/") : cwd.generic_string();
}

// Drops empty parts, so "/a//b/" gives "a", "b". "." and ".." are kept, because `real_path` must
// handle them after following links.
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) out.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// `readlink` cuts a long target without an error and adds no terminator. A result that fills the
// buffer may therefore be incomplete and is read again with twice the size, 256 and then 512
// bytes.
std::optional<std::string> read_link(const std::string& path) {
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The range is checked before the cast because converting an out-of-range floating value to an
// integer is undefined behaviour. Infinity clamps to a limit; NaN would pass both tests, so
// callers must exclude it.
std::int64_t clamp_to_int64(long double value) {
  constexpr auto lo = static_cast<long double>(std::numeric_limits<std::int64_t>::min());
  constexpr auto hi = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
  if (value <= lo) return std::numeric_limits<std::int64_t>::min();
  if (value >= hi) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

}  // namespace

// Blank text means a call without arguments and is no error. Malformed JSON and non-objects are
// reported in the result beside an empty object, so the caller must look at the error before using
// the arguments.
ParsedToolArgs parse_tool_args(std::string_view text) {
  const std::string trimmed = rt::text::strip(text);
  if (trimmed.empty()) return {};
  Json decoded;
  try {
    decoded = rt::json_text::loads(trimmed);
  } catch (const rt::json_text::JSONDecodeError& e) {
    return ParsedToolArgs{Json::object(), "tool arguments were not valid JSON: " + e.msg()};
  }
  if (!decoded.is_object()) return ParsedToolArgs{Json::object(), std::string("tool arguments must be an object")};
  return ParsedToolArgs{std::move(decoded), std::nullopt};
}

// A string is decoded one level further, which accepts an object that was sent as JSON text. If
// that text holds another string, the call below reports that an object is required.
ParsedToolArgs parse_tool_args(const Json& decoded) {
  if (decoded.is_object()) return ParsedToolArgs{decoded, std::nullopt};
  if (decoded.is_string()) return parse_tool_args(std::string_view(decoded.get_ref<const std::string&>()));
  return ParsedToolArgs{Json::object(), std::string("tool arguments must be an object, got ") +
                                            rt::json_text::python_type_name(decoded)};
}

// Accepts the loose forms a model may send: true gives 1, 2.9 gives 2, -2.9 gives -2, and " -12 "
// gives -12. Values beyond 64 bits are clamped; "1.5" as text, null, arrays and objects give no
// value.
std::optional<std::int64_t> integer_argument(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Has to precede the signed test, because nlohmann's `is_number_integer` is also true for
  // unsigned values and reading a large one as signed would change it.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return clamp_to_int64(std::trunc(static_cast<long double>(d)));
  }
  if (value.is_string()) {
    const std::string s = rt::text::strip(value.get_ref<const std::string&>());
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Refuses both an empty string and a lone sign.
    if (i == s.size()) return std::nullopt;
    // Floating point lets a very long run of digits grow past the integer range without overflow;
    // the clamp then yields the nearest limit.
    long double magnitude = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      magnitude = magnitude * 10 + (s[i] - '0');
    }
    return clamp_to_int64(negative ? -magnitude : magnitude);
  }
  return std::nullopt;
}

// A missing `top_k` takes the default, while an explicit null is an error. Values below 1 are
// raised, so -5 gives 1; no upper limit is applied here.
std::variant<std::int64_t, ToolResult> parse_top_k(const Json& args) {
  const auto it = args.find("top_k");
  const std::optional<std::int64_t> value = it == args.end() ? std::optional<std::int64_t>(DEFAULT_HITS)
                                                             : integer_argument(*it);
  if (!value) return error_result("top_k must be an integer", "bad top_k");
  return std::max<std::int64_t>(1, *value);
}

// Resolves links one component at a time and keeps components that do not exist as written, so a
// file about to be created can be checked too. With /w/link pointing to "../data", "/w/link/x"
// goes from "/w" back to the root, then to "/data" and "/data/x".
std::string real_path(std::string_view input) {
  std::string start(input);
  if (start.empty() || start.front() != '/') start = current_directory() + "/" + start;
  // Components still to walk, the next one last.
  std::vector<std::string> pending = split_components(start);
  std::reverse(pending.begin(), pending.end());
  std::string resolved;  // "" stands for "/"
  int links_followed = 0;
  constexpr int max_links = 40;  // beyond this a loop is assumed and the rest kept as written
  while (!pending.empty()) {
    std::string component = std::move(pending.back());
    pending.pop_back();
    if (component == ".") continue;
    // Applied after earlier links were followed, so it means the parent of the link's target, as
    // in the kernel. At the root it changes nothing.
    if (component == "..") {
      const auto slash = resolved.rfind('/');
      resolved.erase(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string next = resolved + "/" + component;
    struct stat st {};
    if (links_followed >= max_links || ::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    const std::optional<std::string> target = read_link(next);
    if (!target) {
      resolved = std::move(next);
      continue;
    }
    ++links_followed;
    // An absolute target starts again from the root. A relative one continues from the directory
    // holding the link, which is what `resolved` still names.
    if (!target->empty() && target->front() == '/') resolved.clear();
    std::vector<std::string> parts = split_components(*target);
    // Pushed in reverse so that the target's first part is taken next and the remainder of the
    // original path follows after it.
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) pending.push_back(std::move(*part));
  }
  return resolved.empty() ? std::string("/") : resolved;
}

// Compares text only, so both sides must already have gone through `real_path`. With nested roots
// the first match in list order is returned, not the longest.
std::optional<std::string> matching_project_root(std::string_view target_resolved,
                                                 const std::vector<std::string>& resolved_roots) {
  for (const auto& root : resolved_roots) {
    if (target_resolved == root) return root;
    // The root "/" contains every absolute path; any other root needs the "/" after it,
    // so /w/app never contains /w/app2.
    const std::string prefix = root == "/" ? root : root + "/";
    if (target_resolved.size() > prefix.size() && target_resolved.substr(0, prefix.size()) == prefix) return root;
  }
  return std::nullopt;
}

// "." yields one pair for each root; any other path yields exactly one pair or an error.
// Containment is judged on the resolved target, so a link or ".." that leads out is refused:
// "../x" with root /w/app becomes /w/x and matches nothing.
std::variant<std::vector<TargetPair>, ToolResult> resolve_project_targets(std::string_view raw_path,
                                                                         const std::vector<std::string>& project_roots) {
  std::vector<std::string> roots;
  roots.reserve(project_roots.size());
  for (const auto& root : project_roots) roots.push_back(real_path(root));
  if (raw_path == ".") {
    if (roots.empty()) return error_result("no project roots selected", "no project roots");
    std::vector<TargetPair> pairs;
    for (const auto& root : roots) pairs.push_back(TargetPair{root, root});
    return pairs;
  }
  std::string target;
  if (!raw_path.empty() && raw_path.front() == '/') {
    target = real_path(raw_path);
  } else {
    // Relative paths are tried against the first root only; the others are reachable by absolute
    // path.
    if (roots.empty()) return error_result("relative path requires a selected project root", "relative path needs root");
    target = real_path(roots.front() + "/" + std::string(raw_path));
  }
  const std::optional<std::string> root = matching_project_root(target, roots);
  if (!root) return error_result("path is outside selected project roots: " + target, "path outside roots");
  return std::vector<TargetPair>{TargetPair{*root, target}};
}

// Computed from the text without following links: /w/app/src/a.c under /w/app gives "src/a.c", and
// the root itself gives ".". Joining with the working directory leaves an absolute path unchanged.
std::string relpath(std::string_view target, std::string_view root) {
  if (target.empty()) return std::string(target);
  const fs::path cwd(current_directory());
  const fs::path t = (cwd / fs::path(std::string(target))).lexically_normal();
  const fs::path r = (cwd / fs::path(std::string(root))).lexically_normal();
  std::string out = t.lexically_relative(r).generic_string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? std::string(".") : out;
}

}  // namespace kavri::workspace_tools
