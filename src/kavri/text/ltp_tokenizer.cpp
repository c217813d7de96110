/*
 * Splits text by script, turns each run into words or (word, tag) pairs, and scores those pairs
 * into keywords. Control for tagging runs from tag() outward: tag_universal maps its pairs through
 * a table, and extract_tags hands them to rank_keywords. cut() walks the same runs but stops after
 * segmentation. Both reach the models through get_models, which loads them under a lock the first
 * time and afterwards reads an atomic pointer. That pointer, the load counter and the tagging hook
 * are the state shared between threads.
 */
#include "kavri/text/ltp_tokenizer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "kavri/text/ltp_extension/hub.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::ltp_tokenizer {
namespace {

namespace fs = std::filesystem;
namespace text = rt::text;
namespace tu = tokenizer_utils;
using detail::Models;
using detail::perceptron::CharacterType;

using tu::PosWeight;
// Codes such as "d", "r", "u" and "wp" have no row, so their weight is whatever
// table_keyword_weight gives for a code it does not find. The array size is written out, so a new
// row needs the size raised too.
constexpr std::array<PosWeight, 17> KEYWORD_POS_WEIGHTS = {{
    {"eng", 3.0}, {"nh", 3.0}, {"ni", 3.0}, {"nl", 2.6}, {"ns", 2.6}, {"nz", 2.4},
    {"nt", 2.4},  {"nd", 2.2}, {"n", 2.5},  {"j", 2.0},  {"i", 2.0},  {"v", 1.4},
    {"a", 1.1},   {"b", 1.1},  {"z", 1.1},  {"q", 1.0},  {"m", 0.8},
}};

using tu::UniversalPos;
// The "eng" sentinel has no row because it is not a model code. A code added here also needs the
// array size raised, or the initialiser does not compile.
constexpr std::array<UniversalPos, 29> UNIVERSAL_POS_MAP = {{
    {"n", "NOUN"},  {"nd", "NOUN"}, {"nt", "NOUN"},  {"j", "NOUN"},  {"i", "NOUN"},  {"q", "NOUN"},
    {"nh", "PROPN"}, {"ni", "PROPN"}, {"nl", "PROPN"}, {"ns", "PROPN"}, {"nz", "PROPN"}, {"v", "VERB"},
    {"a", "ADJ"},   {"b", "ADJ"},   {"z", "ADJ"},    {"d", "ADV"},   {"r", "PRON"},  {"p", "ADP"},
    {"c", "CCONJ"}, {"u", "PART"},  {"e", "INTJ"},   {"m", "NUM"},   {"wp", "PUNCT"}, {"ws", "X"},
    {"o", "X"},     {"x", "X"},     {"g", "X"},      {"h", "X"},     {"k", "X"},
}};

// Published once, after both models are built, and never released: detached
// workers may still be segmenting when the process exits.
std::atomic<const Models*> g_models{nullptr};
// Serialises loading and nothing else.
std::mutex g_lock;
// Counts only; no other data is published through it, so the increment can be relaxed.
std::atomic<int> g_load_attempts{0};
// Read once per non-ASCII run in tag(), so a change made during a call takes effect from the next
// run.
std::atomic<detail::PosResultHook> g_pos_hook{nullptr};

// An exception_ptr can't be inspected directly, so the error is rethrown and caught by type. The
// pointer must not be null; both callers pass current_exception() from inside a handler, where it
// is set.
std::string cause_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string obtain_model_file(const fs::path& dir, std::string_view filename) {
  const fs::path local = dir / filename;
  std::error_code ec;
  // With the error_code overload a failed check returns false instead of throwing, so an
  // unreadable path is treated like a missing file and goes on to the download.
  if (fs::is_regular_file(local, ec)) return local.string();
  return detail::download_model_file(filename, dir);
}

// Returns a heap object that the caller must publish or delete. Each stage has its own error: the
// directory raises an OS error, while fetching and loading each wrap their cause in a
// RuntimeError.
const Models* load_models() {
  const fs::path dir = detail::model_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A directory that already exists leaves ec clear, so only a real failure gets here.
  if (ec) rt::raise_os_error(ec.value(), dir.string());

  std::string cws_path;
  std::string pos_path;
  try {
    cws_path = obtain_model_file(dir, CWS_FILE);
    pos_path = obtain_model_file(dir, POS_FILE);
  } catch (const rt::KeyboardInterrupt&) {
    // An interrupted download is no failure to obtain the models.
    throw;
  } catch (...) {
    // The cause is put in the message as well as nested, so a caller that prints only what() still
    // sees it.
    std::throw_with_nested(rt::RuntimeError(
        "Failed to obtain " + std::string(MODEL_REPO) + " models in " + dir.string() + ": " +
        cause_text(std::current_exception()) +
        ". Check network connectivity, or drop `cws_model.bin` and `pos_model.bin` into that directory manually."));
  }

  // Placed after both files are found and before either is read: a failed download leaves the
  // count alone, a file that does not load raises it.
  g_load_attempts.fetch_add(1, std::memory_order_relaxed);
  try {
    auto cws = detail::perceptron::CWSModel::load(cws_path);
    // These switches must be set before publication, because readers share the models as const and
    // take no lock.
    cws.enable_type_cut_d(CharacterType::Roman, CharacterType::Kanji);
    cws.enable_type_cut_d(CharacterType::Digit, CharacterType::Kanji);
    auto pos = detail::perceptron::POSModel::load(pos_path);
    // Allocated only once both models exist. If the second load throws, unwinding destroys the
    // first and nothing is published.
    return new Models{std::move(cws), std::move(pos)};
  } catch (...) {
    std::throw_with_nested(rt::RuntimeError("Failed to load LTP models from " + dir.string() + ": " +
                                            cause_text(std::current_exception())));
  }
}

// Trims each word and drops those left empty, so the result can be shorter than the segmenter's
// output. Tags must be matched against this list, not the raw prediction.
std::vector<std::string> clean_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    std::string t = text::strip(w);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

bool is_available() {
  // The perceptron layer is part of every build; there is nothing to locate.
  return true;
}

void ensure_loaded() {
  if (g_models.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard guard(g_lock);
  // Checked again under the lock because another thread may have loaded while this one waited. If
  // load_models throws, the store is skipped and the guard releases the lock, which lets a later
  // call retry.
  if (g_models.load(std::memory_order_acquire) != nullptr) return;
  g_models.store(load_models(), std::memory_order_release);
}

std::vector<std::string> cut(std::string_view input) {
  std::vector<std::string> tokens;
  if (text::strip(input).empty()) return tokens;
  const Models* models = nullptr;
  for (const auto& [kind, segment] : tu::iter_script_segments(input)) {
    if (kind == tu::SEGMENT_ASCII) {
      for (auto& token : tu::english_tokens(segment)) tokens.push_back(std::move(token));
      continue;
    }
    // Fetched at the first run that needs it and kept for the rest of the call.
    if (models == nullptr) models = &detail::get_models();
    for (auto& word : clean_words(models->cws.predict(segment))) {
      if (tu::is_searchable_token(word)) tokens.push_back(std::move(word));
    }
  }
  return tokens;
}

std::vector<TagPair> tag(std::string_view input) {
  std::vector<TagPair> pairs;
  if (text::strip(input).empty()) return pairs;
  const Models* models = nullptr;
  for (const auto& [kind, segment] : tu::iter_script_segments(input)) {
    if (kind == tu::SEGMENT_ASCII) {
      for (auto& token : tu::english_tokens(segment)) pairs.emplace_back(std::move(token), "eng");
      continue;
    }
    if (models == nullptr) models = &detail::get_models();
    // Unsearchable words stay in this list until tagging is done, as the codes are paired with
    // words by index.
    const std::vector<std::string> words = clean_words(models->cws.predict(segment));
    if (words.empty()) continue;
    std::vector<std::string> codes = models->pos.predict(words);
    if (const auto hook = g_pos_hook.load(std::memory_order_acquire)) hook(words, codes);
    // Checked after the hook, which may resize codes. The loop below indexes codes by word
    // position, so a shorter list would be read past its end.
    if (codes.size() != words.size()) {
      throw rt::ValueError("the POS model gave " + std::to_string(codes.size()) + " tags for " +
                           std::to_string(words.size()) + " words");
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (!tu::is_searchable_token(words[i])) continue;
      // An ASCII word inside a non-ASCII run drops the model's code for "eng"; for other words a
      // code like " NH " becomes "nh".
      std::string pos = tu::is_ascii_word(words[i]) ? std::string("eng") : text::lower(text::strip(codes[i]));
      pairs.emplace_back(words[i], std::move(pos));
    }
  }
  return pairs;
}

std::vector<TagPair> tag_universal(std::string_view input) { return tu::universal_tags(tag(input), UNIVERSAL_POS_MAP); }

std::vector<std::string> extract_tags(std::string_view input, int top_k) {
  if (top_k <= 0) return {};
  const std::vector<TagPair> tagged = tag(input);
  if (tagged.empty()) return {};
  return detail::rank_keywords(tagged, top_k);
}

namespace detail {

fs::path model_dir() {
  // getenv needs a null-terminated name, which a string_view does not promise, hence the temporary
  // string. An unset variable and one holding only whitespace both lead to the default directory.
  const char* raw = std::getenv(std::string(MODELS_DIR_ENV).c_str());
  const std::string value = text::strip(raw != nullptr ? raw : "");
  if (!value.empty()) return fs::path(rt::fsio::expand_user(value));
  return fs::path(rt::fsio::home_directory()) / ".kavrirc" / "models" / "ltp";
}

std::string download_model_file(std::string_view filename, const fs::path& models_dir) {
  return ltp_extension::hub::hf_hub_download(MODEL_REPO, filename, models_dir.string());
}

const Models& get_models() {
  ensure_loaded();
  // Not null here, since ensure_loaded either returns with the pointer set or throws.
  return *g_models.load(std::memory_order_acquire);
}

bool is_loaded() noexcept { return g_models.load(std::memory_order_acquire) != nullptr; }

std::string to_universal(std::string_view pos) { return tu::table_universal_pos(UNIVERSAL_POS_MAP, pos); }

double keyword_weight(std::string_view token, std::string_view pos) {
  return tu::table_keyword_weight(KEYWORD_POS_WEIGHTS, token, pos);
}

std::vector<std::string> rank_keywords(const std::vector<TagPair>& tagged, int top_k) {
  if (top_k <= 0) return {};
  tu::KeywordTally tally;
  for (std::size_t idx = 0; idx < tagged.size(); ++idx) {
    const std::string token = text::strip(tagged[idx].first);
    // Length is counted in code points, so a single Chinese character is dropped although it takes
    // three bytes in UTF-8. Skipped tokens still use up an index, so idx remains the position in
    // the tagged list.
    if (text::cp_len(token) < 2 || !tu::is_searchable_token(token)) continue;
    auto& candidate = tally.at(token, idx);
    candidate.search_freq += 1;
    // The bonus is a maximum, not a sum: two occurrences weighing 1.4 and 2.5 add 2 to search_freq
    // but only lift pos_bonus to 2.5.
    candidate.pos_bonus = std::max(candidate.pos_bonus, keyword_weight(token, tagged[idx].second));
  }
  return tally.top(top_k);
}

PosResultHook set_pos_result_hook(PosResultHook hook) { return g_pos_hook.exchange(hook); }

int load_attempts() noexcept { return g_load_attempts.load(); }

// The lock keeps loading out but not readers, so references obtained earlier from get_models
// dangle afterwards. The next ensure_loaded loads again.
void unload_for_testing() {
  std::lock_guard guard(g_lock);
  delete g_models.exchange(nullptr);
  g_load_attempts.store(0);
}

}  // namespace detail

}  // namespace kavri::ltp_tokenizer
