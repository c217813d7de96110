/*
 * Checks how raw reference strings are pulled out of source text for several languages, with no
 * file system involved. The extractor takes text alone, so one table mixes Python, JavaScript,
 * Ruby, Go and Rust snippets, and words that fit another language's pattern show up in the
 * results. The matchers compare order as well as content. Separate tests cover the length limits
 * and the splitting of import name lists.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"

namespace kavri::local_search::code_relation_helpers {
namespace {

using ::testing::ElementsAreArray;

// One snippet and the references expected from it, in the order they must come out.
struct RefsCase {
  const char* text;
  std::vector<std::string> refs;
};

TEST(CodeRelationRefs, ReadsEachSyntaxInPassOrder) {
  // Order follows the passes over the text, not the position in it: in the React case "./a" from
  // the second line precedes the bare name React from the first. Repeated references are kept
  // once. A path is cut at "#" or "//", so "./q//r" gives "./q", and what is left empty or is a
  // URL is dropped.
  const std::vector<RefsCase> cases = {
      {"from . import views, models as m\n", {".views", ".models", "."}},
      {"from .models import User, Group\n", {".models.User", ".models.Group", ".models"}},
      {"from a.b import c\n", {"a.b", "a.b.c"}},
      {"from x import y\n", {"x.y", "x"}},
      {"from .. import util\n", {"..util", ".."}},
      {"from pkg import (\n    a,\n    b,\n)\n", {"pkg"}},
      {"from m import *\n", {"m"}},
      {"from .x import a # comment\n", {".x.a", ".x"}},
      {"import os, sys.path as sp\n", {"os", "sys.path"}},
      {"from __future__ import annotations\n", {"__future__.annotations", "__future__"}},
      {"from módulo import función\n", {"módulo.función", "módulo"}},
      {"import type { Props } from './props';\n", {"./props", "type"}},
      {"import React from 'react';\nimport { a } from './a';\n", {"react", "./a", "React"}},
      {"export * from './all';\nexport { y } from \"./y\";\n", {"./all", "./y"}},
      {"const m = import('./lazy');\nconst r = require './bare';\nrequire_relative('lib/x')\n", {"lib/x"}},
      {"const q = require(\"./q//r\");\nimport './y.js#frag';\nimport '#internal';\nimport 'http://cdn/x';\n",
       {"./q", "./y.js"}},
      {"import ' ./spaced ';\nimport '(./paren)';\nimport './a b';\n", {"./spaced", "./paren"}},
      {"import \"fmt\"\nimport f \"strings\"\n", {"fmt", "f", "strings"}},
      {"import (\n\t\"fmt\"\n\tfs \"io/fs\"\n\t_ \"embed\"\n)\n", {"fmt", "io/fs", "embed"}},
      {"use crate::a::b;\nuse self::m::*;\npub use super::x;\nuse std::{io, fs};\nuse self::crate::x;\n"
       "pub(crate) use z::w;\n",
       {"a::b", "m::", "super::x", "std::", "crate::x"}},
      {"mod foo;\npub mod bar;\nmod tests {\n}\n", {"foo", "bar"}},
      {"import './a';\nimport './a';\nfrom x import y\nfrom x import y\n", {"./a", "x.y", "x"}},
      {"nothing to see here", {}},
  };
  for (const auto& c : cases) EXPECT_THAT(code_relation_refs(c.text), ElementsAreArray(c.refs)) << c.text;
}

TEST(CodeRelationRefs, BoundsTheFromClauseAndTheReferenceLength) {
  // A clause of about 590 characters between the keyword and its from is still matched, while one
  // of about 700 is not.
  std::string names(590, 'a');
  EXPECT_THAT(code_relation_refs("import {\n" + names + "\n} from './near';"), ElementsAreArray({"./near"}));
  std::string far(700, 'a');
  EXPECT_THAT(code_relation_refs("export {\n" + far + "\n} from './far';"), ::testing::IsEmpty());

  // The "./" counts towards the length, so these are 240 characters, the longest accepted, and
  // 241. The fragment case below is also 200 + 1 + 40 = 241, though only 200 would remain after
  // the cut.
  std::string ref240 = "./" + std::string(238, 'x');
  std::string ref241 = "./" + std::string(239, 'x');
  EXPECT_THAT(code_relation_refs("import '" + ref240 + "';"), ElementsAreArray({ref240}));
  // Too long before the fragment is cut, so the fragment cannot save it.
  EXPECT_THAT(code_relation_refs("import '" + ref241.substr(0, 200) + "#" + std::string(40, 'f') + "';"),
              ::testing::IsEmpty());
}

TEST(CodeRelationImportNames, SplitsClausesAndDropsAliases) {
  // Brackets, a trailing semicolon, empty items and "*" all disappear, and an alias is cut off
  // after spaces or tabs alike, so "e as f" leaves e.
  EXPECT_THAT(code_relation_import_names("(a, b as c ,, d;, *, e\tas\tf)"), ElementsAreArray({"a", "b", "d", "e"}));
  // Repeats stay in this list, unlike in the references themselves.
  EXPECT_THAT(code_relation_import_names("x, x"), ElementsAreArray({"x", "x"}));
}

}  // namespace
}  // namespace kavri::local_search::code_relation_helpers
