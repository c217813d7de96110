// Managed local models: ids, the embedding patch, the download environment and
// token sources, and downloads from a scripted model hub on 127.0.0.1.
#include "kavri/config/local_service_models.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/process_env_guard.h"
#include "kavri/config/model_hub.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "model_endpoint_server.h"
#include "scoped_env.h"
#include "test_files.h"

namespace kavri::local_service_models {
namespace {

namespace fs = std::filesystem;
using kavri::test_support::make_json;
using kavri::test_support::make_text;
using kavri::test_support::ModelEndpointServer;
using kavri::test_support::read_all;
using kavri::test_support::TempTree;
using kavri::testing::ScopedEnv;

// Keeps only each record's text, in the order captured, so a test can compare the whole vector and
// notice an extra message as well as a missing one.
std::vector<std::string> messages(const rt::log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) out.push_back(record.message);
  return out;
}

// Points HOME at a temporary tree so that model directories, "~" paths and the cached hub login
// resolve there. Member order matters: home_ and models_ are built from tree_, and env_guard_
// comes first so that it is destroyed last and has the final word on the environment.
class LocalServiceModelsTest : public ::testing::Test {
 protected:
  // The guard clears KAVRI_* and OPENAI_* but lets HF_* variables through, which is why the tests
  // below pin those with ScopedEnv.
  config::test_support::ProcessEnvGuard env_guard_;
  TempTree tree_{"kavri-local-models"};
  ScopedEnv home_{"HOME", tree_.path("home")};
  fs::path models_ = tree_.root() / "home" / ".omlx" / "models";
  rt::log::Logger logger_ = rt::log::get_logger("kavri.local_service_models");
};

TEST_F(LocalServiceModelsTest, ModelIdsAndTheEmbeddingPatch) {
  // The id is the last real path component: a trailing slash or "." is skipped, so "org/name/."
  // gives "name". Input with no component, such as "/" or blanks, gives an empty id rather than an
  // error.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"org/name", "name"}, {"org/name/", "name"}, {"~/models/foo", "foo"}, {"name", "name"},
      {"/", ""},            {"   ", ""},           {"org/name/.", "name"}};
  for (const auto& [model, id] : ids) EXPECT_EQ(omlx_model_id(model), id) << model;
  // A repository id becomes nested directories under the model root, while a "~" path is taken as
  // a local one and expanded against HOME.
  EXPECT_EQ(hf_model_cache_dir("org/name"), models_ / "org" / "name");
  EXPECT_EQ(hf_model_cache_dir("~/m"), tree_.root() / "home" / "m");

  // The model type is matched without regard to blanks or case, yet " Qwen3 " is written back as
  // it was. Comparing the dumped text also checks key order: the new key goes last.
  const Json bare = Json::parse(R"({"model_type": " Qwen3 ", "hidden_size": 1024})");
  EXPECT_EQ(patched_omlx_embed_config(bare).dump(),
            R"({"model_type":" Qwen3 ","hidden_size":1024,"architectures":["Qwen3ForTextEmbedding"]})");
  EXPECT_EQ(bare.size(), 2u);  // the argument is never changed
  // An empty list counts as no architectures and is filled in place, so the key stays first.
  EXPECT_EQ(patched_omlx_embed_config(Json::parse(R"({"architectures": [], "model_type": "qwen3"})")).dump(),
            R"({"architectures":["Qwen3ForTextEmbedding"],"model_type":"qwen3"})");
  // Each of these passes through without a throw: a list that already has an entry, an
  // architectures value of the wrong type, a model type that merely starts with "qwen3", a model
  // type that is no string, and an empty object.
  for (const char* unchanged : {R"({"architectures": ["Qwen3Model"], "model_type": "qwen3"})",
                                R"({"architectures": "x", "model_type": "qwen3"})",
                                R"({"model_type": "qwen3-moe"})", R"({"model_type": 3})", R"({})"}) {
    EXPECT_EQ(patched_omlx_embed_config(Json::parse(unchanged)), Json::parse(unchanged)) << unchanged;
  }
}

TEST_F(LocalServiceModelsTest, DownloadEnvironmentLayersProcessOverUserOverBuiltIn) {
  const fs::path user_dir = tree_.root() / "user";
  // Each line tries one rule. KAVRI_BOTH loses to the process, KAVRI_ONLY_USER survives, OTHER is
  // a name that is not passed on, and KAVRI_NO_VALUE has no "=" and is dropped.
  tree_.write("user/.env",
              "KAVRI_BOTH=user\nKAVRI_ONLY_USER=user\nOTHER=user\nHF_HUB_DISABLE_XET=0\nKAVRI_NO_VALUE\n"
              "HF_API_TOKEN=user\n");
  ScopedEnv both("KAVRI_BOTH", "process");
  // An empty token counts as unset, so the resolver is still asked.
  ScopedEnv empty_token("HF_TOKEN", "");
  ScopedEnv api_token("HF_API_TOKEN", "secret");
  // With the process variable gone, the "0" in the user file competes only with the built-in "1"
  // and wins.
  ScopedEnv no_switch("HF_HUB_DISABLE_XET", std::nullopt);
  ScopedEnv no_other("OTHER", std::nullopt);
  int calls = 0;
  const auto resolver = [&]() -> std::optional<std::string> {
    ++calls;
    return "resolved";
  };
  const config::EnvMap env = model_download_env(resolver, user_dir);
  EXPECT_EQ(env.at("KAVRI_BOTH"), "process");
  EXPECT_EQ(env.at("KAVRI_ONLY_USER"), "user");
  EXPECT_FALSE(env.contains("OTHER"));
  EXPECT_FALSE(env.contains("KAVRI_NO_VALUE"));
  EXPECT_EQ(env.at("HF_HUB_DISABLE_XET"), "0");
  EXPECT_EQ(env.at("HF_TOKEN"), "resolved");
  EXPECT_EQ(calls, 1);
  // This name is left out of the result although both the process and the user file set it.
  EXPECT_FALSE(env.contains("HF_API_TOKEN"));
  EXPECT_EQ(::getenv("HF_API_TOKEN"), std::string("secret"));  // the process itself is untouched

  // Without any switch the built-in one applies; a set token skips the resolver.
  ScopedEnv token("HF_TOKEN", "process-token");
  // A user directory that does not exist is an empty layer, not an error.
  const config::EnvMap plain = model_download_env(resolver, tree_.root() / "nowhere");
  EXPECT_EQ(plain.at("HF_HUB_DISABLE_XET"), "1");
  EXPECT_EQ(plain.at("HF_TOKEN"), "process-token");
  EXPECT_EQ(calls, 1);
}

TEST_F(LocalServiceModelsTest, TokenSourcesInOrder) {
  // A token of blanks is treated as absent, so the search moves on to the next source instead of
  // sending it.
  ScopedEnv no_token("HF_TOKEN", "   ");
  ScopedEnv no_hub_token("HUGGING_FACE_HUB_TOKEN", std::nullopt);
  const fs::path user_dir = tree_.root() / "user";
  tree_.write("user/.env", "HF_TOKEN=  \nHUGGING_FACE_HUB_TOKEN=  user-token \n");
  // HF_TOKEN is blank in the file too, so the second name is read and its value trimmed from "
  // user-token " to "user-token".
  EXPECT_EQ(read_hf_token_from_user_env(user_dir), "user-token");
  EXPECT_EQ(read_hf_token_from_user_env(tree_.root() / "missing"), std::nullopt);

  // The user lookup is passed in as a callable, so "nothing" can stand for a user without a token
  // and push the search on to the cached login.
  const auto from_user = [&] { return read_hf_token_from_user_env(user_dir); };
  const auto nothing = []() -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(resolve_hf_token(from_user), "user-token");
  // The hub's cached login, under the given home rather than the user's.
  tree_.write("other/.cache/huggingface/token", "\n cached \n");
  // The login file under HOME holds only whitespace. "cached" can therefore come only from the
  // home passed as an argument, and the call without one ends with no token.
  tree_.write("home/.cache/huggingface/token", " \n\t");
  EXPECT_EQ(resolve_hf_token(nothing, tree_.root() / "other"), "cached");
  EXPECT_EQ(resolve_hf_token(nothing), std::nullopt);
  {
    // from_user would still answer "user-token" here, so getting "env-token" shows that the
    // process variable outranks the user file.
    ScopedEnv hub_token("HUGGING_FACE_HUB_TOKEN", " env-token ");
    EXPECT_EQ(resolve_hf_token(from_user), "env-token");
  }
}

// A hub serving one repository with a config.json (non-ASCII inside) and a
// nested weights file.
void serve_repository(ModelEndpointServer& hub, const std::string& repo, const std::string& config) {
  // Each rfilename in this listing needs a matching resolve/main route below, because the download
  // asks for the files by those names.
  hub.script("/api/models/" + repo + "/revision/main",
             {make_json({{"siblings", {{{"rfilename", "config.json"}}, {{"rfilename", "sub/weights.bin"}}}}})});
  hub.script("/" + repo + "/resolve/main/config.json", {make_text(config)});
  hub.script("/" + repo + "/resolve/main/sub/weights.bin", {make_text("WEIGHTS")});
}

TEST_F(LocalServiceModelsTest, ManagedDownloadFetchesTheSnapshotAndPatchesItsConfig) {
  ModelEndpointServer hub;
  // The extra slash checks that the endpoint is trimmed before paths are joined; otherwise the
  // request would be for "//api/...", which has no script.
  ScopedEnv endpoint("HF_ENDPOINT", hub.base_url() + "/");
  ScopedEnv no_switch("HF_HUB_DISABLE_XET", std::nullopt);
  serve_repository(hub, "org/embed", R"({"model_type": "qwen3", "name": "Qwën"})");
  // The patch message appears at INFO. The level is set for logging as a whole, so it goes back to
  // WARNING right after the call and the later capture sees only warnings.
  rt::log::set_level(rt::log::Level::INFO);
  rt::log::CaptureSink sink;
  const std::string dir = ensure_managed_model(
      "org/embed", [] { return std::optional<std::string>("tok"); }, logger_, patched_omlx_embed_config);
  rt::log::set_level(rt::log::Level::WARNING);

  EXPECT_EQ(dir, (models_ / "org" / "embed").string());
  EXPECT_EQ(read_all(dir + "/sub/weights.bin"), "WEIGHTS");
  // The rewritten file is indented by two spaces, keeps its key order, ends with a newline and
  // holds "ë" as plain UTF-8 rather than an escape.
  EXPECT_EQ(read_all(dir + "/config.json"),
            "{\n  \"model_type\": \"qwen3\",\n  \"name\": \"Qwën\",\n  \"architectures\": [\n"
            "    \"Qwen3ForTextEmbedding\"\n  ]\n}\n");
  EXPECT_EQ(messages(sink), std::vector<std::string>{"Patched config.json for org/embed"});
  // The resolved token goes with the listing request and with each file request, not just the
  // first.
  for (const auto& request : hub.requests()) EXPECT_EQ(request.header("Authorization"), "Bearer tok") << request.path;
  EXPECT_EQ(::getenv("HF_HUB_DISABLE_XET"), nullptr);  // the process environment is untouched
  // Reading through the cache function shows that it looks in the same directory the download
  // wrote to.
  ASSERT_TRUE(read_cached_model_config("org/embed"));
  EXPECT_EQ(read_cached_model_config("org/embed")->at("architectures")[0], "Qwen3ForTextEmbedding");

  // An already-patched config is left byte for byte; an unreadable one only warns.
  const std::string compact = R"({"architectures":["Qwen3ForTextEmbedding"],"model_type":"qwen3"})";
  // The hub now offers different text for the same repository. Finding it on disk afterwards shows
  // that an existing directory does not skip the download.
  serve_repository(hub, "org/embed", compact);
  ensure_managed_model("org/embed", [] { return std::nullopt; }, logger_, patched_omlx_embed_config);
  EXPECT_EQ(read_all(dir + "/config.json"), compact);
  serve_repository(hub, "org/broken", "{not json");
  rt::log::CaptureSink warnings;
  EXPECT_EQ(ensure_managed_model("org/broken", [] { return std::nullopt; }, logger_, patched_omlx_embed_config),
            (models_ / "org" / "broken").string());
  ASSERT_EQ(messages(warnings).size(), 1u);
  // Only the start is compared, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(messages(warnings)[0].starts_with("Failed to patch config.json for org/broken: ")) << messages(warnings)[0];
}

TEST_F(LocalServiceModelsTest, FailedDownloadsRetryTwiceThenRaiseTheLastError) {
  ModelEndpointServer hub;
  ScopedEnv endpoint("HF_ENDPOINT", hub.base_url());
  ScopedEnv set_switch("HF_HUB_DISABLE_XET", "0");
  serve_repository(hub, "org/chat", "{}");
  // Replaces the listing route set just above. The 503 leads to a wait of 2 seconds, the 502 to
  // one of 4, and the third attempt succeeds.
  hub.script("/api/models/org/chat/revision/main",
             {make_text("busy", 503), make_text("busy", 502),
              make_json({{"siblings", {{{"rfilename", "config.json"}}}}})});
  std::vector<std::chrono::seconds> waits;
  DownloadHooks hooks;
  // Records the waits instead of sleeping, so the test does not spend the six seconds of backoff.
  hooks.sleep = [&](std::chrono::seconds wait) { waits.push_back(wait); };
  rt::log::CaptureSink sink;
  // The empty braces pass no patch function, so the config is only downloaded and the log holds
  // nothing but the retry warnings.
  const std::string dir = ensure_managed_model("org/chat", [] { return std::nullopt; }, logger_, {}, hooks);
  EXPECT_TRUE(fs::exists(dir + "/config.json"));
  EXPECT_EQ(messages(sink), (std::vector<std::string>{"Model download failed (attempt 1/3), retrying in 2s...",
                                                      "Model download failed (attempt 2/3), retrying in 4s..."}));
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
  EXPECT_FALSE(hub.requests().back().header("Authorization"));  // anonymous without a token

  // Three different statuses show which failure is raised: the 404 of the last attempt. Client
  // errors are retried just like the server errors above, and no wait follows the third failure,
  // which leaves two waits.
  hub.script("/api/models/org/gated/revision/main",
             {make_text("no", 401), make_text("no", 403), make_text("gone", 404)});
  waits.clear();
  try {
    ensure_managed_model("org/gated", [] { return std::nullopt; }, logger_, {}, hooks);
    ADD_FAILURE() << "no error";
  } catch (const model_hub::HubHTTPError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(std::string(e.what()), "404 Client Error for url: " + hub.base_url() + "/api/models/org/gated/revision/main");
  }
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_EQ(::getenv("HF_HUB_DISABLE_XET"), std::string("0"));

  // A local path is returned in plain form, with no request and no patch.
  const std::size_t before = hub.request_count();
  bool patched = false;
  // Plain form drops the leading "./", the doubled slash and the trailing one, and the path stays
  // relative.
  EXPECT_EQ(ensure_managed_model("./models//x/", [] { return std::nullopt; }, logger_, [&](const Json& c) {
              patched = true;
              return c;
            }),
            "models/x");
  EXPECT_EQ(hub.request_count(), before);
  EXPECT_FALSE(patched);
}

TEST_F(LocalServiceModelsTest, CachedConfigFallsBackToTheNewestSnapshot) {
  EXPECT_EQ(read_cached_model_config("org/absent"), std::nullopt);
  const fs::path dir = models_ / "org" / "cached";
  // Valid JSON, but not an object, so the top-level file is passed over and the snapshots are
  // searched.
  tree_.write("home/.omlx/models/org/cached/config.json", "[1, 2]");
  tree_.write("home/.omlx/models/org/cached/snapshots/old/config.json", R"({"hidden_size": 1})");
  tree_.write("home/.omlx/models/org/cached/snapshots/new/config.json", R"({"hidden_size": 2})");
  tree_.write("home/.omlx/models/org/cached/snapshots/newest/config.json", "{broken");
  const auto now = fs::file_time_type::clock::now();
  // Files written moments apart could share a timestamp, so the times are set by hand. The newest
  // snapshot is tried first, fails to parse and is skipped; the one an hour old then gives 2, not
  // the 1 of the oldest.
  fs::last_write_time(dir / "snapshots/old/config.json", now - std::chrono::hours(2));
  fs::last_write_time(dir / "snapshots/new/config.json", now - std::chrono::hours(1));
  fs::last_write_time(dir / "snapshots/newest/config.json", now);
  ASSERT_TRUE(read_cached_model_config("org/cached"));
  EXPECT_EQ(read_cached_model_config("org/cached")->at("hidden_size"), 2);
}

TEST_F(LocalServiceModelsTest, ModelInfoAndTokenNeed) {
  ModelEndpointServer hub;
  ScopedEnv endpoint("HF_ENDPOINT", hub.base_url());
  hub.script("/api/models/org/public", {make_json({{"gated", false}, {"private", false}})});
  // An error status, a JSON array and a body that is not JSON all come back as no information
  // rather than as an exception.
  hub.script("/api/models/org/missing", {make_json({{"error", "not found"}}, 404)});
  hub.script("/api/models/org/list", {make_json(Json::array({1}))});
  hub.script("/api/models/org/text", {make_text("<html>")});
  // A blank name is turned away before any request, as the count of zero shows.
  EXPECT_EQ(fetch_remote_model_info("  "), std::nullopt);
  EXPECT_EQ(hub.request_count(), 0u);
  EXPECT_EQ(fetch_remote_model_info(" org/public "), Json::parse(R"({"gated": false, "private": false})"));
  for (const char* none : {"org/missing", "org/list", "org/text"}) {
    EXPECT_EQ(fetch_remote_model_info(none), std::nullopt) << none;
  }
  {
    // Nothing is expected to listen on port 1, so this covers a failed connection, which also
    // yields no information.
    ScopedEnv closed("HF_ENDPOINT", "http://127.0.0.1:1");
    EXPECT_EQ(fetch_remote_model_info("org/public"), std::nullopt);
  }

  const std::set<std::string, std::less<>> gated{"org/both", "org/g"};
  const std::set<std::string, std::less<>> public_models{"org/both", "org/p"};
  // The gated value decides when it is a boolean or text, so false wins over a private flag of
  // true. Text is trimmed and compared without case, and "false" as text still means no. A null
  // gated value falls through to the private flag.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"gated": false, "private": true})", false}, {R"({"gated": " Manual "})", true},
      {R"({"gated": "false"})", false},                {R"({"gated": null, "private": true})", true},
      {R"({"gated": "auto"})", true},                  {R"({})", false}};
  for (const auto& [info, needed] : cases) {
    // "org/x" is in neither set, so the answer rests on this fetched record alone.
    const auto fetch = [&](std::string_view) { return std::optional<Json>(Json::parse(info)); };
    EXPECT_EQ(model_requires_hf_token(" org/x ", gated, public_models, fetch), needed) << info;
  }
  int fetches = 0;
  const auto counting = [&](std::string_view) {
    ++fetches;
    return std::optional<Json>();
  };
  // "org/both" is in both sets, and the gated one wins. Only "org/unknown" gets as far as the
  // fetcher, where no information means no token is needed; the empty name stops earlier, so the
  // count ends at one.
  EXPECT_TRUE(model_requires_hf_token("org/both", gated, public_models, counting));
  EXPECT_FALSE(model_requires_hf_token("org/p", gated, public_models, counting));
  EXPECT_FALSE(model_requires_hf_token("org/unknown", gated, public_models, counting));
  EXPECT_FALSE(model_requires_hf_token("", gated, public_models, counting));
  EXPECT_EQ(fetches, 1);
  // Through the real fetcher against the hub.
  EXPECT_FALSE(model_requires_hf_token("org/public", {}, {}, fetch_remote_model_info));
}

}  // namespace
}  // namespace kavri::local_service_models
