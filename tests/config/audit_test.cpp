// The audit log: redacted events appended one line each, the newest read back.
#include "kavri/config/audit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kavri/rt/fsio.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::audit {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string read_all(const fs::path& p) { return rt::fsio::read_file(p); }

TEST(AuditLog, CredentialNamesAndTheMask) {
  // Covers snake case, camel case, capitals and a hyphen, so a name is recognised by its parts
  // whatever its spelling.
  for (const char* name : {"KAVRI_LLM_API_KEY", "apiKey", "access_token", "client_secret", "oauth", "github_pat",
                           "PASSWORD", "x-auth"}) {
    EXPECT_TRUE(is_secret_key(name)) << name;
  }
  // Near misses: "max_tokens", "keywords" and "author" contain token, key and auth only as pieces
  // of longer words. The empty name and bare underscores have no parts at all.
  for (const char* name : {"max_tokens", "keywords", "KAVRI_TOKENIZE_REMOTE", "author", "path", "", "__"}) {
    EXPECT_FALSE(is_secret_key(name)) << name;
  }
  // The mask is found in the middle of a value too, but it takes four asterisks; three are
  // ordinary text.
  EXPECT_TRUE(is_masked("sk-****-x"));
  EXPECT_FALSE(is_masked("***"));
  // Empty and filled values give the same mask, so the log does not show whether a credential was
  // set or how long it was.
  EXPECT_EQ(mask_sensitive(""), "****");
  EXPECT_EQ(mask_sensitive("sk-live-abcdef"), "****");
}

TEST(AuditLog, RedactionMasksWholeCredentialEntriesAndKeepsListsReadable) {
  const ordered_json details = ordered_json::parse(R"({
    "api_key": {"nested": "sk-1", "list": ["a"]},
    "token": null,
    "password": "",
    "changed_keys": ["KAVRI_TAVILY_API_KEY", "KAVRI_LLM_URL"],
    "values": [{"KAVRI_LLM_API_KEY": "sk-2", "KAVRI_LLM_URL": "http://h"}],
    "count": 2
  })");
  // An object, a null and an empty string under a credential name are each replaced whole.
  // changed_keys is no such name, so the key names it lists stay readable, while the objects
  // inside "values" are searched entry by entry.
  EXPECT_EQ(redact(details), ordered_json::parse(R"({
    "api_key": "****", "token": "****", "password": "****",
    "changed_keys": ["KAVRI_TAVILY_API_KEY", "KAVRI_LLM_URL"],
    "values": [{"KAVRI_LLM_API_KEY": "****", "KAVRI_LLM_URL": "http://h"}],
    "count": 2
  })"));
}

class AuditFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so it needs a modifiable string and
    // not a constant one.
    std::string tmpl = (fs::temp_directory_path() / "kavri_audit_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AuditFileTest, AppendWritesOneRedactedLineAndCreatesTheDirectory) {
  // None of these directories exist yet, so the first append has to create all the levels.
  const fs::path config = dir_ / "a" / "b" / ".kavrirc";
  append_audit_event("config", "write", {{"KAVRI_EXA_API_KEY", "ex-secret"}, {"note", "café"}}, "/p/.env",
                     config);
  append_audit_event("cache", "clear", ordered_json::object(), "", config);
  const std::string text = read_all(config / "audit.log");
  // Searched in the raw file text, so the value must not have been written anywhere, not just be
  // missing from the parsed field.
  EXPECT_EQ(text.find("ex-secret"), std::string::npos);
  const auto lines = rt::text::splitlines(text);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(text.ends_with("}\n"));
  // Member order, separators, and non-ASCII written as itself.
  const auto shape = rt::re::compile(
      R"(^\{"timestamp": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", "event_type": "config", )"
      R"("action": "write", "path": "/p/.env", "details": \{"KAVRI_EXA_API_KEY": "\*\*\*\*", "note": "café"\}\}$)");
  // Matches the raw line from start to end, since parsing it would hide member order and spacing.
  // The fraction of a second is optional in the pattern.
  EXPECT_TRUE(shape.search(lines[0])) << lines[0];
  const auto events = read_audit_events(100, "", config);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event_type"], "cache");  // newest first
  EXPECT_EQ(events[1]["details"]["KAVRI_EXA_API_KEY"], "****");
}

TEST_F(AuditFileTest, ReadSkipsBadLinesFiltersByTypeAndBoundsTheCount) {
  EXPECT_TRUE(read_audit_events(100, "", dir_ / "missing").empty());
  // Each n marks one record that could come back. Between them stand valid JSON that is no object,
  // blank lines and a Windows line end, and the final record breaks off inside a string as after
  // an interrupted write.
  std::ofstream(dir_ / "audit.log", std::ios::binary)
      << R"({"event_type": "config", "n": 1})" "\n"
      << "[1, 2]\n"
      << R"({"event_type": 7, "n": 2})" "\n"
      << "\n   \n"
      << R"({"event_type": "config", "n": 3})" "\r\n"
      << "42\n"
      << R"({"event_type": "plugin", "n": 4})" "\n"
      << R"({"event_type": "config", "n": 5, "torn)";
  auto ns = [&](std::int64_t limit, std::string_view type) {
    std::vector<int> out;
    for (const auto& e : read_audit_events(limit, type, dir_)) out.push_back(e["n"].get<int>());
    return out;
  };
  // Record 5 is torn and drops out, as do the array, the bare 42 and the blank lines, without
  // stopping the read. Record 3 survives its carriage return.
  EXPECT_EQ(ns(100, ""), (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(ns(100, "  config "), (std::vector<int>{3, 1}));
  EXPECT_EQ(ns(100, "7"), (std::vector<int>{2}));  // a stored number matches its spelling
  EXPECT_EQ(ns(2, ""), (std::vector<int>{4, 3}));
  // A limit below one still yields one event.
  EXPECT_EQ(ns(0, ""), (std::vector<int>{4}));
  // The limit counts matching events: the plugin record 4 is newer, but it is filtered out first,
  // so the one result is 3.
  EXPECT_EQ(ns(-3, "config"), (std::vector<int>{3}));
}

TEST_F(AuditFileTest, OnlyTheLastHalfMebibyteIsRead) {
  // Lines of exactly 64 bytes: 8192 of them fill the tail bound exactly.
  auto line = [](int n) {
    std::string l = R"({"event_type": "t", "n": )" + std::to_string(n) + ", \"pad\": \"";
    // Pads to a fixed length: the closing quote, brace and line break take 3 bytes, and the rest
    // up to 64 is filled with x. Lines therefore keep their size whatever number they carry.
    l += std::string(64 - l.size() - 3, 'x') + "\"}\n";
    return l;
  };
  ASSERT_EQ(line(1).size(), 64u);
  {
    std::ofstream out(dir_ / "audit.log", std::ios::binary);
    for (int n = 10000; n < 10000 + 8192; ++n) out << line(n);
  }
  // 8192 lines of 64 bytes are 524288 bytes. The expected line numbers below hold only if this
  // equals the bound.
  ASSERT_EQ(fs::file_size(dir_ / "audit.log"), MAX_TAIL_BYTES);
  // Events come newest first, so back() is the oldest one read. The limit of 100000 is far above
  // the line count, which leaves the byte bound as the only cut.
  auto oldest = [&] { return read_audit_events(100000, "", dir_).back()["n"].get<int>(); };
  EXPECT_EQ(oldest(), 10000);  // exactly the bound: read whole
  {
    std::ofstream out(dir_ / "audit.log", std::ios::binary | std::ios::app);
    out << line(20000);
  }
  // 64 bytes more: the jump lands on the start of line 10001, and that line is
  // dropped with the one the jump cut into.
  EXPECT_EQ(oldest(), 10002);
  // The cut takes away old lines only; the newest is still returned.
  EXPECT_EQ(read_audit_events(1, "", dir_).front()["n"].get<int>(), 20000);
}

}  // namespace
}  // namespace kavri::audit
