// Raw-query and generated-keyword stoplists and the filters that apply them.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kavri/text/code_keywords.h"
#include "kavri/text/nlp/lru.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/text/tokenizer_utils.h"

namespace kavri::nlp {
namespace {

// Decides which terms are too common to be useful as keywords, at two levels of strictness. Raw
// query tokens are looked up one at a time by is_stopword, in the caller's list or in the built-in
// one. Generated keywords are tested as a whole and then token by token against a wider set, which
// generated_keyword_stopwords merges from the raw list, the tables below and the
// programming-language keywords. That merged set is kept in a memo keyed by the content of the raw
// list, so repeated checks with equal lists share one set. Throughout, a null list means the
// built-in one, while an empty list means no raw terms at all.
constexpr std::string_view BUILTIN_STOPWORDS[] = {
      "a", "an", "and", "are", "at", "be", "been", "but",
      "by", "did", "do", "does", "for", "from", "had", "has",
      "have", "he", "i", "if", "in", "is", "it", "its",
      "me", "my", "no", "not", "of", "on", "or", "our",
      "she", "so", "than", "that", "the", "them", "these", "they",
      "this", "those", "to", "too", "very", "was", "we", "were",
      "will", "with", "would", "you", "your",
      "上", "不", "为什么", "也", "了", "人", "什么", "从",
      "会", "但是", "你", "到", "去", "可以", "和", "因为",
      "在", "如何", "如果", "对", "就", "已经", "应该", "很",
      "怎么", "我", "所以", "是", "有", "没有", "的", "着",
      "能", "虽然", "要", "说", "这", "那", "都",
};

// Feeds only the merged set for generated keywords, so a word such as "value" is filtered there
// but survives the built-in raw-query list. Contractions appear with and without the apostrophe
// ("can't", "cant") because lookups are exact. Overlap with the other tables does no harm, since
// the merge inserts into a set.
constexpr std::string_view GENERATED_ENGLISH_STOPWORDS[] = {
      "a", "able", "about", "above", "according", "accordingly", "across", "actually",
      "after", "afterwards", "again", "against", "ain't", "all", "allow", "allows",
      "almost", "alone", "along", "already", "also", "although", "always", "am",
      "among", "amongst", "amount", "an", "and", "another", "any", "anybody",
      "anyhow", "anyone", "anything", "anyway", "anyways", "anywhere", "apart", "appear",
      "appreciate", "appropriate", "are", "aren't", "arent", "around", "as", "aside",
      "ask", "asking", "associated", "at", "available", "away", "awfully", "back",
      "be", "became", "because", "become", "becomes", "becoming", "been", "before",
      "beforehand", "behind", "being", "believe", "below", "beside", "besides", "best",
      "better", "between", "beyond", "bill", "brief", "but", "by", "came",
      "can", "can't", "cannot", "cant", "cause", "causes", "certain", "certainly",
      "changes", "clearly", "co", "com", "come", "comes", "con", "concerning",
      "consequently", "consider", "considering", "contain", "containing", "contains", "corresponding", "could",
      "couldn't", "couldnt", "course", "currently", "d", "de", "definitely", "describe",
      "described", "despite", "detail", "did", "didn't", "didnt", "different", "do",
      "does", "doesn't", "doesnt", "doing", "don't", "done", "dont", "down",
      "downwards", "due", "during", "each", "edu", "eg", "eight", "either",
      "eleven", "else", "elsewhere", "empty", "enough", "entirely", "especially", "et",
      "etc", "even", "ever", "every", "everybody", "everyone", "everything", "everywhere",
      "ex", "exactly", "example", "except", "far", "few", "fifteen", "fifth",
      "fifty", "fill", "find", "fire", "first", "five", "followed", "following",
      "follows", "for", "former", "formerly", "forth", "forty", "found", "four",
      "from", "front", "full", "further", "furthermore", "get", "gets", "getting",
      "give", "given", "gives", "go", "goes", "going", "gone", "got",
      "greetings", "had", "hadn't", "hadnt", "happen", "happens", "hardly", "has",
      "hasn't", "hasnt", "have", "haven't", "havent", "having", "he", "he's",
      "hello", "help", "hence", "her", "here", "here's", "hereafter", "hereby",
      "herein", "hereupon", "hers", "herself", "hi", "him", "himself", "his",
      "how", "howbeit", "however", "hundred", "i", "i'd", "i'll", "i'm",
      "i've", "ie", "if", "ignored", "immediate", "in", "inasmuch", "inc",
      "indeed", "indicate", "indicated", "indicates", "inner", "insofar", "instead", "interest",
      "into", "inward", "is", "isn't", "isnt", "it", "it'd", "it'll",
      "it's", "its", "itself", "just", "keep", "keeps", "kept", "know",
      "known", "knows", "last", "lately", "later", "latter", "latterly", "least",
      "less", "lest", "let", "let's", "like", "liked", "likely", "little",
      "ll", "look", "looking", "looks", "ltd", "m", "mainly", "many",
      "may", "maybe", "me", "mean", "meanwhile", "merely", "might", "mightn't",
      "mightnt", "mill", "mine", "more", "moreover", "most", "mostly", "move",
      "much", "must", "mustn't", "mustnt", "my", "myself", "name", "namely",
      "nd", "near", "nearly", "necessary", "need", "needn't", "neednt", "needs",
      "neither", "never", "nevertheless", "new", "next", "nine", "ninety", "no",
      "nobody", "non", "none", "noone", "nor", "normally", "not", "nothing",
      "novel", "now", "nowhere", "obviously", "of", "off", "often", "oh",
      "ok", "okay", "old", "on", "once", "one", "ones", "only",
      "onto", "or", "other", "others", "otherwise", "ought", "our", "ours",
      "ourselves", "out", "outside", "over", "overall", "own", "part", "particular",
      "particularly", "per", "perhaps", "placed", "please", "plus", "possible", "presumably",
      "probably", "provides", "put", "que", "quite", "rather", "rd", "re",
      "really", "reasonably", "regarding", "regardless", "regards", "relatively", "respectively", "right",
      "s", "said", "same", "saw", "say", "saying", "says", "second",
      "secondly", "see", "seeing", "seem", "seemed", "seeming", "seems", "seen",
      "self", "selves", "sensible", "sent", "serious", "seriously", "seven", "several",
      "shall", "shan't", "shant", "she", "she's", "should", "shouldn't", "shouldnt",
      "show", "side", "since", "sincere", "six", "sixty", "so", "some",
      "somebody", "somehow", "someone", "something", "sometime", "sometimes", "somewhat", "somewhere",
      "soon", "sorry", "specified", "specify", "specifying", "state", "still", "sub",
      "such", "sup", "sure", "t", "take", "taken", "tell", "ten",
      "tends", "th", "than", "thank", "thanks", "thanx", "that", "that's",
      "thats", "the", "their", "theirs", "them", "themselves", "then", "thence",
      "there", "there's", "thereafter", "thereby", "therefore", "therein", "theres", "thereupon",
      "these", "they", "they'd", "they'll", "they're", "they've", "thick", "thin",
      "third", "this", "thorough", "thoroughly", "those", "though", "three", "through",
      "throughout", "thru", "thus", "to", "together", "too", "took", "top",
      "toward", "towards", "tried", "tries", "truly", "try", "trying", "twelve",
      "twenty", "twice", "two", "un", "under", "unfortunately", "unless", "unlikely",
      "until", "unto", "up", "upon", "us", "use", "used", "useful",
      "uses", "using", "usually", "value", "various", "ve", "very", "via",
      "viz", "vs", "want", "wants", "was", "wasn't", "wasnt", "way",
      "we", "we'd", "we'll", "we're", "we've", "welcome", "well", "went",
      "were", "weren't", "werent", "what", "what's", "whatever", "whats", "when",
      "whence", "whenever", "where", "where's", "whereafter", "whereas", "whereby", "wherein",
      "whereupon", "wherever", "whether", "which", "while", "whither", "who", "who's",
      "whoever", "whole", "whom", "whose", "why", "will", "willing", "wish",
      "with", "within", "without", "won't", "wonder", "wont", "would", "wouldn't",
      "wouldnt", "yes", "yet", "you", "you'd", "you'll", "you're", "you've",
      "your", "yours", "yourself", "yourselves", "zero",
};

// Words that describe a document or a request more than its subject. Compounds such as "接口文档" need
// their own entry beside "接口" and "文档", because generated_keyword_tokens keeps an unbroken run of
// Han characters as one token.
constexpr std::string_view GENERATED_KEYWORD_EXTRA_STOPWORDS[] = {
      "about", "basics", "detail", "details", "example", "examples", "generic", "guide",
      "help", "information", "intro", "introduction", "overview", "possible", "recommended", "related",
      "summary", "tutorial",
      "一下", "一些", "一切", "一般", "上述", "下面", "为什么", "为何",
      "什么", "什么样", "信息", "关于", "其他", "其它", "具体", "内容",
      "原因", "如何", "帮助", "怎么", "怎样", "接口", "接口文档", "接口说明",
      "描述", "搜索", "文档", "方式", "方法", "有关", "查找", "查询",
      "相关", "说明", "资料", "这个", "这些", "通常", "通过", "那个",
      "那些", "问题", "需要",
};

// Compared with the whole normalized keyword, so "learn about" matches but "learn about caching"
// does not. The phrases matter where a word is missing from the tables above, as "learn" is;
// otherwise the token test would already reject the keyword. Entries must be lower case with
// single spaces to match.
const StopwordSet& generated_keyword_generic_phrases() {
  static const StopwordSet phrases = {"details about", "find information about", "find out about",
                                      "get information", "guide to", "help with", "how to", "information on",
                                      "learn about", "look up", "search for", "what is"};
  return phrases;
}

// The memo key of a raw stoplist: its sorted content, or a marker for absence.
std::string stoplist_memo_key(const StopwordSet* raw) {
  // The two leading marker bytes keep a null list apart from an empty one. They must not share a
  // key, because null brings in the built-in terms and an empty list brings in none.
  if (raw == nullptr) return std::string(1, '\x01');
  std::vector<std::string_view> terms(raw->begin(), raw->end());
  // Sorting makes the key depend on content alone, not on the order in which the set yields its
  // terms, so two equal lists share one memo entry.
  std::sort(terms.begin(), terms.end());
  std::string key(1, '\x02');
  for (std::string_view term : terms) {
    key += term;
    // The terminator keeps term boundaries in the key: without it {"ab", "c"} and {"a", "bc"}
    // would both give "abc" and share a stoplist.
    key += '\0';
  }
  return key;
}

// The memo holds shared pointers, so a caller can go on using its stoplist whatever later happens
// to the entry.
detail::LruMemo<std::shared_ptr<const StopwordSet>>& generated_memo() {
  static detail::LruMemo<std::shared_ptr<const StopwordSet>> memo(128);
  return memo;
}

}  // namespace

namespace detail {

std::string_view query_literal_edge_chars() {
  // Static storage keeps the returned view valid after the call. The escapes are curly quotes and
  // full-width or ideographic punctuation.
  static const std::string chars = "\"'`\u201c\u201d\u2018\u2019()[]{}<>.,;:!?\uff0c\u3002\uff01\uff1f\u3001\uff1b\uff1a";
  return chars;
}

// Terms go in exactly as written in the table. is_stopword normalizes only the token it looks up,
// so a new table entry must already have the form normalize_stopword_term produces, or it will
// never match.
StopwordSet load_stopwords() {
  StopwordSet out;
  for (std::string_view w : BUILTIN_STOPWORDS) out.emplace(w);
  return out;
}

std::vector<std::string> generated_keyword_tokens(std::string_view keyword) {
  // Matches either a run of ASCII letters, digits and _ + # . - or a run of Han characters;
  // anything else only separates tokens. "node.js接口文档" thus gives "node.js" and "接口文档" even
  // without a space. The pattern is compiled once, on the first call.
  static const rt::re::Pattern token_re =
      rt::re::compile("[A-Za-z0-9_+#.-]+|[\\u3400-\\u4dbf\\u4e00-\\u9fff\\uf900-\\ufaff]+");
  std::vector<std::string> out;
  for (const std::string& match : token_re.findall(keyword)) {
    // Only dots, underscores and hyphens are trimmed, so "C++." becomes "c++" and keeps its plus
    // signs. A match made up entirely of trimmed characters, such as "---", ends up empty and is
    // skipped.
    const std::string stripped = rt::text::strip(match, "._-");
    if (!stripped.empty()) out.push_back(rt::text::casefold(stripped));
  }
  return out;
}

// Tests run from cheap to costly: blank text, then text that is nothing but edge punctuation, then
// the whole keyword, then its tokens. A keyword is rejected on tokens only if every one of them is
// listed, so a single specific word is enough to keep a longer phrase.
bool is_generated_keyword_stopword(std::string_view keyword, const StopwordSet* raw_stopwords) {
  const std::string trimmed = rt::text::strip(keyword);
  if (trimmed.empty()) return true;
  const std::string normalized = rt::text::casefold(rt::text::strip(trimmed, query_literal_edge_chars()));
  if (normalized.empty()) return true;
  // The local shared pointer keeps the set alive for both the whole-keyword test and the lambda
  // below.
  const auto stoplist = generated_keyword_stopwords(raw_stopwords);
  if (stoplist->count(normalized) || generated_keyword_generic_phrases().count(normalized)) return true;
  const std::vector<std::string> tokens = generated_keyword_tokens(normalized);
  // Text in another script, such as Cyrillic, yields no tokens and is kept. Without this line
  // all_of would return true for the empty list and reject it.
  if (tokens.empty()) return false;
  return std::all_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return stoplist->count(t) != 0; });
}

}  // namespace detail

// Built on the first call and never changed afterwards, so the reference can be held for the rest
// of the program.
const StopwordSet& ALL_STOPWORDS() {
  static const StopwordSet stopwords = detail::load_stopwords();
  return stopwords;
}

bool is_stopword(std::string_view token, const StopwordSet* stopwords) {
  const StopwordSet& effective = stopwords != nullptr ? *stopwords : ALL_STOPWORDS();
  // Blank tokens count as stop words whatever the list holds, so even an empty list makes
  // filter_stopwords remove them.
  if (rt::text::strip(token).empty()) return true;
  return effective.count(tokenizer_utils::normalize_stopword_term(token)) != 0;
}

// Order, duplicates and the original spelling survive; normalization serves only the comparison.
std::vector<std::string> filter_stopwords(const std::vector<std::string>& tokens, const StopwordSet* stopwords) {
  std::vector<std::string> out;
  for (const std::string& token : tokens) {
    if (!is_stopword(token, stopwords)) out.push_back(token);
  }
  return out;
}

// A caller's list replaces only the built-in raw terms; the English, code-keyword and extra tables
// are added in either case.
std::shared_ptr<const StopwordSet> generated_keyword_stopwords(const StopwordSet* raw_stopwords) {
  const std::string key = stoplist_memo_key(raw_stopwords);
  if (auto hit = generated_memo().get(key)) return *hit;
  auto built = std::make_shared<StopwordSet>();
  // Blank terms are skipped and the rest normalized before insertion, so unlike in is_stopword the
  // raw terms need no particular form here.
  auto add = [&](std::string_view term) {
    if (!rt::text::strip(term).empty()) built->insert(tokenizer_utils::normalize_stopword_term(term));
  };
  for (const auto& term : raw_stopwords != nullptr ? *raw_stopwords : ALL_STOPWORDS()) add(term);
  for (std::string_view term : GENERATED_ENGLISH_STOPWORDS) add(term);
  for (const auto& term : code_keywords::ALL_LANGUAGE_KEYWORDS()) add(term);
  for (std::string_view term : GENERATED_KEYWORD_EXTRA_STOPWORDS) add(term);
  // Converting to a pointer to const keeps callers from altering a set they share through the
  // memo. The move leaves built null, and add refers to built, so add must not be called after
  // this line.
  std::shared_ptr<const StopwordSet> result = std::move(built);
  generated_memo().put(key, result);
  return result;
}

// Blank and generic keywords are removed first, and the rest go through dedupe_keywords in input
// order.
std::vector<std::string> filter_generated_keyword_stopwords(const std::vector<std::string>& keywords,
                                                            const StopwordSet* raw_stopwords) {
  std::vector<std::string> kept;
  for (const std::string& keyword : keywords) {
    const std::string trimmed = rt::text::strip(keyword);
    if (trimmed.empty() || detail::is_generated_keyword_stopword(keyword, raw_stopwords)) continue;
    // Only white space is trimmed from what is kept. The edge punctuation removed inside
    // is_generated_keyword_stopword affects the test alone, so a quoted keyword that passes keeps
    // its quotes.
    kept.push_back(trimmed);
  }
  return dedupe_keywords(kept);
}

}  // namespace kavri::nlp
