#include "kavri/text/segmentation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/process_env_guard.h"
#include "kavri/config/settings.h"
#include "kavri/core/request_env.h"
#include "kavri/text/rjieba_tokenizer.h"
#include "kavri/rt/log.h"
#include "test_paths.h"

namespace kavri::segmentation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Pairs = std::vector<TagPair>;
using Lists = std::vector<std::vector<std::string>>;

// Does not check the name: "tlp" is stored as it is, and the facade refuses it later.
config::Settings settings_with(std::string backend) {
  config::Settings s;
  s.nlp_backend = std::move(backend);
  return s;
}

// The LTP backend and the tokenize server cannot run here: a recording stand-in for
// each, plugged into the facade's seams, shows which route an operation took.
struct Counters {
  std::atomic<int> probes{0};
  std::atomic<int> ltp_calls{0};
  std::atomic<int> remote_calls{0};
  std::atomic<int> last_top_k{-1};
  // Read anew at every probe, so a test can let the server appear halfway through.
  std::atomic<bool> probe_answer{false};
  std::atomic<bool> ltp_fails{false};
};

// Every operation throws, so any result a test does get back must have come from the in-process
// route. Just the id can be read normally.
class FakeRemoteProvider final : public SegmentationProvider {
 public:
  // Unavailable throws the exception that triggers the fallback; ErrorReply throws a plain
  // RuntimeError, which does not.
  enum class Mode { Unavailable, ErrorReply };
  FakeRemoteProvider(Counters& c, Mode mode) : c_(c), mode_(mode) {}
  const std::string& provider_id() const override { return id_; }
  std::vector<std::string> cut(std::string_view) const override { return fail<std::vector<std::string>>(); }
  std::vector<std::string> extract_tags(std::string_view, int) const override {
    return fail<std::vector<std::string>>();
  }
  Pairs tag(std::string_view) const override { return fail<Pairs>(); }
  void ensure_loaded() const override { fail<int>(); }
  Lists cut_batch(const std::vector<std::string>&) const override { return fail<Lists>(); }
  std::vector<Pairs> tag_batch(const std::vector<std::string>&) const override { return fail<std::vector<Pairs>>(); }
  Lists extract_tags_batch(const std::vector<std::string>&, int) const override { return fail<Lists>(); }

 private:
  // T only fits the return type of the caller. Both paths throw, so no value of that type is ever
  // built.
  template <class T>
  T fail() const {
    // Counted before the throw, so that failed attempts show up in the count.
    ++c_.remote_calls;
    if (mode_ == Mode::Unavailable) throw RemoteUnavailable("tokenize socket missing: /tmp/x.sock");
    throw rt::RuntimeError("tokenize-server: boom");
  }
  // Refers to the fixture's counters, so a provider left in the facade's cache must be dropped
  // before the fixture is destroyed.
  Counters& c_;
  Mode mode_;
  std::string id_ = "ltp-remote";
};

class SegmentationFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_seams();
    // Time stands still until a test assigns now_, which makes the cache's age exact without
    // sleeping.
    detail::set_monotonic_clock([this] { return now_.load(); });
    detail::set_ltp_backend(detail::LtpBackend{
        [this](std::string_view text) {
          ltp_call();
          return std::vector<std::string>{"ltp-cut:" + std::string(text)};
        },
        [this](std::string_view text) {
          ltp_call();
          return Pairs{{std::string(text), "NOUN"}};
        },
        [this](std::string_view text, int top_k) {
          ltp_call();
          // Recorded after ltp_call, so a call that is set to fail leaves the old value.
          c_.last_top_k = top_k;
          return std::vector<std::string>{"ltp-kw:" + std::string(text)};
        },
        [this] { ltp_call(); }});
  }
  // The installed lambdas capture this, so they must be gone before the fixture is.
  void TearDown() override { reset_seams(); }

  // Optional: a test that does not call this has no remote route, and ltp then stays in-process
  // without a probe.
  void install_remote(FakeRemoteProvider::Mode mode) {
    // The first callable is the probe, the second builds the provider.
    detail::set_remote_route(detail::RemoteRoute{
        [this] {
          ++c_.probes;
          return c_.probe_answer.load();
        },
        [this, mode] { return std::make_shared<const FakeRemoteProvider>(c_, mode); }});
  }

  static void reset_seams() {
    detail::set_remote_route(std::nullopt);
    detail::set_ltp_backend(std::nullopt);
    detail::set_monotonic_clock({});
    // Drops the cached decision too; otherwise a provider chosen in one test could answer in the
    // next.
    detail::invalidate_ltp_provider_cache();
  }

  void ltp_call() {
    ++c_.ltp_calls;
    if (c_.ltp_fails) throw rt::RuntimeError("LTP models failed to load");
  }

  config::test_support::ProcessEnvGuard env_;
  Counters c_;
  // The start value is arbitrary; only distances from it matter, as in 1004.999 and 1005.0 below.
  std::atomic<double> now_{1000.0};
  const config::Settings ltp_ = settings_with("ltp");
  const config::Settings rjieba_ = settings_with("rjieba");
};

TEST(NormalizeNlpBackendNameTest, AcceptsTheTwoNamesAndQuotesAnythingElse) {
  // No value at all means rjieba, whereas an empty string is refused below.
  EXPECT_EQ(normalize_nlp_backend_name(std::nullopt), "rjieba");
  EXPECT_EQ(normalize_nlp_backend_name(" LTP \t"), "ltp");
  EXPECT_EQ(normalize_nlp_backend_name("RJieba"), "rjieba");
  EXPECT_EQ(normalize_nlp_backend_name("rjieba"), "rjieba");

  // The message quotes the raw text, neither trimmed nor lowercased. A single quote inside
  // switches to double quotes, as for it's; when both kinds occur, single quotes stay and the
  // inner one is escaped.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "''"},          {"   ", "'   '"},     {"tlp", "'tlp'"},       {" Disabled ", "' Disabled '"},
      {"it's", "\"it's\""}, {"a\tb\n", "'a\\tb\\n'"}, {"x'\"y", "'x\\'\"y'"}, {"back\\slash", "'back\\\\slash'"},
  };
  for (const auto& [raw, quoted] : refused) {
    try {
      (void)normalize_nlp_backend_name(raw);
      ADD_FAILURE() << "accepted " << raw;
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "KAVRI_NLP_BACKEND must be one of: ltp, rjieba; got " + quoted);
      EXPECT_STREQ(e.type_name(), "ValueError");
    }
  }
}

TEST_F(SegmentationFacadeTest, BackendNameComesFromSettingsThenRequestEnvThenLayers) {
  {
    request_env::use_request_env scope(request_env::EnvMap{{"KAVRI_NLP_BACKEND", "rjieba"}});
    EXPECT_EQ(provider_for(&ltp_)->provider_id(), "ltp");  // explicit settings win
    EXPECT_EQ(provider_for()->provider_id(), "rjieba");
  }
  {
    ::setenv("KAVRI_NLP_BACKEND", "ltp", 1);
    request_env::use_request_env scope(request_env::EnvMap{{"OTHER", "x"}});
    // The process variable says ltp here, yet it is not consulted: a request environment without
    // the key leads to the default.
    EXPECT_EQ(provider_for()->provider_id(), "rjieba");  // the snapshot lacks the key
  }
  {
    request_env::use_request_env scope(request_env::EnvMap{{"KAVRI_NLP_BACKEND", " Ltp "}});
    EXPECT_EQ(provider_for()->provider_id(), "ltp");
  }
  ::setenv("KAVRI_NLP_BACKEND", "LTP", 1);
  // With no request environment in scope, the process variable counts again.
  EXPECT_EQ(provider_for()->provider_id(), "ltp");
  ::setenv("KAVRI_NLP_BACKEND", "", 1);
  // Set but empty is an error, while unset below gives the default.
  EXPECT_THROW(provider_for(), rt::ValueError);
  ::unsetenv("KAVRI_NLP_BACKEND");
  EXPECT_EQ(provider_for()->provider_id(), "rjieba");
}

TEST_F(SegmentationFacadeTest, BadNameFailsEveryOperationBeforeAnyWork) {
  const auto bad = settings_with("tlp");
  EXPECT_THROW(cut("x", &bad), rt::ValueError);
  EXPECT_THROW(tag("x", &bad), rt::ValueError);
  EXPECT_THROW(extract_tags("x", 10, &bad), rt::ValueError);
  EXPECT_THROW(ensure_loaded(&bad), rt::ValueError);
  // The empty batches matter: the name has to be checked before the facade finds that there is
  // nothing to do.
  EXPECT_THROW(cut_batch({}, &bad), rt::ValueError);
  EXPECT_THROW(tag_batch({}, &bad), rt::ValueError);
  EXPECT_THROW(extract_tags_batch({}, 10, &bad), rt::ValueError);
  EXPECT_EQ(c_.ltp_calls.load(), 0);
}

TEST(RemoteEnabledTest, OptOutValues) {
  config::test_support::ProcessEnvGuard env;
  ::unsetenv("KAVRI_TOKENIZE_REMOTE");
  EXPECT_TRUE(detail::remote_enabled());
  // Surrounding spaces and letter case are ignored for the opt-out values.
  for (const char* off : {" OFF ", "0", "no", "false", "False"}) {
    ::setenv("KAVRI_TOKENIZE_REMOTE", off, 1);
    EXPECT_FALSE(detail::remote_enabled()) << off;
  }
  // Anything outside the opt-out list keeps the remote route on, even an empty value or a word
  // like "disable".
  for (const char* on : {"2", "disable", "", "1", "yes"}) {
    ::setenv("KAVRI_TOKENIZE_REMOTE", on, 1);
    EXPECT_TRUE(detail::remote_enabled()) << on;
  }
}

TEST_F(SegmentationFacadeTest, LtpDecisionIsReusedForFiveSeconds) {
  // The mode plays no part here, since the test asks for providers but runs no operation on them.
  install_remote(FakeRemoteProvider::Mode::Unavailable);
  // The probe answers no, and that answer is cached just like a yes.
  EXPECT_EQ(provider_for(&ltp_)->provider_id(), "ltp");
  EXPECT_EQ(c_.probes.load(), 1);
  c_.probe_answer = true;  // a server coming up is not noticed while the entry is fresh
  now_ = 1004.999;
  EXPECT_EQ(provider_for(&ltp_)->provider_id(), "ltp");
  EXPECT_EQ(c_.probes.load(), 1);
  now_ = 1005.0;  // exactly 5.0 s after the probe's clock reading: stale
  EXPECT_EQ(provider_for(&ltp_)->provider_id(), "ltp-remote");
  EXPECT_EQ(c_.probes.load(), 2);

  // The opt-out bypasses the cache without touching it ...
  ::setenv("KAVRI_TOKENIZE_REMOTE", "off", 1);
  EXPECT_EQ(provider_for(&ltp_)->provider_id(), "ltp");
  EXPECT_EQ(c_.probes.load(), 2);
  // ... so removing it brings the cached remote provider back without a probe.
  ::unsetenv("KAVRI_TOKENIZE_REMOTE");
  const auto a = provider_for(&ltp_);
  const auto b = provider_for(&ltp_);
  EXPECT_EQ(a->provider_id(), "ltp-remote");
  // Comparing shared_ptr values compares addresses, so this demands the same provider object and
  // not merely the same id.
  EXPECT_EQ(a, b);
  EXPECT_EQ(c_.probes.load(), 2);

  // rjieba is never probed or cached.
  EXPECT_EQ(provider_for(&rjieba_)->provider_id(), "rjieba");
  EXPECT_EQ(c_.probes.load(), 2);
}

TEST_F(SegmentationFacadeTest, WithoutARemoteRouteLtpStaysInProcess) {
  EXPECT_EQ(provider_for(&ltp_)->provider_id(), "ltp");
  EXPECT_THAT(cut("文本", &ltp_), ElementsAre("ltp-cut:文本"));
}

TEST_F(SegmentationFacadeTest, RemoteUnavailableFallsBackInProcessOnce) {
  install_remote(FakeRemoteProvider::Mode::Unavailable);
  c_.probe_answer = true;
  rt::log::CaptureSink capture;

  // The whole batch goes to the remote provider once and, after the failure, is redone in-process
  // text by text: one remote call, two LTP calls.
  EXPECT_EQ(cut_batch({"a", "b"}, &ltp_), (Lists{{"ltp-cut:a"}, {"ltp-cut:b"}}));
  EXPECT_EQ(c_.remote_calls.load(), 1);
  // An assertion that stops the test, because the next line indexes the first record.
  ASSERT_EQ(capture.records().size(), 1u);
  const auto record = capture.records()[0];
  EXPECT_EQ(record.level, rt::log::Level::WARNING);
  EXPECT_EQ(record.name, "kavri.segmentation");
  EXPECT_EQ(record.message,
            "segmentation.cut_batch: remote unavailable (tokenize socket missing: /tmp/x.sock) \u2014 falling back "
            "in-process");

  // The decision was cleared: the next LTP call probes again.
  EXPECT_EQ(c_.probes.load(), 1);
  // Takes the full path again: a new probe that says yes, a remote call that is unavailable, then
  // the in-process call.
  ensure_loaded(&ltp_);
  EXPECT_EQ(c_.probes.load(), 2);
  EXPECT_EQ(c_.ltp_calls.load(), 3);  // two texts, then the in-process ensure_loaded

  // A failure of the retry reaches the caller; there is no third attempt.
  c_.ltp_fails = true;
  const int remote_before = c_.remote_calls.load();
  const int ltp_before = c_.ltp_calls.load();
  // Both routes fail this time. The differences below show one attempt on each before the error
  // comes out.
  EXPECT_THROW(tag("x", &ltp_), rt::RuntimeError);
  EXPECT_EQ(c_.remote_calls.load(), remote_before + 1);
  EXPECT_EQ(c_.ltp_calls.load(), ltp_before + 1);
}

TEST_F(SegmentationFacadeTest, OtherRemoteErrorsPropagateWithoutRetry) {
  // Here the server was reached and replied with an error, so repeating the work in-process would
  // hide it.
  install_remote(FakeRemoteProvider::Mode::ErrorReply);
  c_.probe_answer = true;
  rt::log::CaptureSink capture;
  try {
    (void)cut("x", &ltp_);
    ADD_FAILURE() << "no error";
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "tokenize-server: boom");
  }
  EXPECT_EQ(c_.ltp_calls.load(), 0);
  // The fallback warning must be absent as well, not just the LTP call.
  EXPECT_THAT(capture.records(), IsEmpty());
}

TEST_F(SegmentationFacadeTest, InProcessLtpForwardsEveryOperation) {
  EXPECT_THAT(extract_tags("t", 10, &ltp_), ElementsAre("ltp-kw:t"));
  EXPECT_EQ(c_.last_top_k.load(), 10);
  // Results keep the order of the texts, and the same top_k goes to each of them.
  EXPECT_EQ(extract_tags_batch({"p", "q"}, 3, &ltp_), (Lists{{"ltp-kw:p"}, {"ltp-kw:q"}}));
  EXPECT_EQ(c_.last_top_k.load(), 3);
  (void)extract_tags_batch({"p"}, 10, &ltp_);
  EXPECT_EQ(c_.last_top_k.load(), 10);
  EXPECT_EQ(tag_batch({"w"}, &ltp_), (std::vector<Pairs>{{{"w", "NOUN"}}}));
  EXPECT_THAT(cut_batch({}, &ltp_), IsEmpty());
}

TEST_F(SegmentationFacadeTest, LtpWithoutAReplacementRunsTheLtpTokenizer) {
  detail::set_ltp_backend(std::nullopt);
  // Space-delimited text never needs the LTP models, so this runs on any machine.
  EXPECT_THAT(cut("hello world", &ltp_), ElementsAre("hello", "world"));
  EXPECT_EQ(tag("hello", &ltp_), (Pairs{{"hello", "eng"}}));
  EXPECT_THAT(extract_tags("Index index INDEX", 10, &ltp_), ElementsAre("Index"));
  EXPECT_EQ(c_.ltp_calls.load(), 0);
}

TEST_F(SegmentationFacadeTest, RjiebaProviderUsesTheInProcessSegmenter) {
  // Uses the dictionaries of the source tree, and must come before the segmenter is first loaded
  // by ensure_loaded.
  rjieba_tokenizer::detail::set_dictionary_dir(std::filesystem::path(KAVRI_JIEBA_DICT_DIR));
  ensure_loaded(&rjieba_);
  EXPECT_TRUE(rjieba_tokenizer::detail::is_loaded());
  const std::string text = "我来到北京清华大学 with friends";
  EXPECT_EQ(cut(text, &rjieba_), rjieba_tokenizer::cut(text));
  // The facade gives universal tags such as PRON and not the raw code r, while English tokens keep
  // eng.
  EXPECT_THAT(tag("我来到北京 today", &rjieba_),
              ElementsAre(TagPair{"我", "PRON"}, TagPair{"来到", "VERB"}, TagPair{"北京", "PROPN"},
                          TagPair{"today", "eng"}));
  // "friends" (eng 3.0, length 0.30) edges out 清华大学 (nt 3.0, length 0.20).
  EXPECT_THAT(extract_tags(text, 2, &rjieba_), ElementsAre("friends", "清华大学"));
  // The empty text keeps its place as an empty list, so results can be matched to texts by index.
  EXPECT_EQ(cut_batch({"北京", "", "hi"}, &rjieba_), (Lists{{"北京"}, {}, {"hi"}}));
  EXPECT_EQ(tag_batch({"hi"}, &rjieba_), (std::vector<Pairs>{{{"hi", "eng"}}}));
  // The limit applies to each text on its own and not to the batch as a whole.
  EXPECT_EQ(extract_tags_batch({"北京大学", ""}, 1, &rjieba_), (Lists{{"北京大学"}, {}}));
  EXPECT_THAT(cut_batch({}, &rjieba_), IsEmpty());
  EXPECT_EQ(c_.ltp_calls.load(), 0);
  EXPECT_EQ(c_.probes.load(), 0);
}

}  // namespace
}  // namespace kavri::segmentation
