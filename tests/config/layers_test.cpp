/*
 * Exercises how settings from the shell, a project's .kavri/.env and the user's .env are loaded,
 * layered and resolved, and how user values get into the process environment. Tests either build
 * EnvLayers straight from three maps or write real files and call EnvLayers::load, then compare
 * the result with literal expectations. The injection tests also work on the process environment
 * and on the record seen through detail::injected_user_values. A variable whose current value
 * still equals its recorded one counts as the user's, not the shell's, so the order of setenv,
 * write_user and load_user_env inside a test decides the outcome.
 */
#include "kavri/config/layers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kavri/config/search_root.h"
#include "kavri/core/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/errors.h"
#include "config/config_dir_fixture.h"

namespace kavri::config {
namespace {

namespace fs = std::filesystem;
using errors::ConfigurationError;


// Keeps an unset variable (nullopt) apart from one set to the empty string, a difference the
// injection tests depend on because an empty export still owns its name. The value is copied, so a
// later setenv cannot invalidate it.
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Places the project root one level below dir_, which leaves dir_ free to act as an enclosing
// project or as a working directory. The base SetUp has to run first because root_ is built from
// dir_.
class LayersTest : public test_support::ConfigDirTest {
 protected:
  void SetUp() override {
    ConfigDirTest::SetUp();
    root_ = dir_ / "proj";
  }
  void write_project(const std::string& text) const { write(root_ / ".kavri" / ".env", text); }
  void write_user(const std::string& text) const { write(user_dir_ / ".env", text); }

  // Turns the outcome of resolve into a string, so a case that wrongly resolves shows up as a
  // mismatch against "<no error>". Exceptions of other types pass through and fail the test.
  static std::string resolve_error(const EnvLayers& layers) {
    try {
      layers.resolve();
    } catch (const ConfigurationError& e) {
      return e.what();
    }
    return "<no error>";
  }

  // SetUp only computes this path and creates nothing there, so a test that needs the directory
  // without a settings file has to create it.
  fs::path root_;
};

// An empty value is still a value: EMPTIED= in the project beats EMPTIED=user below it, and the
// empty shell value beats the project's "fast". BARE_NAME has no equals sign in the project file,
// so it is absent from that layer and the user's value shows through.
TEST_F(LayersTest, HighestLayerWinsAndEmptyValuesCount) {
  write_project(
      "ALL=project\nTWO=project\nKAVRI_DEFAULT_RECALL_MODE=fast\nBARE_NAME\nEMPTIED=\nexport EXPORTED=p\n");
  write_user("ALL=user\nTWO=user\nUSER_ONLY=u\nBARE_NAME=user\nEMPTIED=user\nEXPORTED=u\n");
  // Passing a shell map keeps the real process environment out, which is what allows the whole
  // resolved map to be compared exactly.
  const EnvLayers layers =
      EnvLayers::load(root_, EnvMap{{"ALL", "shell"}, {"KAVRI_DEFAULT_RECALL_MODE", ""}, {"PATH", "/bin"}});
  const EnvMap resolved = layers.resolve();
  const EnvMap expected = {
      {"ALL", "shell"},    {"TWO", "project"}, {"KAVRI_DEFAULT_RECALL_MODE", ""}, {"USER_ONLY", "u"},
      {"BARE_NAME", "user"}, {"EMPTIED", ""},  {"EXPORTED", "p"},                  {"PATH", "/bin"},
  };
  EXPECT_EQ(resolved, expected);
  EXPECT_FALSE(layers.project().contains("BARE_NAME"));

  struct Where {
    const char* name;
    std::optional<std::string_view> layer;
  };
  // layer_of has to name the layer that supplied the resolved value, even when that value is
  // empty, and gives nullopt for a name that no layer holds.
  const Where where[] = {
      {"ALL", "shell"},       {"TWO", "project"},  {"KAVRI_DEFAULT_RECALL_MODE", "shell"},
      {"USER_ONLY", "user"},  {"BARE_NAME", "user"}, {"EMPTIED", "project"},
      {"NOWHERE", std::nullopt},
  };
  for (const auto& w : where) EXPECT_EQ(layers.layer_of(w.name), w.layer) << w.name;

  // The order is highest precedence first. Each entry pairs a layer name with a pointer; the
  // project's points at the very map that project() returns, not at a copy.
  const auto ordered = layers.ordered();
  EXPECT_EQ(ordered[0].first, "shell");
  EXPECT_EQ(ordered[1].first, "project");
  EXPECT_EQ(ordered[2].first, "user");
  EXPECT_EQ(ordered[1].second, &layers.project());
}

// The OPENAI_* names are not merged one by one. The highest layer that defines OPENAI_API_KEY
// supplies the whole group, and the same names in other layers are dropped, even from a higher
// one: in the last case the shell's OPENAI_MODEL loses to the user's "um" because only the user
// layer has a key.
TEST_F(LayersTest, OpenAiGroupComesWholeFromTheLayerHoldingTheKey) {
  struct Case {
    const char* label;
    EnvMap shell, project, user;
    EnvMap group;  // the OPENAI_* names of the result
    // Where the resolved value comes from, not where the name occurs: it is nullopt when a layer
    // holds OPENAI_BASE_URL but the group rule discards it.
    std::optional<std::string_view> base_url_layer;
  };
  // An empty key still claims the group. In the third case the project's OPENAI_API_KEY= wins, so
  // the result is that single empty entry and the user's key, URL and model all vanish. With no
  // key in any layer the group is empty.
  const Case cases[] = {
      {"shell key, project url and model",
       {{"OPENAI_API_KEY", "sk-shell"}},
       {{"OPENAI_BASE_URL", "http://p"}, {"OPENAI_MODEL", "pm"}},
       {},
       {{"OPENAI_API_KEY", "sk-shell"}},
       std::nullopt},
      {"no key anywhere", {}, {}, {{"OPENAI_MODEL", "um"}, {"OPENAI_BASE_URL", "http://u"}}, {}, std::nullopt},
      {"empty project key hides the user group",
       {},
       {{"OPENAI_API_KEY", ""}},
       {{"OPENAI_API_KEY", "sk-u"}, {"OPENAI_BASE_URL", "http://u"}, {"OPENAI_MODEL", "um"}},
       {{"OPENAI_API_KEY", ""}},
       std::nullopt},
      {"whole user group",
       {{"OPENAI_MODEL", "shell-model"}},
       {},
       {{"OPENAI_API_KEY", "sk-u"}, {"OPENAI_BASE_URL", "http://u"}, {"OPENAI_MODEL", "um"}},
       {{"OPENAI_API_KEY", "sk-u"}, {"OPENAI_BASE_URL", "http://u"}, {"OPENAI_MODEL", "um"}},
       "user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const EnvLayers layers(c.shell, c.project, c.user);
    EnvMap group;
    for (const auto& [k, v] : layers.resolve()) {
      if (k.starts_with("OPENAI_")) group.emplace(k, v);
    }
    EXPECT_EQ(group, c.group);
    // merge and resolve agree here because no retired name is present; with a non-blank one
    // resolve throws while merge still returns.
    EXPECT_EQ(layers.merge(), layers.resolve());
    EXPECT_EQ(layers.layer_of("OPENAI_BASE_URL"), c.base_url_layer);
  }
}

// The same rule through load: the key sits in the user file, so the project's base URL is
// discarded and the user's key is never paired with the project's address.
TEST_F(LayersTest, OpenAiGroupFromRealFiles) {
  write_project("OPENAI_BASE_URL=http://project-gw\n");
  write_user("OPENAI_API_KEY=sk-user\nOPENAI_MODEL=user-model\n");
  const EnvLayers layers = EnvLayers::load(root_, EnvMap{});
  const EnvMap resolved = layers.resolve();
  EXPECT_EQ(resolved, (EnvMap{{"OPENAI_API_KEY", "sk-user"}, {"OPENAI_MODEL", "user-model"}}));
  EXPECT_EQ(layers.layer_of("OPENAI_MODEL"), "user");
  EXPECT_EQ(layers.layer_of("OPENAI_BASE_URL"), std::nullopt);
}

TEST_F(LayersTest, RetiredNamesAreRefusedWithTheirLocation) {
  const auto& retired = RETIRED_ENV_NAMES();
  // Must be fatal: the loop below indexes suffixes with the same counter, and a longer table would
  // read past its five entries.
  ASSERT_EQ(retired.size(), 5u);
  const char* suffixes[] = {"MODEL", "URL", "API_KEY", "EXTRA_BODY", "TIMEOUT_S"};
  for (std::size_t i = 0; i < retired.size(); ++i) {
    EXPECT_EQ(retired[i].first, std::string("KAVRI_NOINDEX_LLM_FINAL_SORT_") + suffixes[i]);
    EXPECT_EQ(retired[i].second, std::string("KAVRI_LLM_FINAL_SORT_") + suffixes[i]);
  }

  const std::string url_msg = "KAVRI_NOINDEX_LLM_FINAL_SORT_URL was renamed to KAVRI_LLM_FINAL_SORT_URL; rename it in ";
  struct Case {
    const char* label;
    EnvMap shell, project, user;
    std::string error;  // empty: resolves
  };
  // The shell is searched before the files, and inside one layer the order of the retired table
  // decides, so MODEL is reported ahead of URL. A value that is empty or only spaces does not
  // trigger the error and does not stop the search: the blank shell URL is passed over and the
  // project's TIMEOUT_S is reported.
  const Case cases[] = {
      {"blank in the project", {}, {{"KAVRI_NOINDEX_LLM_FINAL_SORT_URL", "  "}}, {}, ""},
      {"word in the user file", {}, {}, {{"KAVRI_NOINDEX_LLM_FINAL_SORT_URL", "http://x"}}, url_msg + "~/.kavrirc/.env"},
      {"word in the project", {}, {{"KAVRI_NOINDEX_LLM_FINAL_SORT_URL", "http://x"}}, {},
       url_msg + "<project>/.kavri/.env"},
      {"shell and user: the shell is reported",
       {{"KAVRI_NOINDEX_LLM_FINAL_SORT_URL", "a"}},
       {},
       {{"KAVRI_NOINDEX_LLM_FINAL_SORT_MODEL", "m"}},
       url_msg + "the shell environment"},
      {"first retired name within a layer",
       {},
       {},
       {{"KAVRI_NOINDEX_LLM_FINAL_SORT_URL", "u"}, {"KAVRI_NOINDEX_LLM_FINAL_SORT_MODEL", "m"}},
       "KAVRI_NOINDEX_LLM_FINAL_SORT_MODEL was renamed to KAVRI_LLM_FINAL_SORT_MODEL; rename it in "
       "~/.kavrirc/.env"},
      {"blank in the shell does not hide a word below",
       {{"KAVRI_NOINDEX_LLM_FINAL_SORT_URL", ""}},
       {{"KAVRI_NOINDEX_LLM_FINAL_SORT_TIMEOUT_S", "3"}},
       {},
       "KAVRI_NOINDEX_LLM_FINAL_SORT_TIMEOUT_S was renamed to KAVRI_LLM_FINAL_SORT_TIMEOUT_S; rename it in "
       "<project>/.kavri/.env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const EnvLayers layers(c.shell, c.project, c.user);
    // Only the blank project value takes this branch. It resolves under its old name with both
    // spaces intact, neither trimmed nor renamed.
    if (c.error.empty()) {
      EXPECT_EQ(layers.resolve().at("KAVRI_NOINDEX_LLM_FINAL_SORT_URL"), "  ");
    } else {
      EXPECT_EQ(resolve_error(layers), c.error);
      // merge does the layering without the check for retired names, so the same layers that make
      // resolve throw can still be merged.
      EXPECT_NO_THROW(layers.merge());
    }
  }

  // The same through a real user file and Settings::from_env.
  write_user("KAVRI_NOINDEX_LLM_FINAL_SORT_API_KEY=sk\n");
  try {
    Settings::from_env(root_);
    ADD_FAILURE() << "no error";
  } catch (const ConfigurationError& e) {
    // The message names the user file by the fixed text ~/.kavrirc/.env, not by the real path the
    // fixture wrote to.
    EXPECT_STREQ(e.what(),
                 "KAVRI_NOINDEX_LLM_FINAL_SORT_API_KEY was renamed to KAVRI_LLM_FINAL_SORT_API_KEY; rename it in "
                 "~/.kavrirc/.env");
  }
}

TEST_F(LayersTest, LoadReadsOnlyWhatItIsGiven) {
  write_user("FROM_USER=u\n");
  ::setenv("FROM_PROCESS", "p", 1);

  // A shell map replaces the process environment; the user file is still read.
  const EnvLayers given = EnvLayers::load(std::nullopt, EnvMap{{"X", "1"}});
  EXPECT_EQ(given.shell(), (EnvMap{{"X", "1"}}));
  EXPECT_EQ(given.user(), (EnvMap{{"FROM_USER", "u"}}));
  EXPECT_TRUE(given.project().empty());

  // Without a shell map the process environment is the shell layer.
  EXPECT_EQ(EnvLayers::load().shell().at("FROM_PROCESS"), "p");

  // A root without .kavri/.env, or whose .env is a directory, has an empty project layer.
  fs::create_directories(root_);
  EXPECT_TRUE(EnvLayers::load(root_, EnvMap{}).project().empty());
  // A directory now occupies the path of the settings file. It has to be removed again below, or
  // write_project could not create a regular file there.
  fs::create_directories(root_ / ".kavri" / ".env");
  EXPECT_TRUE(EnvLayers::load(root_, EnvMap{}).project().empty());
  fs::remove(root_ / ".kavri" / ".env");

  // No root reads no project file, not even one in the working directory; a relative
  // root is taken against the working directory.
  write_project("FROM_PROJECT=yes\n");
  // The working directory belongs to the whole process, so it is put back before the checks. The
  // first load runs inside root_, where a .kavri/.env does exist, and must still ignore it; the
  // second runs from the parent, where the relative path "proj" leads to that same file.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  const EnvLayers no_root = EnvLayers::load(std::nullopt, EnvMap{});
  fs::current_path(dir_);
  const EnvLayers relative = EnvLayers::load(fs::path("proj"), EnvMap{});
  fs::current_path(cwd);
  EXPECT_TRUE(no_root.project().empty());
  EXPECT_EQ(relative.project(), (EnvMap{{"FROM_PROJECT", "yes"}}));
}

// The reference in the project file stays literal text, so a project cannot copy a variable's
// value into its own settings. The user file's reference is replaced, and from the process
// environment: the shell map given to load is empty, yet the result is "sk-real".
TEST_F(LayersTest, ProjectValuesAreNotExpandedButUserValuesAre) {
  ::setenv("OPENAI_API_KEY", "sk-real", 1);
  write_project("KAVRI_LLM_API_KEY=${OPENAI_API_KEY}\n");
  write_user("KAVRI_RERANK_API_KEY=${OPENAI_API_KEY}\n");
  const EnvLayers layers = EnvLayers::load(root_, EnvMap{});
  const EnvMap resolved = layers.resolve();
  EXPECT_EQ(resolved.at("KAVRI_LLM_API_KEY"), "${OPENAI_API_KEY}");
  EXPECT_EQ(resolved.at("KAVRI_RERANK_API_KEY"), "sk-real");
  // Reading the project file directly with dotenv_strings leaves the reference unexpanded as well.
  EXPECT_EQ(dotenv_strings(root_ / ".kavri" / ".env").at("KAVRI_LLM_API_KEY"), "${OPENAI_API_KEY}");
}

// Overwriting, erasing and adding entries in one result must not show in the next call or in the
// stored shell layer.
TEST_F(LayersTest, ResolveReturnsAFreshMapEachCall) {
  const EnvLayers layers({{"A", "1"}}, {{"B", "2"}}, {});
  EnvMap first = layers.resolve();
  first["A"] = "changed";
  first.erase("B");
  first["C"] = "3";
  EXPECT_EQ(layers.resolve(), (EnvMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(layers.shell(), (EnvMap{{"A", "1"}}));
}

TEST_F(LayersTest, UnreadableOrUndecodableFilesFailTheLoad) {
  // The bytes ff and fe never occur in valid UTF-8. One bad line fails the whole load; the good
  // line OK=1 is not salvaged.
  write_project("OK=1\nBAD=\xff\xfe\n");
  EXPECT_THROW(EnvLayers::load(root_, EnvMap{}), rt::UnicodeError);
  // Repairs the project file first, so the next failure can only come from the user file. There
  // the byte c3 opens a two-byte sequence, but a newline follows where the continuation byte
  // belongs.
  write_project("OK=1\n");
  write_user("BAD=\xc3\n");
  EXPECT_THROW(EnvLayers::load(root_, EnvMap{}), rt::UnicodeError);
  if (::geteuid() != 0) {  // root reads files whatever their mode
    // With the user file valid again, the project file's missing read permission is the only cause
    // left. An unreadable file is an error, unlike an absent one, which gives an empty layer.
    write_user("OK=1\n");
    fs::permissions(root_ / ".kavri" / ".env", fs::perms::none);
    EXPECT_THROW(EnvLayers::load(root_, EnvMap{}), rt::PermissionError);
  }
}

// Keeps only warnings from the "kavri.config" logger, in the order they were recorded, so messages
// of other components cannot disturb an exact comparison.
std::vector<std::string> config_warnings(const rt::log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.level == rt::log::Level::WARNING && r.name == "kavri.config") out.push_back(r.message);
  return out;
}

// Ownership counts for both the .env file and the .kavri directory holding it; either one
// belonging to another uid is enough to ignore the project's settings.
TEST_F(LayersTest, ProjectSettingsOwnedByAnotherUserConfigureNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  // An outer project of ours, and inside it one whose settings someone else planted.
  write(dir_ / ".kavri" / ".env", "FROM=outer\n");
  write_project("FROM=planted\n");
  write(root_ / "a.txt", "x");
  const fs::path file = root_ / ".kavri" / ".env";
  // Each round gives away one path and takes it back at the end, so the second round tests the
  // directory alone with the file owned by root again.
  for (const fs::path& foreign : {file, file.parent_path()}) {
    SCOPED_TRACE(foreign.string());
    ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
    rt::log::CaptureSink capture;
    EXPECT_TRUE(EnvLayers::load(root_, EnvMap{}).project().empty());
    const std::vector<std::string> paths{(root_ / "a.txt").string()};
    // The search climbs from a.txt, skips root_ because of the foreign owner and settles on dir_,
    // whose own settings file is still ours.
    EXPECT_EQ(resolve_search_config_root(paths), dir_) << "the walk passes over it";
    const auto warned = config_warnings(capture);
    // Both load and the root search meet the foreign path in this round, yet a single warning
    // appears.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0], "ignoring " + foreign.string() + ": it is owned by another user (uid 65534)");
    ASSERT_EQ(::lchown(foreign.c_str(), 0, 0), 0);
  }
  // With ownership restored, the same file is accepted and root_ is found again, so ownership
  // alone caused the refusals above.
  EXPECT_EQ(EnvLayers::load(root_, EnvMap{}).project().at("FROM"), "planted");
  EXPECT_EQ(resolve_search_config_root(std::vector<std::string>{(root_ / "a.txt").string()}), root_);
}

// REDIS_URL and KAVRI_CACHE_REDIS_DIR are dropped from a project file whatever their value, while
// KAVRI_BM25_INDEX_PATH is kept only if it leads to a place below the project root. Unrelated
// names such as KEEP pass through.
TEST_F(LayersTest, ProjectFileCannotChooseWhereCachedDataGoesOrWhereTheIndexIsWritten) {
  fs::create_directories(root_);
  // The link points to the parent of root_, so root_/out/through-a-link.db looks like a path
  // inside the project but really lands in dir_. Comparing path text alone would accept it.
  fs::create_symlink(dir_, root_ / "out");
  const fs::path file = root_ / ".kavri" / ".env";
  struct Case {
    std::string index_path;
    bool kept;
  };
  // The second path starts with root_ too, but its ".." leads to dir_/elsewhere.db. The root
  // directory itself is refused as well; only something below it qualifies.
  const std::vector<Case> cases = {
      {(root_ / ".kavri" / "own.db").string(), true},
      {(root_ / ".." / "elsewhere.db").string(), false},
      {(root_ / "out" / "through-a-link.db").string(), false},
      {root_.string(), false},
      {"/var/tmp/bm25.db", false},
  };
  write_user("REDIS_URL=redis://mine:6379/0\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index_path);
    write_project("REDIS_URL=redis://elsewhere:6379/0\nKAVRI_CACHE_REDIS_DIR=/tmp/theirs\nKAVRI_BM25_INDEX_PATH=" +
                  c.index_path + "\nKEEP=1\n");
    rt::log::CaptureSink capture;
    const EnvLayers layers = EnvLayers::load(root_, EnvMap{});
    EnvMap expected{{"KEEP", "1"}};
    if (c.kept) expected["KAVRI_BM25_INDEX_PATH"] = c.index_path;
    EXPECT_EQ(layers.project(), expected);
    // Once the project's REDIS_URL is dropped it no longer hides the one in the user file, which
    // therefore wins although the user layer is lower.
    EXPECT_EQ(layers.resolve().at("REDIS_URL"), "redis://mine:6379/0");
    std::vector<std::string> want = {
        "ignoring REDIS_URL in " + file.string() +
            ": where cached data is sent is taken from the shell or the user's own settings only",
        "ignoring KAVRI_CACHE_REDIS_DIR in " + file.string() +
            ": where cached data is sent is taken from the shell or the user's own settings only"};
    if (!c.kept)
      want.push_back("ignoring KAVRI_BM25_INDEX_PATH in " + file.string() + ": " + c.index_path +
                     " is outside the project root " + root_.string());
    // Each complaint is logged once per process, so only the first round shows the first two.
    const auto warned = config_warnings(capture);
    // Comparing addresses works because the loop binds c by reference to the vector's elements.
    // Later rounds skip the first two expected messages, whose text repeats; the index path
    // message contains the path, so it is new each time.
    if (&c == &cases.front()) {
      EXPECT_EQ(warned, want);
    } else {
      EXPECT_EQ(warned, std::vector<std::string>(want.begin() + 2, want.end()));
    }
  }
}

// User environment injection.
class InjectionTest : public LayersTest {};

// Injection sets only names that are not yet in the environment. KAVRI_OCR_URL is exported as
// empty and so counts as taken, and NO_VALUE has nothing to set. The record lists exactly the two
// variables that injection itself created.
TEST_F(InjectionTest, LoadUserEnvNeverOverridesTheShellAndRecordsWhatItSets) {
  ::setenv("KAVRI_RERANK_URL", "http://shell", 1);
  ::setenv("KAVRI_OCR_URL", "", 1);
  write_user(
      "KAVRI_RERANK_URL=http://user\nKAVRI_OCR_URL=http://user-ocr\nKAVRI_LLM_MODEL=user-model\nNO_VALUE\n"
      "OTHER_TOOL_VAR=x\n");
  Settings::load_user_env();
  EXPECT_EQ(getenv_opt("KAVRI_RERANK_URL"), "http://shell");
  EXPECT_EQ(getenv_opt("KAVRI_OCR_URL"), "");
  EXPECT_EQ(getenv_opt("KAVRI_LLM_MODEL"), "user-model");
  EXPECT_EQ(getenv_opt("NO_VALUE"), std::nullopt);
  EXPECT_EQ(getenv_opt("OTHER_TOOL_VAR"), "x");
  EXPECT_EQ(detail::injected_user_values(), (EnvMap{{"KAVRI_LLM_MODEL", "user-model"}, {"OTHER_TOOL_VAR", "x"}}));

  // A changed file is not picked up by a second injection, but the layers see it.
  write_user("KAVRI_LLM_MODEL=new-model\nKAVRI_EMBED_DIM=512\n");
  // KAVRI_LLM_MODEL is already set by the first injection and keeps its old value, while
  // KAVRI_EMBED_DIM is new and gets set.
  Settings::load_user_env();
  EXPECT_EQ(getenv_opt("KAVRI_LLM_MODEL"), "user-model");
  EXPECT_EQ(getenv_opt("KAVRI_EMBED_DIM"), "512");
  // The stale "user-model" in the environment is a recognised injection and is left out of the
  // shell layer. Otherwise it would rank as a shell value and hide the "new-model" just written to
  // the file.
  EXPECT_EQ(EnvLayers::load().resolve().at("KAVRI_LLM_MODEL"), "new-model");
  EXPECT_EQ(Settings::from_env().llm_model, "new-model");
}

// process_shell_env leaves out a variable only while its value equals the recorded one. A changed
// value makes it a shell variable, but the entry is only hidden, not deleted, which is why
// restoring "user-model" makes it an injection again.
TEST_F(InjectionTest, ShellLayerLeavesOutLiveInjectionsOnly) {
  write_user("KAVRI_LLM_MODEL=user-model\nOTHER_TOOL_VAR=x\n");
  ::setenv("KAVRI_RERANK_URL", "http://shell", 1);
  Settings::load_user_env();
  EnvMap shell = process_shell_env();
  EXPECT_FALSE(shell.contains("KAVRI_LLM_MODEL"));
  EXPECT_FALSE(shell.contains("OTHER_TOOL_VAR"));
  EXPECT_EQ(shell.at("KAVRI_RERANK_URL"), "http://shell");

  // Code that changes an injected variable makes it a shell value from then on.
  ::setenv("KAVRI_LLM_MODEL", "code-model", 1);
  shell = process_shell_env();
  EXPECT_EQ(shell.at("KAVRI_LLM_MODEL"), "code-model");
  EXPECT_EQ(detail::injected_user_values(), (EnvMap{{"OTHER_TOOL_VAR", "x"}}));
  // Set back to the recorded value, the injection is live again.
  ::setenv("KAVRI_LLM_MODEL", "user-model", 1);
  EXPECT_FALSE(process_shell_env().contains("KAVRI_LLM_MODEL"));
}

TEST_F(InjectionTest, ChildEnvironmentKeepsTheProjectAboveTheUserFile) {
  write_user("KAVRI_RERANK_URL=http://user-rerank\nKAVRI_LLM_MODEL=user-model\nOPENAI_MODEL=um\nOTHER_TOOL_VAR=x\n");
  write_project("KAVRI_LLM_MODEL=project-model\n");
  Settings::load_user_env();
  EXPECT_EQ(getenv_opt("KAVRI_RERANK_URL"), "http://user-rerank");
  EXPECT_EQ(getenv_opt("KAVRI_LLM_MODEL"), "user-model");

  // Injected names that take part in layering are held back, so the child reads them from the user
  // file at user rank. Handed on, "user-model" would arrive as a shell value and beat the
  // project's "project-model".
  const EnvMap child = child_process_env();
  EXPECT_FALSE(child.contains("KAVRI_RERANK_URL"));
  EXPECT_FALSE(child.contains("KAVRI_LLM_MODEL"));
  EXPECT_FALSE(child.contains("OPENAI_MODEL"));
  EXPECT_EQ(child.at("OTHER_TOOL_VAR"), "x");  // not a layered name: handed on
  if (const char* path = std::getenv("PATH")) {
    EXPECT_EQ(child.at("PATH"), path);
  }

  // The child's own resolution, with its environment as the shell layer.
  const EnvMap in_child = EnvLayers::load(root_, child).resolve();
  EXPECT_EQ(in_child.at("KAVRI_LLM_MODEL"), "project-model");
  EXPECT_EQ(in_child.at("KAVRI_RERANK_URL"), "http://user-rerank");
  // A plain copy of the parent's environment would have let the user value win.
  EXPECT_EQ(EnvLayers::load(root_, process_environ()).resolve().at("KAVRI_LLM_MODEL"), "user-model");
  // The parent's own resolution agrees with the child's.
  EXPECT_EQ(Settings::from_env(root_).llm_model, "project-model");
}

// The injection skipped this name because the shell already had it, so it is not in the record and
// reaches the child unchanged.
TEST_F(InjectionTest, ChildEnvironmentKeepsShellExportsOfLayeredNames) {
  ::setenv("KAVRI_RERANK_URL", "http://shell", 1);
  write_user("KAVRI_RERANK_URL=http://user\n");
  Settings::load_user_env();
  EXPECT_EQ(child_process_env().at("KAVRI_RERANK_URL"), "http://shell");
}

// A write to the user file is mirrored into the environment only for variables that are unset or
// still hold their recorded value; those exported by the shell or changed by code keep what they
// have.
TEST_F(InjectionTest, ReflectUserEnvWriteRespectsOwnersOfVariables) {
  ::setenv("KAVRI_RERANK_URL", "http://shell", 1);
  write_user("KAVRI_OCR_URL=http://ocr\nKAVRI_LLM_MODEL=m1\nKAVRI_SPARSE_URL=http://s\n");
  Settings::load_user_env();
  ::setenv("KAVRI_SPARSE_URL", "http://code", 1);  // code changed an injected variable

  reflect_user_env_write({
      {"KAVRI_RERANK_URL", "http://new"},  // a shell export: left alone
      {"KAVRI_EMBEDDING_URL", "http://e"},  // unset: set and recorded
      {"KAVRI_LLM_MODEL", "m2"},            // live injection: updated
      {"KAVRI_OCR_URL", std::nullopt},      // live injection removed
      {"KAVRI_SPARSE_URL", "http://s2"},    // changed by code: left alone
      {"KAVRI_VLM_URL", std::nullopt},      // unset and unrecorded: nothing happens
  });
  EXPECT_EQ(getenv_opt("KAVRI_RERANK_URL"), "http://shell");
  EXPECT_EQ(getenv_opt("KAVRI_EMBEDDING_URL"), "http://e");
  EXPECT_EQ(getenv_opt("KAVRI_LLM_MODEL"), "m2");
  EXPECT_EQ(getenv_opt("KAVRI_OCR_URL"), std::nullopt);
  EXPECT_EQ(getenv_opt("KAVRI_SPARSE_URL"), "http://code");
  EXPECT_EQ(getenv_opt("KAVRI_VLM_URL"), std::nullopt);
  // The record follows the changes: the new name is added, the updated one holds "m2", the removed
  // one is gone, and the sparse URL is not listed because its value differs from the recorded one.
  EXPECT_EQ(detail::injected_user_values(), (EnvMap{{"KAVRI_EMBEDDING_URL", "http://e"}, {"KAVRI_LLM_MODEL", "m2"}}));
  const EnvMap shell = process_shell_env();
  EXPECT_FALSE(shell.contains("KAVRI_LLM_MODEL"));
  EXPECT_FALSE(shell.contains("KAVRI_EMBEDDING_URL"));
  EXPECT_EQ(shell.at("KAVRI_SPARSE_URL"), "http://code");

  // The removed entry is gone for good: setting the old value again is a shell value.
  ::setenv("KAVRI_OCR_URL", "http://ocr", 1);
  // Unlike a variable merely changed by code, whose entry revives when the old value returns, a
  // removed one has no entry left to match.
  EXPECT_EQ(process_shell_env().at("KAVRI_OCR_URL"), "http://ocr");
  // A shell export of the empty string owns its variable too.
  ::setenv("KAVRI_DECISION_URL", "", 1);
  reflect_user_env_write({{"KAVRI_DECISION_URL", "http://d"}});
  EXPECT_EQ(getenv_opt("KAVRI_DECISION_URL"), "");
}

TEST_F(InjectionTest, ReflectUserEnvWriteRefusesANulByte) {
  // The explicit length of 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "a". An environment value is a C string and cannot carry that byte.
  EXPECT_THROW(reflect_user_env_write({{"KAVRI_A", "x"}, {"KAVRI_B", std::string("a\0b", 3)}}), rt::ValueError);
  // The change made before the failure stays, with its record entry.
  EXPECT_EQ(getenv_opt("KAVRI_A"), "x");
  EXPECT_EQ(getenv_opt("KAVRI_B"), std::nullopt);
  EXPECT_EQ(detail::injected_user_values(), (EnvMap{{"KAVRI_A", "x"}}));
}

// The process environment decides as soon as the variable exists, even if empty; only then is the
// user file consulted. Surrounding spaces are trimmed from either source, and a name found in
// neither gives the empty string.
TEST_F(InjectionTest, DeploymentEnvValuePrefersTheProcessEnvironment) {
  write_user("KAVRI_CHAT_MODEL_CHOICES=from-file\nKAVRI_LLM_GATEWAY_DIALECTS=  spaced  \nKAVRI_X=\n");
  ::setenv("KAVRI_CHAT_MODEL_CHOICES", "", 1);
  EXPECT_EQ(deployment_env_value("KAVRI_CHAT_MODEL_CHOICES"), "");
  EXPECT_EQ(deployment_env_value("KAVRI_LLM_GATEWAY_DIALECTS"), "spaced");
  EXPECT_EQ(deployment_env_value("KAVRI_X"), "");
  EXPECT_EQ(deployment_env_value("KAVRI_CHAT_MODEL_SELECTION_URL"), "");
  ::setenv("KAVRI_CHAT_MODEL_SELECTION_URL", " http://sel ", 1);
  EXPECT_EQ(deployment_env_value("KAVRI_CHAT_MODEL_SELECTION_URL"), "http://sel");
  // Every call reads the file afresh.
  write_user("KAVRI_LLM_GATEWAY_DIALECTS=other\n");
  EXPECT_EQ(deployment_env_value("KAVRI_LLM_GATEWAY_DIALECTS"), "other");
}

TEST_F(InjectionTest, UserEnvValuesIsReadAfreshAndKeepsNamesWithoutValue) {
  EXPECT_TRUE(Settings::user_env_values().empty());
  write_user("A=1\nB\nA=2\n");
  const EnvAssignments parsed = Settings::user_env_values();
  // The repeated A yields one entry: it keeps its first position, ahead of B, but takes the last
  // value, "2".
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0], (rt::dotenv::Assignment{"A", "2"}));
  EXPECT_EQ(parsed[1], (rt::dotenv::Assignment{"B", std::nullopt}));
  write_user("C=3\n");
  EXPECT_EQ(Settings::user_env_values(), (EnvAssignments{{"C", "3"}}));
}

// Leaves an empty OPENAI_API_KEY in the environment and unsets the URL and model. As the highest
// layer then holds a key, the group rule takes the whole group from the shell, and the keys, URL
// and model in both files drop out.
TEST_F(InjectionTest, BenchmarkEnvSwitchesTheOpenAiFallbackOffEverywhere) {
  ::setenv("OPENAI_BASE_URL", "http://shell-gw", 1);
  ::setenv("OPENAI_MODEL", "shell-model", 1);
  write_user("OPENAI_API_KEY=sk-user\nOPENAI_MODEL=user-model\nKAVRI_RERANK_URL=http://r\n");
  write_project("OPENAI_API_KEY=sk-project\nOPENAI_BASE_URL=http://p\n");
  Settings::load_benchmark_env();
  Settings::load_benchmark_env();  // twice leaves the same state
  EXPECT_EQ(getenv_opt("OPENAI_API_KEY"), "");
  EXPECT_EQ(getenv_opt("OPENAI_BASE_URL"), std::nullopt);
  EXPECT_EQ(getenv_opt("OPENAI_MODEL"), std::nullopt);
  EXPECT_EQ(getenv_opt("KAVRI_RERANK_URL"), "http://r");
  // The recorded or absent value differs from this empty one, so it ranks as a shell value. That
  // is what keeps it above the files and hands it to child processes.
  EXPECT_EQ(process_shell_env().at("OPENAI_API_KEY"), "");
  EXPECT_EQ(child_process_env().at("OPENAI_API_KEY"), "");

  const EnvMap resolved = EnvLayers::load(root_).resolve();
  EXPECT_EQ(resolved.at("OPENAI_API_KEY"), "");
  EXPECT_FALSE(resolved.contains("OPENAI_BASE_URL"));
  EXPECT_FALSE(resolved.contains("OPENAI_MODEL"));
  EXPECT_FALSE(Settings::from_env(root_).llm_from_openai_fallback());
}

// Here the user file itself supplies the empty key, so the value in the environment equals the
// recorded one. It therefore stays an injection, left out of both the shell layer and the child's
// environment.
TEST_F(InjectionTest, BenchmarkEmptyKeyFromTheUserFileStaysAnInjection) {
  write_user("OPENAI_API_KEY=\n");
  Settings::load_benchmark_env();
  EXPECT_EQ(getenv_opt("OPENAI_API_KEY"), "");
  EXPECT_FALSE(process_shell_env().contains("OPENAI_API_KEY"));
  EXPECT_FALSE(child_process_env().contains("OPENAI_API_KEY"));
}

}  // namespace
}  // namespace kavri::config
