// Keyword keys, script tests and the mixed-language part-of-speech pass.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kavri/text/nlp/nlp.h"
#include "kavri/text/pos_tagger.h"
#include "kavri/rt/text.h"
#include "kavri/text/segmentation.h"
#include "kavri/text/tokenizer_utils.h"

namespace kavri::nlp::detail {
namespace {

using WordTable = std::unordered_set<std::string_view>;

// Tags mixed Chinese and English text and supplies the small text tests and keys used with
// keywords. unified_pos_tag takes the segmenter's tokens, sends those marked "eng" to the English
// tagger in one batch and writes the corrected tags back into their slots; other tokens keep the
// segmenter's tag. The correction maps the Penn tag to a coarse one, then checks it against the
// word tables here, which overrule the tagger for closed word classes. The English tables are in
// lower case, so words must be lowered before a lookup.
const WordTable& auxiliary_verbs() {
  static const WordTable t = {"am",    "are",   "be",    "been",   "being", "can",   "could", "did",
                              "do",    "does",  "done",  "had",    "has",   "have",  "is",    "may",
                              "might", "must",  "shall", "should", "was",   "were",  "will",  "would"};
  return t;
}
// What remains of "ain't", "can't", "shan't" and "won't" once "n't" is removed; these stems are
// not auxiliaries themselves and need their own table.
const WordTable& negated_aux_stems() {
  static const WordTable t = {"ai", "ca", "sha", "wo"};
  return t;
}
// Used in two ways: as the part after the apostrophe in a contraction, and as stand-alone tokens
// left when a word was split at its apostrophe.
const WordTable& particle_fragments() {
  static const WordTable t = {"d", "ll", "m", "re", "s", "t", "ve"};
  return t;
}
const WordTable& pronouns() {
  static const WordTable t = {
      "he",         "her",  "hers",  "herself", "him",    "himself", "his",  "i",     "it",
      "its",        "itself", "me",  "mine",    "my",     "myself",  "our",  "ours",  "ourselves",
      "she",        "their", "theirs", "them",  "themselves", "they", "us",  "we",    "what",
      "which",      "who",  "whom",  "whose",   "you",    "your",    "yours", "yourself", "yourselves"};
  return t;
}
const WordTable& clitic_hosts() {
  static const WordTable t = {"here", "how", "let", "that", "there", "this", "when", "where", "why"};
  return t;
}
const WordTable& indefinite_pronouns() {
  static const WordTable t = {"anybody", "anyone",   "anything", "everybody", "everyone", "everything",
                              "nobody",  "nothing",  "somebody", "someone",   "something"};
  return t;
}
const WordTable& determiners() {
  static const WordTable t = {"a",     "all",     "an",      "another", "any",    "both",     "each",
                              "either", "enough", "every",   "few",     "fewer",  "fewest",   "half",
                              "least", "less",    "little",  "many",    "much",   "neither",  "no",
                              "other", "several", "some",    "such",    "that",   "the",      "these",
                              "this",  "those",   "what",    "whatever", "which", "whichever"};
  return t;
}
// Holds subordinating conjunctions such as "because" and "whether" as well, since the Penn tag IN
// covers both groups and maps to "ADP".
const WordTable& adpositions() {
  static const WordTable t = {
      "about",   "above",   "across",  "after",      "against", "along",   "although", "amid",    "among",
      "around",  "as",      "at",      "because",    "before",  "behind",  "below",    "beneath", "beside",
      "besides", "between", "beyond",  "by",         "despite", "down",    "during",   "except",  "for",
      "from",    "if",      "in",      "inside",     "into",    "lest",    "like",     "near",    "of",
      "off",     "on",      "once",    "onto",       "out",     "outside", "over",     "per",     "since",
      "than",    "that",    "though",  "through",    "throughout", "till", "to",       "toward",  "towards",
      "under",   "unless",  "unlike",  "until",      "up",      "upon",    "via",      "whereas", "whether",
      "while",   "whilst",  "with",    "within",     "without"};
  return t;
}
const WordTable& conjunctions() {
  static const WordTable t = {"and", "but", "nor", "or", "so", "yet"};
  return t;
}
constexpr std::string_view ADJ_SUFFIXES[] = {"able", "al",  "ant", "ary",  "ed",   "ent", "ful",
                                             "ible", "ic",  "ical", "ile", "ish",  "ive", "less",
                                             "like", "ory", "ous", "some", "wide", "y"};

const WordTable& cjk_nominal_verb_suffixes() {
  static const WordTable t = {"优化", "传输", "伸缩", "分析", "分类", "切分", "压缩", "去重", "处理", "存储",
                              "学习", "建模", "开发", "恢复", "扩展", "抽取", "拆分", "排序", "排查", "控制",
                              "推理", "搜索", "收敛", "映射", "标注", "校验", "检索", "测试", "清洗", "生成",
                              "监控", "管理", "维护", "编排", "编码", "编程", "编译", "聚类", "解析", "解码",
                              "训练", "设计", "评估", "识别", "诊断", "调优", "调度", "转译", "运行", "部署"};
  return t;
}

bool contains(const WordTable& table, std::string_view word) { return table.count(word) != 0; }

}  // namespace

// Blank text gives an empty key, which the de-duplication and the literal counts treat as a reason
// to skip the entry.
std::string keyword_key(std::string_view text) { return rt::text::lower(rt::text::strip(text)); }

bool is_cjk_char(char32_t ch) noexcept { return tokenizer_utils::is_cjk(ch); }

// True only if every character is CJK, so mixed text such as "API接口" fails, as does blank text.
// The loop relies on next_cp moving pos past the character it returns.
bool is_cjk_token(std::string_view token) {
  const std::string clean = rt::text::strip(token);
  if (clean.empty()) return false;
  std::size_t pos = 0;
  while (pos < clean.size()) {
    if (!is_cjk_char(rt::text::next_cp(clean, pos))) return false;
  }
  return true;
}

bool has_cjk(std::string_view text) { return tokenizer_utils::contains_cjk(text); }

// Despite the table's name, the whole token must equal an entry: "优化" passes and "性能优化" does not.
bool is_cjk_nominal_verb(std::string_view token) {
  return is_cjk_token(token) && contains(cjk_nominal_verb_suffixes(), token);
}

std::string join_tokens(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return {};
  std::string out = tokens.front();
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    // A space is added only if both neighbours are space-delimited tokens, so no space is put next
    // to a token that is not.
    if (tokenizer_utils::is_space_delimited_token(tokens[i - 1]) &&
        tokenizer_utils::is_space_delimited_token(tokens[i])) {
      out += ' ';
    }
    out += tokens[i];
  }
  return rt::text::strip(out);
}

// Expects lower-case input and splits at the last apostrophe, after turning the curly form into
// the plain one. "it's" is accepted because "it" is a pronoun; a possessive such as "server's" is
// refused, so the noun is not lost as a particle.
bool is_english_function_contraction(std::string_view lower) {
  const std::string text = rt::text::replace(lower, "\u2019", "'");
  const std::size_t apostrophe = text.rfind('\'');
  if (apostrophe == std::string::npos || apostrophe == 0) return false;
  const std::string_view host = std::string_view(text).substr(0, apostrophe);
  const std::string_view clitic = std::string_view(text).substr(apostrophe + 1);
  // Negations carry the "n" on the host side: "don't" splits into "don" and "t", and dropping the
  // "n" leaves "do". "can't" leaves "ca", found in the second table.
  if (clitic == "t" && host.ends_with('n')) {
    const std::string_view stem = host.substr(0, host.size() - 1);
    return contains(auxiliary_verbs(), stem) || contains(negated_aux_stems(), stem);
  }
  if (!contains(particle_fragments(), clitic)) return false;
  return contains(pronouns(), host) || contains(auxiliary_verbs(), host) || contains(clitic_hosts(), host);
}

// Prefix tests cover the inflected tags, such as VBD and VBG under "VB". Tags with no rule, among
// them CD and WRB, become "X".
std::string penn_to_universal(std::string_view pos) {
  if (pos == "NNP" || pos == "NNPS") return "PROPN";
  if (pos == "NN" || pos == "NNS") return "NOUN";
  if (pos == "MD") return "AUX";
  if (pos.starts_with("VB")) return "VERB";
  if (pos.starts_with("JJ")) return "ADJ";
  if (pos.starts_with("RB")) return "ADV";
  if (pos == "PRP" || pos == "PRP$" || pos == "WP" || pos == "WP$") return "PRON";
  if (pos == "IN" || pos == "TO") return "ADP";
  if (pos == "CC") return "CONJ";
  if (pos == "DT" || pos == "PDT" || pos == "WDT") return "DET";
  if (pos == "POS" || pos == "RP") return "PART";
  return "X";
}

// The order of the tests matters: fragments come before the single-letter rule, so "s" is "PART"
// while "x" is "X".
std::string normalize_english_universal(std::string_view token, std::string_view penn_pos) {
  const std::string lower = rt::text::lower(token);
  const std::string universal = penn_to_universal(penn_pos);
  if (contains(particle_fragments(), lower)) return "PART";
  if (rt::text::cp_len(lower) == 1 && rt::text::isalpha(std::string_view(lower))) return "X";
  if (is_english_function_contraction(lower)) return "PART";
  if (universal != "PROPN" && contains(indefinite_pronouns(), lower)) return "PRON";
  // From here on, a closed-class tag is believed only if the word is in the matching table;
  // otherwise the word is taken for a noun, so an unfamiliar term mistagged as a preposition still
  // counts as content.
  if (universal == "DET" && !contains(determiners(), lower)) return "NOUN";
  if (universal == "PRON" && !contains(pronouns(), lower)) return "NOUN";
  if (universal == "ADP" && !contains(adpositions(), lower)) return "NOUN";
  if (universal == "CONJ" && !contains(conjunctions(), lower)) return "NOUN";
  if (universal == "AUX" && !contains(auxiliary_verbs(), lower)) return "NOUN";
  // Auxiliaries tagged as verbs stay "VERB". Others turn into "ADJ" on a listed ending:
  // "distributed" ends in "ed" and changes, "running" matches none and remains a verb.
  if (universal == "VERB" && !contains(auxiliary_verbs(), lower)) {
    for (std::string_view suffix : ADJ_SUFFIXES) {
      if (std::string_view(lower).ends_with(suffix)) return "ADJ";
    }
  }
  return universal;
}

TaggedTokens nltk_pos_tag(const std::vector<std::string>& tokens) { return pos_tagger::pos_tag(tokens); }

TaggedTokens unified_pos_tag(std::string_view text, const config::Settings* settings) {
  TaggedTokens result = segmentation::tag(text, settings);
  std::vector<std::size_t> positions;
  std::vector<std::string> english;
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (result[i].second == "eng") {
      positions.push_back(i);
      english.push_back(result[i].first);
      // A neutral tag replaces the marker at once, so "eng" never reaches the caller even if the
      // tagger returns fewer tags than tokens.
      result[i].second.assign(1, 'X');
    }
  }
  if (english.empty()) return result;
  // The tagger sees the English words in text order but without the Chinese between them, and is
  // not called when there are none.
  const TaggedTokens penn = nltk_pos_tag(english);
  for (std::size_t k = 0; k < positions.size() && k < penn.size(); ++k) {
    auto& slot = result[positions[k]];
    slot.second = normalize_english_universal(slot.first, penn[k].second);
  }
  return result;
}

}  // namespace kavri::nlp::detail
