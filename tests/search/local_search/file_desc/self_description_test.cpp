/*
 * Pins the exact text that describe_source_file builds from a path and its source, then the
 * helpers beneath it, then the path check that decides whether a file gets a description at all.
 * The description is one space-joined string: path words first, then declared names, each whole
 * and then split into lower-case words. Comparisons cover the full string, so order, repeats and
 * even a trailing space count. The tests share no state and read no files; paths and sources are
 * literals.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/search/local_search/file_desc/self_description.h"

namespace kavri::local_search::file_desc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Reason = FileDescriptionEligibilityReason;

TEST(SourceFileSelfDescription, PythonAndTypeScriptFilesDescribeTheirStructure) {
  const std::string python =
      "import abc\n"
      "\n"
      "class LRUCache(BaseCache, metaclass=abc.ABCMeta):\n"
      "    def get_item(self, key, default=None):\n"
      "        return self._data.get(key, default)\n"
      "\n"
      "async def fetchRemote(url: str, *, timeout=10):\n"
      "    pass\n";
  // A dotted base keeps its last part, so metaclass=abc.ABCMeta gives ABCMeta and then "abc meta".
  // Parameters lose self, the bare star, annotations and defaults, which leaves "key default" and
  // "url timeout".
  EXPECT_EQ(describe_source_file("src/cache_store/lru_cache.py", python),
            "src cache store lru cache LRUCache lru cache BaseCache base cache ABCMeta abc meta get_item get item "
            "key default fetchRemote fetch remote url timeout");

  const std::string typescript =
      "export class PriceTable extends base.DataTable {\n"
      "  async getPrice(itemId: string, opts?: Options): Promise<number> {\n"
      "    if (this.cache) {\n"
      "      return this.cache;\n"
      "    }\n"
      "  }\n"
      "}\n"
      "export const parseAmount = (raw: string) => Number(raw);\n"
      "interface Options { ttl2: number }\n";
  // Output is grouped by kind of declaration, not by source order: parseAmount precedes getPrice
  // although the method comes first in the text. Exported names follow once more at the end,
  // unsplit. The if head inside the method adds nothing, although it has the shape of a method.
  EXPECT_EQ(describe_source_file("web/cart/price-table.ts", typescript),
            "web cart price table PriceTable price table DataTable data table parseAmount parse amount raw getPrice "
            "get price item id opts Options options PriceTable parseAmount");
}

TEST(SourceFileSelfDescription, PatternsReadRawTextWithTheirQuirks) {
  struct Case {
    const char* path;
    const char* text;
    const char* description;
  };
  // One-letter words vanish from paths and from split names, but a declared name is still emitted
  // whole: "class K" gives K with no split form, and src/a.js leaves only "src". A Python
  // parameter list ends at the first closing parenthesis, so run(alpha=f(1), beta=2) loses beta,
  // and a class whose base list nests parentheses yields nothing.
  const std::vector<Case> cases{
      // Defined and exported: whole twice, split once.
      {"src/url.js", "export function parseUrl(input) {}\n", "src url parseUrl parse url input parseUrl"},
      // Constructor and control heads add nothing, not even their parameters.
      {"src/a.js", "  constructor(alpha, beta) {\n    if (beta) {\n    for (gamma of beta) {\n", "src"},
      // An indented call before a brace reads as a method; its parameter text is no name.
      {"src/t.js", "    setTimeout(function () {\n", "src setTimeout set timeout"},
      // Comments are not removed: a prose class with a dotted end leaves an empty item.
      {"src/w.js", "// the class Widget extends Base.\n", "src Widget widget "},
      {"src/r.js", "// returns the type Result\n", "src Result result"},
      // A js parameter named self stays; hidden directories and dotted directories.
      {".github/jquery.ui/go.mjs", "function go(self) {}\n", "jquery go go go self"},
      // Python: implicit and star parameters, nested parentheses, defaults with calls.
      {"pkg/m.py", "class K:\n    def m(self, *args, **kwargs, cls):\n", "pkg K m args kwargs"},
      {"pkg/m.py", "class Foo(namedtuple('Foo', 'a b')):\n    pass\n", "pkg"},
      {"pkg/m.py", "def run(alpha=f(1), beta=2):\n", "pkg run run alpha"},
      {"pkg/m.py", "class Box(Generic[K, V], typing.NamedTuple, Protocol[T]):\n",
       "pkg Box box Generic generic NamedTuple named tuple Protocol protocol"},
      // No family: the python passes still run; __init__ gives init.
      {"lib/__init__.py", "", "lib init"},
      {"README", "def helper(value):\n", "readme helper helper value"},
      // Ill-formed bytes read as U+FFFD, which separates words.
      {"src/a\xff.py", "def go(value):\xff\n", "src go go value"},
  };
  // Several cases share the path pkg/m.py, so the message needs the text as well to identify the
  // failing one.
  for (const Case& c : cases) EXPECT_EQ(describe_source_file(c.path, c.text), c.description) << c.path << ": " << c.text;
}

TEST(SourceFileSelfDescription, WordsFamiliesAndParameters) {
  using detail::split_words;
  // A run of capitals gives up its last letter when a lower-case one follows: XMLParser splits
  // before the P.
  EXPECT_THAT(split_words("XMLParserError"), ElementsAre("xml", "parser", "error"));
  EXPECT_THAT(split_words("IOError"), ElementsAre("io", "error"));
  EXPECT_THAT(split_words("AString"), ElementsAre("string"));
  // Digits form words of their own and obey the same two-character minimum: 64 stays, while the 8
  // of utf8 is dropped.
  EXPECT_THAT(split_words("base64"), ElementsAre("base", "64"));
  EXPECT_THAT(split_words("utf8"), ElementsAre("utf"));
  EXPECT_THAT(split_words("__init__"), ElementsAre("init"));
  EXPECT_THAT(split_words("k8"), IsEmpty());
  EXPECT_THAT(split_words("price-table$row"), ElementsAre("price", "table", "row"));
  // Non-ASCII letters separate words; digits of any script count, by code point.
  EXPECT_THAT(split_words("Ünïcode"), ElementsAre("code"));
  // The two digits form one word. The lone digit after x is dropped although it takes two bytes in
  // UTF-8, so length must not be measured in bytes.
  EXPECT_THAT(split_words("v\u0663\u0664 x\u0665"), ElementsAre("\u0663\u0664"));

  // The last extension decides, in any letter case. A name that is only a leading dot and letters
  // has no extension, hence no family.
  EXPECT_EQ(detail::family_of("src/App.TSX"), "js");
  EXPECT_EQ(detail::family_of("index.test.js"), "js");
  EXPECT_EQ(detail::family_of("a/b.py"), "python");
  EXPECT_EQ(detail::family_of(".py"), "");
  EXPECT_EQ(detail::family_of(".eslintrc"), "");
  EXPECT_EQ(detail::family_of("Makefile"), "");
  EXPECT_EQ(detail::family_of("x.pyi"), "");

  using detail::param_words;
  EXPECT_THAT(param_words("opts?: Options, ...args"), ElementsAre("opts", "args"));
  EXPECT_THAT(param_words("{ userId, limit }"), ElementsAre("user", "id", "limit"));
  // The list is cut at each comma without regard to brackets, so the tail "int]" of the annotation
  // counts as a parameter.
  EXPECT_THAT(param_words("mapping: Dict[str, int]"), ElementsAre("mapping", "int"));
  // An item that does not start like an identifier is rejected whole; splitting 9lives would
  // otherwise leave "lives".
  EXPECT_THAT(param_words("*, /, x, 9lives, a.b"), IsEmpty());
  EXPECT_THAT(param_words("self, cls, value", {"self", "cls"}), ElementsAre("value"));
  // Skipped names are matched by exact case before lower-casing, so Self survives and comes out as
  // "self".
  EXPECT_THAT(param_words("Self, value", {"self"}), ElementsAre("self", "value"));
}

TEST(SourceFileSelfDescription, EligibilityFirstReasonWins) {
  struct Case {
    const char* path;
    std::vector<std::string> families;
    Reason reason;
  };
  const std::vector<std::string> both = DEFAULT_DESCRIPTION_FAMILIES();
  // The second row meets two exclusions and pins their order: the declaration suffix wins over
  // node_modules. Directory names match in any letter case, but only directories count, so
  // src/build.py stays eligible. A family missing from the given list makes its files unsupported,
  // as app.ts shows.
  const std::vector<Case> cases{
      {"Types.D.TS", both, Reason::declaration_file},
      {"node_modules/x/index.d.mts", both, Reason::declaration_file},
      {"Build/x.py", both, Reason::excluded_directory},
      {"pkg/node_modules/x/index.js", both, Reason::excluded_directory},
      {"src/build.py", both, Reason::eligible},
      {"src/app.tsx", both, Reason::eligible},
      {"app.ts", {"python"}, Reason::unsupported_language},
      {".py", both, Reason::unsupported_language},
      {"src/main.rs", both, Reason::unsupported_language},
      {"tests/test_cache.py", both, Reason::ineligible_source},
      {"src/app.test.ts", both, Reason::ineligible_source},
      {"docs/conf.py", both, Reason::ineligible_source},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(eligibility_reason(c.path, c.families)), to_string(c.reason)) << c.path;
    EXPECT_EQ(eligible(c.path, c.families), c.reason == Reason::eligible) << c.path;
  }
  std::vector<std::string> names;
  // Four of these reasons, outside_root, missing_cache, empty_cached_text and empty_description,
  // do not occur in the cases above; only their spelling is pinned here.
  for (Reason r : {Reason::eligible, Reason::outside_root, Reason::declaration_file, Reason::excluded_directory,
                   Reason::unsupported_language, Reason::ineligible_source, Reason::missing_cache,
                   Reason::empty_cached_text, Reason::empty_description})
    names.emplace_back(to_string(r));
  EXPECT_THAT(names, ElementsAre("eligible", "outside_root", "declaration_file", "excluded_directory",
                                 "unsupported_language", "ineligible_source", "missing_cache", "empty_cached_text",
                                 "empty_description"));
}

}  // namespace
}  // namespace kavri::local_search::file_desc
