/*
 * Checks the path from a tokenizer.json file to sparse search terms: loading and validating a
 * vocabulary, decoding token ids to terms, and parsing response rows against that vocabulary. The
 * loading tests write JSON into a temporary tree and read it back through load_tokenizer, which
 * returns a vocabulary together with a digest of the file. The decoding and row tests skip the
 * file and build a vocabulary directly. Failures are mostly compared by their exact message, so
 * rewording an error in the library breaks these tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/text/sparse_encoder/sparse_encoder.h"
#include "scoped_env.h"
#include "test_files.h"

namespace kavri::sparse_encoder::detail {
namespace {

using test_support::TempTree;

// Only rt::ValueError is turned into text; another exception type escapes and fails the test. A
// call that returns normally yields a marker that equals none of the expected messages, so a
// missing error shows up as a plain string mismatch.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const rt::ValueError& e) {
    return e.what();
  }
  return "<no ValueError>";
}

// extra_model is spliced in after the vocab, still inside the model object, while extra_doc lands
// after the model has closed. Each non-empty argument must therefore begin with its own comma, or
// the JSON no longer parses.
std::string wordpiece(const std::string& extra_model = "", const std::string& extra_doc = "") {
  return R"({"model": {"type": "WordPiece", "vocab": {"[CLS]": 0, "hello": 1, "##ing": 2})" + extra_model + "}" +
         extra_doc + "}";
}

TEST(SparseTokenizerLoad, RejectsMalformedFilesWithTheirMessage) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // A valid BPE model body without its outer braces. Since the model itself is acceptable, the
  // cases using it depend only on what stands beside the model.
  const std::string bpe_vocab = R"("type": "BPE", "vocab": {"Ġhello": 0})";
  // Ids are judged by JSON type as well as by value: 2.0 is refused although it is integral, and
  // true is not read as 1. The WordLevel case with id -1 has two faults and expects the vocabulary
  // message, which fixes the order of the checks. For BPE, a ByteLevel entry counts only as a type
  // within pre_tokenizer, not in the decoder or as a pattern.
  const std::vector<Case> cases = {
      {"not json", "{\"model\": ", "sparse tokenizer is not valid tokenizer.json"},
      {"not utf-8", "{\"model\": {\"type\": \"WordPiece\", \"vocab\": {\"\xff\": 0}}}",
       "sparse tokenizer is not valid tokenizer.json"},
      {"document not an object", "[]", "sparse tokenizer has no model object"},
      {"model not an object", R"({"model": []})", "sparse tokenizer has no model object"},
      {"unigram vocab array", R"({"model": {"type": "Unigram", "vocab": [["a", 0.0]]}})",
       "sparse tokenizer has no vocabulary"},
      {"empty vocab", R"({"model": {"type": "WordPiece", "vocab": {}}})", "sparse tokenizer has no vocabulary"},
      {"id true", R"({"model": {"type": "WordPiece", "vocab": {"a": true}}})",
       "sparse tokenizer vocabulary is malformed"},
      {"id 1.5", R"({"model": {"type": "WordPiece", "vocab": {"a": 1.5}}})",
       "sparse tokenizer vocabulary is malformed"},
      {"id -1", R"({"model": {"type": "WordPiece", "vocab": {"a": -1}}})", "sparse tokenizer vocabulary is malformed"},
      {"id 2.0", R"({"model": {"type": "WordPiece", "vocab": {"a": 2.0}}})",
       "sparse tokenizer vocabulary is malformed"},
      {"duplicate ids", R"({"model": {"type": "WordPiece", "vocab": {"a": 7, "b": 7}}})",
       "sparse tokenizer contains duplicate token ids"},
      {"bad vocab, type judged last", R"({"model": {"type": "WordLevel", "vocab": {"a": -1}}})",
       "sparse tokenizer vocabulary is malformed"},
      {"added_tokens null", wordpiece("", R"(, "added_tokens": null)"), "sparse tokenizer added_tokens is malformed"},
      {"added token not an object", wordpiece("", R"(, "added_tokens": [3])"),
       "sparse tokenizer added_tokens is malformed"},
      {"special id as text", wordpiece("", R"(, "added_tokens": [{"id": "3", "special": true}])"),
       "sparse tokenizer special token id is malformed"},
      {"special id missing", wordpiece("", R"(, "added_tokens": [{"special": true}])"),
       "sparse tokenizer special token id is malformed"},
      {"prefix empty", wordpiece(R"(, "continuing_subword_prefix": "")"), "WordPiece continuation prefix is malformed"},
      {"prefix null", wordpiece(R"(, "continuing_subword_prefix": null)"),
       "WordPiece continuation prefix is malformed"},
      {"bpe null pre_tokenizer", "{\"model\": {" + bpe_vocab + "}, \"pre_tokenizer\": null}",
       "unsupported sparse tokenizer structure"},
      {"bpe metaspace only", "{\"model\": {" + bpe_vocab + "}, \"pre_tokenizer\": {\"type\": \"Metaspace\"}}",
       "unsupported sparse tokenizer structure"},
      {"bytelevel only in decoder", "{\"model\": {" + bpe_vocab + "}, \"decoder\": {\"type\": \"ByteLevel\"}}",
       "unsupported sparse tokenizer structure"},
      {"bytelevel as a name, not a type",
       "{\"model\": {" + bpe_vocab + "}, \"pre_tokenizer\": {\"type\": \"Split\", \"pattern\": \"ByteLevel\"}}",
       "unsupported sparse tokenizer structure"},
      {"wordlevel", R"({"model": {"type": "WordLevel", "vocab": {"a": 0}}})", "unsupported sparse tokenizer structure"},
      {"no type", R"({"model": {"vocab": {"a": 0}}})", "unsupported sparse tokenizer structure"},
  };
  TempTree tree("sparse-vocab");
  for (const Case& c : cases) {
    // Every case reuses the same file name, so each load has to see the text just written and not
    // a result remembered for that path.
    const std::string path = tree.write("tokenizer.json", c.text);
    // Many cases share one message, so the case name is what identifies a failing row.
    EXPECT_EQ(message_of([&] { load_tokenizer(path); }), c.message) << c.name;
  }
  // The parse failure travels as the cause.
  const std::string path = tree.write("tokenizer.json", "{");
  try {
    load_tokenizer(path);
    // Without this line a load that succeeds would skip the catch block and the test would pass
    // unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const rt::ValueError& e) {
    // rethrow_if_nested does nothing when the exception carries no nested one, so this also fails
    // if the loader throws a bare ValueError.
    EXPECT_THROW(std::rethrow_if_nested(e), rt::json_text::JSONDecodeError);
  }
  // Blank means empty or white space only, and gets its own message instead of a file error.
  for (const char* blank : {"", "   ", "\t\n"}) {
    EXPECT_EQ(message_of([&] { load_tokenizer(blank); }), "sparse tokenizer path is not configured") << blank;
  }
}

TEST(SparseTokenizerLoad, ReadsWordPieceAndByteLevelBpeAndFingerprintsTheBytes) {
  TempTree tree("sparse-vocab");
  // Four added tokens tell the rules apart. Only a literal true marks a token special, so the
  // entry with "special": 1 is passed over and its id of -5 is not rejected. Ids 0 and 9 remain;
  // id 1 is explicitly not special.
  const std::string wp_text = wordpiece(
      "", R"(, "added_tokens": [{"id": 0, "special": true}, {"id": -5, "special": 1}, {"id": 9, "special": true},)"
          R"( {"id": 1, "special": false}])");
  const auto [wp, wp_digest] = load_tokenizer(tree.write("wp.json", wp_text));
  EXPECT_EQ(wp.kind, "wordpiece");
  // The model names no continuing_subword_prefix here, so this is the default. An explicit null or
  // empty string is an error instead.
  EXPECT_EQ(wp.continuation_prefix, "##");
  EXPECT_EQ(wp.special_ids, (std::set<std::int64_t>{0, 9}));  // 9 need not be in the vocabulary
  // Special id 9 does not add an entry: the map holds just the three vocab tokens.
  EXPECT_EQ(wp.by_id.size(), 3u);
  EXPECT_EQ(wp.by_id.at(2), "##ing");
  EXPECT_EQ(wp_digest, rt::digest::sha256_hex(wp_text));

  // The same document with other white space: the same vocabulary, another digest.
  const std::string spaced = rt::json_text::dumps_indent(rt::json_text::loads(wp_text), 4);
  const auto [wp2, wp2_digest] = load_tokenizer(tree.write("wp2.json", spaced));
  EXPECT_EQ(wp2.by_id, wp.by_id);
  EXPECT_EQ(wp2.special_ids, wp.special_ids);
  EXPECT_NE(wp2_digest, wp_digest);

  const auto custom = load_tokenizer(tree.write("c.json", wordpiece(R"(, "continuing_subword_prefix": "@@")"))).first;
  EXPECT_EQ(custom.continuation_prefix, "@@");

  // ByteLevel sits inside a Sequence next to a Split, which shows that the search goes into nested
  // pre-tokenizers.
  const std::string bpe = R"({"model": {"type": "BPE", "vocab": {"Ġhello": 0}}, "pre_tokenizer": )"
                          R"({"type": "Sequence", "pretokenizers": [{"type": "Split"}, {"type": "ByteLevel"}]}})";
  const auto bb = load_tokenizer(tree.write("bpe.json", bpe)).first;
  EXPECT_EQ(bb.kind, "byte_bpe");
  EXPECT_EQ(bb.continuation_prefix, "");
  EXPECT_TRUE(bb.special_ids.empty());  // no added_tokens member
}

TEST(SparseTokenizerLoad, PathsAreExpandedButNotTrimmedAndReadErrorsPassUnchanged) {
  TempTree tree("sparse-vocab");
  tree.write("tok.json", wordpiece());
  // Points the home directory at the temporary tree, so that "~/tok.json" names the file written
  // above.
  testing::ScopedEnv home("HOME", tree.root().string());
  EXPECT_EQ(load_tokenizer("~/tok.json").first.kind, "wordpiece");
  // The leading space stays part of the path, so a different, absent file is looked up. Only
  // wholly blank paths are treated as unset.
  EXPECT_THROW(load_tokenizer(" " + tree.path("tok.json")), rt::FileNotFoundError);
  EXPECT_THROW(load_tokenizer(tree.root().string()), rt::IsADirectoryError);
  EXPECT_THROW(load_tokenizer("~no-such-user-kavri/tok.json"), rt::RuntimeError);
}

TokenizerVocabulary vocabulary(std::string kind, std::string prefix,
                               std::unordered_map<std::int64_t, std::string> by_id,
                               std::set<std::int64_t> special = {}) {
  // The initializer is positional and follows the struct's member order, not this function's
  // parameter order. kind and prefix are both strings, so swapping them would still compile.
  return TokenizerVocabulary{std::move(by_id), std::move(special), std::move(kind), std::move(prefix)};
}

TEST(SparseTermDecoding, KeepsOnlyWholeLexicalTokens) {
  // Id 10 is both in the vocabulary and special, while 99 is special only. Both must decode to no
  // term, so a special id needs no vocabulary entry.
  const auto wp = vocabulary("wordpiece", "##",
                             {{1, "Hello"}, {2, "##ing"}, {3, "[tag]"}, {4, "["}, {5, "foo_bar"}, {6, "_"},
                              {7, "2024"}, {8, "naïve"}, {9, "can't"}, {10, "[CLS]"}, {11, "ÉCOLE"}, {12, "a+b"},
                              {13, "__init__"}, {14, "²"}},
                             {10, 99});
  // Terms come out lower-cased beyond ASCII too, as "ÉCOLE" to "école". An underscore is fine
  // within a term, but "_" alone is not one; an apostrophe or plus sign rules the whole token out.
  const std::vector<std::pair<std::int64_t, std::optional<std::string>>> wp_cases = {
      {1, "hello"},  {2, std::nullopt}, {3, std::nullopt}, {4, std::nullopt}, {5, "foo_bar"},
      {6, std::nullopt}, {7, "2024"},  {8, "naïve"},      {9, std::nullopt}, {10, std::nullopt},
      {11, "école"}, {12, std::nullopt}, {13, "__init__"}, {14, "²"},         {99, std::nullopt}};
  for (const auto& [id, term] : wp_cases) EXPECT_EQ(decode_term(wp, id), term) << id;

  // Another prefix: its pieces and "##" pieces are both inside words.
  const auto other = vocabulary("wordpiece", "@@", {{1, "@@ing"}, {2, "##ed"}, {3, "word"}});
  EXPECT_EQ(decode_term(other, 1), std::nullopt);
  EXPECT_EQ(decode_term(other, 2), std::nullopt);
  EXPECT_EQ(decode_term(other, 3), "word");

  // In byte-level vocabularies Ġ stands for a leading space and so marks the start of a word.
  // Plain "hello" without it is a piece from inside a word and gives no term, while "Ġhello" gives
  // "hello".
  const auto bpe = vocabulary("byte_bpe", "", {{1, "Ġhello"}, {2, "ĠHello"}, {3, "hello"}, {4, "Ġ"}, {5, "Ġ123"},
                                               {6, "ĠÃ©"}, {7, "Ġdon't"}});
  const std::vector<std::pair<std::int64_t, std::optional<std::string>>> bpe_cases = {
      {1, "hello"}, {2, "hello"}, {3, std::nullopt}, {4, std::nullopt}, {5, "123"}, {6, std::nullopt},
      {7, std::nullopt}};
  for (const auto& [id, term] : bpe_cases) EXPECT_EQ(decode_term(bpe, id), term) << id;

  // Id 500 is neither in the vocabulary nor special, so it is an error, unlike 99 above, which
  // quietly gives no term.
  EXPECT_EQ(message_of([&] { decode_term(wp, 500); }), "sparse response token id is outside tokenizer vocabulary");
}

TEST(SparseResponseRows, AcceptsOneStrictVectorPerWindow) {
  const auto vocab = vocabulary("wordpiece", "##", {{5, "five"}, {6, "six"}});
  using Pairs = std::vector<std::pair<std::int64_t, double>>;
  // rows is the number of input windows the response must answer, one vector for each.
  const auto parse = [&](const std::string& text, std::size_t rows) {
    return parse_sparse_rows(rt::json_text::loads(text), vocab, rows);
  };
  // The windows are flattened in order without merging: id 5 appears twice because it occurs in
  // two windows. A repeated id is an error only within one vector.
  EXPECT_EQ(parse(R"([[{"index": 5, "value": 0.5}], [{"index": 5, "value": 0.7}, {"index": 6, "value": 1e-3}]])", 2),
            (Pairs{{5, 0.5}, {5, 0.7}, {6, 0.001}}));
  // A window with no terms is valid and adds nothing to the result.
  EXPECT_EQ(parse("[[]]", 1), Pairs{});

  struct Case {
    std::string text;
    std::size_t rows;
    std::string message;
  };
  // Types are strict here as well: a weight of integer 1 is refused where a float is required, and
  // index 5.0 or true is no id. Items must have exactly the two members. Infinity and NaN expect
  // the weight message, so the JSON reader has to let them through to that check.
  const std::vector<Case> cases = {
      {R"([[{"index": 5, "value": 0.5}]])", 2, "sparse response must contain one vector per input window"},
      {R"({"0": []})", 1, "sparse response must contain one vector per input window"},
      {R"([{"index": 5, "value": 0.5}])", 1, "sparse response vector is malformed"},
      {R"([[{"index": 5, "value": 0.5, "extra": 1}]])", 1, "sparse response item is malformed"},
      {R"([[{"index": 5}]])", 1, "sparse response item is malformed"},
      {R"([[[5, 0.5]]])", 1, "sparse response item is malformed"},
      {R"([[{"index": 7, "value": 0.5}]])", 1, "sparse response token id is invalid"},
      {R"([[{"index": 5.0, "value": 0.5}]])", 1, "sparse response token id is invalid"},
      {R"([[{"index": true, "value": 0.5}]])", 1, "sparse response token id is invalid"},
      {R"([[{"index": -5, "value": 0.5}]])", 1, "sparse response token id is invalid"},
      {R"([[{"index": 5, "value": 0.5}, {"index": 5, "value": 0.7}]])", 1,
       "sparse response contains duplicate token ids"},
      {R"([[{"index": 5, "value": 1}]])", 1, "sparse response weight must be a finite positive float"},
      {R"([[{"index": 5, "value": 0.0}]])", 1, "sparse response weight must be a finite positive float"},
      {R"([[{"index": 5, "value": -0.5}]])", 1, "sparse response weight must be a finite positive float"},
      {R"([[{"index": 5, "value": Infinity}]])", 1, "sparse response weight must be a finite positive float"},
      {R"([[{"index": 5, "value": NaN}]])", 1, "sparse response weight must be a finite positive float"},
      {R"([[{"index": 5, "value": "0.5"}]])", 1, "sparse response weight must be a finite positive float"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of([&] { parse(c.text, c.rows); }), c.message) << c.text;
}

TEST(SparseByteLevelSearch, FindsTheTypeAtAnyDepth) {
  // A match needs a "type" member whose value is "ByteLevel"; the string under another key or as a
  // bare array element does not count, and null simply gives false.
  const auto has = [](const char* text) { return contains_byte_level(rt::json_text::loads(text)); };
  EXPECT_TRUE(has(R"({"type": "ByteLevel"})"));
  EXPECT_TRUE(has(R"([{"a": {"b": [{"type": "ByteLevel"}]}}])"));
  EXPECT_FALSE(has(R"({"name": "ByteLevel"})"));
  EXPECT_FALSE(has(R"(["ByteLevel"])"));
  EXPECT_FALSE(has("null"));
}

}  // namespace
}  // namespace kavri::sparse_encoder::detail
