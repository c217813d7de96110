/*
 * Pins how query text is turned into search input: the extractor lists the identifiers worth
 * looking up, and the prose view blanks code blocks and issue-form boilerplate while leaving the
 * reporter's own words. The cases compare whole lists and strings, so priority, spelling and
 * spacing all count. The rules for traceback paths and form headings are also checked directly
 * through their `detail` helpers. Everything works on strings alone, with no files or shared
 * state, so the tests can run in any order.
 */
#include "kavri/search/local_search/code_literals.h"

#include <gtest/gtest.h>

namespace kavri::local_search::code_literals {
namespace {

using Words = std::vector<std::string>;

TEST(QueryCodeLiterals, ShapesInPriorityOrder) {
  struct Case {
    std::string query;
    Words literals;
  };
  // Backticked pieces come before names from plain text, and whole dotted names come last. Repeats
  // are folded without regard to case and the first spelling wins, so `queryset` hides `QuerySet`.
  // A hyphenated name in backticks keeps its hyphen and adds its pieces; outside them it becomes
  // `foo_bar`. A leading `self` or `cls` rules a dotted name out, a trailing one does not. The
  // runs of `z` and `q` mark the length limit: 120 characters pass, 121 do not.
  const std::vector<Case> cases = {
      {"", {}},
      {"ab cd", {}},
      {"`QuerySet.bulk_update(fields=['name'])` raises ValueError in django.db.models.query",
       {"QuerySet", "bulk_update", "fields", "name", "query", "ValueError", "django.db.models.query"}},
      {"Use `cache_policy='strict'` with UserProfile.save_all and .. auto-class:: x",
       {"cache_policy", "strict", "auto_class", "save_all", "UserProfile", "UserProfile.save_all"}},
      {"`queryset` and QuerySet", {"queryset"}},
      {"`foo-bar` then", {"foo-bar", "foo", "bar"}},
      {"foo-bar and utf-8", {"foo_bar", "utf_8"}},
      {"`a.b`", {}},
      {"self.assertEqual cls.Meta self.cache.clear", {}},
      {"x.y.z.self", {"x.y.z.self"}},
      {"example.com and api.example.com", {"api.example.com"}},
      {"forms.py app.utils.py", {}},
      {"see https://github.com/some_org/repo.name now", {}},
      {"`Self` `TRUE` `None_type` `self_check`", {"None_type", "self_check"}},
      {"__init__ and site-packages", {}},
      {"a == b and c=d and value_x = 3", {"value_x"}},
      {"`" + std::string(121, 'z') + " foo_bar`", {"foo_bar"}},
      {"`" + std::string(120, 'q') + "`", {std::string(120, 'q')}},
      {"HTTPError and XMLHttpRequest", {"XMLHttpRequest"}},
      {"pass --dry-run or -verbose", {"dry_run"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_query_code_literals(c.query), c.literals) << c.query;

  std::string many;
  Words first;
  // Thirty names of one shape meet a cap of 24; the earliest in the query are kept.
  for (int i = 0; i < 30; ++i) {
    many += "name_" + std::to_string(i) + " ";
    if (i < 24) first.push_back("name_" + std::to_string(i));
  }
  EXPECT_EQ(extract_query_code_literals(many), first);
}

TEST(QueryCodeLiterals, TracebackNoiseIsDropped) {
  const std::string issue =
      "Traceback (most recent call last):\n"
      "  File \"/usr/lib/python3.11/json/decoder.py\", line 337, in decode\n"
      "    obj, end = self.raw_decode(s, idx=_w(s, 0).end())\n"
      "  File \"app/views.py\", line 12, in load_config\n"
      "    data = json.loads(raw)\n"
      "ValueError: bad";
  // The `json/decoder.py` frame belongs to the standard library, so its function and its source
  // line both vanish. The `app/views.py` frame is the user's code and gives `load_config` as well
  // as `data` and `json.loads` from the line below it.
  EXPECT_EQ(extract_query_code_literals(issue), (Words{"loads", "load_config", "ValueError", "data", "json.loads"}));

  // A frame whose function is no identifier is no frame line: its source line stays.
  EXPECT_EQ(extract_query_code_literals("  File \"/x/site-packages/thing/__init__.py\", line 1, in <module>\n"
                                        "    import thing_one"),
            (Words{"thing_one"}));
  // Being under a Python installation's `Lib` folder is not enough on Windows. A virtual
  // environment folder is recognized with backslashes and in any case.
  EXPECT_FALSE(detail::is_dependency_traceback_path("C:\\Python311\\Lib\\json\\decoder.py"));
  EXPECT_TRUE(detail::is_dependency_traceback_path("C:\\proj\\.VENV\\lib\\x.py"));
  EXPECT_TRUE(detail::is_dependency_traceback_path("/opt/x/lib64/python3/"));
}

TEST(CodeQueryProseView, QueriesWithoutProseComeBackRaw) {
  // Blanking would leave no words in either query, so the raw text comes back instead of an empty
  // view.
  for (const std::string& q : {std::string("```py\nimport os\nos.getcwd()\n```"),
                              std::string("12 34 https://example.com/a/b?c=d")}) {
    EXPECT_EQ(code_query_prose_view(q), q);
  }
}

TEST(CodeQueryProseView, FencedReproIsBlankedAndInlineCodeStays) {
  const std::string q = "Calling `Foo.bar()` in src/app.py crashes\n```js\nconst x = 1;\n```\nafter that";
  const std::string view = code_query_prose_view(q);
  // Fenced code is overwritten character by character and its line breaks stay, so offsets into
  // the view still fit the query.
  EXPECT_EQ(view.size(), q.size());
  EXPECT_EQ(view, "Calling `Foo.bar()` in src/app.py crashes\n     \n            \n   \nafter that");
}

TEST(CodeQueryProseView, IssueFormScaffoldingBecomesSpaces) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Unlike fenced code, a scaffolding line shrinks to a single space together with the blank lines
  // around it, so offsets do not survive here. A heading needs one to six hashes and a space. A
  // bold label followed by a value on its line is kept, because `3.2` is something the reporter
  // wrote.
  const std::vector<Case> cases = {
      {"### Describe the bug\ncrash", " \ncrash"},
      {"text\n### Expected behavior\nmore", "text\n \nmore"},
      {"text\n## Steps to reproduce:\nmore", "text\n \nmore"},
      {"text\n**Browser**\nmore", "text\n \nmore"},
      {"text\nHave you read the Contributing Guidelines on issues?\nmore",
       "text\nHave you read the Contributing Guidelines on issues?\nmore"},  // not a heading line
      {"text\n### Have you read the Contributing Guidelines on issues?\nmore", "text\n \nmore"},
      {"text\n### Crash on save\nmore", "text\n### Crash on save\nmore"},
      {"text\n\n### Describe the bug\n\nmore", "text\n \nmore"},
      {"text\n**Vue version:** 3.2\nmore", "text\n**Vue version:** 3.2\nmore"},
      {"text\n#Heading\nmore", "text\n#Heading\nmore"},
      {"text\n####### Version\nmore", "text\n####### Version\nmore"},
      {"text\n- [ ] I searched\n- [x] done\n- [X] ok\nmore", "text\n \n \n \nmore"},
      {"text\nNo response\nmore", "text\n \nmore"},
      {"text\n_No response_\nmore", "text\n \nmore"},
      {"text\nNo response.\nmore", "text\n \nmore"},
      {"see ![shot](a.png) here", "see   here"},
      {"text\nhttps://user-images.githubusercontent.com/1/abc.png\nmore", "text\n \nmore"},
      {"look at https://user-images.githubusercontent.com/1/abc.png now", "look at   now"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_query_prose_view(c.in), c.out) << c.in;
}

TEST(CodeQueryProseView, FieldHeadingRules) {
  // The title is judged without its hashes. A short name before `version` is accepted, four words
  // are too many, and a slash may join two known headings. `Expected result` stays as content,
  // although `Expected behavior` counts as scaffolding in the cases above.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Vue version", true},          {"Node.js version", true},
      {"Versions", true},             {"A B C D version", false},
      {"Additional context/Screenshots", true}, {"Additional information", true},
      {"Expected result", false},     {"Observed results", false},
      {"Current output", true},       {"OS", true},
      {"Your Environment", true},     {"Minimal reproduction", true},
      {"Ошибка версии", false},       {"Why: does it crash", false},
      {"Crash on save", false},       {"", false},
  };
  for (const auto& [title, expected] : cases) {
    EXPECT_EQ(detail::is_issue_template_heading(title), expected) << title;
  }
}

}  // namespace
}  // namespace kavri::local_search::code_literals

