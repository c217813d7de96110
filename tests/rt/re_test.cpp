/*
 * Holds a regular expression library to the behaviour of Python's re. Compiling a pattern gives an
 * object that searches, splits and substitutes; its matches report groups as optional text and
 * positions as code points, with byte offsets available separately. Errors surface at three
 * points: a bad pattern when it is compiled, a bad template when sub is called, and ill-formed
 * UTF-8 when a subject is passed in. The last test uses two compiled patterns from several threads
 * at once, so matching must not depend on unguarded state inside a pattern.
 */
#include "kavri/rt/re.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// Expected values were taken from CPython 3.11's re module.
namespace kavri::rt::re {
namespace {

using Strings = std::vector<std::string>;
using Pieces = std::vector<std::optional<std::string>>;
using Span = std::pair<std::ptrdiff_t, std::ptrdiff_t>;

// Collects code-point spans, which show where an empty match fell; findall would give only an
// empty string for it.
std::vector<Span> spans(const Pattern& p, std::string_view s) {
  std::vector<Span> out;
  for (const Match& m : p.finditer(s)) out.push_back(m.span());
  return out;
}

TEST(ReTest, FindallMatchesPythonAcrossUnicodeClasses) {
  struct Case {
    const char* pattern;
    Flags flags;
    // A std::string rather than a char pointer, so that the row with an embedded NUL keeps its
    // full length.
    std::string subject;
    // With one group in the pattern, findall gives the group's text and not the whole match: (a)\1
    // on "aa" yields "a".
    Strings expected;
  };
  // Negated classes inside a set are the easy ones to misread: [^x\S] means neither x nor
  // non-space, so it matches only whitespace. a{,2}b allows zero to two a's, so "aaab" yields
  // "aab". Case folding works on single characters: ß does not match SS, but k does match the
  // Kelvin sign U+212A. Scoped flags end with their group, so (?i:A)a still needs a lower-case
  // second a.
  const std::vector<Case> cases = {
      // \s is str.isspace(): U+001C..U+001F and U+00A0 are space, U+200B is not.
      {R"(\s+)", Flags::NONE, "a\x1c\u00a0\u200b" "b", {"\x1c\u00a0"}},
      {R"(\S+)", Flags::NONE, "ab\u2028cd", {"ab", "cd"}},
      {R"([\s,]+)", Flags::NONE, "a, \u3000b", {", \u3000"}},
      {R"([^\s,]+)", Flags::NONE, "a, \u3000b\x1f" "c", {"a", "b", "c"}},
      {R"([x\S])", Flags::NONE, "x \u00a0y", {"x", "y"}},
      {R"([^x\S])", Flags::NONE, "x \u00a0y\t", {" ", "\u00a0", "\t"}},
      {R"([\S]+)", Flags::NONE, "a b", {"a", "b"}},
      {R"([^\S])", Flags::NONE, "a\u00a0b", {"\u00a0"}},
      {R"(\s)", Flags::ASCII, " \u00a0\x1c\t", {" ", "\t"}},
      // An escaped backslash followed by s is a backslash and an s.
      {R"(\\s)", Flags::NONE, R"(a\sb s)", {R"(\s)"}},
      {R"([\\s])", Flags::NONE, R"(\s)", {"\\", "s"}},
      {R"(\w+)", Flags::NONE, "na\u00efve caf\u00e9 \u6771\u4eac \u0661\u0662\u0663 x_y",
       {"na\u00efve", "caf\u00e9", "\u6771\u4eac", "\u0661\u0662\u0663", "x_y"}},
      {R"(\w+)", Flags::ASCII, "na\u00efve caf\u00e9", {"na", "ve", "caf"}},
      {R"((?a)\w+)", Flags::NONE, "na\u00efve", {"na", "ve"}},
      {R"(\b\w)", Flags::NONE, "\u00fcber \u6771\u4eac", {"\u00fc", "\u6771"}},
      {R"(\bfoo\b)", Flags::NONE, "xfoo foo \u00e9foo", {"foo"}},
      {R"(\d+)", Flags::NONE, "\u0661\u0662\u0663 42 \u06f4", {"\u0661\u0662\u0663", "42", "\u06f4"}},
      {R"(\d+)", Flags::ASCII, "\u0661\u0662\u0663 42", {"42"}},
      {R"(\B)", Flags::NONE, "", {}},
      {R"(a\B)", Flags::NONE, "ab a", {"a"}},
      {R"((?<=x)\w)", Flags::NONE, "xa ya xb", {"a", "b"}},
      {R"((?<!x)\b\w)", Flags::NONE, "xa ya xb", {"x", "y", "x"}},
      {"stra\u00dfe", Flags::IGNORECASE, "STRASSE STRA\u00dfE", {"STRA\u00dfE"}},
      {"\u00e9t\u00e9", Flags::IGNORECASE, "\u00c9T\u00c9", {"\u00c9T\u00c9"}},
      {"k", Flags::IGNORECASE, "K\u212a", {"K", "\u212a"}},
      {"\u03c3", Flags::IGNORECASE, "\u03a3\u03c2", {"\u03a3", "\u03c2"}},
      // Escapes Python reads its own way.
      {R"(\u00e9\U0001F600\N{em dash})", Flags::NONE, "\u00e9\U0001F600\u2014", {"\u00e9\U0001F600\u2014"}},
      {R"([\u0041-\u0043]+)", Flags::NONE, "ABCD", {"ABC"}},
      {R"(\x41\101\0)", Flags::NONE, std::string("AA\0", 3), {std::string("AA\0", 3)}},
      {R"(\vx)", Flags::NONE, "\x0bx v", {"\x0bx"}},
      {R"(a{,2}b)", Flags::NONE, "aaab b", {"aab", "b"}},
      // "[[:a]" is a plain set followed by "]", not a POSIX class.
      {R"([[:a]])", Flags::NONE, "x[:]]", {":]"}},
      {R"((a)\1)", Flags::NONE, "aa", {"a"}},
      // A comment holding "[" and "\s" is still a comment.
      {R"( a b # comment [ \s c)", Flags::VERBOSE, "abc ab", {"ab", "ab"}},
      {"(?x) a \\  b  # one\n c", Flags::NONE, "a bc", {"a bc"}},
      {"(?x: a b )c d", Flags::NONE, "abc dabcd", {"abc d"}},
      {"(?i:A)a", Flags::NONE, "aa Aa aA", {"aa", "Aa"}},
      {R"(a{,})", Flags::NONE, "aa", {"aa", ""}},
      {R"(a(?#no [ here)b)", Flags::NONE, "ab", {"ab"}},
      {R"((?m)^\w)", Flags::NONE, "ab\ncd\n", {"a", "c"}},
      {"(?m)^", Flags::NONE, "a\n", {"", ""}},
      {".", Flags::NONE, "\n\r", {"\r"}},
      {".", Flags::DOTALL, "\n", {"\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(compile(c.pattern, c.flags).findall(c.subject), c.expected);
  }
}

TEST(ReTest, EmptyMatchesFollowPython37Rules) {
  // An empty match may directly follow a non-empty one: after "aaa" ends at 4 there is an empty
  // match at 4, then one at the end, 5.
  EXPECT_EQ(compile("a*").findall("baaac"), (Strings{"", "aaa", "", ""}));
  // After an empty match the next try starts at the same place but must not be empty. At 1 the
  // lazy a*? first gives "", then is forced to take "a"; at 0 the b blocks that, so the scan moves
  // on.
  EXPECT_EQ(compile("a*?").findall("baa"), (Strings{"", "", "a", "", "a", ""}));
  EXPECT_EQ(compile(R"(\b)").findall("ab cd"), (Strings{"", "", "", ""}));
  EXPECT_EQ(compile("x*|b").findall("abc"), (Strings{"", "", "b", "", ""}));
  EXPECT_EQ(compile("").findall(""), (Strings{""}));
  EXPECT_EQ(spans(compile("a*"), "baaac"), (std::vector<Span>{{0, 0}, {1, 4}, {4, 4}, {5, 5}}));
  // The rule also holds after a multi-byte character.
  EXPECT_EQ(spans(compile(""), "\u00e9\U0001F600"), (std::vector<Span>{{0, 0}, {1, 1}, {2, 2}}));
  // The double dash comes from the x itself and from the empty match right after it.
  EXPECT_EQ(compile("x*").sub("-", "abxd"), "-a-b--d-");
  EXPECT_EQ(compile("").sub("-", "ab"), "-a-b-");
}

TEST(ReTest, AnchorsDollarAndZ) {
  // $ matches at the very end and also before a final newline, here at 4 and 3. \Z accepts only 4,
  // and (?m) adds the place before each newline.
  EXPECT_EQ(spans(compile("$"), "a\nb\n"), (std::vector<Span>{{3, 3}, {4, 4}}));
  EXPECT_EQ(spans(compile(R"(\Z)"), "a\nb\n"), (std::vector<Span>{{4, 4}}));
  EXPECT_EQ(spans(compile("(?m)$"), "a\nb\n"), (std::vector<Span>{{1, 1}, {3, 3}, {4, 4}}));
  EXPECT_TRUE(compile("a$").search("a\n"));
  EXPECT_FALSE(compile(R"(a\Z)").search("a\n"));
}

TEST(ReTest, MatchFullmatchSearchAndBounds) {
  const auto alt = compile("ab|abc");
  EXPECT_EQ(alt.match("abc")->group(), "ab");
  // Alternatives are tried in order, so match stops at "ab"; fullmatch has to go on to the second
  // one to reach the end.
  EXPECT_EQ(alt.fullmatch("abc")->group(), "abc");
  EXPECT_FALSE(compile("ab").fullmatch("abc"));
  EXPECT_FALSE(compile("b").match("ab"));
  EXPECT_EQ(compile("b").match("ab", 1)->span(), Span(1, 2));
  // endpos cuts the subject for $ and fullmatch; pos does not make ^ match.
  EXPECT_EQ(compile("a+").fullmatch("aaa", 0, 2)->span(), Span(0, 2));
  EXPECT_EQ(compile("a+$").search("aaab", 1, 3)->span(), Span(1, 3));
  EXPECT_FALSE(compile("^a").search("ba", 1));
  // The look-behind can still see the $ that stands before pos.
  EXPECT_EQ(compile(R"((?<=\$)\d+)").search("$12", 1)->group(), "12");
  // Positions are code points and clamp as Python's do.
  EXPECT_EQ(compile("b").search("\u00e9\u00e9b", 2)->span_byte(), Span(4, 5));
  EXPECT_EQ(compile("").search("abc", 10)->span(), Span(3, 3));
  // A start beyond endpos gives no match, not even an empty one.
  EXPECT_FALSE(compile("").search("abc", 2, 1));
  EXPECT_TRUE(compile("").finditer("abc", 2, 1).begin() == MatchIterator::iterator());
  // A default string_view has a null data pointer and must still act as an empty subject.
  EXPECT_EQ(compile("x*").match(std::string_view())->span(), Span(0, 0));
  EXPECT_EQ(compile("x*").split(std::string_view()), (Pieces{"", ""}));
}

TEST(ReTest, GroupsSpansAndNames) {
  const auto p = compile(R"((?P<a>x)(?P<b>y)?)");
  const auto m = p.search("zx");
  ASSERT_TRUE(m);
  // A group that took no part is nullopt, which differs from a group that matched empty text; its
  // span is (-1, -1).
  EXPECT_EQ(m->groups(), (Pieces{"x", std::nullopt}));
  EXPECT_EQ(m->groupdict(), (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                {"a", "x"}, {"b", std::nullopt}}));
  EXPECT_EQ(m->span(), Span(1, 2));
  EXPECT_EQ(m->span("b"), Span(-1, -1));
  EXPECT_EQ(m->group("a"), "x");
  EXPECT_EQ(m->string(), "zx");
  EXPECT_EQ(p.groups(), 2);
  EXPECT_EQ(p.groupindex(), (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}}));
  EXPECT_THROW(m->group(3), IndexError);
  EXPECT_THROW(m->group("c"), IndexError);

  const auto q = compile(R"((?P<q>['"]).*?(?P=q))").search("say \"hi\" ok");
  EXPECT_EQ(q->group(), "\"hi\"");
  EXPECT_EQ(q->span("q"), Span(4, 5));

  // Conditionals, by number and by name.
  EXPECT_EQ(compile(R"((a)?(?(1)b|c))").search("c")->group(), "c");
  EXPECT_EQ(compile(R"((?P<x>x)?(?(x)y|z))").search("xy z")->group(), "xy");

  // lastindex: the last group to close.
  EXPECT_EQ(compile("(a)|(b)").match("b")->lastindex(), 2);
  EXPECT_EQ(compile("(a)(b)?").match("a")->lastindex(), 1);
  // Group 1 opens first but closes last, after 2 and 3, so it wins.
  EXPECT_EQ(compile("((a)())").match("a")->lastindex(), 1);
  EXPECT_EQ(compile("(a)()").match("a")->lastindex(), 2);
  // The second pass matches b without a group, and the value set in the first pass stays.
  EXPECT_EQ(compile("(?:(a)|b)+").match("ab")->lastindex(), 1);
  EXPECT_EQ(compile("a").match("a")->lastindex(), std::nullopt);
}

TEST(ReTest, SpansCountCodePointsOverCjkAndEmoji) {
  // The x is code point 10 but byte 27: seven characters of three bytes, two spaces and one emoji
  // of four bytes come before it.
  const std::string s = "\u65e5\u672c\u8a9e \u30c6\u30ad\u30b9\u30c8 \U0001F600x";
  std::vector<std::tuple<std::string, Span, Span>> got;
  for (const Match& m : compile(R"(\w+)").finditer(s))
    got.emplace_back(*m.group(), m.span(), m.span_byte());
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, Span, Span>>{
                     {"\u65e5\u672c\u8a9e", {0, 3}, {0, 9}},
                     {"\u30c6\u30ad\u30b9\u30c8", {4, 8}, {10, 22}},
                     {"x", {10, 11}, {27, 28}}}));
  // Groups before the match start (in a look-behind) count backwards correctly.
  const auto m = compile("(?<=(\u00e9\U0001F600))b").search("a\u00e9\U0001F600b", 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->span(1), Span(1, 3));
  EXPECT_EQ(m->span(), Span(3, 4));
}

TEST(ReTest, SubTemplatesAndCallbacks) {
  // Group 2 is unset for the b and expands to nothing.
  EXPECT_EQ(compile(R"((\w)(\d)?)").sub(R"([\2\1])", "a1b"), "[1a][b]");
  EXPECT_EQ(compile("(?P<n>b)").sub(R"(\g<n>\g<1>\\)", "abcb", 1), "abb\\cb");
  EXPECT_EQ(compile(R"((?P<w>\w+))").sub(R"(<\g<w>|\g<0>|\1>)", "ab cd"), "<ab|ab|ab> <cd|cd|cd>");
  // Escapes of characters other than ASCII letters and digits keep their backslash, while an
  // unknown letter such as \q is an error. The length 9 keeps the NUL in the expected string and
  // counts é as two bytes.
  EXPECT_EQ(compile("x").sub(R"(\n\t\101\0\&\é)", "x"), std::string("\n\tA\0\\&\\\u00e9", 9));
  EXPECT_EQ(compile("a").subn("x", "aaa", 2), (std::pair<std::string, std::size_t>{"xxa", 2}));
  const auto digits = compile(R"(\d+)");
  EXPECT_EQ(digits.sub([](const Match& m) { return std::to_string(std::stoi(*m.group()) * 2); },
                       "a1 b22 c"),
            "a2 b44 c");
  // The callback sees code-point spans, and may itself use other patterns.
  const auto inner = compile(".");
  EXPECT_EQ(compile(R"(\w+)").sub(
                [&](const Match& m) {
                  return std::to_string(m.start()) + ":" +
                         std::to_string(inner.findall(*m.group()).size());
                },
                "\u6771\u4eac \U0001F600 ab"),
            "0:2 \U0001F600 5:2");
  EXPECT_EQ(compile("a").subn([](const Match&) { return "b"; }, "aaa", 1).second, 1u);
}

TEST(ReTest, BadTemplatesRaiseEvenWithoutAMatch) {
  const auto p = compile("(a)");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"(\2)", "invalid group reference 2 at position 1"},
      {"\\", "bad escape (end of pattern) at position 0"},
      {R"(\g<1)", "missing >, unterminated name at position 3"},
      {R"(\q)", "bad escape \\q at position 0"},
      {R"(\g<a-b>)", "bad character in group name 'a-b' at position 3"},
      {R"(\g<x>)", "unknown group name 'x' at position 3"},
  };
  for (const auto& [tmpl, message] : cases) {
    SCOPED_TRACE(tmpl);
    try {
      // The subject has no match, so the error can only come from checking the template itself.
      p.sub(tmpl, "zzz");
      ADD_FAILURE() << "no error";
    } catch (const error& e) {
      EXPECT_STREQ(e.what(), message);
      EXPECT_STREQ(e.type_name(), "re.error");
    }
  }
}

TEST(ReTest, SplitKeepsGroupsAndHonoursMaxsplit) {
  EXPECT_EQ(compile(R"((,)|;)").split("a,b;c"), (Pieces{"a", ",", "b", std::nullopt, "c"}));
  // The space at 0 is matched, then an empty match follows at 1, which gives the two leading empty
  // pieces. The same happens around the second space, and the empty match at the end adds the last
  // piece.
  EXPECT_EQ(compile(R"(\s*)").split(" a b"), (Pieces{"", "", "a", "", "b", ""}));
  EXPECT_EQ(compile(",").split("a,b,c", 1), (Pieces{"a", "b,c"}));
  EXPECT_EQ(compile(R"((\W+))").split("Words, words, words.", 1),
            (Pieces{"Words", ", ", "words, words."}));
  EXPECT_EQ(compile(R"((?P<x>-)(\d)?)").split("a-1b-c"),
            (Pieces{"a", "-", "1", "b", "-", std::nullopt, "c"}));
  EXPECT_EQ(compile("x*").split("axbc"), (Pieces{"", "a", "", "b", "c", ""}));
  EXPECT_EQ(compile("x").split(""), (Pieces{""}));
}

TEST(ReTest, FindallWithGroups) {
  EXPECT_EQ(compile(R"((\d)x?)").findall("1x2"), (Strings{"1", "2"}));
  EXPECT_EQ(compile(R"((\d)(x)?)").findall_tuples("1x2"),
            (std::vector<Strings>{{"1", "x"}, {"2", ""}}));
  // A flat list of strings has no room for two groups per match, so findall refuses and
  // findall_tuples is used instead.
  EXPECT_THROW(compile("(a)(b)").findall("ab"), error);
}

TEST(ReTest, BadPatternsRaiseWithMessageAndPosition) {
  // Positions count code points: the open parenthesis after two é is reported at 3, the end of the
  // pattern, not at byte 5.
  const std::vector<std::pair<const char*, std::size_t>> cases = {
      {"(a", 2}, {"a)", 1}, {"a**", 2}, {R"(\q)", 0}, {"(?P<n>a)(?P<n>b)", 14},
      {"(?<=a+)b", 0}, {"*", 0}, {"\u00e9\u00e9(", 3},
  };
  for (const auto& [pattern, pos] : cases) {
    SCOPED_TRACE(pattern);
    try {
      compile(pattern);
      ADD_FAILURE() << "no error";
    } catch (const error& e) {
      // The wording is left open for these rows; only the position and pattern are fixed.
      EXPECT_FALSE(e.msg().empty());
      EXPECT_EQ(e.pattern(), pattern);
      EXPECT_EQ(e.pos(), pos);
      EXPECT_NE(dynamic_cast<const Error*>(&e), nullptr);
    }
  }
  // Python's own refusals.
  EXPECT_THROW(compile("[a"), error);
  EXPECT_THROW(compile(R"(\u12)"), error);
  EXPECT_THROW(compile(R"(\N{NO SUCH NAME})"), error);
  EXPECT_THROW(compile("a(?i)b"), error);
  EXPECT_THROW(compile("(?L)a"), error);
  EXPECT_THROW(compile("(?a:x)"), error);
  EXPECT_THROW(compile(R"(\777)"), error);
  try {
    compile("[a");
  } catch (const error& e) {
    EXPECT_STREQ(e.what(), "unterminated character set at position 0");
  }
}

TEST(ReTest, InvalidUtf8SubjectsRaise) {
  const auto p = compile("a");
  // In order: a byte that never occurs in UTF-8, a cut-off sequence, a surrogate, an overlong form
  // and a value above U+10FFFF.
  for (const std::string bad : {"a\xff", "\xc3", "\xed\xa0\x80", "\xe0\x80\x80", "ab\xf4\x90\x80\x80"}) {
    // "a\xff" has a match before the bad byte and must raise all the same.
    EXPECT_THROW(p.search(bad), error);
    EXPECT_THROW(p.split(bad), error);
    EXPECT_THROW(p.sub("b", bad), error);
    // The result is not iterated, so the check has to happen in the call and not at the first
    // step.
    EXPECT_THROW(p.finditer(bad), error);
  }
  // Only the part up to endpos is looked at.
  EXPECT_EQ(p.search("a\xff", 0, 1)->span(), Span(0, 1));
  EXPECT_THROW(compile("\xff"), error);
}

TEST(ReTest, EscapeMatchesPython) {
  EXPECT_EQ(escape("a.b*c?d+e(f)[g]{h}|^$\\ -#&~\t\n_\u00e90"),
            "a\\.b\\*c\\?d\\+e\\(f\\)\\[g\\]\\{h\\}\\|\\^\\$\\\\\\ \\-\\#\\&\\~\\\t\\\n_\u00e90");
  const std::string text = "1+1=2 (really?) [x] \u00e9";
  EXPECT_EQ(compile(escape(text)).fullmatch(text)->group(), text);
}

TEST(ReTest, LargeSubjectAndManyThreads) {
  std::string big(10 * 1024 * 1024, 'a');
  // The last space falls at 10485000, which leaves 759 a's before the suffix. That suffix takes 8
  // bytes, two for é and six for "needle", hence the start offset checked below.
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = ' ';
  big += "\u00e9needle";
  static const Pattern needle = compile(R"(\w*needle)");
  const auto m = needle.search(big);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start_byte(), static_cast<std::ptrdiff_t>(big.size() - 8 - 759));
  // One less than the byte length, because é is two bytes but one code point.
  EXPECT_EQ(m->end(), static_cast<std::ptrdiff_t>(big.size() - 1));
  // Deep backtracking over a long subject still gives an answer.
  EXPECT_TRUE(compile("(a|b)*c").search(std::string(200000, 'a') + "c"));

  // Its anchored form is first compiled by several threads at once.
  const Pattern anchored = compile(R"(x*\w)");
  // Threads only count mismatches here; the assertion is made once, after they have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // With t = 2 this is "xxé k2": x*\w ends after é at 3, and k stands at 4. Each thread has
      // its own text, so results mixed up between threads would show.
      const std::string s = std::string(static_cast<std::size_t>(t), 'x') + "\u00e9 k" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        const auto r = needle.search(s);
        const auto head = anchored.match(s);
        const auto k = compile(R"(k(\d))").search(s);
        if (r || !head || head->end() != t + 1 || !k || k->group(1) != std::to_string(t) || k->start() != t + 2) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kavri::rt::re
