/*
 * Cuts, tags and ranks the words of mixed Chinese and English text. The input is split into script
 * runs: ASCII runs go to the shared English tokenizer, and the first other run fetches the
 * cppjieba segmenter, loading it if needed. One segmenter serves the whole process through an
 * atomic pointer that is set once under a lock. Keyword extraction runs the search cut and the
 * tagging over the same text and merges the counts of one with the POS weights of the other. The
 * dictionary directory is consulted at load time, so an override must be set before the first
 * load.
 */
#include "kavri/text/rjieba_tokenizer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <cppjieba/QuerySegment.hpp>

#include "kavri/rt/data_files.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::rjieba_tokenizer {
namespace {

namespace fs = std::filesystem;
namespace text = rt::text;
namespace tu = tokenizer_utils;

constexpr std::string_view DICT_FILE = "jieba.dict.utf8";
constexpr std::string_view HMM_FILE = "hmm_model.utf8";
constexpr std::string_view USER_DICT_FILE = "user.dict.utf8";
// Where the packaged copy lives among the data files.
constexpr std::string_view PACKAGED_DICT = "jieba/jieba.dict.utf8";

using tu::PosWeight;
// Keyed by the raw jieba codes, before any mapping to Universal POS; "eng" is the code tag() gives
// to ASCII tokens. The array size must follow the list: a size too large leaves trailing entries
// with an empty code.
constexpr std::array<PosWeight, 15> KEYWORD_POS_WEIGHTS = {{
    {"eng", 3.0}, {"n", 2.5}, {"nr", 3.0}, {"ns", 2.4}, {"nt", 3.0},
    {"nw", 2.8},  {"nz", 2.4}, {"s", 2.2}, {"j", 2.0},  {"l", 2.0},
    {"i", 2.0},   {"an", 1.8}, {"vn", 1.9}, {"v", 1.4}, {"x", 2.4},
}};

using tu::UniversalPos;
// There is no "eng" entry because tag_universal leaves that code as it is.
constexpr std::array<UniversalPos, 20> UNIVERSAL_POS_MAP = {{
    {"n", "NOUN"},  {"nw", "NOUN"},  {"l", "NOUN"},  {"i", "NOUN"},  {"j", "NOUN"},
    {"nr", "PROPN"}, {"ns", "PROPN"}, {"nt", "PROPN"}, {"nz", "PROPN"}, {"v", "VERB"},
    {"vn", "VERB"}, {"a", "ADJ"},    {"an", "ADJ"},   {"d", "ADV"},   {"r", "PRON"},
    {"p", "ADP"},   {"c", "CONJ"},   {"u", "PART"},   {"ud", "PART"}, {"uj", "PART"},
}};

// The segmenter is never released: detached workers may still be segmenting when
// the process exits, so it must outlive every static destructor.
std::atomic<const detail::Segmenter*> g_tokenizer{nullptr};
// Serialises loading and nothing else.
std::mutex g_lock;

// Separate from g_lock on purpose: ensure_loaded calls dictionary_dir while holding g_lock, so
// sharing one non-recursive mutex would deadlock the loading thread.
std::mutex g_dir_mutex;
std::optional<fs::path> g_dictionary_dir;

// cppjieba aborts the process on an unreadable or empty file, so every file is
// checked here first and refused with an ordinary error.
void check_readable(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) rt::raise_os_error(ENOENT, path.string());
  if (fs::is_directory(status)) rt::raise_os_error(EISDIR, path.string());
  // The status above does not show whether this process may read the file, so it is opened once to
  // find out.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) rt::raise_errno(path.string());
  ::close(fd);
  // The call sets ec before it is tested, so a size that cannot be read is refused just like an
  // empty file.
  if (fs::file_size(path, ec) == 0 || ec) {
    throw rt::ValueError("jieba dictionary file is empty: " + path.string());
  }
}

// A run that reaches the segmenter must be valid UTF-8: cppjieba drops ill-formed
// text with an error line, so each ill-formed subpart becomes U+FFFD first.
std::string segmenter_input(std::string_view run) {
  return text::is_valid_utf8(run) ? std::string(run) : text::decode_utf8(run);
}

}  // namespace

namespace detail {

// Member order matters: the two segmenters keep pointers to the trie and the model, so these must
// be built before them and destroyed after them.
struct Segmenter::Impl {
  Impl(const std::string& dict, const std::string& hmm, const std::string& user_dict)
      : trie(dict, user_dict), model(hmm), mix(&trie, &model), query(&trie, &model) {}
  cppjieba::DictTrie trie;
  cppjieba::HMMModel model;
  cppjieba::MixSegment mix;
  cppjieba::QuerySegment query;
};

// All checks run before the allocation, so a refused dictionary throws with nothing to release.
Segmenter::Segmenter(const fs::path& dictionary_dir) : impl_(nullptr) {
  const fs::path dict = dictionary_dir / DICT_FILE;
  const fs::path hmm = dictionary_dir / HMM_FILE;
  const fs::path user = dictionary_dir / USER_DICT_FILE;
  check_readable(dict);
  check_readable(hmm);
  // The user dictionary is optional; when it is there it must be readable.
  std::error_code ec;
  const bool has_user = fs::exists(user, ec);
  if (has_user) check_readable(user);
  // An empty path tells cppjieba that there is no user dictionary.
  impl_ = new Impl(dict.string(), hmm.string(), has_user ? user.string() : std::string());
}

Segmenter::~Segmenter() { delete impl_; }

std::vector<std::string> Segmenter::cut(std::string_view run) const {
  std::vector<std::string> words;
  impl_->mix.Cut(segmenter_input(run), words, true);
  return words;
}

std::vector<std::string> Segmenter::cut_for_search(std::string_view run) const {
  std::vector<std::string> words;
  // If AB and BCD are dictionary words, the word ABCD yields AB, BCD, ABCD.
  impl_->query.Cut(segmenter_input(run), words, true);
  return words;
}

std::vector<TagPair> Segmenter::tag(std::string_view run) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Tags the exact cut, so the pairs do not line up by index with the tokens of cut_for_search.
  impl_->mix.Tag(segmenter_input(run), pairs);
  return pairs;
}

std::optional<fs::path> set_dictionary_dir(std::optional<fs::path> dir) {
  std::lock_guard guard(g_dir_mutex);
  // After the swap the parameter holds the previous setting, which is what gets returned.
  std::swap(g_dictionary_dir, dir);
  return dir;
}

std::optional<fs::path> dictionary_dir() {
  {
    std::lock_guard guard(g_dir_mutex);
    if (g_dictionary_dir) return g_dictionary_dir;
  }
  // PACKAGED_DICT includes its folder, so a hit at D/jieba/jieba.dict.utf8 yields D/jieba, where
  // the other two files are looked for as well.
  if (auto found = rt::data_files::find_data_file(PACKAGED_DICT)) return found->parent_path();
  return std::nullopt;
}

bool is_loaded() noexcept { return g_tokenizer.load(std::memory_order_acquire) != nullptr; }

// The reference stays valid until the process ends, since a published segmenter is neither
// replaced nor deleted.
const Segmenter& get_tokenizer() {
  ensure_loaded();
  return *g_tokenizer.load(std::memory_order_acquire);
}

std::string to_universal(std::string_view pos) { return tu::table_universal_pos(UNIVERSAL_POS_MAP, pos); }

double keyword_weight(std::string_view token, std::string_view pos) {
  return tu::table_keyword_weight(KEYWORD_POS_WEIGHTS, token, pos);
}

}  // namespace detail

void ensure_loaded() {
  // The usual path once loaded: one atomic read and no lock.
  if (g_tokenizer.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard guard(g_lock);
  // Another thread may have finished loading while this one waited for the lock; without this
  // second test it would load again and leak the first segmenter.
  if (g_tokenizer.load(std::memory_order_acquire) != nullptr) return;
  const auto dir = detail::dictionary_dir();
  if (!dir) {
    // Reached just when no override is set, so the packaged search directories are the whole list
    // to report.
    std::string searched;
    for (const auto& d : rt::data_files::search_dirs()) {
      if (!searched.empty()) searched += ", ";
      searched += d.string();
    }
    throw rt::FileNotFoundError("jieba dictionaries not found: no " + std::string(PACKAGED_DICT) +
                                " in " + searched);
  }
  // If the constructor throws, the store is not reached and the next call tries again. The release
  // order pairs with the acquire loads, so a thread that sees the pointer sees a fully built
  // segmenter.
  g_tokenizer.store(new detail::Segmenter(*dir), std::memory_order_release);
}

bool is_available() {
  const auto dir = detail::dictionary_dir();
  if (!dir) return false;
  std::error_code ec;
  // Tests the two required files for presence only; their content is checked when loading. The
  // user dictionary is left out because it is optional.
  return fs::is_regular_file(*dir / DICT_FILE, ec) && fs::is_regular_file(*dir / HMM_FILE, ec);
}

std::vector<std::string> cut(std::string_view input) {
  std::vector<std::string> tokens;
  const detail::Segmenter* segmenter = nullptr;
  for (const auto& [kind, run] : tu::iter_script_segments(input)) {
    if (kind == tu::SEGMENT_ASCII) {
      for (auto& token : tu::english_tokens(run)) tokens.push_back(std::move(token));
      continue;
    }
    // Fetched at most once per call, and not at all for pure ASCII input.
    if (segmenter == nullptr) segmenter = &detail::get_tokenizer();
    for (auto& token : segmenter->cut_for_search(run)) {
      if (tu::is_searchable_token(token)) tokens.push_back(std::move(token));
    }
  }
  return tokens;
}

std::vector<TagPair> tag(std::string_view input) {
  std::vector<TagPair> pairs;
  const detail::Segmenter* segmenter = nullptr;
  for (const auto& [kind, run] : tu::iter_script_segments(input)) {
    if (kind == tu::SEGMENT_ASCII) {
      for (auto& token : tu::english_tokens(run)) pairs.emplace_back(std::move(token), "eng");
      continue;
    }
    if (segmenter == nullptr) segmenter = &detail::get_tokenizer();
    for (const auto& [word, code] : segmenter->tag(run)) {
      // Trimmed before the tests, so a word of mere white space is dropped as empty.
      std::string token = text::strip(word);
      if (token.empty() || !tu::is_searchable_token(token)) continue;
      pairs.emplace_back(std::move(token), text::strip(code));
    }
  }
  return pairs;
}

std::vector<TagPair> tag_universal(std::string_view input) { return tu::universal_tags(tag(input), UNIVERSAL_POS_MAP); }

namespace detail {

std::vector<std::string> rank_keywords(const std::vector<std::string>& tokens, const std::vector<TagPair>& pairs,
                                       int top_k) {
  if (top_k <= 0) return {};
  tu::KeywordTally tally;
  for (std::size_t idx = 0; idx < tokens.size(); ++idx) {
    const std::string token = text::strip(tokens[idx]);
    // Length counts code points, not bytes: a single Chinese character takes three bytes in UTF-8
    // but is still dropped.
    if (text::cp_len(token) < 2 || !tu::is_searchable_token(token)) continue;
    // Each occurrence counts, so a token found three times adds 3 x 1.2 = 3.6 to its score.
    tally.at(token, idx).search_freq += 1;
  }
  for (std::size_t idx = 0; idx < pairs.size(); ++idx) {
    const auto& [token, code] = pairs[idx];
    if (text::cp_len(token) < 2 || !tu::is_searchable_token(token)) continue;
    auto& candidate = tally.at(token, idx);
    // The best weight wins and repeats add nothing: weights of 1.4 and then 2.5 leave 2.5, not
    // 3.9.
    candidate.pos_bonus = std::max(candidate.pos_bonus, detail::keyword_weight(token, code));
  }
  return tally.top(top_k);
}

}  // namespace detail

std::vector<std::string> extract_tags(std::string_view input, int top_k) {
  if (top_k <= 0) return {};
  // The text is segmented twice because the counts come from the search cut, which includes words
  // inside longer words, while the POS codes exist for the exact cut.
  return detail::rank_keywords(cut(input), tag(input), top_k);
}

}  // namespace kavri::rjieba_tokenizer
