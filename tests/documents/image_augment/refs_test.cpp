#include <gtest/gtest.h>

#include "kavri/documents/image_augment/refs.h"

namespace kavri::image_augment::refs {
namespace {

TEST(ImageRefs, RelativeTargetsBecomeAbsoluteBesideTheFile) {
  const std::string anchor = "/p/.kavri/derived/docs/report(v2).pdf/text.md";
  EXPECT_EQ(rewrite_image_refs_to_absolute(anchor, "![](images/g-1/img1.png)"),
            "![](/p/.kavri/derived/docs/report%28v2%29.pdf/images/g-1/img1.png)");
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

TEST(ImageRefs, NothingChangesWithoutAnAbsoluteLocalAnchor) {
  for (const char* anchor : {"", "notes/a.md", "https://e.x/a.md", "HTTP://e.x/a.md"})
    EXPECT_EQ(rewrite_image_refs_to_absolute(anchor, "![](img.png)"), "![](img.png)") << anchor;
  EXPECT_EQ(rewrite_image_refs_to_absolute("/w/a.md", "no images"), "no images");
  EXPECT_EQ(escape_markdown_url("/a b/100%/<x>(y)"), "/a%20b/100%25/%3Cx%3E%28y%29");
}

}  // namespace
}  // namespace kavri::image_augment::refs
