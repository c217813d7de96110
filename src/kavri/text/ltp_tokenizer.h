// The opt-in "ltp" segmentation backend (KAVRI_NLP_BACKEND=ltp): Chinese word
// segmentation and part-of-speech tagging with two perceptron models run in the
// calling process (ltp_extension::perceptron).
//
// Callers: the segmentation facade's LtpSegmentationProvider (its cut, tag,
// extract_tags and ensure_loaded forward to cut, tag_universal, extract_tags and
// ensure_loaded here); the tokenize server, which loads once when it starts and then
// serves cut, tag_universal and extract_tags for every command-line process; and
// system set-up, which calls ensure_loaded to fetch and load both model files
// whatever backend is configured.
//
// Mixed text is split by script first (tokenizer_utils::iter_script_segments):
// "ascii" runs go through english_tokens and carry the POS sentinel "eng"; only the
// other runs reach the models, which have no rule for whitespace. A text without
// such a run never loads anything.
//
// The models live in the model directory (KAVRI_LTP_MODEL_DIR, else
// ~/.kavrirc/models/ltp/) as cws_model.bin and pos_model.bin, in the model file
// format of ltp_extension/perceptron.h. A file that is missing is downloaded from the
// hub repository "LTP/legacy" (ltp_extension/hub.h); a file that is present is
// never replaced, even when it does not load. Both models are loaded once per
// process, by the first call that needs them, and kept until the process ends; a
// failed attempt leaves nothing behind and the next call tries again.
//
// Failures are loud: a failed download or load raises RuntimeError with a message
// that says what to do (the underlying error nested); there is no fallback, no
// partial result and no log line. After loading, every operation may run on any
// thread without a lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/text/ltp_extension/perceptron.h"
#include "kavri/text/tokenizer_utils.h"

namespace kavri::ltp_tokenizer {

using tokenizer_utils::TagPair;

inline constexpr std::string_view MODEL_REPO = "LTP/legacy";
inline constexpr std::string_view CWS_FILE = "cws_model.bin";
inline constexpr std::string_view POS_FILE = "pos_model.bin";
inline constexpr std::string_view MODELS_DIR_ENV = "KAVRI_LTP_MODEL_DIR";

// True: the perceptron layer is compiled into this build. Touches no model.
bool is_available();

// Loads both models unless they are loaded; concurrent first callers load once.
// Raises the OSError of a model directory that cannot be created, RuntimeError
// "Failed to obtain LTP/legacy models in <dir>: <cause>. Check network connectivity,
// or drop `cws_model.bin` and `pos_model.bin` into that directory manually." when a
// missing file cannot be downloaded, and RuntimeError "Failed to load LTP models
// from <dir>: <cause>" when a model does not load.
void ensure_loaded();

// The tokens of the text in order, repeats kept: the English tokens of the "ascii"
// runs and the trimmed, searchable words of the segmenter for the other runs.
std::vector<std::string> cut(std::string_view text);

// (token, raw LTP code trimmed and lower-cased) for the searchable words of the
// non-"ascii" runs, "eng" for ASCII words among them and for every token of the
// "ascii" runs. The POS model sees each run's whole word list, punctuation included.
// ValueError, and no list, when the POS model gives a different number of codes.
std::vector<TagPair> tag(std::string_view text);

// tag() with each code other than "eng" mapped to a Universal POS tag.
std::vector<TagPair> tag_universal(std::string_view text);

// At most top_k keywords, best first, as their first-seen trimmed surface forms,
// ranked over one pass of tag(): 1.2 per occurrence, plus the best POS weight seen,
// plus 0.05 per character up to 6. top_k <= 0 gives an empty list without tagging.
std::vector<std::string> extract_tags(std::string_view text, int top_k = 10);

namespace detail {

namespace perceptron = ltp_extension::perceptron;

// The two loaded models, published together.
struct Models {
  perceptron::CWSModel cws;
  perceptron::POSModel pos;
};

// KAVRI_LTP_MODEL_DIR (process environment) trimmed, with a leading "~" expanded,
// when non-empty; else <home>/.kavrirc/models/ltp. Not made absolute.
std::filesystem::path model_dir();

// The local path of filename downloaded from MODEL_REPO into models_dir.
std::string download_model_file(std::string_view filename, const std::filesystem::path& models_dir);

// The loaded models, loading them first when needed.
const Models& get_models();
bool is_loaded() noexcept;

std::string to_universal(std::string_view pos);
double keyword_weight(std::string_view token, std::string_view pos);

// The keyword ranking of extract_tags over a tagged list.
std::vector<std::string> rank_keywords(const std::vector<TagPair>& tagged, int top_k);

// Test support. The hook sees every POS call (the words and the codes the model
// gave) and may change the codes; nullptr removes it. Returns the previous hook.
using PosResultHook = void (*)(const std::vector<std::string>& words, std::vector<std::string>& codes);
PosResultHook set_pos_result_hook(PosResultHook hook);
// How many load attempts reached the point of reading the model files.
int load_attempts() noexcept;
// Forgets the loaded models and the attempt count. Only for tests that run nothing
// else on the models meanwhile: the system itself never unloads.
void unload_for_testing();

}  // namespace detail

}  // namespace kavri::ltp_tokenizer
