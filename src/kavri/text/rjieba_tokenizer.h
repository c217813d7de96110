// The default Chinese segmentation backend, "rjieba": a jieba-style dictionary
// segmenter (cppjieba with the packaged jieba dictionaries) run inside the calling
// process.
//
// Mixed text is split by script first (tokenizer_utils::iter_script_segments):
// "ascii" runs are tokenized by english_tokens and never reach the segmenter; the
// other runs are cut for search or tagged by it. The segmenter is loaded once per
// process, by the first call that needs it, and kept until the process ends; a text
// without a non-"ascii" run never loads it, so such texts work even without the
// dictionaries. The segmentation facade's RjiebaSegmentationProvider forwards its
// cut, extract_tags, tag and ensure_loaded here (tag to tag_universal); the web
// search pipeline calls cut directly, whatever backend is configured.
//
// The dictionaries are packaged data: data/jieba/{jieba.dict.utf8, hmm_model.utf8,
// user.dict.utf8} found through rt::data_files. Every operation may run on any
// thread; after loading, segmenting takes no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/text/tokenizer_utils.h"

namespace kavri::rjieba_tokenizer {

using tokenizer_utils::TagPair;

// Loads the segmenter unless it is loaded; idempotent and safe from several threads
// (concurrent first callers load once). A missing dictionary raises
// FileNotFoundError and leaves the backend unloaded, so a later call tries again.
void ensure_loaded();

// True when the dictionaries can be found; loads nothing and takes no lock.
bool is_available();

// The search tokens of the text in text order: every English token of the "ascii"
// runs, and the searchable cut-for-search tokens of the other runs. Repeats stay.
std::vector<std::string> cut(std::string_view text);

// The segmenter's searchable tokens with its raw POS codes (both trimmed), and every
// token of the "ascii" runs with "eng".
std::vector<TagPair> tag(std::string_view text);

// tag() with each code other than "eng" mapped to a Universal POS tag.
std::vector<TagPair> tag_universal(std::string_view text);

// At most top_k keywords, best first, as their first-seen surface forms. Scores
// count search-token occurrences (1.2 each), the best POS weight seen and a small
// length term; top_k <= 0 gives an empty list without segmenting.
std::vector<std::string> extract_tags(std::string_view text, int top_k = 10);

namespace detail {

// The one process-wide segmenter: dictionary trie, HMM model and the segmenters
// built over them. Its operations are const and safe to call concurrently.
class Segmenter {
 public:
  // Raises FileNotFoundError when a required dictionary file is missing or unreadable.
  explicit Segmenter(const std::filesystem::path& dictionary_dir);
  ~Segmenter();
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

  // Exact-mode cut (dictionary, with HMM for unknown words).
  std::vector<std::string> cut(std::string_view run) const;
  // The exact cut plus the dictionary words of two and three characters inside
  // longer words, each before the word that contains it.
  std::vector<std::string> cut_for_search(std::string_view run) const;
  // (word, raw POS code) pairs of the exact cut.
  std::vector<TagPair> tag(std::string_view run) const;

 private:
  struct Impl;
  Impl* impl_;
};

// The loaded segmenter, loading it first when needed.
const Segmenter& get_tokenizer();
bool is_loaded() noexcept;

// Where the dictionaries are looked up: an explicit directory (tests, tools) in
// place of the packaged data; nullopt restores the packaged lookup. Only affects
// loads that have not happened yet. Returns the previous setting.
std::optional<std::filesystem::path> set_dictionary_dir(std::optional<std::filesystem::path> dir);
// The directory a load would use now, or nullopt when none is found.
std::optional<std::filesystem::path> dictionary_dir();

std::string to_universal(std::string_view pos);
double keyword_weight(std::string_view token, std::string_view pos);

// The keyword ranking of extract_tags over its two passes: the search tokens of
// cut() (frequencies) and the pairs of tag() (POS bonuses).
std::vector<std::string> rank_keywords(const std::vector<std::string>& search_tokens,
                                       const std::vector<TagPair>& tag_pairs, int top_k);

}  // namespace detail

}  // namespace kavri::rjieba_tokenizer
