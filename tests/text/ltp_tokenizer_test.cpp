/*
 * Drives the tokenizer from raw text to words, tags and keywords, using real models trained on the
 * tiny corpus. Loaded models are state of the whole process, so each test starts by unloading them
 * and pointing the environment at a private directory and a closed port. Model files then come
 * either from install or from a local server that plays the hub. A hook on the tagger's results
 * records its calls, and a load counter shows when models were really read. The failure tests
 * check the error types, the causes and what is left on disk.
 */
#include "kavri/text/ltp_tokenizer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/process_env_guard.h"
#include "kavri/config/settings.h"
#include "kavri/text/ltp_extension/hub.h"
#include "kavri/rt/errors.h"
#include "kavri/text/segmentation.h"
#include "text/ltp_extension/test_corpus.h"
#include "local_http_server.h"
#include "test_files.h"

namespace kavri::ltp_tokenizer {
namespace {

namespace fs = std::filesystem;
namespace perceptron = ltp_extension::perceptron;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test_support::read_all;
using test_support::write_file;
using Pairs = std::vector<TagPair>;

// The model hub: answers GET paths from a table (404 for anything else) and records
// every path asked for.
class HubServer {
 public:
  // The handler captures this, so the table and the mutex it uses have to exist before the server
  // starts; the member order ensures that.
  explicit HubServer(std::map<std::string, std::string> files)
      : files_(std::move(files)),
        server_([this](int fd, const std::string& head, test_support::LocalHttpServer&) { answer(fd, head); }) {}

  std::string endpoint() const { return server_.endpoint(); }
  std::vector<std::string> paths() const {
    // Returns a copy made under the lock, as the server's thread may still be adding paths.
    std::lock_guard guard(mu_);
    return paths_;
  }

 private:
  void answer(int fd, const std::string& head) {
    const std::string path = test_support::LocalHttpServer::request_path(head);
    {
      std::lock_guard guard(mu_);
      paths_.push_back(path);
    }
    // The table does not change after construction, so it is read without the lock.
    const auto it = files_.find(path);
    const int status = it == files_.end() ? 404 : 200;
    const std::string body = it == files_.end() ? "Entry not found" : it->second;
    test_support::LocalHttpServer::send_all(fd, test_support::LocalHttpServer::response(status, body));
  }

  std::map<std::string, std::string> files_;
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  test_support::LocalHttpServer server_;  // last: stops before what it answers from goes
};

// The hub layout is the repository, then resolve/main, then the file name.
constexpr std::string_view CWS_URL_PATH = "/LTP/legacy/resolve/main/cws_model.bin";
constexpr std::string_view POS_URL_PATH = "/LTP/legacy/resolve/main/pos_model.bin";

// Every POS call the backend makes: the words it passed.
std::mutex g_pos_calls_mu;
std::vector<std::vector<std::string>> g_pos_calls;
// Only looks at the words; the codes pass through unchanged.
void record_pos_call(const std::vector<std::string>& words, std::vector<std::string>&) {
  std::lock_guard guard(g_pos_calls_mu);
  g_pos_calls.push_back(words);
}
// Leaves one code fewer than there are words, to trigger the count check. The list must not be
// empty, since pop_back on an empty vector is undefined.
void drop_last_code(const std::vector<std::string>&, std::vector<std::string>& codes) { codes.pop_back(); }

// A private home and model directory, downloads pointed at a closed local port,
// nothing loaded, and real models trained once for the whole suite.
class LtpTokenizerTest : public ::testing::Test {
 protected:
  // The trained models are kept as file contents in memory, so a test can install them without
  // training again, and compare a downloaded file byte by byte.
  static void SetUpTestSuite() {
    const fs::path dir = make_temp_dir();
    perceptron::CWSModel::train(test_support::ltp_corpus_words(), 10).save(dir / "cws");
    perceptron::POSModel::train(test_support::ltp_corpus(), 10).save(dir / "pos");
    cws_bytes_ = new std::string(read_all((dir / "cws").string()));
    pos_bytes_ = new std::string(read_all((dir / "pos").string()));
    fs::remove_all(dir);
  }
  static void TearDownTestSuite() {
    delete cws_bytes_;
    delete pos_bytes_;
  }

  void SetUp() override {
    root_ = make_temp_dir();
    home_ = root_ / "home";
    fs::create_directories(home_);
    // Only the path is set. The directory is not created, because some tests check that it does
    // not exist until a load is tried.
    models_ = root_ / "models";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("KAVRI_LTP_MODEL_DIR", models_.c_str(), 1);
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
    ::setenv("KAVRI_TOKENIZE_REMOTE", "0", 1);
    // Without this, models loaded by an earlier test would stay in use and hide a missing load or
    // download.
    detail::unload_for_testing();
    detail::set_pos_result_hook(record_pos_call);
    std::lock_guard guard(g_pos_calls_mu);
    g_pos_calls.clear();
  }
  void TearDown() override {
    // The hook is removed here because it belongs to the process and would otherwise stay active
    // after the test.
    detail::set_pos_result_hook(nullptr);
    detail::unload_for_testing();
    fs::remove_all(root_);
  }

  static fs::path make_temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "kavri-ltp-XXXXXX").string();
    // Throws because the function returns a value, and gtest's ASSERT macros work only in
    // functions returning void.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return tmpl;
  }
  // Turning one flag off leaves that file missing, which makes the next load ask the hub for it.
  void install(bool cws = true, bool pos = true) const {
    if (cws) write_file((models_ / CWS_FILE).string(), *cws_bytes_, 0644);
    if (pos) write_file((models_ / POS_FILE).string(), *pos_bytes_, 0644);
  }
  static std::vector<std::vector<std::string>> pos_calls() {
    std::lock_guard guard(g_pos_calls_mu);
    return g_pos_calls;
  }
  std::vector<std::string> dir_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(models_)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // As a member it is constructed before SetUp changes the environment and destroyed after
  // TearDown.
  config::test_support::ProcessEnvGuard env_;
  fs::path root_;
  fs::path home_;
  fs::path models_;
  static std::string* cws_bytes_;
  static std::string* pos_bytes_;
};
std::string* LtpTokenizerTest::cws_bytes_ = nullptr;
std::string* LtpTokenizerTest::pos_bytes_ = nullptr;

TEST_F(LtpTokenizerTest, BlankTextAndZeroTopKLoadNothing) {
  // Availability is reported although no model file exists yet.
  EXPECT_TRUE(is_available());
  // U+3000, the ideographic space, counts as blank too.
  for (const std::string text : {"", "   ", " \t\n", "\u3000"}) {
    EXPECT_THAT(cut(text), IsEmpty());
    EXPECT_THAT(tag(text), IsEmpty());
    EXPECT_THAT(tag_universal(text), IsEmpty());
    EXPECT_THAT(extract_tags(text), IsEmpty());
  }
  // This text would need the models, so an empty result without a load shows that the limit is
  // checked first.
  EXPECT_THAT(extract_tags("我爱北京 hello", 0), IsEmpty());
  EXPECT_THAT(extract_tags("我爱北京 hello", -3), IsEmpty());
  EXPECT_FALSE(detail::is_loaded());
  EXPECT_FALSE(fs::exists(models_));
}

TEST_F(LtpTokenizerTest, SpaceDelimitedTextNeedsNoModels) {
  EXPECT_THAT(cut("hello world, it's Bob's"), ElementsAre("hello", "world", "it's", "Bob"));
  // Latin, Cyrillic and Greek words share the one code "eng", which tag_universal also passes on
  // unchanged.
  EXPECT_EQ(tag("Müller Привет Ελλάδα"), (Pairs{{"Müller", "eng"}, {"Привет", "eng"}, {"Ελλάδα", "eng"}}));
  EXPECT_EQ(tag_universal("hello"), (Pairs{{"hello", "eng"}}));
  // Counting ignores case, and the form seen first is the one returned.
  EXPECT_THAT(extract_tags("Index index INDEX"), ElementsAre("Index"));
  EXPECT_THAT(extract_tags("a I go"), ElementsAre("go"));
  EXPECT_FALSE(detail::is_loaded());
  EXPECT_FALSE(fs::exists(models_));
}

TEST_F(LtpTokenizerTest, CutsAndTagsChineseWithTheModels) {
  install();
  EXPECT_THAT(cut("我爱北京天安门。"), ElementsAre("我", "爱", "北京", "天安门"));
  // The POS model saw the punctuation as context; the output leaves it out.
  EXPECT_EQ(tag("我爱北京天安门。"), (Pairs{{"我", "r"}, {"爱", "v"}, {"北京", "ns"}, {"天安门", "ns"}}));
  // The single recorded call shows that cut above did not use the tagger. The check has to come
  // before tag_universal, which would add a second call.
  EXPECT_THAT(pos_calls(), ElementsAre(ElementsAre("我", "爱", "北京", "天安门", "。")));
  EXPECT_EQ(tag_universal("我爱北京天安门。"),
            (Pairs{{"我", "PRON"}, {"爱", "VERB"}, {"北京", "PROPN"}, {"天安门", "PROPN"}}));
  // Mixed text: each run goes its own way, in order.
  EXPECT_EQ(tag("他爱hello北京"), (Pairs{{"他", "r"}, {"爱", "v"}, {"hello", "eng"}, {"北京", "ns"}}));
  EXPECT_THAT(cut("他爱hello北京"), ElementsAre("他", "爱", "hello", "北京"));
  // Loading turned on the digit/ideograph cut the model alone would not make.
  EXPECT_THAT(cut("３号线路开通"), ElementsAre("３", "号", "线路", "开通"));
  // The calls above share one load.
  EXPECT_EQ(detail::load_attempts(), 1);
}

TEST_F(LtpTokenizerTest, ARunOfOnlyBlanksAddsNothingAndSkipsThePosModel) {
  install();
  EXPECT_EQ(tag("hello\u3000"), (Pairs{{"hello", "eng"}}));
  EXPECT_THAT(cut("hello\u3000"), ElementsAre("hello"));
  // The blank run still goes to the segmenter, which loads both models, but it leaves no word to
  // tag.
  EXPECT_TRUE(detail::is_loaded());
  EXPECT_THAT(pos_calls(), IsEmpty());
}

TEST_F(LtpTokenizerTest, ExtractsKeywordsFromOnePassOverTheTags) {
  install();
  // 计算机: 1.2 * 2 + 2.5 + 0.15 = 5.05; hello: 1.2 + 3.0 + 0.25 = 4.45;
  // 喜欢: 1.2 * 2 + 1.4 + 0.1 = 3.9; the one-character words never count.
  const std::string text = "我喜欢计算机，也喜欢计算机hello";
  EXPECT_THAT(extract_tags(text), ElementsAre("计算机", "hello", "喜欢"));
  EXPECT_THAT(extract_tags(text, 2), ElementsAre("计算机", "hello"));
}

TEST_F(LtpTokenizerTest, RanksKeywords) {
  struct Case {
    Pairs tagged;
    int top_k;
    std::vector<std::string> expected;
  };
  // A score is 1.2 * count + code weight + 0.05 * length. In the case limited to two, 天安门 gets 1.2
  // + 2.5 + 0.15 = 3.85 and the other two get 3.80, so it moves ahead although it comes second,
  // and 北京 beats 中国 by position. The token "，，" is long enough but is dropped as punctuation.
  const std::vector<Case> cases = {
      {{{"计算机", "n"}, {"hello", "eng"}, {"计算机", "n"}}, 10, {"计算机", "hello"}},
      // Equal score and frequency: first seen first.
      {{{"alpha", "eng"}, {"gamma", "eng"}}, 10, {"alpha", "gamma"}},
      {{{"gamma", "eng"}, {"alpha", "eng"}}, 10, {"gamma", "alpha"}},
      // The first surface form is reported; tokens are trimmed before the checks.
      {{{"Hello", "eng"}, {" hello ", "eng"}, {"HELLO", "eng"}}, 10, {"Hello"}},
      {{{" 北京 ", "ns"}}, 10, {"北京"}},
      {{{"我", "r"}, {"a", "eng"}, {"，，", "wp"}}, 10, {}},
      // An unknown code takes the shared default weight: "nx" 2.3 beats "d" 0.6.
      {{{"很好", "d"}, {"词语", "nx"}}, 10, {"词语", "很好"}},
      {{{"北京", "ns"}, {"天安门", "ns"}, {"中国", "ns"}}, 2, {"天安门", "北京"}},
      {{{"北京", "ns"}}, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::rank_keywords(c.tagged, c.top_k), c.expected);
}

TEST_F(LtpTokenizerTest, MapsRawCodesToUniversalTags) {
  // The first-letter rule does not reach every letter: z alone is an adjective, yet "zz" ends up
  // as X.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"n", "NOUN"},  {"q", "NOUN"}, {"nh", "PROPN"}, {"nz", "PROPN"}, {"v", "VERB"}, {"z", "ADJ"},
      {"d", "ADV"},   {"r", "PRON"}, {"p", "ADP"},    {"c", "CCONJ"},  {"u", "PART"}, {"e", "INTJ"},
      {"m", "NUM"},   {"wp", "PUNCT"}, {"ws", "X"},   {"k", "X"},
      // Codes outside the table go by their first letter.
      {"nx", "NOUN"}, {"vd", "VERB"}, {"ad", "ADJ"},  {"zz", "X"},     {"", "X"},
  };
  for (const auto& [code, universal] : cases) EXPECT_EQ(detail::to_universal(code), universal) << code;
  // The value includes the length bonus: 2.5 for ns plus 0.05 * 2.
  EXPECT_DOUBLE_EQ(detail::keyword_weight("北京", "ns"), 2.6);
  EXPECT_DOUBLE_EQ(detail::keyword_weight("北京", "nx"), 2.3);
  EXPECT_DOUBLE_EQ(detail::keyword_weight("北京", "x"), 2.4);
}

TEST_F(LtpTokenizerTest, ModelDirectoryFromTheEnvironment) {
  const std::string home = home_.string();
  // Surrounding blanks are trimmed, a blank value counts as unset, ~ stands for HOME, and a
  // relative path stays relative.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, home + "/.kavrirc/models/ltp"},
      {"   ", home + "/.kavrirc/models/ltp"},
      {"  ~/ltp-models \t", home + "/ltp-models"},
      {"/opt/ltp", "/opt/ltp"},
      {"rel/ltp", "rel/ltp"},
  };
  for (const auto& [value, expected] : cases) {
    if (value) {
      ::setenv("KAVRI_LTP_MODEL_DIR", value->c_str(), 1);
    } else {
      ::unsetenv("KAVRI_LTP_MODEL_DIR");
    }
    // The variable is read on each call, so a change takes effect without a restart.
    EXPECT_EQ(detail::model_dir().string(), expected);
  }
  // A load attempt creates the directory, even when it then fails.
  ::setenv("KAVRI_LTP_MODEL_DIR", " ~/m ", 1);
  // The port is closed, so the download fails, but the directory has been created by then.
  EXPECT_THROW(ensure_loaded(), rt::RuntimeError);
  EXPECT_TRUE(fs::is_directory(home_ / "m"));
}

TEST_F(LtpTokenizerTest, DownloadsOnlyTheMissingFile) {
  install(/*cws=*/false, /*pos=*/true);
  // The tagger path is in the table with wrong content, so a needless request would show in the
  // recorded paths and in the file compared below.
  HubServer server({{std::string(CWS_URL_PATH), *cws_bytes_}, {std::string(POS_URL_PATH), "never asked for"}});
  ::setenv("HF_ENDPOINT", (server.endpoint() + "/").c_str(), 1);
  ensure_loaded();
  // The endpoint was given with a trailing slash, and the request must still not contain a double
  // one.
  EXPECT_THAT(server.paths(), ElementsAre(CWS_URL_PATH));
  EXPECT_EQ(read_all((models_ / CWS_FILE).string()), *cws_bytes_);
  EXPECT_EQ(read_all((models_ / POS_FILE).string()), *pos_bytes_);
  struct stat st {};
  ASSERT_EQ(::stat((models_ / CWS_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(dir_entries(), ElementsAre("cws_model.bin", "pos_model.bin"));  // no temporary left
  EXPECT_THAT(cut("我爱北京"), ElementsAre("我", "爱", "北京"));
  // Loaded once: later calls never go back to the hub.
  ensure_loaded();
  EXPECT_EQ(server.paths().size(), 1u);
}

TEST_F(LtpTokenizerTest, TheHubClientRefusesNamesOutsideItsDirectory) {
  // Empty, absolute, climbing and empty-segment names are refused. A ValueError also shows that
  // the check comes before any connection, as the closed port would give a transport error.
  for (const std::string name : {"", "/etc/passwd", "../cws_model.bin", "a/../../b", "a//b"}) {
    EXPECT_THROW(ltp_extension::hub::hf_hub_download("LTP/legacy", name, models_.string()), rt::ValueError) << name;
  }
  EXPECT_THROW(ltp_extension::hub::hf_hub_download(" ", "cws_model.bin", models_.string()), rt::ValueError);
  // This is where "../cws_model.bin" would have ended up.
  EXPECT_FALSE(fs::exists(root_ / "cws_model.bin"));
}

TEST_F(LtpTokenizerTest, AFailedDownloadKeepsWhatArrivedAndRetriesTheRest) {
  // Only the segmenter file is known here, so the request for the tagger file gets a 404.
  HubServer server(std::map<std::string, std::string>{{std::string(CWS_URL_PATH), *cws_bytes_}});
  ::setenv("HF_ENDPOINT", server.endpoint().c_str(), 1);
  const std::string expected = "Failed to obtain LTP/legacy models in " + models_.string() +
                               ": 404 Client Error for url: " + server.endpoint() + std::string(POS_URL_PATH) +
                               ". Check network connectivity, or drop `cws_model.bin` and `pos_model.bin` into "
                               "that directory manually.";
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      ensure_loaded();
      ADD_FAILURE() << "loaded";
    } catch (const rt::RuntimeError& e) {
      EXPECT_EQ(e.message(), expected);
      try {
        // Throws the nested cause if there is one, so reaching the next line means that the cause
        // was lost.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause";
      } catch (const ltp_extension::hub::HubHTTPError& cause) {
        EXPECT_EQ(cause.status(), 404);
      }
    }
  }
  // The first attempt asks for both files. The second finds the segmenter file in place and asks
  // only for the other, which makes three requests rather than four.
  EXPECT_THAT(server.paths(), ElementsAre(CWS_URL_PATH, POS_URL_PATH, POS_URL_PATH));
  EXPECT_THAT(dir_entries(), ElementsAre("cws_model.bin"));
  EXPECT_FALSE(detail::is_loaded());
  // A load attempt is counted only once both files are present, so failed downloads leave the
  // counter at zero.
  EXPECT_EQ(detail::load_attempts(), 0);
  // Without a server at all the transport error is the cause.
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
  try {
    ensure_loaded();
    ADD_FAILURE() << "loaded";
  } catch (const rt::RuntimeError& e) {
    EXPECT_THAT(e.message(), HasSubstr("Failed to obtain LTP/legacy models in " + models_.string() + ": "));
    // The outer error stays a RuntimeError; the transport error is found only as its nested cause.
    EXPECT_THROW(std::rethrow_if_nested(e), rt::OSError);
  }
}

TEST_F(LtpTokenizerTest, ABrokenModelFailsEveryAttemptAndStaysInPlace) {
  install(/*cws=*/false, /*pos=*/true);
  const std::string broken = "\x01\x02 LTP legacy cws model \xff";
  write_file((models_ / CWS_FILE).string(), broken, 0644);
  const std::string prefix = "Failed to load LTP models from " + models_.string() + ": " +
                             (models_ / CWS_FILE).string() + " is not a kavri perceptron model file";
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      ensure_loaded();
      ADD_FAILURE() << "loaded";
    } catch (const rt::RuntimeError& e) {
      EXPECT_THAT(e.message(), ::testing::StartsWith(prefix));
      // The format error from the model reader is kept as the cause.
      EXPECT_THROW(std::rethrow_if_nested(e), rt::ValueError);
    }
  }
  EXPECT_THROW(cut("我爱北京"), rt::RuntimeError);
  // Two direct loads and the one made by cut: a failure is not remembered, so each call tries
  // again.
  EXPECT_EQ(detail::load_attempts(), 3);
  EXPECT_FALSE(detail::is_loaded());
  // The unreadable file is neither deleted nor replaced by a download, so a file put there by hand
  // is not lost.
  EXPECT_EQ(read_all((models_ / CWS_FILE).string()), broken);
}

TEST_F(LtpTokenizerTest, AModelDirectoryThatCannotBeCreatedRaisesItsOwnError) {
  // A regular file stands where a parent directory is needed, so creating "sub" fails whatever the
  // user's permissions are.
  write_file((root_ / "file").string(), "x");
  ::setenv("KAVRI_LTP_MODEL_DIR", (root_ / "file" / "sub").c_str(), 1);
  try {
    ensure_loaded();
    ADD_FAILURE() << "loaded";
  } catch (const rt::OSError& e) {
    EXPECT_THAT(e.what(), HasSubstr((root_ / "file" / "sub").string()));
  }
}

TEST_F(LtpTokenizerTest, ConcurrentFirstCallsLoadOnce) {
  install();
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes to its own element and needs no lock.
  std::vector<std::vector<std::string>> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread waits until all four have arrived, so that the first loads really compete.
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(results.size())) std::this_thread::yield();
      ensure_loaded();
      results[i] = cut("我爱北京");
    });
  }
  for (auto& t : threads) t.join();
  // Only one thread may load; the others must wait for it and then use the same models.
  EXPECT_EQ(detail::load_attempts(), 1);
  for (const auto& r : results) EXPECT_THAT(r, ElementsAre("我", "爱", "北京"));
}

TEST_F(LtpTokenizerTest, APosCountMismatchFailsWithNoPartialList) {
  install();
  detail::set_pos_result_hook(drop_last_code);
  EXPECT_THROW(tag("我爱北京"), rt::ValueError);
  // The word hello needs no model and could be tagged, but the whole call fails instead of
  // returning only that part.
  EXPECT_THROW(tag_universal("hello 我爱北京"), rt::ValueError);
  EXPECT_THROW(extract_tags("hello 我爱北京"), rt::ValueError);
  // cut never asks the POS model.
  EXPECT_THAT(cut("我爱北京"), ElementsAre("我", "爱", "北京"));
}

TEST_F(LtpTokenizerTest, TheFacadeRunsThisBackendInProcess) {
  install();
  config::Settings settings;
  settings.nlp_backend = "ltp";
  // The facade returns universal tags, where this backend's own tag returns raw codes such as r
  // and ns.
  EXPECT_EQ(segmentation::tag("我爱北京", &settings), (Pairs{{"我", "PRON"}, {"爱", "VERB"}, {"北京", "PROPN"}}));
  EXPECT_THAT(segmentation::cut_batch({"我爱北京", "hello"}, &settings),
              ElementsAre(ElementsAre("我", "爱", "北京"), ElementsAre("hello")));
  // Repetition decides the order: 北京 scores 1.2 * 2 + 2.6 = 5.0 against 3.85 for 天安门, which would
  // lead if each occurred once.
  EXPECT_THAT(segmentation::extract_tags("北京北京天安门", 10, &settings), ElementsAre("北京", "天安门"));
  segmentation::ensure_loaded(&settings);
  // The facade shares the models of this process, so its explicit load after the calls above adds
  // no second one.
  EXPECT_EQ(detail::load_attempts(), 1);
}

}  // namespace
}  // namespace kavri::ltp_tokenizer
