// read_file: bounded numbered windows of project files, each shown window a citation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <tuple>

#include "kavri/agent/workspace_tools/workspace_tools.h"
#include "kavri/core/errors.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/search/search.h"

namespace kavri::workspace_tools {

namespace {

constexpr std::string_view BAD_ARGUMENTS =
    "read_file requires path; start_line defaults to 1 and end_line is optional";

ToolResult error_result(std::string content, std::string preview) {
  return ToolResult{"error", std::move(content), std::move(preview), {}};
}

// The text a present `path` value stands for.
std::string path_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

const Json* present(const Json& args, std::string_view key) {
  const auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A model reads nothing that holds credentials or kavri's own derived text: .env
// secrets, a project's store record, the derived and memory stores.
std::optional<std::string> private_target_refusal(const std::string& target) {
  if (base_name(target) == "store.json" && base_name(parent_of(target)) == ".kavri") {
    return target + " is a project's kavri state record; read_file never reads it";
  }
  try {
    search::refuse_private_target(target, false);
  } catch (const errors::InvalidArgumentsError& e) {
    return std::string(e.message());
  }
  return std::nullopt;
}

std::string absolutize_project_path(const std::string& file_path, const std::string& project_root) {
  if (file_path.empty()) return file_path;
  if (file_path.front() == '/') return real_path(file_path);
  return real_path(project_root + "/" + file_path);
}

using CitationKey = std::tuple<std::string, std::int64_t, std::int64_t, std::string>;

CitationKey citation_key(const models::SearchResult& result, const std::string& fallback_root) {
  const std::string root =
      result.project_path && !result.project_path->empty() ? *result.project_path : fallback_root;
  const std::string& shown =
      result.display_content && !result.display_content->empty() ? *result.display_content : result.content;
  return {absolutize_project_path(result.file_path, root), result.start_line, result.end_line, shown};
}

// Lines of decoded text at every boundary str.splitlines knows; a final boundary
// starts no line.
std::vector<std::string> split_all_line_boundaries(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  bool pending = false;
  std::size_t i = 0;
  auto finish = [&](std::size_t skip) {
    lines.push_back(std::move(current));
    current.clear();
    pending = false;
    i += skip;
  };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    pending = true;
    if (c == '\r') {
      finish(i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1);
    } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      finish(1);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      finish(2);
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      finish(3);
    } else {
      current.push_back(text[i]);
      ++i;
    }
  }
  if (pending && !current.empty()) lines.push_back(std::move(current));
  return lines;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::int64_t read_file_line_arg(const Json& args, std::string_view name, std::string_view legacy_name,
                                std::optional<std::int64_t> fallback) {
  const Json* value = present(args, name);
  if (value == nullptr) value = present(args, legacy_name);
  if (value == nullptr) {
    if (!fallback) throw rt::ValueError("missing required argument: " + std::string(name));
    return *fallback;
  }
  const std::optional<std::int64_t> converted = integer_argument(*value);
  if (!converted) throw rt::ValueError(std::string(name) + " must be an integer");
  return *converted;
}

std::pair<std::int64_t, std::int64_t> read_file_window(std::int64_t start, std::optional<std::int64_t> end,
                                                       std::int64_t default_lines) {
  const std::int64_t first = std::max<std::int64_t>(1, start);
  const std::int64_t length = std::clamp<std::int64_t>(default_lines, 1, MAX_READ_LINES);
  const std::int64_t last = end ? std::max(first, *end) : first + length - 1;
  return {first, std::min(last, first + MAX_READ_LINES - 1)};
}

std::string numbered_lines(const std::vector<std::string>& lines, std::int64_t first) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += "L" + std::to_string(first + static_cast<std::int64_t>(i)) + ": " + lines[i];
  }
  return out;
}

std::string normalize_read_expected_sha256(std::string_view value) {
  std::string digest = rt::text::strip(value);
  for (char& c : digest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool ok = digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!ok) throw rt::ValueError("expected_sha256 must be a 64-character hexadecimal SHA-256");
  return digest;
}

FileWindow read_file_window_from_disk(const std::string& path, std::int64_t first, std::int64_t last,
                                      const std::optional<std::string>& expected_sha256) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) rt::raise_errno(path);
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
  if (!file) {
    const int err = errno;
    ::close(fd);
    rt::raise_os_error(err, path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) rt::raise_errno(path);
  if (S_ISDIR(st.st_mode)) rt::raise_os_error(EISDIR, path);
  FileWindow window;
  window.total_bytes = static_cast<std::int64_t>(st.st_size);

  if (expected_sha256) {
    std::string bytes;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, n);
    if (std::ferror(file.get())) rt::raise_errno(path);
    if (rt::digest::sha256_hex(bytes) != *expected_sha256) {
      throw rt::ValueError("skill manifest changed after discovery; search/list the skill again before activation");
    }
    std::vector<std::string> lines = split_all_line_boundaries(rt::text::decode_utf8(bytes));
    window.total_lines = static_cast<std::int64_t>(lines.size());
    window.total_bytes = static_cast<std::int64_t>(bytes.size());
    for (std::int64_t n_line = first; n_line <= last && n_line <= window.total_lines; ++n_line) {
      window.lines.push_back(std::move(lines[static_cast<std::size_t>(n_line - 1)]));
    }
    return window;
  }

  // One pass to the end; only the window's lines are kept. A CR that ends a buffer
  // is resolved against the next byte (CR LF is one ending).
  std::string current;
  bool in_line = false;
  bool after_cr = false;
  std::int64_t number = 0;
  auto end_line = [&] {
    ++number;
    if (number >= first && number <= last) window.lines.push_back(rt::text::decode_utf8(current));
    current.clear();
    in_line = false;
  };
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (after_cr) {
        after_cr = false;
        if (c == '\n') continue;
      }
      if (c == '\n') {
        end_line();
      } else if (c == '\r') {
        end_line();
        after_cr = true;
      } else {
        in_line = true;
        const std::int64_t this_line = number + 1;
        if (this_line >= first && this_line <= last) current.push_back(c);
      }
    }
  }
  if (std::ferror(file.get())) rt::raise_errno(path);
  if (in_line) end_line();
  window.total_lines = number;
  return window;
}

std::int64_t append_read_file_citation(std::vector<models::SearchResult>& accumulated_citations,
                                       const std::string& file_path, const std::optional<std::string>& project_root,
                                       std::int64_t start_line, std::int64_t end_line, const std::string& content) {
  models::SearchResult citation(-1, file_path, content, std::nullopt, std::string("read_file"), start_line, end_line,
                                1.0);
  citation.display_content = content;
  citation.result_type = "file";
  citation.project_path = project_root;
  const std::string fallback = project_root.value_or("");
  const CitationKey key = citation_key(citation, fallback);
  for (std::size_t i = 0; i < accumulated_citations.size(); ++i) {
    if (citation_key(accumulated_citations[i], fallback) == key) return static_cast<std::int64_t>(i) + 1;
  }
  accumulated_citations.push_back(std::move(citation));
  return static_cast<std::int64_t>(accumulated_citations.size());
}

ToolResult run_read_file(const Json& args, const std::vector<std::string>& project_roots,
                         std::vector<models::SearchResult>& accumulated_citations, const SkillUriReader& skill_reader) {
  std::string path;
  std::int64_t start = 1;
  std::optional<std::int64_t> end;
  std::optional<std::string> expected;
  try {
    const auto it = args.find("path");
    if (it == args.end()) throw rt::ValueError("missing path");
    path = path_text(*it);
    start = read_file_line_arg(args, "start_line", "start", 1);
    const Json* end_value = present(args, "end_line");
    if (end_value == nullptr) end_value = present(args, "end");
    if (end_value != nullptr) {
      end = integer_argument(*end_value);
      if (!end) throw rt::ValueError("end_line must be an integer");
    }
    if (const Json* digest = present(args, "expected_sha256")) {
      if (!digest->is_string()) throw rt::ValueError("expected_sha256 must be a string");
      expected = digest->get<std::string>();
    }
  } catch (const rt::ValueError&) {
    return error_result(std::string(BAD_ARGUMENTS), "bad arguments");
  }

  if (path.rfind("skill://", 0) == 0) {
    if (skill_reader) return skill_reader(path, start, end, project_roots, expected);
    // Skill reads belong to the skill catalog; without one there is nothing to read.
    return error_result("read_file cannot read skill URIs here: no skill catalog is available (" + path + ")",
                        "skill read unavailable");
  }

  std::vector<std::string> roots;
  for (const auto& root : project_roots) roots.push_back(real_path(root));

  // Target: a relative path lies under the first root; any path, absolute or not,
  // must end inside a selected root.
  std::string target;
  if (!path.empty() && path.front() == '/') {
    target = real_path(path);
  } else {
    if (roots.empty()) {
      return error_result("relative read_file path requires a selected project root", "relative path needs root");
    }
    target = real_path(roots.front() + "/" + path);
    if (!matching_project_root(target, {roots.front()})) {
      return error_result("relative read_file path is outside selected project root: " + target, "path outside root");
    }
  }
  const std::optional<std::string> matching_root = matching_project_root(target, roots);
  if (!matching_root) {
    return error_result("read_file path is outside selected project roots: " + target, "path outside roots");
  }
  if (auto refusal = private_target_refusal(target)) {
    return error_result("read_file refuses a private file: " + *refusal, "private target");
  }

  if (expected) {
    if (base_name(target) != "SKILL.md") {
      return error_result("read_file expected_sha256 requires a skill:// URI or SKILL.md path", "bad arguments");
    }
    try {
      expected = normalize_read_expected_sha256(*expected);
    } catch (const rt::ValueError& e) {
      return error_result(e.message(), "bad arguments");
    }
  }

  const std::string display_path = relpath(target, *matching_root);
  const auto [first, requested_end] = read_file_window(start, end);

  FileWindow window;
  try {
    window = read_file_window_from_disk(target, first, requested_end, expected);
  } catch (const rt::OSError& e) {
    return error_result(std::string("read_file failed: ") + e.what(), "read failed");
  } catch (const rt::ValueError& e) {
    return error_result(std::string("read_file failed: ") + e.message(), "read failed");
  }

  ToolOutputMeta meta;
  meta.source_path = target;
  meta.total_lines = window.total_lines;
  meta.total_bytes = window.total_bytes;
  const auto shown = static_cast<std::int64_t>(window.lines.size());
  if (shown == 0) {
    if (window.total_lines == 0) {
      return ToolResult{"ok", display_path + " (empty file)", display_path + " (empty)", std::move(meta)};
    }
    meta.displayed_lines = std::make_pair(first, requested_end);
    const std::string total = std::to_string(window.total_lines);
    return ToolResult{"ok",
                      "Line " + std::to_string(first) + " is beyond end of file (" + total +
                          " lines total). Use read_file with start_line=1 to read from the start, or start_line=" +
                          total + " to read the last line.",
                      display_path + ":L" + std::to_string(first) + " beyond EOF", std::move(meta)};
  }

  const std::int64_t selected_end = first + shown - 1;
  const std::string body = numbered_lines(window.lines, first);
  const std::int64_t number =
      append_read_file_citation(accumulated_citations, display_path, matching_root, first, selected_end, body);
  const std::string location = display_path + ":L" + std::to_string(first) + "-" + std::to_string(selected_end);
  const std::int64_t omitted = std::max<std::int64_t>(0, window.total_lines - selected_end);
  const bool window_limited_by_tool = !end || *end > requested_end;
  const bool truncated = omitted > 0 && window_limited_by_tool;

  std::string content = "[" + std::to_string(number) + "] " + location + "\n" + body;
  if (truncated) {
    content += "\n\n[" + std::to_string(omitted) + " more lines in file. Use read_file with start_line=" +
               std::to_string(selected_end + 1) + " to continue.]";
    meta.truncation_kind = "range";
    meta.omitted_lines = omitted;
  }
  meta.displayed_lines = std::make_pair(first, selected_end);
  meta.truncated = truncated;
  return ToolResult{"ok", std::move(content), location + " (" + std::to_string(shown) + " lines)", std::move(meta)};
}

}  // namespace kavri::workspace_tools
