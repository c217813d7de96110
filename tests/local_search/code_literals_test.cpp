/*
 * Checks which identifiers are pulled out of a free-text query or a pasted traceback as code
 * literals, and in which order. Whole result lists are compared, so a lost, extra or reordered
 * word fails the test.
 */
#include "kavri/local_search/code_literals.h"

#include <gtest/gtest.h>

namespace kavri::local_search::code_literals {
namespace {

using Words = std::vector<std::string>;

TEST(QueryCodeLiterals, ShapesInPriorityOrder) {
  struct Case {
    std::string query;
    Words literals;
  };
  // Words from backticks come first, then snake_case names, the last parts of dotted names,
  // CamelCase names and full dotted paths. Duplicates are matched without regard to case, so
  // `queryset` suppresses QuerySet. File names, URLs and plain words give nothing.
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
  };
  for (const auto& c : cases) EXPECT_EQ(extract_query_code_literals(c.query), c.literals) << c.query;

  // Thirty distinct names go in and the first 24 come out, which pins the upper limit.
  std::string many;
  Words first;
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
  // The library frame goes together with its source line, so raw_decode is missing, while the
  // application frame still gives load_config and json.loads.
  EXPECT_EQ(extract_query_code_literals(issue), (Words{"loads", "load_config", "ValueError", "data", "json.loads"}));

  // A frame whose function is no identifier is no frame line: its source line stays.
  EXPECT_EQ(extract_query_code_literals("  File \"/x/site-packages/thing/__init__.py\", line 1, in <module>\n"
                                        "    import thing_one"),
            (Words{"thing_one"}));
  EXPECT_FALSE(detail::is_dependency_traceback_path("C:\\Python311\\Lib\\json\\decoder.py"));
  // The virtual environment directory is recognized in any letter case and with backslashes.
  EXPECT_TRUE(detail::is_dependency_traceback_path("C:\\proj\\.VENV\\lib\\x.py"));
  EXPECT_TRUE(detail::is_dependency_traceback_path("/opt/x/lib64/python3/"));
}

}  // namespace
}  // namespace kavri::local_search::code_literals
