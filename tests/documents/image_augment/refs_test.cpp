/*
 * Checks two readings of image references in Markdown, one that turns relative targets into
 * absolute ones and one that lists the images. The rewrite needs an absolute local path of the
 * containing file as its anchor and otherwise returns the text unchanged. The listing skips code,
 * comments, front matter and math, whereas the rewrite also changes a target inside a code span.
 */
#include <gtest/gtest.h>

#include "kavri/documents/image_augment/refs.h"

namespace kavri::image_augment::refs {
namespace {

TEST(ImageRefs, RelativeTargetsBecomeAbsoluteBesideTheFile) {
  const std::string anchor = "/p/.kavri/derived/docs/report(v2).pdf/text.md";
  // The parentheses come from the anchor's directory, not from the link, and are encoded because a
  // bare one could end the Markdown target early.
  EXPECT_EQ(rewrite_image_refs_to_absolute(anchor, "![](images/g-1/img1.png)"),
            "![](/p/.kavri/derived/docs/report%28v2%29.pdf/images/g-1/img1.png)");
  // Targets with a scheme, a drive letter or a leading slash stay as they are, and ".." is joined
  // without being resolved.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"see ![a b](./img/my%20pic.png \"T\") end", "see ![a b](/w/notes/img/my%20pic.png \"T\") end"},
      {"![x](chart(1).png)", "![x](/w/notes/chart%281%29.png)"},
      {"![x](../up.png)", "![x](/w/notes/../up.png)"},
      {"![x](https://e.x/a.png) ![y](data:image/png;base64,AA) ![z](/abs.png) ![c](C:/w.png)",
       "![x](https://e.x/a.png) ![y](data:image/png;base64,AA) ![z](/abs.png) ![c](C:/w.png)"},
      {"![x](a.png 'single') ![[wiki.png]]", "![x](a.png 'single') ![[wiki.png]]"},
      {"`![x](in/code.png)`", "`![x](/w/notes/in/code.png)`"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rewrite_image_refs_to_absolute("/w/notes/a.md", in), out) << in;
}

// One expected record per case: (line, url, caption, type) or nothing.
TEST(ImageRefs, ExtractionKeepsDocumentOrderAndSkipsExclusionZones) {
  using Refs = std::vector<ImageRef>;
  // Within a line, standard images precede wiki ones, so w.png is listed last although it is
  // written first. A double-quoted title wins over the alt text as caption.
  const std::vector<std::pair<std::string, Refs>> cases{
      {"[logo]: a.png\nno image here", {}},
      {"x\r\n![a](b.png)\r\n", {{2, "b.png", "a", "standard"}}},
      {"![[w.png|120x80]] ![s](s.png \"T\") ![s](s.png)",
       {{1, "s.png", "T", "standard"}, {1, "s.png", "s", "standard"}, {1, "w.png", "", "wiki"}}},
      {"![[note]] ![[pic.PNG| cap ]]", {{1, "pic.PNG", "cap", "wiki"}}},
      {"![r][Logo ]\n\n```\n[logo]: l.png \"Title\"\n```", {{1, "l.png", "Title", "reference"}}},
      {"![r][missing]", {}},
      {"![x](a.png 'single') ![y](chart(1).png) ![z](<b>.png)",
       {{1, "chart(1).png", "y", "standard"}, {1, "<b>.png", "z", "standard"}}},
      {"`![c](c.png)` <!-- ![h](h.png) --> ![k](k.png)", {{1, "k.png", "k", "standard"}}},
      {"---\n![f](f.png)\n---\n    ![i](i.png)\n$$\n![m](m.png)\n$$\n![o](o.png)", {{8, "o.png", "o", "standard"}}},
      {"![a](a.png) <!--\n![h](h.png)\nend --> ![b](b.png)", {{1, "a.png", "a", "standard"}, {3, "b.png", "b", "standard"}}},
      {"~~~~\n![x](x.png)\n~~~\n~~~~~\n![y](y.png)", {{5, "y.png", "y", "standard"}}},
      {"<img src=\"a.png\">", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(extract_image_refs(text), expected) << text;
}

TEST(ImageRefs, NothingChangesWithoutAnAbsoluteLocalAnchor) {
  for (const char* anchor : {"", "notes/a.md", "https://e.x/a.md", "HTTP://e.x/a.md"})
    EXPECT_EQ(rewrite_image_refs_to_absolute(anchor, "![](img.png)"), "![](img.png)") << anchor;
  EXPECT_EQ(rewrite_image_refs_to_absolute("/w/a.md", "no images"), "no images");
  // Expects a plain path, since a percent sign is itself encoded as %25.
  EXPECT_EQ(escape_markdown_url("/a b/100%/<x>(y)"), "/a%20b/100%25/%3Cx%3E%28y%29");
}

}  // namespace
}  // namespace kavri::image_augment::refs
