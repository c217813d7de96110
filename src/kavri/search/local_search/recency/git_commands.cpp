// The git argument lists of the code arm and the parsers of their NUL-framed
// answers. Paths stay the bytes git printed, so they compare equal to the
// repository-relative paths built from the file system. The parsers skip what
// they do not recognise; the commit cap is their only failure.
#include <cstdlib>
#include <string>

#include "kavri/search/local_search/recency/detail.h"

namespace kavri::local_search::recency::detail {

namespace {

std::vector<std::string> with_paths(std::vector<std::string> command, const std::vector<std::string>& paths) {
  command.emplace_back("--");
  command.insert(command.end(), paths.begin(), paths.end());
  return command;
}

// Calls f(token) for each piece of `payload` between NUL bytes, the empty ones included.
template <typename F>
void each_nul_piece(std::string_view payload, F&& f) {
  std::size_t start = 0;
  while (start <= payload.size()) {
    const std::size_t end = payload.find('\0', start);
    if (end == std::string_view::npos) {
      f(payload.substr(start));
      return;
    }
    f(payload.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view trim_log_token(std::string_view token) {
  constexpr std::string_view blank = " \r\n";
  const std::size_t first = token.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  const std::size_t last = token.find_last_not_of(blank);
  return token.substr(first, last - first + 1);
}

bool ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first ASCII character of the token, non-ASCII bytes dropped; 0 when none.
char first_ascii(std::string_view token) {
  for (const char c : token) {
    if (static_cast<unsigned char>(c) < 0x80) return c;
  }
  return 0;
}

}  // namespace

std::vector<std::string> git_command(const std::filesystem::path& repo, const std::vector<std::string>& command,
                                     bool literal_paths) {
  // A repository's own config may name a program for git to run
  // (core.fsmonitor, asked by status); the arm reads repositories it did not
  // prepare, so that hook is switched off on the command line, where it overrides
  // every config file.
  std::vector<std::string> args{"git", "-c", "core.fsmonitor=false"};
  if (literal_paths) args.emplace_back("--literal-pathspecs");
  args.emplace_back("-C");
  args.push_back(repo.string());
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

std::vector<std::string> toplevel_command() { return {"rev-parse", "--show-toplevel"}; }
std::vector<std::string> head_identity_command() { return {"rev-parse", "--verify", "HEAD"}; }
std::vector<std::string> head_time_command() { return {"show", "-s", "--format=%ct", "HEAD"}; }

std::vector<std::string> tracked_command(const std::vector<std::string>& paths) {
  return with_paths({"ls-files", "-z", "--cached"}, paths);
}

std::vector<std::string> status_command(const std::vector<std::string>& paths) {
  // Without rename detection every record carries exactly one path.
  return with_paths({"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignored=matching", "--no-renames"},
                    paths);
}

std::vector<std::string> history_command(const std::vector<std::string>& paths) {
  // One commit more than the parser accepts, so a longer history is seen as such.
  return with_paths({"log", "--max-count=" + std::to_string(MAX_GIT_COMMITS + 1), "--format=%x00%ct%x00",
                     "--name-status", "-z", "--no-renames"},
                    paths);
}

std::set<std::string> parse_nul_paths(std::string_view payload) {
  std::set<std::string> paths;
  each_nul_piece(payload, [&](std::string_view piece) {
    if (!piece.empty()) paths.emplace(piece);
  });
  return paths;
}

std::set<std::string> parse_status_paths(std::string_view payload) {
  std::set<std::string> paths;
  each_nul_piece(payload, [&](std::string_view record) {
    if (record.size() >= 4 && record[2] == ' ') paths.emplace(record.substr(3));
  });
  return paths;
}

GitLogTimes parse_git_log(std::string_view payload, const std::set<std::string>& wanted) {
  GitLogTimes out;
  std::optional<double> current_time;
  bool expect_path = false;
  std::int64_t commits = 0;
  bool over_limit = false;
  each_nul_piece(payload, [&](std::string_view token) {
    if (over_limit) return;
    if (expect_path) {
      expect_path = false;
      const std::string path(token);
      if (current_time && wanted.count(path) != 0) out.found.emplace(path, *current_time);
      return;
    }
    const std::string_view text = trim_log_token(token);
    if (text.empty()) return;
    if (ascii_digits(text)) {
      if (++commits > MAX_GIT_COMMITS) {
        over_limit = true;
        return;
      }
      // strtod, not stod: a run of digits too long for a double reads as infinity.
      current_time = std::strtod(std::string(text).c_str(), nullptr);
      return;
    }
    static constexpr std::string_view changes = "ABCDMRTUX";
    const char status = first_ascii(text);
    if (current_time && status != 0 && changes.find(status) != std::string_view::npos) expect_path = true;
  });
  if (over_limit) return {{}, "commit_limit"};
  return out;
}

}  // namespace kavri::local_search::recency::detail
