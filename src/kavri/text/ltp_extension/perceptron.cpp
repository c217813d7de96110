#include "kavri/text/ltp_extension/perceptron.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <unordered_map>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::ltp_extension::perceptron {

struct WeightTable {
  std::string kind;
  std::vector<std::string> labels;
  std::unordered_map<std::string, std::vector<double>> weights;

  const double* find(const std::string& feature) const {
    const auto it = weights.find(feature);
    return it == weights.end() ? nullptr : it->second.data();
  }
};

namespace {

namespace text = rt::text;

constexpr std::string_view MAGIC = "kavri-perceptron";
constexpr std::string_view FORMAT_VERSION = "1";
constexpr std::string_view KIND_CWS = "cws";
constexpr std::string_view KIND_POS = "pos";

// Segmentation labels, in file order.
enum CwsLabel : std::size_t { B = 0, M = 1, E = 2, S = 3 };
constexpr std::size_t CWS_LABELS = 4;
const std::vector<std::string>& cws_labels() {
  static const std::vector<std::string> labels = {"B", "M", "E", "S"};
  return labels;
}

// Stand-ins for the characters, words and tags beyond either end of a sequence:
// control characters that real text hardly ever holds.
constexpr char32_t BEFORE_CHAR = 0x02;
constexpr char32_t AFTER_CHAR = 0x03;
constexpr std::string_view BEFORE_WORD = "\x02";
constexpr std::string_view AFTER_WORD = "\x03";
constexpr std::string_view NO_TAG = "\x02";
// The "previous label" of the first character in the transition features.
constexpr std::string_view START_LABEL = "^";

char type_letter(CharacterType type) {
  switch (type) {
    case CharacterType::Digit: return 'D';
    case CharacterType::Roman: return 'R';
    case CharacterType::Hiragana: return 'H';
    case CharacterType::Katakana: return 'K';
    case CharacterType::Kanji: return 'J';
    case CharacterType::Other: return 'O';
  }
  return 'O';
}

char char_type_letter(char32_t c) {
  if (c == BEFORE_CHAR || c == AFTER_CHAR) return '_';
  return type_letter(character_type(c));
}

void append_cp(std::string& out, char32_t c) { text::append_utf8(out, c); }

// ---- Segmentation features ----------------------------------------------------
//
// At character i of c: unigrams "u-2=".."u2=" (c[i-2]..c[i+2]), bigrams "b-2="
// (c[i-2]c[i-1]), "b-1=" (c[i-1]c[i]), "b0=" (c[i]c[i+1]), "b1=" (c[i+1]c[i+2]), the
// skip pair "s=" (c[i-1]c[i+1]), the type trigram "t=" over the letters D R H K J O
// (and "_" beyond the ends) and "bias". Transitions are features "tr:<previous
// label>" ("tr:^" for the first character) weighing the current label.

std::vector<std::vector<std::string>> cws_features(const std::u32string& chars) {
  const auto at = [&](std::ptrdiff_t i) -> char32_t {
    if (i < 0) return BEFORE_CHAR;
    if (i >= static_cast<std::ptrdiff_t>(chars.size())) return AFTER_CHAR;
    return chars[static_cast<std::size_t>(i)];
  };
  const auto one = [](std::string_view name, char32_t a) {
    std::string f(name);
    append_cp(f, a);
    return f;
  };
  const auto two = [](std::string_view name, char32_t a, char32_t b) {
    std::string f(name);
    append_cp(f, a);
    append_cp(f, b);
    return f;
  };
  std::vector<std::vector<std::string>> out(chars.size());
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const auto i = static_cast<std::ptrdiff_t>(k);
    auto& f = out[k];
    f.reserve(12);
    f.push_back(one("u-2=", at(i - 2)));
    f.push_back(one("u-1=", at(i - 1)));
    f.push_back(one("u0=", at(i)));
    f.push_back(one("u1=", at(i + 1)));
    f.push_back(one("u2=", at(i + 2)));
    f.push_back(two("b-2=", at(i - 2), at(i - 1)));
    f.push_back(two("b-1=", at(i - 1), at(i)));
    f.push_back(two("b0=", at(i), at(i + 1)));
    f.push_back(two("b1=", at(i + 1), at(i + 2)));
    f.push_back(two("s=", at(i - 1), at(i + 1)));
    std::string t = "t=";
    t += char_type_letter(at(i - 1));
    t += char_type_letter(at(i));
    t += char_type_letter(at(i + 1));
    f.push_back(std::move(t));
    f.push_back("bias");
  }
  return out;
}

std::string transition_feature(std::optional<std::size_t> previous) {
  return "tr:" + std::string(previous ? std::string_view(cws_labels()[*previous]) : START_LABEL);
}

bool allowed_transition(std::size_t from, std::size_t to) {
  const bool to_inside = to == M || to == E;
  return (from == B || from == M) ? to_inside : !to_inside;
}

// Viterbi over the four labels. lookup(feature) gives the weight row of a feature or
// nullptr. cut_before[i] forbids character i from continuing the word of i-1.
template <class Lookup>
std::vector<std::size_t> decode_cws(const std::vector<std::vector<std::string>>& features,
                                    const std::vector<bool>& cut_before, const Lookup& lookup) {
  const std::size_t n = features.size();
  if (n == 0) return {};
  constexpr double NEG = -std::numeric_limits<double>::infinity();
  std::array<std::array<double, CWS_LABELS>, CWS_LABELS> trans{};
  std::array<double, CWS_LABELS> start{};
  for (std::size_t p = 0; p < CWS_LABELS; ++p) {
    if (const double* row = lookup(transition_feature(p))) {
      for (std::size_t l = 0; l < CWS_LABELS; ++l) trans[p][l] = row[l];
    }
  }
  if (const double* row = lookup(transition_feature(std::nullopt))) {
    for (std::size_t l = 0; l < CWS_LABELS; ++l) start[l] = row[l];
  }
  std::vector<std::array<double, CWS_LABELS>> score(n);
  std::vector<std::array<std::size_t, CWS_LABELS>> back(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::array<double, CWS_LABELS> emit{};
    for (const auto& f : features[i]) {
      if (const double* row = lookup(f)) {
        for (std::size_t l = 0; l < CWS_LABELS; ++l) emit[l] += row[l];
      }
    }
    for (std::size_t l = 0; l < CWS_LABELS; ++l) {
      const bool begins = l == B || l == S;
      score[i][l] = NEG;
      if (i == n - 1 && !(l == E || l == S)) continue;
      if (i == 0) {
        if (begins) score[i][l] = start[l] + emit[l];
        continue;
      }
      if (cut_before[i] && !begins) continue;
      for (std::size_t p = 0; p < CWS_LABELS; ++p) {
        if (score[i - 1][p] == NEG || !allowed_transition(p, l)) continue;
        const double s = score[i - 1][p] + trans[p][l] + emit[l];
        if (s > score[i][l]) {
          score[i][l] = s;
          back[i][l] = p;
        }
      }
    }
  }
  std::size_t best = S;
  for (const std::size_t l : {E, S}) {
    if (score[n - 1][l] > score[n - 1][best] || score[n - 1][best] == NEG) best = l;
  }
  std::vector<std::size_t> labels(n);
  labels[n - 1] = best;
  for (std::size_t i = n - 1; i > 0; --i) labels[i - 1] = back[i][labels[i]];
  return labels;
}

std::vector<std::size_t> gold_cws_labels(const std::vector<std::u32string>& words) {
  std::vector<std::size_t> labels;
  for (const auto& w : words) {
    if (w.size() == 1) {
      labels.push_back(S);
      continue;
    }
    labels.push_back(B);
    for (std::size_t k = 1; k + 1 < w.size(); ++k) labels.push_back(M);
    labels.push_back(E);
  }
  return labels;
}

// ---- Tagging features ---------------------------------------------------------
//
// For word i: "bias", "w=" (the word), "w-1=", "w-2=", "w1=", "w2=" (its neighbours),
// "p=" (first character), "sf=" (last character), "sf2=" (last two, for words of
// two or more), "len=" (length in characters, capped at 5), "ty=" (type letters of
// the first and last character), "t-1=" (previous tag), "t-2t-1=" (the two previous
// tags, space-separated) and "t-1w=" (previous tag, a space, the word).

std::vector<std::string> pos_features(const std::vector<std::string>& words, std::size_t i,
                                      std::string_view prev, std::string_view prev2) {
  const auto word_at = [&](std::ptrdiff_t k) -> std::string_view {
    if (k < 0) return BEFORE_WORD;
    if (k >= static_cast<std::ptrdiff_t>(words.size())) return AFTER_WORD;
    return words[static_cast<std::size_t>(k)];
  };
  const auto idx = static_cast<std::ptrdiff_t>(i);
  const std::string& w = words[i];
  const std::u32string chars = text::to_u32(w);
  std::vector<std::string> f;
  f.reserve(14);
  const auto add = [&](std::string_view name, std::string_view value) {
    std::string s(name);
    s += value;
    f.push_back(std::move(s));
  };
  f.push_back("bias");
  add("w=", w);
  add("w-1=", word_at(idx - 1));
  add("w-2=", word_at(idx - 2));
  add("w1=", word_at(idx + 1));
  add("w2=", word_at(idx + 2));
  if (!chars.empty()) {
    std::string first;
    append_cp(first, chars.front());
    add("p=", first);
    std::string last;
    append_cp(last, chars.back());
    add("sf=", last);
    if (chars.size() >= 2) {
      std::string last2;
      append_cp(last2, chars[chars.size() - 2]);
      append_cp(last2, chars.back());
      add("sf2=", last2);
    }
    std::string ty;
    ty += char_type_letter(chars.front());
    ty += char_type_letter(chars.back());
    add("ty=", ty);
  }
  add("len=", std::to_string(std::min<std::size_t>(chars.size(), 5)));
  add("t-1=", prev);
  add("t-2t-1=", std::string(prev2) + " " + std::string(prev));
  add("t-1w=", std::string(prev) + " " + w);
  return f;
}

template <class Lookup>
std::size_t best_label(const std::vector<std::string>& features, std::size_t nlabels, const Lookup& lookup) {
  std::vector<double> scores(nlabels, 0.0);
  for (const auto& f : features) {
    if (const double* row = lookup(f)) {
      for (std::size_t l = 0; l < nlabels; ++l) scores[l] += row[l];
    }
  }
  std::size_t best = 0;
  for (std::size_t l = 1; l < nlabels; ++l) {
    if (scores[l] > scores[best]) best = l;
  }
  return best;
}

// ---- Averaged training ----------------------------------------------------------

// Weights with lazily kept running sums: each (feature, label) remembers when it
// last changed, so averaging costs nothing per instance that leaves it alone.
class AveragedWeights {
 public:
  explicit AveragedWeights(std::size_t nlabels) : nlabels_(nlabels) {}

  const double* find(const std::string& feature) const {
    const auto it = entries_.find(feature);
    return it == entries_.end() ? nullptr : it->second.weight.data();
  }

  void update(const std::string& feature, std::size_t label, double delta) {
    auto [it, inserted] = entries_.try_emplace(feature);
    Entry& e = it->second;
    if (inserted) {
      e.weight.assign(nlabels_, 0.0);
      e.total.assign(nlabels_, 0.0);
      e.stamp.assign(nlabels_, 0);
    }
    e.total[label] += static_cast<double>(instances_ - e.stamp[label]) * e.weight[label];
    e.stamp[label] = instances_;
    e.weight[label] += delta;
  }

  void next_instance() { ++instances_; }

  std::unordered_map<std::string, std::vector<double>> averaged() const {
    std::unordered_map<std::string, std::vector<double>> out;
    if (instances_ == 0) return out;
    for (const auto& [feature, e] : entries_) {
      std::vector<double> avg(nlabels_);
      bool any = false;
      for (std::size_t l = 0; l < nlabels_; ++l) {
        const double total = e.total[l] + static_cast<double>(instances_ - e.stamp[l]) * e.weight[l];
        avg[l] = total / static_cast<double>(instances_);
        any = any || avg[l] != 0.0;
      }
      if (any) out.emplace(feature, std::move(avg));
    }
    return out;
  }

 private:
  struct Entry {
    std::vector<double> weight;
    std::vector<double> total;
    std::vector<long long> stamp;
  };
  std::size_t nlabels_;
  long long instances_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

void check_iterations(int iterations) {
  if (iterations < 1) throw rt::ValueError("iterations must be at least 1, got " + std::to_string(iterations));
}

// ---- Model files -----------------------------------------------------------------

std::string escape_feature(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape_feature(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    if (++i == raw.size()) return std::nullopt;
    switch (raw[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

bool has_ascii_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string serialize(const WeightTable& table) {
  std::string out;
  out += MAGIC;
  out += " ";
  out += FORMAT_VERSION;
  out += " ";
  out += table.kind;
  out += "\nlabels " + std::to_string(table.labels.size()) + "\n";
  for (const auto& label : table.labels) out += label + "\n";
  // Sorted, so that the same model always gives the same bytes.
  std::vector<const std::pair<const std::string, std::vector<double>>*> rows;
  rows.reserve(table.weights.size());
  for (const auto& row : table.weights) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += "features " + std::to_string(rows.size()) + "\n";
  std::array<char, 64> buf{};
  for (const auto* row : rows) {
    out += escape_feature(row->first);
    char sep = '\t';
    for (const double w : row->second) {
      out += sep;
      sep = ' ';
      const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), w);
      out.append(buf.data(), res.ptr);
    }
    out += '\n';
  }
  out += "end\n";
  return out;
}

void write_table(const WeightTable& table, const std::filesystem::path& path) {
  rt::fsio::AtomicWriteOptions options;
  options.mode = 0644;
  rt::fsio::atomic_write(path, serialize(table), options);
}

// Reads the model file at path, which must hold a model of the given kind.
std::shared_ptr<const WeightTable> read_table(const std::filesystem::path& path, std::string_view kind) {
  const std::string name = path.string();
  // The header is checked on a short prefix first: a foreign binary (LTP's own
  // model files run to tens of megabytes) is refused without being read whole.
  const std::string prefix = rt::fsio::read_file_prefix(path, MAGIC.size() + 1);
  if (prefix != std::string(MAGIC) + " ") {
    throw rt::ValueError(name + " is not a kavri perceptron model file (the file must start with \"" +
                         std::string(MAGIC) + " " + std::string(FORMAT_VERSION) +
                         "\"); LTP's published model files are not readable by this build");
  }
  const std::string data = rt::fsio::read_file(path);
  std::size_t pos = 0;
  std::size_t line_no = 0;
  const auto fail = [&](const std::string& what) -> void {
    throw rt::ValueError(name + ":" + std::to_string(line_no) + ": " + what);
  };
  const auto next_line = [&]() -> std::string_view {
    ++line_no;
    if (pos >= data.size()) fail("unexpected end of file (the model file is truncated)");
    const std::size_t end = data.find('\n', pos);
    if (end == std::string::npos) fail("unexpected end of file (the model file is truncated)");
    std::string_view line(data.data() + pos, end - pos);
    pos = end + 1;
    return line;
  };
  const auto count_after = [&](std::string_view line, std::string_view keyword) -> std::size_t {
    const std::string head = std::string(keyword) + " ";
    std::size_t value = 0;
    if (!line.starts_with(head)) fail("expected \"" + head + "<count>\"");
    const std::string_view digits = line.substr(head.size());
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
      fail("bad count in \"" + std::string(line) + "\"");
    }
    return value;
  };

  const auto header = rt::text::split(next_line(), " ");
  if (header.size() != 3 || header[0] != MAGIC) fail("bad header line");
  if (header[1] != FORMAT_VERSION) {
    fail("unsupported model file version " + header[1] + " (this build reads version " +
         std::string(FORMAT_VERSION) + ")");
  }
  if (header[2] != KIND_CWS && header[2] != KIND_POS) fail("unknown model kind \"" + header[2] + "\"");
  if (header[2] != kind) {
    fail("this is a " + header[2] + " model, not a " + std::string(kind) + " model");
  }

  auto table = std::make_shared<WeightTable>();
  table->kind = std::string(kind);
  const std::size_t nlabels = count_after(next_line(), "labels");
  if (nlabels == 0) fail("a model needs at least one label");
  for (std::size_t i = 0; i < nlabels; ++i) {
    const std::string label(next_line());
    if (label.empty() || has_ascii_space(label)) fail("bad label \"" + label + "\"");
    if (std::find(table->labels.begin(), table->labels.end(), label) != table->labels.end()) {
      fail("duplicate label \"" + label + "\"");
    }
    table->labels.push_back(label);
  }
  if (kind == KIND_CWS && table->labels != cws_labels()) fail("a cws model's labels must be B, M, E, S");

  const std::size_t nfeatures = count_after(next_line(), "features");
  table->weights.reserve(std::min<std::size_t>(nfeatures, data.size() / 4 + 1));
  for (std::size_t i = 0; i < nfeatures; ++i) {
    const std::string_view line = next_line();
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) fail("expected \"<feature>\\t<weights>\"");
    auto feature = unescape_feature(line.substr(0, tab));
    if (!feature) fail("bad escape in feature name");
    std::vector<double> weights;
    weights.reserve(nlabels);
    std::string_view rest = line.substr(tab + 1);
    while (true) {
      const std::size_t space = rest.find(' ');
      const std::string_view token = rest.substr(0, space);
      double w = 0.0;
      const auto res = std::from_chars(token.data(), token.data() + token.size(), w);
      if (token.empty() || res.ec != std::errc() || res.ptr != token.data() + token.size()) {
        fail("bad weight \"" + std::string(token) + "\"");
      }
      weights.push_back(w);
      if (space == std::string_view::npos) break;
      rest = rest.substr(space + 1);
    }
    if (weights.size() != nlabels) {
      fail(std::to_string(weights.size()) + " weights for " + std::to_string(nlabels) + " labels");
    }
    if (!table->weights.emplace(std::move(*feature), std::move(weights)).second) fail("duplicate feature");
  }
  if (next_line() != "end") fail("expected \"end\"");
  if (pos != data.size()) {
    ++line_no;
    fail("unexpected data after \"end\"");
  }
  return table;
}

}  // namespace

CharacterType character_type(char32_t c) noexcept {
  if ((c >= U'0' && c <= U'9') || (c >= 0xFF10 && c <= 0xFF19)) return CharacterType::Digit;
  if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xFF21 && c <= 0xFF3A) ||
      (c >= 0xFF41 && c <= 0xFF5A)) {
    return CharacterType::Roman;
  }
  if (c >= 0x3040 && c <= 0x309F) return CharacterType::Hiragana;
  if ((c >= 0x30A0 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF)) return CharacterType::Katakana;
  if (text::is_cjk_ideograph(c) || c == 0x3007 || (c >= 0x20000 && c <= 0x3134F)) return CharacterType::Kanji;
  return CharacterType::Other;
}

// ---- CWSModel --------------------------------------------------------------------

CWSModel CWSModel::load(const std::filesystem::path& path) {
  CWSModel model;
  model.table_ = read_table(path, KIND_CWS);
  return model;
}

CWSModel CWSModel::train(const std::vector<std::vector<std::string>>& sentences, int iterations) {
  check_iterations(iterations);
  struct Example {
    std::vector<std::vector<std::string>> features;
    std::vector<std::size_t> gold;
  };
  std::vector<Example> examples;
  for (const auto& sentence : sentences) {
    std::vector<std::u32string> words;
    std::u32string chars;
    for (const auto& w : sentence) {
      std::u32string cps = text::to_u32(w);
      if (cps.empty()) continue;
      chars += cps;
      words.push_back(std::move(cps));
    }
    if (chars.empty()) continue;
    examples.push_back({cws_features(chars), gold_cws_labels(words)});
  }
  AveragedWeights weights(CWS_LABELS);
  const auto lookup = [&](const std::string& f) { return weights.find(f); };
  for (int it = 0; it < iterations; ++it) {
    for (const auto& ex : examples) {
      const std::vector<bool> no_cuts(ex.features.size(), false);
      const auto guess = decode_cws(ex.features, no_cuts, lookup);
      for (std::size_t i = 0; i < guess.size(); ++i) {
        const std::size_t gold = ex.gold[i];
        if (guess[i] != gold) {
          for (const auto& f : ex.features[i]) {
            weights.update(f, gold, 1.0);
            weights.update(f, guess[i], -1.0);
          }
        }
        const std::optional<std::size_t> gold_prev = i > 0 ? std::optional(ex.gold[i - 1]) : std::nullopt;
        const std::optional<std::size_t> guess_prev = i > 0 ? std::optional(guess[i - 1]) : std::nullopt;
        if (gold_prev != guess_prev || gold != guess[i]) {
          weights.update(transition_feature(gold_prev), gold, 1.0);
          weights.update(transition_feature(guess_prev), guess[i], -1.0);
        }
      }
      weights.next_instance();
    }
  }
  auto table = std::make_shared<WeightTable>();
  table->kind = std::string(KIND_CWS);
  table->labels = cws_labels();
  table->weights = weights.averaged();
  CWSModel model;
  model.table_ = std::move(table);
  return model;
}

void CWSModel::save(const std::filesystem::path& path) const { write_table(*table_, path); }

void CWSModel::enable_type_cut_d(CharacterType first, CharacterType second) {
  for (const auto& pair : {std::pair(first, second), std::pair(second, first)}) {
    if (std::find(type_cuts_.begin(), type_cuts_.end(), pair) == type_cuts_.end()) type_cuts_.push_back(pair);
  }
}

std::vector<std::string> CWSModel::predict(std::string_view input) const {
  const std::u32string chars = text::to_u32(text::decode_utf8(input));
  if (chars.empty()) return {};
  std::vector<bool> cut_before(chars.size(), false);
  if (!type_cuts_.empty()) {
    for (std::size_t i = 1; i < chars.size(); ++i) {
      const auto pair = std::pair(character_type(chars[i - 1]), character_type(chars[i]));
      cut_before[i] = std::find(type_cuts_.begin(), type_cuts_.end(), pair) != type_cuts_.end();
    }
  }
  const WeightTable& table = *table_;
  const auto labels =
      decode_cws(cws_features(chars), cut_before, [&](const std::string& f) { return table.find(f); });
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    append_cp(word, chars[i]);
    if (labels[i] == E || labels[i] == S) words.push_back(std::exchange(word, {}));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// ---- POSModel --------------------------------------------------------------------

POSModel POSModel::load(const std::filesystem::path& path) {
  POSModel model;
  model.table_ = read_table(path, KIND_POS);
  return model;
}

POSModel POSModel::train(const std::vector<std::vector<std::pair<std::string, std::string>>>& sentences,
                         int iterations) {
  check_iterations(iterations);
  auto table = std::make_shared<WeightTable>();
  table->kind = std::string(KIND_POS);
  std::unordered_map<std::string, std::size_t> label_index;
  for (const auto& sentence : sentences) {
    for (const auto& [word, tag] : sentence) {
      if (tag.empty() || has_ascii_space(tag)) throw rt::ValueError("bad POS tag \"" + tag + "\"");
      if (label_index.try_emplace(tag, table->labels.size()).second) table->labels.push_back(tag);
    }
  }
  if (table->labels.empty()) throw rt::ValueError("no tagged words to train on");
  const std::size_t nlabels = table->labels.size();
  AveragedWeights weights(nlabels);
  const auto lookup = [&](const std::string& f) { return weights.find(f); };
  for (int it = 0; it < iterations; ++it) {
    for (const auto& sentence : sentences) {
      std::vector<std::string> words;
      words.reserve(sentence.size());
      for (const auto& pair : sentence) words.push_back(pair.first);
      std::string prev(NO_TAG);
      std::string prev2(NO_TAG);
      for (std::size_t i = 0; i < words.size(); ++i) {
        const auto features = pos_features(words, i, prev, prev2);
        const std::size_t guess = best_label(features, nlabels, lookup);
        const std::size_t gold = label_index.at(sentence[i].second);
        if (guess != gold) {
          for (const auto& f : features) {
            weights.update(f, gold, 1.0);
            weights.update(f, guess, -1.0);
          }
        }
        weights.next_instance();
        prev2 = std::exchange(prev, table->labels[guess]);
      }
    }
  }
  table->weights = weights.averaged();
  POSModel model;
  model.table_ = std::move(table);
  return model;
}

void POSModel::save(const std::filesystem::path& path) const { write_table(*table_, path); }

const std::vector<std::string>& POSModel::labels() const { return table_->labels; }

std::vector<std::string> POSModel::predict(const std::vector<std::string>& words) const {
  const WeightTable& table = *table_;
  const auto lookup = [&](const std::string& f) { return table.find(f); };
  std::vector<std::string> tags;
  tags.reserve(words.size());
  std::string_view prev = NO_TAG;
  std::string_view prev2 = NO_TAG;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::size_t best = best_label(pos_features(words, i, prev, prev2), table.labels.size(), lookup);
    tags.push_back(table.labels[best]);
    prev2 = prev;
    prev = table.labels[best];
  }
  return tags;
}

}  // namespace kavri::ltp_extension::perceptron
