// Skill records: one manifest read and hashed, its description made one line, its
// requirements checked against this machine, and the lexical containment test.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "kavri/text/agent_skills/agent_skills.h"

namespace kavri::agent_skills::detail {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Loads one manifest into a record and derives from it what a listing shows. The bytes are read
// once, and both the digest and the parsed text come from them. Requirements are looked up in the
// manifest's metadata and tested against the current PATH and environment, which decides whether
// the skill is available. Path resolution and containment work as a pair: the containment test
// compares components as written, so paths should be resolved before they reach it.
constexpr std::size_t ONE_LINE_MAX_CHARS = 240;
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Python truthiness of a metadata value.
bool is_empty_value(const ordered_json* value) {
  // A missing key counts as empty, so the result of member() can be passed in without a check.
  if (value == nullptr || value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() == 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == 0;
  if (value->is_number_float()) return value->get<double>() == 0.0;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return value->empty();
  return true;
}

// The pointer refers into the mapping and is valid only while that mapping lives unchanged. A
// value that is not an object has no members and gives null.
const ordered_json* member(const ordered_json& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  const auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

// The text form of a requirement item that is not text; never empty.
std::string text_form(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return rt::json_text::dumps_default(value);
}

bool is_executable_file(const std::string& candidate) {
  std::error_code ec;
  const auto status = fs::status(candidate, ec);
  // Directories are excluded explicitly, because their execute bit means search permission and
  // access() would accept them.
  if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
  return ::access(candidate.c_str(), X_OK) == 0;
}

// A command found as shutil.which finds it: a name with a slash is tested as that
// path; any other is looked for along PATH (the system default when unset, nowhere
// when set but empty).
bool command_found(const std::string& name) {
  if (name.find('/') != std::string::npos) return is_executable_file(name);
  std::string search;
  if (const char* env = std::getenv("PATH")) {
    search = env;
  } else {
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      std::string buffer(n, '\0');
      ::confstr(_CS_PATH, buffer.data(), n);
      // The size from confstr counts the terminating null, so the text is taken up to that null
      // and not at the buffer's full length.
      search = buffer.c_str();
    }
    if (search.empty()) search = "/bin:/usr/bin";
  }
  if (search.empty()) return false;
  for (const auto& dir : rt::text::split(search, std::string_view(":"))) {
    // An empty PATH entry, as in "/bin::/usr/bin", stands for the current directory, so the bare
    // name is tested there.
    if (is_executable_file(dir.empty() ? name : rt::fsio::join_path(dir, name))) return true;
  }
  return false;
}

}  // namespace

// No value means that the file is unreadable or not UTF-8. A manifest that parses badly still
// comes back as a record with the status "invalid", so callers must check both.
std::optional<LoadedRecord> load_skill_record(const std::string& skill_file,
                                              const std::vector<std::string>& source_roots) {
  std::string bytes;
  try {
    bytes = rt::fsio::read_file(skill_file);
  } catch (const rt::OSError&) {
    return std::nullopt;
  }
  std::string_view body = bytes;
  if (body.substr(0, BOM.size()) == BOM) body.remove_prefix(BOM.size());
  if (!rt::text::is_valid_utf8(body)) return std::nullopt;
  std::string text(body);
  SkillRecord record =
      skill_manifest::parse_skill_manifest(text, skill_file, source_roots, rt::digest::sha256_hex(bytes));
  return LoadedRecord{std::move(record), std::move(text)};
}

ordered_json parse_frontmatter(std::string_view text) {
  // The parser needs a file path, but there is only text here, so a made-up one under the current
  // directory is passed.
  const std::string nominal = (fs::current_path() / "skill" / "SKILL.md").string();
  const SkillRecord record = skill_manifest::parse_skill_manifest(text, nominal);
  ordered_json out = ordered_json::object();
  if (record.manifest_status == "invalid") return out;
  out["name"] = record.name;
  out["description"] = record.description;
  if (record.metadata.is_object()) {
    for (const auto& [key, value] : record.metadata.items()) {
      if (key != "warnings") out[key] = value;
    }
  }
  return out;
}

// Runs of whitespace become single spaces. Text of 240 characters is kept whole; at 241 the first
// 237 are kept, trailing space is removed and "..." is added, so the result stays within the
// limit. The fallback is returned without being shortened.
std::string one_line(std::string_view value, std::string_view fallback) {
  const std::string joined = rt::text::join(" ", rt::text::split(value));
  if (joined.empty()) return std::string(fallback);
  if (rt::text::cp_len(joined) <= ONE_LINE_MAX_CHARS) return joined;
  return rt::text::rstrip(rt::text::cp_prefix(joined, ONE_LINE_MAX_CHARS - 3)) + "...";
}

// Accepts an object or a string holding JSON; anything else, including text that does not parse,
// gives an empty object.
ordered_json extract_nanobot_metadata(const ordered_json* raw) {
  ordered_json decoded;
  const ordered_json* value = raw;
  if (raw != nullptr && raw->is_string()) {
    try {
      decoded = rt::json_text::loads(raw->get_ref<const std::string&>());
    } catch (const rt::ValueError&) {
      return ordered_json::object();
    }
    value = &decoded;
  }
  if (value == nullptr || !value->is_object()) return ordered_json::object();
  const ordered_json* block = member(*value, "nanobot");
  // The second key is used when the first is missing or empty, as with {}. A first value that is
  // non-empty but not an object, such as "x", ends the search and gives an empty object.
  if (is_empty_value(block)) block = member(*value, "openclaw");
  if (is_empty_value(block)) return ordered_json::object();
  return block->is_object() ? *block : ordered_json::object();
}

// A lone string becomes a list of one. In an array, empty strings drop out and other values are
// turned into text, so ["git", 3, ""] gives "git" and "3". An object or a number gives an empty
// list.
std::vector<std::string> as_string_list(const ordered_json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->is_string()) {
    if (!value->get_ref<const std::string&>().empty()) out.push_back(value->get<std::string>());
    return out;
  }
  if (!value->is_array()) return out;
  for (const auto& item : *value) {
    std::string text = text_form(item);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> missing_requirements(const ordered_json& meta) {
  const ordered_json* requires_value = member(meta, "requires");
  // Declared outside the branch because requires_value may point into it and is used until the end
  // of the method.
  ordered_json block;
  // A "requires" object at the top level wins outright; the nested metadata block is read only
  // without one, and the two are not merged.
  if (requires_value == nullptr || !requires_value->is_object()) {
    block = extract_nanobot_metadata(member(meta, "metadata"));
    requires_value = block.empty() ? nullptr : member(block, "requires");
  }
  std::vector<std::string> missing;
  if (requires_value == nullptr || !requires_value->is_object()) return missing;
  for (const auto& command : as_string_list(member(*requires_value, "bins"))) {
    if (!command_found(command)) missing.push_back("CLI: " + command);
  }
  for (const auto& variable : as_string_list(member(*requires_value, "env"))) {
    const char* set = std::getenv(variable.c_str());
    // A variable that is set but empty counts as missing.
    if (set == nullptr || *set == '\0') missing.push_back("ENV: " + variable);
  }
  return missing;
}

// Availability is worked out on each call from the current PATH and environment, so the same
// record can give a different answer later. A record without a description shows its name instead.
AgentSkill agent_skill_of(const SkillRecord& record, std::string path, std::string source) {
  AgentSkill skill;
  skill.name = record.name;
  skill.path = std::move(path);
  skill.description = one_line(record.description, record.name);
  skill.source = std::move(source);
  skill.missing_requirements = missing_requirements(record.metadata);
  skill.available = skill.missing_requirements.empty();
  skill.manifest_status = record.manifest_status;
  skill.verified = record.verified;
  skill.content_sha256 = record.content_sha256;
  skill.source_roots = record.source_roots;
  skill.metadata = record.metadata;
  return skill;
}

// Compares whole components, so /a/skills-old is not within /a/skills, as a plain prefix test
// would say. A path counts as within itself. Since ".." is not interpreted, unresolved paths can
// give a wrong answer.
bool is_within(std::string_view path, std::string_view root) {
  // Components as a pure path sees them: repeated slashes and "." drop out, ".."
  // stays, a leading slash marks the path absolute.
  const auto parts = [](std::string_view p) {
    std::vector<std::string> out;
    if (!p.empty() && p.front() == '/') out.emplace_back("/");
    for (auto& piece : rt::text::split(p, std::string_view("/"))) {
      if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
    }
    return out;
  };
  const auto path_parts = parts(path);
  const auto root_parts = parts(root);
  if (root_parts.size() > path_parts.size()) return false;
  return std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
}

// Gives the one spelling by which paths are compared as strings and tested for containment, so
// trailing slashes are removed, except for the root "/".
std::string resolve_path(std::string_view path) {
  const std::string expanded = rt::fsio::expand_user(path);
  std::error_code ec;
  fs::path absolute = fs::absolute(expanded, ec);
  if (ec) absolute = fs::path(rt::fsio::abspath(expanded));
  // Links are followed for the part of the path that exists, and the rest is only normalized, so a
  // directory not yet created still resolves. If this fails, the path is cleaned up as text and
  // its links stay unresolved.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  std::string out = resolved.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace kavri::agent_skills::detail
