/*
 * Checks the guards applied to a search request: the limit on the number of results, the refusal
 * of private paths, and the fallback id for a result. Path cases run in a temporary tree and go
 * through one helper that turns a refusal into its message, so a table can compare exact texts.
 * The last test covers the path rule for the memory store on its own, without the messages.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kavri/core/errors.h"
#include "kavri/core/mem_defaults.h"
#include "kavri/rt/digest.h"
#include "kavri/search/search.h"
#include "test_files.h"

namespace kavri::search {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The refusal message of a target, or "" when it may be searched.
std::string refusal(const std::string& path, bool memory_store = false) {
  // Only the refusal error is turned into text. Any other exception escapes and fails the test, so
  // it cannot pass for a refusal.
  try {
    refuse_private_target(path, memory_store);
    return "";
  } catch (const errors::InvalidArgumentsError& e) {
    return e.message();
  }
}

// These texts start with a space because the path, as the caller gave it, is put directly in
// front.
const std::string MEMORY = " is an kavri memory store; read it with `kavri mem recall` (it applies forget, "
                           "retraction and credential isolation)";
const std::string SECRETS = " is a local secrets file; kavri never searches it";
const std::string DERIVED = " is inside kavri's derived store; search the source documents instead (their derived "
                            "text is searched with them)";

TEST(RequestGuards, TopKBound) {
  // Both ends of the range are allowed, and the accepted value comes back as an integer.
  for (const Json& ok : {Json(1), Json(50)}) EXPECT_EQ(validate_top_k_bound(ok), ok.get<int>());
  // The type counts as well as the range: 10.0 lies between 1 and 50 but is a floating-point
  // value, and true is not accepted as 1.
  for (const Json& bad : {Json(0), Json(51), Json(-3), Json(true), Json(10.0)}) {
    try {
      validate_top_k_bound(bad);
      // Records the failure without leaving the loop, so the remaining bad values are still tried.
      ADD_FAILURE() << bad.dump();
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(e.message(), "top_k must be between 1 and 50");
    }
  }
}

TEST(RequestGuards, PrivateTargetsAreRefusedInOrder) {
  test_support::TempTree ws("kavri-guard");
  const std::string root = ws.root().string();
  // Only these four files exist. Cases such as app/.ENV name nothing on disk, so they are judged
  // by their path alone.
  ws.write(".kavri/mem/tenant/profile.md", "p");
  ws.write(".kavri/mem/.env", "K=v");
  ws.write(".kavri/derived/doc/text.md", "d");
  ws.write("notes.md", "n");
  // The order of the rules shows in .kavri/mem/.env: it is refused as a memory store first, and as
  // a secrets file once memory access is granted. That flag lifts only the memory refusal, so
  // derived text stays refused with it. Names match without regard to case, and .env.production
  // passes while .env.production.local does not.
  const struct {
    std::string path;
    bool memory_store;
    std::string message;
  } cases[] = {
      {root, false, ""},
      {root + "/.kavri", false, MEMORY},
      {root + "/.KAVRI/Mem", false, MEMORY},
      {root + "/.kavri/mem/tenant/profile.md", false, MEMORY},
      {root + "/.kavri/mem/tenant/profile.md", true, ""},
      {root + "/.kavri/mem/.env", false, MEMORY},
      {root + "/.kavri/mem/.env", true, SECRETS},
      {root + "/app/.ENV", false, SECRETS},
      {root + "/.env.local", false, SECRETS},
      {root + "/.env.production.local", false, SECRETS},
      {root + "/.env.production", false, ""},
      {root + "/.envrc", false, ""},
      {root + "/env", false, ""},
      {root + "/.kavri/derived/doc/text.md", true, DERIVED},
      {root + "/proj/.Kavri/Derived", false, DERIVED},
      {root + "/notes.md", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.path, c.memory_store), c.message.empty() ? "" : c.path + c.message) << c.path;
  }
}

TEST(RequestGuards, LinksAreJudgedByWhatTheyName) {
  test_support::TempTree ws("kavri-guard");
  const std::string secrets = ws.write("app/.env", "API_KEY=secret");
  // The link has a harmless name, so the refusal can only come from resolving it. The message
  // still quotes the link and not the file behind it.
  fs::create_symlink(secrets, ws.path("notes.txt"));
  fs::create_directories(ws.path(".kavri/mem"));
  fs::create_directory_symlink(ws.path(".kavri/mem"), ws.path("recall"));
  EXPECT_EQ(refusal(ws.path("notes.txt")), ws.path("notes.txt") + SECRETS);
  EXPECT_EQ(refusal(secrets), secrets + SECRETS);
  EXPECT_EQ(refusal(ws.path("recall")), ws.path("recall") + MEMORY);

  // A relative target is quoted as given.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so both messages are collected first and
  // the directory is put back before anything is compared.
  fs::current_path(ws.root());
  const std::string relative = refusal("notes.txt");
  const std::string memory_relative = refusal("recall");
  fs::current_path(cwd);
  EXPECT_EQ(relative, "notes.txt" + SECRETS);
  EXPECT_EQ(memory_relative, "recall" + MEMORY);
}

TEST(RequestGuards, FallbackDocid) {
  // The id is the first eight hex digits of the SHA-1 of the path text exactly as given, so a
  // relative and an absolute spelling of one file get different ids.
  EXPECT_EQ(fallback_docid("src/app.py"), rt::digest::sha1_hex("src/app.py").substr(0, 8));
  EXPECT_EQ(fallback_docid("src/app.py").size(), 8u);
  EXPECT_NE(fallback_docid("src/app.py"), fallback_docid("/repo/src/app.py"));
}

TEST(MemoryStoreReach, ComponentsOfTheResolvedPath) {
  test_support::TempTree ws("kavri-reach");
  const fs::path root = ws.root();
  fs::create_directories(root / ".kavri" / "mem");
  // The .kavri directory itself counts because the store lies inside it, while the workspace root
  // above it does not. Components must match whole, so .kavri/memory is outside. Dots are resolved
  // before judging: .kavri/mem/.. comes back to .kavri and therefore still counts.
  const struct {
    fs::path path;
    bool reaches;
  } cases[] = {
      {root, false},
      {root / ".kavri", true},
      {root / ".kavri/mem", true},
      {root / ".kavri/mem/any/file", true},
      {root / ".kavri/derived", false},
      {root / ".kavri/.env", false},
      {root / ".KAVRI/MEM", true},
      {root / ".Kavri", true},
      {root / ".kavri/memory", false},
      {root / "mem", false},
      {root / "notes/mem/.kavri", true},
      {root / ".kavri/../.kavri/mem", true},
      {root / ".kavri/mem/..", true},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mem_defaults::reaches_memory_store(c.path), c.reaches) << c.path;
}

}  // namespace
}  // namespace kavri::search
