// Skill reads: a skill:// URI, a name or a SKILL.md path resolved inside the skill
// roots (or among the built-ins), a member file kept inside its skill's directory,
// the manifest pinned to the digest seen at discovery, and a bounded line window.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"
#include "kavri/rt/urlparse.h"
#include "kavri/text/agent_skills/agent_skills.h"

namespace kavri::agent_skills {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Serves a read request in stages: the request is normalized to a name or path plus an optional
// member path, this is resolved to a SKILL.md, and the file's text is cut to a window. Project and
// user roots are tried first; the built-ins are consulted only when that lookup reports that
// nothing was found. The manifest is loaded and its digest compared before a member file is
// opened. Refusals are thrown as ValueError, and the start of the message decides whether the
// built-in fallback runs, so message texts are part of the control flow.
constexpr std::int64_t MAX_READ_CHARS = 100000;
constexpr std::string_view URI_PREFIX = "skill://";
// read_agent_skill matches this text to decide on the built-in fallback. "skill file not found:"
// does not start with it, so a missing file given by path does not reach the built-ins.
constexpr std::string_view NOT_FOUND_PREFIX = "skill not found:";
constexpr std::string_view NO_ROOTS = "no kavri skill roots are available";
constexpr std::string_view CHANGED =
    "skill manifest changed after discovery; search/list the skill again before activation";

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

[[noreturn]] void refuse(const std::string& message) { throw rt::ValueError(message); }

// "~" and "~user" expanded; a user without a home directory is a lookup failure,
// not a literal directory named "~user".
std::string expand_home(const std::string& raw) {
  std::string expanded = rt::fsio::expand_user(raw);
  if (!expanded.empty() && expanded.front() == '~') throw rt::RuntimeError("Could not determine home directory.");
  return expanded;
}

// Decides whether the text is a skill name or a file path. "demo" is a name; "demo/SKILL.md",
// "notes.md" and "~" (absolute once expanded) are paths. A non-empty path argument is never taken
// as a name.
bool name_mode(const std::optional<std::string>& path, const std::string& candidate, const std::string& raw) {
  return !non_empty(path) && !fs::path(candidate).is_absolute() && raw.find('/') == std::string::npos &&
         !rt::text::endswith(raw, ".md");
}

bool is_regular(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A whole number, a fraction truncated toward zero, or a text holding a decimal
// integer; none for anything else (booleans and null included).
std::optional<std::int64_t> to_integer(const ordered_json& value) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), MAX));
  if (value.is_number_float()) {
    // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2. NaN and infinities are not
    // integers and give no value.
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    // Casting a double outside the 64-bit range is undefined, so values are saturated first. The
    // bound sits a little below the true limit of about 9.223e18, which keeps every value that
    // reaches the cast in range.
    if (d >= 9.2e18) return MAX;
    if (d <= -9.2e18) return MIN;
    return static_cast<std::int64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = rt::text::strip(value.get_ref<const std::string&>());
  bool negative = false;
  std::string_view digits = text;
  // One sign is allowed, so " +42 " gives 42, while "--1", "+", "4.0" and "1e3" give no value.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  (void)ptr;
  // The text is known to be all digits here, so overflow is the one way the conversion can fail,
  // and it saturates. The text "-9223372036854775808" has a magnitude one above MAX and so takes
  // this branch, which returns exactly MIN.
  if (ec == std::errc::result_out_of_range || magnitude > static_cast<std::uint64_t>(MAX)) return negative ? MIN : MAX;
  return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

std::int64_t integer_or_refuse(const ordered_json& value, const char* message) {
  const auto converted = to_integer(value);
  if (!converted) refuse(message);
  return *converted;
}

// Offsets count lines from 1, so 0 and negative values mean the first line. Null is refused,
// unlike a null limit, which means no limit.
std::int64_t effective_offset(const ordered_json& offset) {
  return std::max<std::int64_t>(1, integer_or_refuse(offset, "offset must be an integer"));
}

// A member file's text: read through a descriptor that does not follow a link put
// at the resolved path after the containment check, strict UTF-8, line endings as
// a text-mode read gives them.
std::string read_member_text(const std::string& target) {
  rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(target, O_RDONLY);
  struct stat st {};
  // The type is read from the open descriptor, not from the path, so it describes the very file
  // whose bytes are read next.
  if (::fstat(fd.get(), &st) != 0) rt::raise_errno(target);
  if (!S_ISREG(st.st_mode)) rt::raise_os_error(EISDIR, target);
  const std::string bytes = rt::fsio::read_fd(fd.get(), target);
  // Invalid bytes raise an error instead of being replaced, so a binary file is not returned as
  // damaged text.
  if (auto problem = rt::text::strict_utf8_error(bytes)) throw rt::UnicodeError(*problem);
  return rt::text::universal_newlines(bytes);
}

}  // namespace

// The keys keep the order in which they are set here. relative_path is an explicit null when the
// manifest itself was read.
ordered_json SkillReadResult::to_json() const {
  ordered_json out = ordered_json::object();
  out["name"] = name;
  out["uri"] = uri;
  out["path"] = path;
  out["skill_path"] = skill_path;
  out["relative_path"] = relative_path ? ordered_json(*relative_path) : ordered_json(nullptr);
  out["content"] = content;
  out["truncated"] = truncated;
  out["offset"] = offset;
  out["limit"] = limit;
  out["manifest_status"] = manifest_status;
  out["verified"] = verified;
  out["content_sha256"] = content_sha256;
  return out;
}

namespace detail {

NormalizedRequest normalize_skill_read_request(const std::optional<std::string>& name_or_path,
                                               const std::optional<std::string>& path,
                                               const std::optional<std::string>& uri,
                                               const std::optional<std::string>& relative_path) {
  std::string uri_text = uri ? rt::text::strip(*uri) : std::string();
  if (uri_text.empty()) {
    for (const auto* field : {&name_or_path, &path}) {
      if (!non_empty(*field)) continue;
      std::string trimmed = rt::text::strip(**field);
      if (rt::text::startswith(trimmed, URI_PREFIX)) {
        uri_text = std::move(trimmed);
        break;
      }
    }
  }
  // Without a URI the arguments pass through unchanged, untrimmed.
  if (uri_text.empty()) return {name_or_path, path, relative_path};
  auto [name, uri_relative] = parse_skill_uri(uri_text);
  if (non_empty(relative_path) && non_empty(uri_relative)) {
    refuse("provide either a skill URI path or relative_path, not both");
  }
  // Once a URI is found, the plain path argument is dropped, so the skill is looked up by the
  // URI's name alone.
  return {std::move(name), std::nullopt, non_empty(relative_path) ? relative_path : uri_relative};
}

// Splits before decoding, so an encoded slash in the name stays part of the name and does not
// start the path. A path of just "/" counts as no member path.
std::pair<std::string, std::optional<std::string>> parse_skill_uri(std::string_view raw) {
  const auto parts = rt::urlparse::urlsplit(raw);
  if (parts.scheme != "skill") refuse("skill URI must use skill://<name>");
  if (!parts.query.empty() || !parts.fragment.empty()) refuse("skill URI query and fragment are not supported");
  std::string name = rt::text::strip(rt::urlparse::unquote(parts.netloc));
  if (name.empty()) refuse("skill URI requires a skill name");
  std::optional<std::string> relative;
  if (!parts.path.empty() && parts.path != "/") {
    // Leading slashes go before decoding: an encoded slash at the start stays and
    // makes the member path absolute, which member resolution refuses.
    std::string_view rest = parts.path;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    relative = rt::urlparse::unquote(rest);
  }
  return {std::move(name), std::move(relative)};
}

// No value means no pin, but an empty string is refused like any malformed digest. Upper-case
// digits are accepted, because the text is folded to lower case before it is compared with the
// record's digest.
std::optional<std::string> normalize_expected_sha256(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string digest = rt::text::casefold(rt::text::strip(*value));
  const bool well_formed = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                           });
  if (!well_formed) refuse("expected_sha256 must be a 64-character hexadecimal SHA-256");
  return digest;
}

// Used to build an error message, so it must give some name even when the manifest is unreadable
// or invalid; it then falls back to the directory's name.
std::string skill_name_from_file(const std::string& skill_file) {
  const auto loaded = load_skill_record(skill_file);
  if (loaded && loaded->record.manifest_status != "invalid") return loaded->record.name;
  return fs::path(skill_file).parent_path().filename().string();
}

// Returns the resolved file and the cleaned relative path, or the manifest and no relative path
// when the request is blank or ".". Backslashes count as separators, so ".\docs\\a.md" becomes
// "docs/a.md".
std::pair<std::string, std::optional<std::string>> resolve_skill_member_path(
    const std::string& skill_file, const std::optional<std::string>& relative_path) {
  const std::string trimmed = relative_path ? rt::text::strip(*relative_path) : std::string();
  if (trimmed.empty() || trimmed == ".") return {skill_file, std::nullopt};
  const std::string slashed = rt::text::replace(trimmed, "\\", "/");
  if (rt::text::startswith(slashed, "/")) refuse("skill relative path must not be absolute");
  std::vector<std::string> components;
  for (auto& piece : rt::text::split(slashed, std::string_view("/"))) {
    if (piece.empty() || piece == ".") continue;
    // A ".." is refused even where the path would stay inside the skill, as in "a/../b".
    if (piece == "..") refuse("skill relative path traversal is not allowed");
    components.push_back(std::move(piece));
  }
  const std::string normalized = rt::text::join("/", components);
  const fs::path dir = fs::path(skill_file).parent_path();
  const std::string target = resolve_path((dir / normalized).string());
  const std::string base = resolve_path(dir.string());
  // The component check above cannot see links. Both sides are resolved here, so a link inside the
  // skill that points outside its directory is refused as well.
  if (!is_within(target, base)) refuse("skill relative path traversal is not allowed");
  if (!is_regular(target)) {
    refuse("skill file not found: " + skill_uri(skill_name_from_file(skill_file), normalized));
  }
  return {target, normalized};
}

std::pair<std::string, bool> slice_skill_text(std::string_view text, const ordered_json& offset,
                                              const ordered_json& limit, const ordered_json& max_chars) {
  const std::int64_t offset_value = effective_offset(offset);
  std::optional<std::int64_t> limit_value;
  if (!limit.is_null()) limit_value = std::max<std::int64_t>(1, integer_or_refuse(limit, "limit must be an integer"));
  const std::int64_t max_chars_value =
      std::max<std::int64_t>(1, std::min(integer_or_refuse(max_chars, "max_chars must be an integer"), MAX_READ_CHARS));

  // Line endings are kept, so joining the chosen lines gives back the original text exactly.
  const std::vector<std::string> lines = rt::text::splitlines(text, /*keepends=*/true);
  const auto count = static_cast<std::int64_t>(lines.size());
  const std::int64_t start = offset_value - 1;
  std::int64_t end = count;
  // Leaving out lines at the start counts as truncation too, even when the window reaches the end
  // of the text.
  bool line_truncated = start > 0;
  if (limit_value) {
    // The sum is tested before it is made, since both numbers can be as large as the 64-bit
    // maximum and signed overflow is undefined.
    end = start > std::numeric_limits<std::int64_t>::max() - *limit_value ? std::numeric_limits<std::int64_t>::max()
                                                                          : start + *limit_value;
    line_truncated = line_truncated || end < count;
  }
  std::string joined;
  for (std::int64_t i = start; i < std::min(end, count); ++i) joined += lines[static_cast<std::size_t>(i)];
  // Length is counted in code points, not bytes, so the cut does not split a multi-byte character.
  const bool char_truncated = rt::text::cp_len(joined) > static_cast<std::size_t>(max_chars_value);
  std::string content = char_truncated ? rt::text::cp_prefix(joined, static_cast<std::size_t>(max_chars_value))
                                       : std::move(joined);
  return {std::move(content), line_truncated || char_truncated};
}

SkillReadResult read_agent_skill_file(const std::string& skill_file, const std::optional<std::string>& relative_path,
                                      const ordered_json& offset, const ordered_json& limit,
                                      const ordered_json& max_chars, const std::optional<std::string>& expected_sha256) {
  auto loaded = load_skill_record(skill_file);
  if (!loaded) refuse("skill manifest is not valid UTF-8 or cannot be read: " + skill_file);
  const SkillRecord& record = loaded->record;
  if (record.manifest_status == "invalid") refuse("skill manifest is invalid and cannot be activated: " + skill_file);
  // The pin covers SKILL.md whichever file is read: the digest and the text checked
  // here come from one read of its bytes.
  if (const auto expected = normalize_expected_sha256(expected_sha256);
      expected && *expected != record.content_sha256.value_or("")) {
    refuse(std::string(CHANGED));
  }
  const auto [target, normalized] = resolve_skill_member_path(skill_file, relative_path);
  // For the manifest, the text already loaded is used again. A second read could return content
  // that differs from what the digest was checked against.
  const std::string text = target == skill_file ? loaded->text : read_member_text(target);
  auto [content, truncated] = slice_skill_text(text, offset, limit, max_chars);

  SkillReadResult result;
  result.name = record.name;
  result.uri = skill_uri(record.name, normalized);
  result.path = target;
  result.skill_path = skill_file;
  result.relative_path = normalized;
  result.content = std::move(content);
  result.truncated = truncated;
  // The offset is reported as applied, so a request for 0 shows 1, while the limit is echoed as it
  // was given.
  result.offset = effective_offset(offset);
  result.limit = limit;
  result.manifest_status = record.manifest_status;
  result.verified = record.verified;
  result.content_sha256 = record.content_sha256.value_or("");
  return result;
}

// No value means that no built-in matched, which leaves the error to the caller. Once one matches,
// refusals from the read itself, such as a changed digest, are thrown from here.
std::optional<SkillReadResult> read_builtin_agent_skill(const std::optional<std::string>& name_or_path,
                                                        const std::optional<std::string>& path,
                                                        const std::optional<std::string>& relative_path,
                                                        const ordered_json& offset, const ordered_json& limit,
                                                        const ordered_json& max_chars,
                                                        const std::optional<std::string>& expected_sha256) {
  const std::string raw = rt::text::strip(non_empty(path) ? *path : non_empty(name_or_path) ? *name_or_path : "");
  if (raw.empty()) return std::nullopt;
  const std::string candidate = expand_home(raw);
  const bool by_name = name_mode(path, candidate, raw);
  const std::string resolved = by_name ? std::string() : resolve_path(candidate);
  for (const auto& builtin : load_builtin_agent_skills()) {
    const AgentSkill& skill = builtin.skill;
    // A name may be the declared name or the bundle's directory name; a path must equal the
    // resolved manifest path exactly.
    const bool matches = by_name ? (raw == skill.name || raw == fs::path(skill.path).parent_path().filename().string())
                                 : resolved == skill.path;
    if (matches) {
      return read_agent_skill_file(skill.path, relative_path, offset, limit, max_chars, expected_sha256);
    }
  }
  return std::nullopt;
}

}  // namespace detail

// Returns the resolved path of a valid SKILL.md inside one of the roots, or throws. When both
// arguments are given, path is used. Built-ins are not considered here.
std::string resolve_agent_skill_path(const std::vector<std::string>& project_roots,
                                     const std::optional<std::string>& name_or_path,
                                     const std::optional<std::string>& path) {
  if (!non_empty(name_or_path) && !non_empty(path)) refuse("skill read requires name_or_path or path");
  const auto roots = detail::skill_roots(project_roots);
  if (roots.empty()) refuse(std::string(NO_ROOTS));
  std::optional<std::string> path_arg = path;
  std::string raw = non_empty(path) ? *path : *name_or_path;
  if (rt::text::startswith(raw, URI_PREFIX)) {
    raw = detail::parse_skill_uri(raw).first;
    // With the path cleared, the name from the URI can be handled as a name; a non-empty path
    // argument would rule that out.
    path_arg.reset();
  }
  const std::string candidate = expand_home(raw);
  if (name_mode(path_arg, candidate, raw)) {
    ListOptions listing;
    // Unavailable skills can still be read, so a missing command or variable does not hide the
    // instructions.
    listing.filter_unavailable = false;
    listing.include_builtin = false;
    for (const auto& skill : list_agent_skills(project_roots, listing)) {
      if (skill.name == raw) return skill.path;
    }
    // No listed skill declares this name, so it is tried as a directory name under each root in
    // order. This finds a skill whose declared name differs from its directory.
    for (const auto& root : roots) {
      const std::string named = detail::resolve_path((fs::path(root.path) / raw / "SKILL.md").string());
      // The name ".." contains no slash and gets this far, but it resolves to the root's parent,
      // which the containment test rejects.
      if (!is_regular(named) || !detail::is_within(named, root.path)) continue;
      const auto loaded = detail::load_skill_record(named, {root.path});
      // The listing passes over invalid manifests silently. Here the caller asked for this one, so
      // it gets the reason and later roots are not tried.
      if (!loaded || loaded->record.manifest_status == "invalid") {
        refuse("skill manifest is invalid and cannot be activated: " + named);
      }
      return named;
    }
    refuse(std::string(NOT_FOUND_PREFIX) + " " + raw);
  }
  const std::string resolved = detail::resolve_path(candidate);
  // The file name is tested after links are resolved, so a link called SKILL.md that points to a
  // file with another name is refused.
  if (fs::path(resolved).filename() != "SKILL.md") refuse("skill read only reads SKILL.md files");
  if (!is_regular(resolved)) refuse("skill file not found: " + resolved);
  if (std::none_of(roots.begin(), roots.end(),
                   [&](const detail::SkillRoot& root) { return detail::is_within(resolved, root.path); })) {
    refuse("skill path is outside kavri skill roots: " + resolved);
  }
  const auto loaded = detail::load_skill_record(resolved);
  if (!loaded || loaded->record.manifest_status == "invalid") {
    refuse("skill manifest is invalid and cannot be activated: " + resolved);
  }
  return resolved;
}

// Tries the project and user roots, then the built-ins. A skill found in the roots but refused,
// for example as invalid, is not replaced by a built-in of the same name.
SkillReadResult read_agent_skill(const std::vector<std::string>& project_roots, const SkillReadRequest& request) {
  const auto normalized =
      detail::normalize_skill_read_request(request.name_or_path, request.path, request.uri, request.relative_path);
  std::string resolved;
  try {
    resolved = resolve_agent_skill_path(project_roots, normalized.name_or_path, normalized.path);
  } catch (const rt::ValueError& e) {
    const std::string_view message = e.message();
    // Other refusals go straight to the caller, so the fallback cannot hide them.
    if (!rt::text::startswith(message, NOT_FOUND_PREFIX) && !rt::text::startswith(message, NO_ROOTS)) throw;
    if (auto builtin = detail::read_builtin_agent_skill(normalized.name_or_path, normalized.path,
                                                         normalized.relative_path, request.offset, request.limit,
                                                         request.max_chars, request.expected_sha256)) {
      return std::move(*builtin);
    }
    // Rethrows the lookup's own error, so the caller sees "skill not found" and no trace of the
    // built-in attempt.
    throw;
  }
  return detail::read_agent_skill_file(resolved, normalized.relative_path, request.offset, request.limit,
                                       request.max_chars, request.expected_sha256);
}

}  // namespace kavri::agent_skills
