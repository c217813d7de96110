// The layering rules of ARCHITECTURE.md that can be checked by reading the source
// tree: which headers a layer may include, and which system calls only one module
// may make. Each rule reports every offending file and line, so a failure says
// exactly what to move.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_paths.h"

namespace {

namespace fs = std::filesystem;

// One source file as the rules read it. `no_comments` keeps string literals (an
// include names its header in one); `code` also blanks string and character
// literals, so a word inside a message or a comment is never taken for a call.
// Both keep every newline, so offsets map to the same line numbers.
struct SourceFile {
  std::string path;  // relative to the repository root, "/" separated
  std::string no_comments;
  std::string code;
};

void strip(const std::string& text, std::string& no_comments, std::string& code) {
  no_comments.assign(text.size(), ' ');
  code.assign(text.size(), ' ');
  auto keep = [&](std::size_t i, bool in_code) {
    no_comments[i] = text[i];
    code[i] = in_code ? text[i] : (text[i] == '\n' ? '\n' : ' ');
  };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      i += 2;
      while (i < n && !(text[i] == '*' && i + 1 < n && text[i + 1] == '/')) {
        if (text[i] == '\n') no_comments[i] = code[i] = '\n';
        ++i;
      }
      i = std::min(n, i + 2);
    } else if (c == 'R' && i + 1 < n && text[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
      // Raw string: R"delim( ... )delim"
      const std::size_t open = text.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + text.substr(i + 2, open - (i + 2)) + "\"";
      const std::size_t end = text.find(close, open);
      const std::size_t stop = end == std::string::npos ? n : end + close.size();
      for (; i < stop; ++i) keep(i, false);
    } else if (c == '"' || c == '\'') {
      keep(i++, true);
      while (i < n && text[i] != c && text[i] != '\n') {
        if (text[i] == '\\' && i + 1 < n) keep(i++, false);
        keep(i++, false);
      }
      if (i < n) keep(i++, true);
    } else {
      keep(i++, true);
    }
  }
}

std::vector<SourceFile> read_tree(const fs::path& repo, const std::string& subdir) {
  std::vector<SourceFile> files;
  const fs::path base = repo / subdir;
  if (!fs::is_directory(base)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".hpp" && ext != ".cpp" && ext != ".cc") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    SourceFile file;
    file.path = fs::relative(entry.path(), repo).generic_string();
    strip(buffer.str(), file.no_comments, file.code);
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

struct Include {
  std::size_t line;
  std::string header;  // as written between the quotes or angle brackets
};

std::vector<Include> includes_of(const SourceFile& file) {
  std::vector<Include> out;
  std::istringstream lines(file.no_comments);
  std::string line;
  for (std::size_t number = 1; std::getline(lines, line); ++number) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') continue;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) continue;
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || (line[i] != '"' && line[i] != '<')) continue;
    const std::size_t end = line.find(line[i] == '"' ? '"' : '>', i + 1);
    if (end == std::string::npos) continue;
    out.push_back({number, line.substr(i + 1, end - i - 1)});
  }
  return out;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every identifier of a file's code (comments and literals blanked), with the
// characters that stand right before and after it, spaces skipped.
struct Word {
  std::size_t line;
  std::string text;
  char before;  // '\0' at the start of the file, 'a' right after another word
  char after;   // '\0' at the end of the file
  std::string previous_word;  // the word right before this one, if `before` is 'a'
};

std::vector<Word> words_of(const SourceFile& file) {
  std::vector<Word> out;
  const std::string& code = file.code;
  std::size_t line = 1;
  char last = '\0';
  std::string last_word;
  for (std::size_t i = 0; i < code.size();) {
    const char c = code[i];
    if (!is_word_char(c)) {
      if (c == '\n') ++line;
      if (!is_space(c)) last = c;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < code.size() && is_word_char(code[j])) ++j;
    std::size_t k = j;
    while (k < code.size() && is_space(code[k])) ++k;
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      out.push_back({line, code.substr(i, j - i), last, k < code.size() ? code[k] : '\0', last == 'a' ? last_word : ""});
    }
    last = 'a';
    last_word = code.substr(i, j - i);
    i = j;
  }
  return out;
}

// An include rule: files that `applies` to may include a kavri header only when
// `allowed` says so.
struct IncludeRule {
  std::function<bool(const std::string& path)> applies;
  std::function<bool(const std::string& path, const std::string& header)> allowed;
  std::string reason;
};

std::vector<std::string> include_violations(const std::vector<SourceFile>& files, const IncludeRule& rule) {
  std::vector<std::string> out;
  for (const auto& file : files) {
    if (!rule.applies(file.path)) continue;
    for (const auto& inc : includes_of(file)) {
      if (!starts_with(inc.header, "kavri/")) continue;
      if (rule.allowed(file.path, inc.header)) continue;
      out.push_back(file.path + ":" + std::to_string(inc.line) + " includes \"" + inc.header + "\": " + rule.reason);
    }
  }
  return out;
}

// A call rule: a call of one of `names` (the word followed by "(", and not a
// member call) may appear only in files that `allowed` accepts.
struct CallRule {
  std::vector<std::string> names;
  std::function<bool(const std::string& path)> allowed;
  std::string reason;
};

std::vector<std::string> call_violations(const std::vector<SourceFile>& files, const CallRule& rule) {
  std::vector<std::string> out;
  for (const auto& file : files) {
    if (rule.allowed(file.path)) continue;
    for (const auto& word : words_of(file)) {
      if (word.after != '(' || word.before == '.' || word.before == '>') continue;
      // A word right after a type name is a declaration ("void fork();"), not a call.
      if (word.before == 'a' && word.previous_word != "return") continue;
      if (std::find(rule.names.begin(), rule.names.end(), word.text) == rule.names.end()) continue;
      out.push_back(file.path + ":" + std::to_string(word.line) + " calls " + word.text + "(): " + rule.reason);
    }
  }
  return out;
}

// A word rule: words that appear in no file's code at all.
std::vector<std::string> word_violations(const std::vector<SourceFile>& files, const std::vector<std::string>& names,
                                         const std::string& reason) {
  std::vector<std::string> out;
  for (const auto& file : files) {
    for (const auto& word : words_of(file)) {
      if (std::find(names.begin(), names.end(), word.text) == names.end()) continue;
      out.push_back(file.path + ":" + std::to_string(word.line) + " uses " + word.text + ": " + reason);
    }
  }
  return out;
}

// The family folders of src/kavri/, lowest layer first. A file of one family may
// include headers of its own family and of the families before it, never of a family
// after it; ARCHITECTURE.md lists the same order with what each family holds.
const std::vector<std::string>& family_order() {
  static const std::vector<std::string> order = {"rt",   "core", "config", "store", "llm",    "documents",
                                                 "text", "scan", "rank",   "web",   "search", "agent", "cli"};
  return order;
}

// "kavri/core/models/models.h" -> "core"; "" when the header names no folder.
std::string family_of_header(const std::string& header) {
  const std::string rest = header.substr(std::string("kavri/").size());
  const auto slash = rest.find('/');
  return slash == std::string::npos ? std::string() : rest.substr(0, slash);
}

// "src/kavri/core/models/models.h" -> "core".
std::string family_of_path(const std::string& path) {
  return family_of_header("kavri/" + path.substr(std::string("src/kavri/").size()));
}

// The module inside its family: "kavri/core/models/models.h" -> "models",
// "kavri/core/errors.h" -> "errors".
std::string module_of_header(const std::string& header) {
  const std::string family = family_of_header(header);
  std::string rest = header.substr(std::string("kavri/").size() + family.size() + (family.empty() ? 0 : 1));
  const auto slash = rest.find('/');
  if (slash != std::string::npos) return rest.substr(0, slash);
  return rest.substr(0, rest.find('.'));
}

std::string module_of_path(const std::string& path) {
  return module_of_header("kavri/" + path.substr(std::string("src/kavri/").size()));
}

bool under(const std::string& path, std::string_view dir) { return starts_with(path, dir); }

std::ptrdiff_t family_rank(const std::string& family) {
  const auto& order = family_order();
  const auto it = std::find(order.begin(), order.end(), family);
  return it == order.end() ? -1 : it - order.begin();
}

// Every library source sits in a family folder, and includes no family above its own.
std::vector<std::string> family_violations(const std::vector<SourceFile>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) {
    if (!under(file.path, "src/kavri/")) continue;
    const std::string family = family_of_path(file.path);
    const std::ptrdiff_t own = family_rank(family);
    if (own < 0) {
      out.push_back(file.path + " is in no family folder: every module sits in one of the families of "
                                "ARCHITECTURE.md");
      continue;
    }
    for (const auto& inc : includes_of(file)) {
      if (!starts_with(inc.header, "kavri/")) continue;
      const std::string target = family_of_header(inc.header);
      const std::ptrdiff_t theirs = family_rank(target);
      if (theirs >= 0 && theirs <= own) continue;
      out.push_back(file.path + ":" + std::to_string(inc.line) + " includes \"" + inc.header + "\": " +
                    (theirs < 0 ? "the header is in no family folder"
                                : "the " + family + "/ family may not include the " + target +
                                      "/ family above it; move the code down or pass it in from above"));
    }
  }
  return out;
}

// The records and typed failures that nearly every module includes sit directly on
// the runtime layer.
IncludeRule leaf_rule() {
  static const std::vector<std::string> leaves = {"models", "errors", "exit_codes", "retrieval_limits"};
  return {[](const std::string& p) {
            return under(p, "src/kavri/core/") &&
                   std::find(leaves.begin(), leaves.end(), module_of_path(p)) != leaves.end();
          },
          [](const std::string& p, const std::string& h) {
            return starts_with(h, "kavri/rt/") ||
                   (family_of_header(h) == "core" && module_of_header(h) == module_of_path(p));
          },
          "the shared records and boundary errors (models, errors, exit_codes, retrieval_limits) depend only on rt/"};
}

CallRule spawn_rule() {
  return {{"posix_spawn", "posix_spawnp", "fork", "vfork", "execv", "execve", "execvp", "execvpe", "execl", "execle",
           "execlp", "fexecve", "popen", "system"},
          [](const std::string& p) { return under(p, "src/kavri/rt/process."); },
          "every child process is started through rt/process (spawn or run)"};
}

CallRule environment_rule() {
  return {{"setenv", "unsetenv", "putenv", "clearenv"},
          [](const std::string& p) { return p == "src/kavri/config/layers.cpp"; },
          "the process environment is changed only by the user environment injection in config/layers.cpp; "
          "request settings travel in the request environment"};
}

// Third-party headers are not kavri/ headers, so these rules look at every include.
// A file whose path starts with one of `owners` may include the library.
std::vector<std::string> library_violations(const std::vector<SourceFile>& files, const std::string& header_prefix,
                                            const std::vector<std::string>& owners, const std::string& reason) {
  std::vector<std::string> out;
  for (const auto& file : files) {
    if (std::any_of(owners.begin(), owners.end(), [&](const std::string& o) { return starts_with(file.path, o); })) {
      continue;
    }
    for (const auto& inc : includes_of(file)) {
      if (!starts_with(inc.header, header_prefix)) continue;
      out.push_back(file.path + ":" + std::to_string(inc.line) + " includes <" + inc.header + ">: " + reason);
    }
  }
  return out;
}

std::vector<std::string> all_violations(const std::vector<SourceFile>& files) {
  std::vector<std::string> out;
  auto add = [&](std::vector<std::string> more) { out.insert(out.end(), more.begin(), more.end()); };
  add(family_violations(files));
  add(include_violations(files, leaf_rule()));
  add(call_violations(files, spawn_rule()));
  add(call_violations(files, environment_rule()));
  add(word_violations(files, {"F_SETLK", "F_SETLKW", "F_GETLK", "F_OFD_SETLK", "F_OFD_SETLKW", "F_OFD_GETLK", "lockf"},
                      "cross-process exclusion uses flock, never fcntl record locks"));
  // rt/curl_library opens libcurl for rt/http.
  add(library_violations(files, "curl/", {"src/kavri/rt/http.", "src/kavri/rt/curl_library."},
                         "every HTTP request goes through rt/http"));
  add(library_violations(files, "pcre2", {"src/kavri/rt/re."}, "every regular expression goes through rt/re"));
  add(library_violations(files, "regex", {}, "every regular expression goes through rt/re, never <regex>"));
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "  " + line + "\n";
  return text;
}

// --- the rules over the real source tree ---------------------------------------

TEST(ArchitectureTest, SourceTreeKeepsTheLayeringRules) {
  const fs::path repo = KAVRI_SOURCE_DIR;
  std::vector<SourceFile> files = read_tree(repo, "src/kavri");
  std::vector<SourceFile> programs = read_tree(repo, "src/bin");
  files.insert(files.end(), programs.begin(), programs.end());

  // A rule over an empty or misread tree would pass for nothing: the tree must hold
  // the runtime layer and its one process spawner must be seen spawning.
  ASSERT_TRUE(std::any_of(files.begin(), files.end(), [](const auto& f) { return f.path == "src/kavri/rt/process.cpp"; }))
      << "no src/kavri/rt/process.cpp under " << repo;
  CallRule anyone = spawn_rule();
  anyone.allowed = [](const std::string&) { return false; };
  EXPECT_FALSE(call_violations(files, anyone).empty()) << "the scan did not see rt/process start a child";

  const auto violations = all_violations(files);
  EXPECT_TRUE(violations.empty()) << violations.size() << " layering violation(s):\n" << joined(violations);
}

// --- the checker itself, on a small tree ----------------------------------------

class ArchitectureCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kavri_arch_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& text) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  std::vector<std::string> check() {
    std::vector<SourceFile> files = read_tree(root_, "src/kavri");
    std::vector<SourceFile> programs = read_tree(root_, "src/bin");
    files.insert(files.end(), programs.begin(), programs.end());
    return all_violations(files);
  }

  fs::path root_;
};

TEST_F(ArchitectureCheckerTest, ReportsEachBrokenRuleWithFileLineAndInclude) {
  write("src/kavri/rt/bad.cpp",
        "#include \"kavri/rt/text.h\"\n"
        "#include \"kavri/config/settings.h\"\n");
  write("src/kavri/rank/fusion.cpp", "#include <string>\n#include \"kavri/cli/main.h\"\n");
  write("src/kavri/core/models/models.h",
        "#pragma once\n#include \"kavri/rt/text.h\"\n#include \"kavri/core/perf.h\"\n");
  write("src/kavri/text/nlp.cpp", "#include \"kavri/scan/rg_scope.h\"\n#include \"kavri/config/settings.h\"\n");
  write("src/kavri/loose.cpp", "int x;\n");
  write("src/kavri/scan/runner.cpp", "void go() {\n  ::fork();\n  std::system(\"ls\");\n  setenv(\"A\", \"b\", 1);\n}\nint p() { return vfork(); }\n");
  write("src/kavri/store/lock.cpp", "int f(int fd) { return fcntl(fd, F_SETLKW, 0); }\n");
  write("src/kavri/llm/net.cpp", "#include <curl/curl.h>\n#include <regex>\n");

  EXPECT_EQ(check(), (std::vector<std::string>{
                         "src/kavri/loose.cpp is in no family folder: every module sits in one of the families of "
                         "ARCHITECTURE.md",
                         "src/kavri/rank/fusion.cpp:2 includes \"kavri/cli/main.h\": the rank/ family may not include "
                         "the cli/ family above it; move the code down or pass it in from above",
                         "src/kavri/rt/bad.cpp:2 includes \"kavri/config/settings.h\": the rt/ family may not include "
                         "the config/ family above it; move the code down or pass it in from above",
                         "src/kavri/text/nlp.cpp:1 includes \"kavri/scan/rg_scope.h\": the text/ family may not include "
                         "the scan/ family above it; move the code down or pass it in from above",
                         "src/kavri/core/models/models.h:3 includes \"kavri/core/perf.h\": the shared records and boundary "
                         "errors (models, errors, exit_codes, retrieval_limits) depend only on rt/",
                         "src/kavri/scan/runner.cpp:2 calls fork(): every child process is started through rt/process "
                         "(spawn or run)",
                         "src/kavri/scan/runner.cpp:3 calls system(): every child process is started through rt/process "
                         "(spawn or run)",
                         "src/kavri/scan/runner.cpp:6 calls vfork(): every child process is started through rt/process "
                         "(spawn or run)",
                         "src/kavri/scan/runner.cpp:4 calls setenv(): the process environment is changed only by the user "
                         "environment injection in config/layers.cpp; request settings travel in the request "
                         "environment",
                         "src/kavri/store/lock.cpp:1 uses F_SETLKW: cross-process exclusion uses flock, never fcntl record "
                         "locks",
                         "src/kavri/llm/net.cpp:1 includes <curl/curl.h>: every HTTP request goes through rt/http",
                         "src/kavri/llm/net.cpp:2 includes <regex>: every regular expression goes through rt/re, never "
                         "<regex>",
                     }));
}

TEST_F(ArchitectureCheckerTest, AcceptsTheAllowedHomesAndIgnoresCommentsAndText) {
  write("src/kavri/rt/process.cpp", "#include \"kavri/rt/errors.h\"\nint s() { return posix_spawn(0,0,0,0,0,0); }\n");
  write("src/kavri/rt/http.cpp", "#include <curl/curl.h>\n");
  write("src/kavri/rt/curl_library.h", "#pragma once\n#include <curl/curl.h>\n");
  write("src/kavri/config/layers.cpp", "void inj() { ::setenv(\"K\", \"v\", 1); }\n");
  write("src/kavri/cli/main.cpp", "#include \"kavri/cli/parser.h\"\n#include \"kavri/config/settings.h\"\n#include \"kavri/search/search.h\"\n");
  write("src/bin/kavri.cpp", "#include \"kavri/cli/main.h\"\n");
  write("src/kavri/core/models/models.cpp", "#include \"kavri/core/models/models.h\"\n#include \"kavri/rt/json_text.h\"\n");
  write("src/kavri/store/cache.h",
        "// the system (model results) and fork() in a comment\n"
        "/* #include \"kavri/cli/main.h\" and exec() */\n"
        "const char* kText = \"fork() and system(x) and F_SETLK\";\n"
        "const char* kRaw = R\"x(popen(\"ls\"))x\";\n"
        "struct S { void system(); void fork(); };\n"
        "void g(S& s, S* p) { s.system(); p->fork(); }\n"
        "int filesystem(int);\n"
        "int h() { return filesystem(1); }\n");

  EXPECT_EQ(check(), std::vector<std::string>{});
}

}  // namespace
