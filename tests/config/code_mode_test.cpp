/*
 * Tests how a search is judged to be about code and in which language. The tables map extensions
 * to languages and display names, globs can suggest a decision, and resolve_code_mode weighs
 * explicit language, file type, globs, environment and project markers in that order. A decision
 * is a pair of flag and language, with "go" as the language when nothing names another.
 */
#include "kavri/config/code_mode.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/process_env_guard.h"

namespace kavri::config {
namespace {

namespace fs = std::filesystem;
using Decision = std::pair<bool, std::string>;
using Filters = std::vector<PathFilter>;

Filters globs(std::initializer_list<const char*> patterns) {
  Filters out;
  for (const char* p : patterns) out.push_back({"glob", p});
  return out;
}

TEST(LanguageTables, AliasesAndDisplayNamesCoverEveryCodeExtension) {
  std::vector<std::string_view> aliases;
  for (const auto& [alias, lang] : CODE_LANG_ALIASES()) aliases.push_back(alias);
  // Compares the full list in order, so adding, removing or moving an alias means changing this
  // test too.
  EXPECT_EQ(aliases, (std::vector<std::string_view>{
                         "py", "python", "js", "javascript", "jsx", "cjs", "mjs", "ts", "typescript", "tsx", "cts",
                         "mts", "go", "rs", "rust", "java", "c", "cpp", "cc", "cs", "c_sharp", "rb", "ruby", "swift",
                         "kt", "kotlin", "scala", "php", "lua", "sql", "proto", "r", "dart", "zig", "ex", "elixir",
                         "exs"}));
  // The map is searched from the front, and an empty result stands for an extension without a
  // language.
  auto language_of = [](std::string_view ext) -> std::string_view {
    for (const auto& [e, lang] : CODE_LANG_MAP) {
      if (e == ext) return lang;
    }
    return "";
  };
  for (const auto& [ext, type] : FILE_TYPE_MAP) {
    // Only extensions typed as code need a language; others may be missing from the language map.
    if (type != "code") continue;
    EXPECT_NE(language_of(ext), "") << ext;
  }
  for (const auto& [ext, lang] : CODE_LANG_MAP) {
    bool named = false;
    for (const auto& [l, display] : LANG_DISPLAY_NAMES) named = named || l == lang;
    EXPECT_TRUE(named) << lang;
  }
}

TEST(InferCodeFromGlobs, ExtensionsDecideAndTheConfiguredLanguageOnlyPrefers) {
  struct Case {
    Filters filters;
    std::optional<std::string> env_lang;
    std::optional<Decision> expected;
  };
  // No value means that the globs settle nothing and the next source decides, as for an exclusion
  // like "!*.py". A value with false means they do settle it, against code. Among several code
  // extensions the first wins, so "*.{tsx,ts}" gives tsx and "*.{ts,tsx}" typescript. A configured
  // language wins only if the globs allow it: with "*.py" and "*.ts", typescript is taken, but
  // rust is ignored and python stays.
  const std::vector<Case> cases{
      {{}, std::nullopt, std::nullopt},
      {globs({"!*.py"}), std::nullopt, std::nullopt},
      {globs({"src/**", "*.tar.gz"}), std::nullopt, std::nullopt},
      {globs({"*.md"}), std::nullopt, Decision{false, "go"}},
      {globs({"*.md", "*.py"}), std::nullopt, Decision{true, "python"}},
      {globs({"**/*.go"}), std::nullopt, Decision{true, "go"}},
      {globs({"src/test_*.py"}), std::nullopt, Decision{true, "python"}},
      {globs({"*.{ts,tsx}"}), std::nullopt, Decision{true, "typescript"}},
      {globs({"*.{tsx,ts}"}), std::nullopt, Decision{true, "tsx"}},
      {globs({"*.{py, md}"}), std::nullopt, Decision{true, "python"}},
      {globs({"*.{,}"}), std::nullopt, std::nullopt},
      {globs({"*.tsx"}), "typescript", Decision{true, "typescript"}},
      {globs({"*.py", "*.ts"}), "typescript", Decision{true, "typescript"}},
      {globs({"*.py", "*.ts"}), "rust", Decision{true, "python"}},
      {globs({"*.py"}), "Python", Decision{true, "python"}},
      {{{"iglob", "*.PY"}}, std::nullopt, Decision{false, "go"}},
      {globs({"*.mjs"}), std::nullopt, Decision{false, "go"}},
  };
  for (const auto& c : cases) {
    // Collects the patterns only to identify the row when a check fails.
    std::string shown;
    for (const auto& f : c.filters) shown += f.pattern + " ";
    EXPECT_EQ(detail::infer_code_from_globs(c.filters, c.env_lang), c.expected) << shown << c.env_lang.value_or("");
  }
}

class CodeModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-code-mode-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  test_support::ProcessEnvGuard env_guard_;
  std::string dir_;
};

TEST_F(CodeModeTest, PriorityFromExplicitLanguageDownToProjectMarkers) {
  const EnvMap none;
  // The spaces and the leading dot are dropped before use, so this yields "rust".
  const EnvMap rust{{"KAVRI_CODE_LANG", " .rust "}};
  const EnvMap capital{{"KAVRI_CODE_LANG", "Python"}};
  const EnvMap empty{{"KAVRI_CODE_LANG", ""}};
  // Makes dir_ a code project, so rows that pass it and still expect false show that an earlier
  // source has overruled the marker.
  fs::create_directory(dir_ + "/.git");
  std::ofstream(dir_ + "/file.txt") << "x";
  struct Case {
    std::optional<std::string> lang, type;
    std::optional<std::string> path;
    std::optional<Filters> filters;
    // Points to one of the maps above, which have to outlive the table.
    const EnvMap* env;
    Decision expected;
  };
  // An explicit language decides even when empty, and ".py" loses its dot there but keeps it when
  // given as the type. Type "md" beats both the marker and the rust setting, whereas "!*.md"
  // settles nothing and lets rust through. "PY" is not recognised as a code type, so case counts.
  // An empty variable is passed over and the marker decides, and a path to a plain file is no
  // project.
  const std::vector<Case> cases{
      {".py", std::nullopt, std::nullopt, std::nullopt, &none, {true, "py"}},
      {"", std::nullopt, std::nullopt, std::nullopt, &none, {true, ""}},
      {"rust", "md", std::nullopt, std::nullopt, &none, {true, "rust"}},
      {std::nullopt, "py", std::nullopt, std::nullopt, &none, {true, "py"}},
      {std::nullopt, ".py", std::nullopt, std::nullopt, &none, {true, ".py"}},
      {std::nullopt, "md", dir_, std::nullopt, &rust, {false, "go"}},
      {std::nullopt, "PY", std::nullopt, std::nullopt, &none, {false, "go"}},
      {std::nullopt, "cjs", std::nullopt, std::nullopt, &none, {false, "go"}},
      {std::nullopt, std::nullopt, dir_, globs({"docs/*.md"}), &none, {false, "go"}},
      {std::nullopt, std::nullopt, dir_, globs({"!*.md"}), &rust, {true, "rust"}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, &capital, {true, "Python"}},
      {std::nullopt, std::nullopt, dir_, std::nullopt, &empty, {true, "go"}},
      {std::nullopt, std::nullopt, dir_ + "/file.txt", std::nullopt, &none, {false, "go"}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, &none, {false, "go"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_code_mode(c.lang, c.type, c.path, c.filters, c.env), c.expected)
        << c.lang.value_or("-") << " " << c.type.value_or("-") << " " << c.path.value_or("-");
  }
}

TEST_F(CodeModeTest, EachMarkerMakesACodeProject) {
  EXPECT_FALSE(detect_code_project(dir_));
  int n = 0;
  for (std::string_view marker : CODE_PROJECT_MARKERS) {
    // A fresh directory for each marker, so none can pass because of one created earlier.
    const std::string sub = dir_ + "/p" + std::to_string(n++);
    fs::create_directory(sub);
    // The marker is an empty plain file, so its presence is enough and its content does not
    // matter.
    std::ofstream(sub + "/" + std::string(marker)) << "";
    EXPECT_TRUE(detect_code_project(sub)) << marker;
    EXPECT_FALSE(detect_code_project(sub + "/" + std::string(marker))) << "a file is no code project";
  }
  // Only the directory itself counts, never its ancestors.
  fs::create_directory(dir_ + "/p0/child");
  // The parent p0 holds the first marker, so this would be true if the search went upwards.
  EXPECT_FALSE(detect_code_project(dir_ + "/p0/child"));
}

}  // namespace
}  // namespace kavri::config
