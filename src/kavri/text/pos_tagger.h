// English part-of-speech tagging with Penn Treebank tags, and the tagger data it
// needs.
//
// A greedy averaged-perceptron tagger, inference only: it reads the three JSON
// files of the averaged_perceptron_tagger_eng data package (weights, tag
// dictionary, classes) and gives the tags NLTK's English pos_tag gives with the
// same data, without loading a language toolkit. Query keyword extraction calls
// pos_tag to re-tag the tokens the segmentation facade marked "eng"; the web
// search pipeline calls it on the words of a sub-query; `kavri setup` calls
// ensure_tagger_data to fetch the data ahead of time.
//
// The data is looked for under ~/nltk_data, /usr/share/nltk_data,
// /usr/local/share/nltk_data and then $NLTK_DATA (taken whole as one directory).
// When no complete copy exists, the first load downloads the package's zip
// archive and installs it atomically into ~/nltk_data/taggers, waiting at most a
// wall-clock deadline. The tagger is loaded once per process, on the first
// non-empty pos_tag call, and is then shared read-only by every thread.
//
// The tagger runs on the compact model of tagger_model.h. The first load reads the
// JSON files and writes the model to <$XDG_CACHE_HOME or ~/.cache>/kavri/pos-tagger
// (owner-only, atomically); later loads take that file when it verifies against the
// data files' sizes and digests, and rebuild it from the JSON when it does not. When
// the cache cannot be written the model built from the JSON is used all the same.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/rt/errors.h"
#include "kavri/text/tagger_model.h"

namespace kavri::pos_tagger {

inline constexpr std::array<std::string_view, 2> START = {"-START-", "-START2-"};
inline constexpr std::array<std::string_view, 2> END = {"-END-", "-END2-"};

inline constexpr std::string_view TAGGER_NAME = "averaged_perceptron_tagger_eng";
inline constexpr std::array<std::string_view, 3> TAGGER_FILES = {
    "averaged_perceptron_tagger_eng.weights.json",
    "averaged_perceptron_tagger_eng.tagdict.json",
    "averaged_perceptron_tagger_eng.classes.json",
};
inline constexpr std::string_view TAGGER_URL =
    "https://raw.githubusercontent.com/nltk/nltk_data/gh-pages/packages/taggers/"
    "averaged_perceptron_tagger_eng.zip";
// The HTTP client's per-operation timeout and the default wall-clock wait of a download.
inline constexpr double DOWNLOAD_DEADLINE_S = 30.0;

// The downloaded bytes are not a readable zip archive.
class BadZipFile : public rt::Error {
 public:
  using Error::Error;
  const char* type_name() const noexcept override { return "BadZipFile"; }
};

using TagPair = std::pair<std::string, std::string>;
using Weights = std::unordered_map<std::string, std::unordered_map<std::string, double>>;
using TagDict = std::unordered_map<std::string, std::string>;
// Ordered by UTF-8 bytes, which is code-point order.
using Classes = std::set<std::string>;
// Feature key to count, in the order each key was first added.
using Features = std::vector<std::pair<std::string, int>>;

class PerceptronTagger {
 public:
  // A tagger of these tables, built into a model of its own.
  PerceptronTagger(const Weights& weights, const TagDict& tagdict, const Classes& classes);
  explicit PerceptronTagger(TaggerModel model);

  // One (token, tag) pair per token, in order; the tokens come back unchanged.
  std::vector<TagPair> tag(const std::vector<std::string>& tokens) const;
  // The class with the greatest (score, tag); ValueError when there are no classes.
  std::string predict(const Features& features) const;

  const TaggerModel& model() const noexcept { return model_; }

 private:
  TaggerModel model_;
};

// Tags the tokens with the shared tagger, loading (and if need be downloading) it
// first. An empty list returns at once without touching any file or the network.
// Loading and download errors reach the caller; nothing is cached after a failure.
std::vector<TagPair> pos_tag(const std::vector<std::string>& tokens);

// The shared tagger, loaded on first use under a lock; concurrent first callers
// wait for one load.
const PerceptronTagger& get_tagger();

// True when the data is on disk, or was downloaded and installed now; false when
// fetching it failed (the reason is logged at ERROR).
bool ensure_tagger_data();

// The three bases searched before $NLTK_DATA: ~/nltk_data (the home directory is
// the one holding the user configuration directory), /usr/share/nltk_data,
// /usr/local/share/nltk_data.
std::vector<std::filesystem::path> nltk_data_paths();

// True when each of the three data files is a regular file in tagger_dir (a link
// to one counts).
bool is_complete(const std::filesystem::path& tagger_dir);

// The first complete <base>/taggers/averaged_perceptron_tagger_eng, or none.
std::optional<std::filesystem::path> find_tagger_dir();

// Extracts the zip archive held in memory into a staging directory beside the
// final one and renames its tagger directory into place. Entries with an absolute
// path, a ".." component, or a symbolic link are refused (skipped with a warning),
// so nothing is written outside the staging directory. Returns the final directory.
std::filesystem::path install_archive(std::string_view archive);

// Downloads the archive from the download address and installs it.
std::filesystem::path fetch_and_install();

// fetch_and_install on a worker thread "kavri-pos-tagger-download", waited on for
// at most deadline_s seconds; the worker is never stopped and a late install still
// lands. Throws RuntimeError "Timed out after ..." or "Failed to download ..." (the
// latter with the worker's error nested as its cause).
std::filesystem::path download_tagger_data(double deadline_s = DOWNLOAD_DEADLINE_S);

namespace detail {
// The download address in use: TAGGER_URL unless a test replaced it.
std::string tagger_url();
// Tests point downloads at a local server; none restores TAGGER_URL.
void set_tagger_url_for_testing(std::optional<std::string> url);
// Forgets the shared tagger so the next pos_tag loads again (the old instance
// stays alive for anyone still holding it).
void reset_tagger_for_testing();

// The normalized form of a word used as context.
std::string normalize(std::string_view word);
// The 14 features of the token at index i.
Features get_features(std::size_t i, std::string_view word, const std::vector<std::string>& context,
                      std::string_view prev, std::string_view prev2);
// A new tagger from the data files (found, or downloaded when missing).
PerceptronTagger load_tagger();
// The tagger from the three files of a data directory, through the model cache.
PerceptronTagger load_tagger_from(const std::filesystem::path& tagger_dir);
// Where the model cache of the data is kept: <$XDG_CACHE_HOME, or the home
// directory's .cache>/kavri/pos-tagger/averaged_perceptron_tagger_eng.model.
std::filesystem::path model_cache_path();
}  // namespace detail

}  // namespace kavri::pos_tagger
