/*
 * Follows model-written code to ranked keywords and phrases, testing the stages alone and then end
 * to end. The extractors, which walk a syntax tree or run regexes over text, fill a list of
 * numbered names and a list of dotted phrases. Ranking then splits names into atoms, orders them
 * with the lower number first, drops noise and duplicates, and caps the result. The top-level
 * extraction picks tree or text by language and turns to text when the walk fails; sanitizing is a
 * separate entry point that works on ready keyword lists.
 */
#include "kavri/rank/code_identifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/rank/code_grammars.h"
#include "kavri/rt/log.h"

namespace kavri::code_identifiers {
namespace {

using Strings = std::vector<std::string>;

// Holds the two outputs that the extractors fill by reference, before any ranking or deduplication
// has touched them.
struct Collected {
  Tagged tagged;
  Phrases phrases;
};

// The syntax-tree walk over `code` parsed with the real grammar of `language`.
Collected walk(const std::string& language, const std::string& code) {
  const code_grammars::Parser parser = code_grammars::get_parser(language);
  EXPECT_TRUE(parser) << language;
  Collected out;
  // EXPECT_TRUE only records the failure, and ASSERT_TRUE cannot be used in a function that
  // returns a value, so this return keeps a null parser away from the parse call.
  if (!parser) return out;
  TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, code.data(), static_cast<std::uint32_t>(code.size()));
  // Nodes point into the tree and hold byte offsets instead of text, so the source goes along with
  // the root and the tree is freed only after the walk.
  detail::extract_ast_identifiers(ts_tree_root_node(tree), code, out.tagged, out.phrases);
  ts_tree_delete(tree);
  return out;
}

// Needs no grammar: the regexes run over the raw text, so results depend on spelling and
// punctuation alone.
Collected fallback(const std::string& code) {
  Collected out;
  detail::extract_regex_identifiers(code, out.tagged, out.phrases);
  return out;
}

struct CollectCase {
  std::string language;  // "" for the text fallback
  std::string code;
  Tagged tagged;
  Phrases phrases;
};

// Both lists are compared whole, so a lost duplicate or an extra name fails the case, as does a
// change in the order of the tagged names. EXPECT_EQ lets the remaining cases run, and the message
// carries language and code to identify the one that failed.
void expect_collects(const std::vector<CollectCase>& cases) {
  for (const CollectCase& c : cases) {
    const Collected got = c.language.empty() ? fallback(c.code) : walk(c.language, c.code);
    EXPECT_EQ(got.tagged, c.tagged) << c.language << ": " << c.code;
    EXPECT_EQ(got.phrases, c.phrases) << c.language << ": " << c.code;
  }
}

TEST(CodeIdentifiersTest, ImportsGiveTheirPathPartsAndDottedPaths) {
  // Import parts carry the number 1, the best rank. A dotted path is also kept whole as a phrase,
  // with its own separator, so Rust keeps "::" and a relative Python import keeps its leading dot.
  expect_collects({
      {"python", "from pkg.sub import loader\n", {{1, "pkg"}, {1, "sub"}, {1, "loader"}}, {"pkg.sub"}},
      {"python", "import a.b\n", {}, {"a.b"}},
      {"python", "import os.path as osp\n", {{1, "os"}, {1, "path"}}, {"os.path"}},
      {"python", "from . import views\n", {{1, "views"}}, {"."}},
      {"python", "from .models import User\n", {{1, "models"}, {1, "User"}}, {".models"}},
      {"python", "from a.b import (c, d)\n", {}, {"a.b"}},
      {"rust", "use std::collections::HashMap;\n",
       {{1, "std"}, {1, "collections"}, {1, "HashMap"}}, {"std::collections::HashMap"}},
      {"javascript", "import React from 'react';\n", {{1, "React"}, {1, "react"}}, {}},
      {"c", "#include <stdio.h>\n", {}, {}},
      {"go", "package main\nimport \"fmt\"\n", {}, {}},
      {"go", "package main\nimport (\n\t\"fmt\"\n\t\"os\"\n)\n", {{1, "fmt"}}, {}},
  });
}

TEST(CodeIdentifiersTest, TheWalkTagsDefinitionsCallsAssignmentsDecoratorsAndTypes) {
  // The numbers rank the roles: 2 for definitions, 3 for calls and decorators, 4 for assignments
  // and 5 for types. Names may still be raw text here, such as "b()" or ": User", because cutting
  // them into atoms is left to ranking. One source name can appear several times, as app and route
  // do under the decorator.
  expect_collects({
      {"python", "client.pool.get(url)\n", {{3, "client"}, {3, "pool"}, {3, "get"}}, {"client.pool.get"}},
      // The outer call first, then the call inside its callee.
      {"python", "a.b().c()\n", {{3, "a"}, {3, "b()"}, {3, "c"}, {3, "a"}, {3, "b"}}, {"a.b().c", "a.b"}},
      {"python", "@app.route('/x')\ndef index():\n    pass\n",
       {{3, "app"}, {3, "route"}, {3, "app"}, {3, "route"}, {2, "index"}}, {"app.route", "app.route"}},
      {"rust", "fn f() { std::mem::swap(a, b); }\n", {{2, "f"}, {3, "std::mem::swap"}}, {}},
      {"python", "self.x = y\n", {{4, "y"}}, {}},
      {"python", "value = 1\n", {{4, "value"}}, {}},
      {"rust", "impl Display for Point { }\n", {{2, "Display"}, {5, "Display"}, {5, "Point"}}, {}},
      // Through the declarator chain: pointer declarator, function declarator, name.
      {"c", "int *make(void) { return 0; }\n", {{2, "make"}}, {}},
      {"go", "package main\ntype Foo struct{}\n", {{5, "type"}, {5, "Foo"}}, {}},
      {"typescript", "function f(u: User) {}\n", {{2, "f"}, {5, ": User"}, {5, "User"}}, {}},
      {"javascript", "const conn = new Pool(opts);\n", {{4, "conn"}, {3, "Pool"}}, {}},
  });
}

TEST(CodeIdentifiersTest, TheTextFallbackRunsItsFivePassesInOrder) {
  // The regexes know no grammar, so "if (x)" is tagged like a call and "def index():" gives index
  // the call number 3 instead of the 2 the tree would give. Reserved words are removed only later,
  // by ranking with a language. "total=0" counts as an assignment, but "a == b" and "items += 1"
  // do not. Quoted paths add their parts with number 6, which is why lib and util appear twice in
  // the first case.
  expect_collects({
      {"", "const x = require('./lib/util')",
       {{1, "lib"}, {1, "util"}, {3, "require"}, {6, "lib"}, {6, "util"}}, {"./lib/util"}},
      {"", "if (x) { total=0; a == b; items += 1 }", {{3, "if"}, {4, "total"}}, {}},
      {"", "def index():", {{3, "index"}}, {}},
      {"", "@app.route('/x')", {{3, "app"}, {3, "route"}, {3, "app"}, {3, "route"}}, {"app.route", "app.route"}},
      {"", "open('config/settings.yaml') 'v2' 'x'",
       {{3, "open"}, {6, "config"}, {6, "settings"}, {6, "yaml"}}, {}},
      // No word boundary before the import patterns: "because" ends in "use".
      {"", "because cache", {{1, "cache"}}, {}},
  });
}

TEST(CodeIdentifiersTest, SqlPassTagsEveryIdentifierNode) {
  // Python input works here because its grammar also uses identifier nodes for names. The role of
  // a name plays no part: the object, the attribute and the assigned value all get number 2, and
  // no phrases are collected.
  const std::string code = "a.b = c\n";
  const code_grammars::Parser parser = code_grammars::get_parser("python");
  ASSERT_TRUE(parser);
  TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, code.data(), static_cast<std::uint32_t>(code.size()));
  Tagged tagged;
  detail::extract_sql_ast_identifiers(ts_tree_root_node(tree), code, tagged);
  ts_tree_delete(tree);
  EXPECT_EQ(tagged, (Tagged{{2, "a"}, {2, "b"}, {2, "c"}}));
}

TEST(CodeIdentifiersTest, AtomsComplexityAndFences) {
  // An inner hyphen survives when the whole trimmed text is a name, so " foo-bar " stays one atom,
  // while the trailing hyphen in "foo-bar-" makes it fall apart into foo and bar. Digits cannot
  // start an atom, hence "123abc" gives abc and "42" gives nothing.
  const std::vector<std::pair<std::string, Strings>> atoms = {
      {"Dict[str, int]", {"Dict", "str", "int"}}, {"a::b/c", {"a", "b", "c"}}, {"123abc", {"abc"}},
      {"42", {}},          {" foo-bar ", {"foo-bar"}}, {"foo-bar-", {"foo", "bar"}},
      {"$el.x_1", {"$el", "x_1"}}, {"  ", {}},         {"naïve_größe", {"naïve_größe"}},
  };
  for (const auto& [raw, want] : atoms) EXPECT_EQ(detail::identifier_atoms(raw), want) << raw;

  // The scores fit length plus ten for each part: connection_pool is 15 + 2 * 10 = 35, and
  // JSONParserError, read as JSON, Parser, Error, is 15 + 3 * 10 = 45. Empty parts count too, so
  // "_a_" has three and scores 3 + 30 = 33.
  const std::vector<std::pair<std::string, int>> complexity = {
      {"connection_pool", 35}, {"create_engine", 33}, {"sqlalchemy", 20},
      {"pool", 14},            {"JSONParserError", 45}, {"_a_", 33}};
  for (const auto& [name, want] : complexity) EXPECT_EQ(detail::identifier_complexity(name), want) << name;

  // The closing fence must use the same character as the opening one, yet it may be shorter and
  // carry text after it, as "~~~ tail" does against "~~~~". Blank lines inside the body are kept.
  const std::vector<std::pair<std::string, std::string>> fences = {
      {"  ```python\nx = 1\n\ny = 2\n```  \n", "x = 1\n\ny = 2"},
      {"~~~~\ncode\n~~~ tail", "code"},
      {"```\nx\n", "```\nx\n"},                // two lines: unchanged, not trimmed
      {"```\nx\n~~~", "```\nx\n~~~"},          // backticks closed by tildes
      {"```a\n```inner\n```\n```", "```inner\n```"},  // only the outer pair goes
  };
  for (const auto& [text, want] : fences) EXPECT_EQ(detail::strip_markdown_fence_wrapper(text), want) << text;
}

TEST(CodeIdentifiersTest, RankingOrdersDeduplicatesSplitsAndCaps) {
  // The number is compared before the score: sqlalchemy with number 1 and score 20 precedes
  // create_engine with number 2 and score 33. Sub-words follow after the whole names. Duplicates
  // are matched without regard to case, so pool with number 2 replaces Pool with number 3. The
  // sub-word "get" is left out, although a whole three-letter name such as Vec stays.
  const std::vector<std::pair<Tagged, Strings>> cases = {
      {{{2, "create_engine"}, {1, "sqlalchemy"}}, {"sqlalchemy", "create_engine", "create", "engine"}},
      {{{3, "getUserName"}}, {"getUserName", "User", "Name"}},
      {{{3, "Pool"}, {2, "pool"}}, {"pool"}},
      {{{3, "foo-bar"}}, {"foo-bar"}},
      {{{3, "foo-bar-"}}, {"foo", "bar"}},
      // Noise and one-letter atoms go; the best-ranked spelling wins.
      {{{3, "self.Run"}, {4, "x"}, {5, "Vec<Widget>"}, {6, "WIDGET"}}, {"Widget", "Vec"}},
  };
  for (const auto& [tagged, want] : cases) EXPECT_EQ(detail::rank_and_cap(tagged), want);

  // The language's reserved words are noise too.
  EXPECT_EQ(detail::rank_and_cap({{3, "lambda"}, {3, "fetch"}}, "python"), (Strings{"fetch"}));
  // Without a language lambda is an ordinary name, and its score of 6 + 10 puts it ahead of fetch
  // with 5 + 10.
  EXPECT_EQ(detail::rank_and_cap({{3, "lambda"}, {3, "fetch"}}), (Strings{"lambda", "fetch"}));

  Tagged thirty;
  Strings names;
  // The last two letters keep the names distinct: i = 0 ends in "aa" and i = 26 in "ab". Number,
  // length and part count are equal throughout, so ties must keep input order for the first 25 to
  // come back.
  for (int i = 0; i < 30; ++i) {
    names.push_back("fetch_item_" + std::string(1, static_cast<char>('a' + i % 26)) + static_cast<char>('a' + i / 26));
    thirty.emplace_back(3, names.back());
  }
  const Strings ranked = detail::rank_and_cap(thirty);
  EXPECT_EQ(ranked, Strings(names.begin(), names.begin() + 25));  // no sub-word displaces one
}

TEST(CodeIdentifiersTest, ExtractionChoosesTheTreeOrTheFallbackByLanguage) {
  // This text tells the two paths apart. "assert (req)" is a statement to the Python grammar but
  // looks like a call to the regexes, and HttpRequest is found only through the tree's type
  // annotation.
  const std::string typed = "def handle(req: HttpRequest) -> None:\n    assert (req)\n";
  struct Case {
    std::string code;
    std::optional<std::string> language;
    Strings keywords;
  };
  const std::vector<Case> cases = {
      // "py" resolves to python: the tree gives the definition and the type.
      {"```python\n" + typed + "```\n", "py", {"handle", "HttpRequest", "Http", "Request"}},
      // Another case is no alias: no tree, yet the Python reserved words are noise.
      {typed, "Python", {"handle"}},
      {typed, std::nullopt, {"handle", "assert"}},
      // No grammar ships for proto: the fallback runs with its reserved words as noise.
      {"service Greeter { rpc SayHello (HelloRequest) returns (HelloReply); }", "proto", {"SayHello", "Hello"}},
      {"service Greeter { rpc SayHello (HelloRequest) returns (HelloReply); }", "", {"SayHello", "returns", "Hello"}},
      // Broken UTF-8 from a model is read as the text it decodes to.
      {"load_config(\xff)", "python", {"load_config", "load", "config"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_code_identifiers(c.code, c.language).first, c.keywords) << c.code;
  }

  for (const std::string blank : {"", "  \n\t"}) {
    const auto [keywords, phrases] = extract_code_identifiers(blank, "python");
    EXPECT_TRUE(keywords.empty() && phrases.empty());
  }

  // Phrases are answered once each, even with no keyword left.
  const auto [keywords, phrases] = extract_code_identifiers("@app.route('/x')", std::nullopt);
  EXPECT_EQ(keywords, (Strings{"route", "app"}));  // the longer name ranks first
  // The fallback collects app.route twice from this input, once for the decorator and once for the
  // call, so a single phrase shows that duplicates were removed.
  EXPECT_EQ(phrases, (Strings{"app.route"}));
  const auto only_phrase = extract_code_identifiers("import a.b\n", "python");
  EXPECT_TRUE(only_phrase.first.empty());
  EXPECT_EQ(only_phrase.second, (Strings{"a.b"}));
}

TEST(CodeIdentifiersTest, GrammarsOfFurtherLanguagesFeedTheWalk) {
  // Model-written code in these languages is read through its own grammar: definition
  // names and dotted calls come from the tree (SQL through its identifier pass).
  struct Case {
    std::string language;
    std::string code;
    Strings keywords;
  };
  // Aliases such as "cs" must be resolved before the grammar lookup, which accepts exact names
  // only. In the SQL row the names share number 2, so the score decides: user_id has 7 + 20 = 27,
  // accounts 8 + 10 = 18 and email 5 + 10 = 15, with the sub-word user last.
  const std::vector<Case> cases = {
      {"cs", "using System.Text;\nclass Store { void PutValue(int key) { Cache.Flush(key); } }\n",
       {"PutValue", "Store"}},
      {"scala", "import scala.util.Try\nobject Store {\n  def putValue(key: Int): Unit = Cache.flush(key)\n}\n",
       {"scala", "util", "putValue", "Cache", "flush", "Unit", "Value"}},
      {"php", "<?php\nuse App\\Cache;\nfunction put_value($key) { Cache::flush($key); }\n", {"put_value", "value"}},
      {"lua", "local json = require('json')\nlocal function put_value(key)\n  cache.flush(key)\nend\n",
       {"put_value", "json", "value"}},
      {"sql", "SELECT user_id, email FROM accounts WHERE user_id = 1;\n", {"user_id", "accounts", "email", "user"}},
      {"zig", "const std = @import(\"std\");\npub fn putValue(key: u32) void {\n    cache.flush(key);\n}\n",
       {"putValue", "cache", "flush", "std", "Value"}},
      {"ex", "defmodule Store do\n  def put_value(key), do: Cache.flush(key)\nend\n",
       {"put_value", "Cache", "flush", "value"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_code_identifiers(c.code, c.language).first, c.keywords) << c.language;
  }
}

TEST(CodeIdentifiersTest, DeepCodeNeitherCrashesNorLosesTheFallback) {
  // A call nested thousands deep: the walk keeps no stack of its own per level.
  std::string nested;
  // The nested calls repeat the same name, which ranking merges into one keyword, and the
  // innermost x is dropped as a one-letter atom.
  for (int i = 0; i < 5000; ++i) nested += "fetch(";
  nested += "x" + std::string(5000, ')') + "\n";
  EXPECT_EQ(extract_code_identifiers(nested, "python").first, (Strings{"fetch"}));

  // A declarator chain too deep for the name search is a failed walk: the debug
  // line, then the text fallback.
  const std::string pointers = "int " + std::string(2000, '*') + "make_pool(void) { return 0; }\n";
  // The fallback message is a debug line, so the level is lowered before the call and the sink is
  // in place to receive it. The level is shared with other tests and is therefore put back
  // straight after the call.
  const rt::log::Level before = rt::log::level();
  rt::log::set_level(rt::log::Level::DEBUG);
  rt::log::CaptureSink capture;
  const auto [keywords, phrases] = extract_code_identifiers(pointers, "c");
  rt::log::set_level(before);
  EXPECT_EQ(keywords, (Strings{"make_pool", "make", "pool"}));
  bool logged = false;
  // Other records may be present; a match needs both this logger name and this exact message.
  for (const rt::log::Record& record : capture.records()) {
    logged = logged || (record.name == "kavri.code_identifiers" &&
                        record.message == "tree-sitter parse failed, falling back to regex");
  }
  EXPECT_TRUE(logged);
}

TEST(CodeIdentifiersTest, SanitizingKeepsOrderAndAtomsOnly) {
  // No scoring and no sub-words here: sqlalchemy stays ahead of JSONParser although its score of
  // 20 is below 10 + 20 = 30, and create_engine is not split. The fence entry is dropped whole, so
  // it does not leave "python" behind as a keyword.
  EXPECT_EQ(sanitize_code_identifier_keywords({"```python", "sqlalchemy.create_engine", "42", "x", "JSONParser"}),
            (Strings{"sqlalchemy", "create_engine", "JSONParser"}));
  // The first spelling wins regardless of case, so "POOL.size" adds only size. The language
  // removes lambda as a reserved word.
  EXPECT_EQ(sanitize_code_identifier_keywords({"~~~", "Pool", "pool", "POOL.size", "lambda"}, "python"),
            (Strings{"Pool", "size"}));
  // As in the ranking test, the second letter changes at i = 26 to keep the names distinct, so
  // only the cap shortens the list, and it keeps the earliest 25.
  Strings many;
  for (int i = 0; i < 40; ++i) many.push_back("name_" + std::string(1, static_cast<char>('a' + i % 26)) +
                                              std::string(1, static_cast<char>('a' + i / 26)));
  EXPECT_EQ(sanitize_code_identifier_keywords(many), Strings(many.begin(), many.begin() + 25));
}

}  // namespace
}  // namespace kavri::code_identifiers
