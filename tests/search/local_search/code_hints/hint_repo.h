// A small repository for the hint tests: sources in three languages, a test file
// and documentation beside them, diagnostic codes and definitions in known places.
#pragma once

#include <string>

#include "test_files.h"

namespace kavri::test_support {

// The tests name these paths and contents literally, so changing or removing a file here can break
// checks elsewhere. Each instance owns its own tree, and tests may add files to it.
class HintRepo {
 public:
  HintRepo() {
    tree_.write("src/app/models.py",
                "class DataArray:\n"
                "    async def reset_index(self):\n"
                "        raise Check('auth.E003')\n");
    tree_.write("src/app/views.py",
                "def render_view():\n"
                "    return 'admin.E108 and auth.E003'\n");
    tree_.write("src/app/forms.py", "class Dataset:\n    pass\n");
    // The capital letter lets the index test show that stems are looked up in lower case.
    tree_.write("src/app/Widgets.py", "class Widget:\n    pass\n");
    tree_.write("src/web/parser.js", "export default class Parser {\n}\nfunction tokenize() {}\n");
    tree_.write("src/web/shapes.ts", "interface Shape {}\nexport function draw() {}\n");
    tree_.write("src/go/server.go", "package server\n\nfunc Serve() {}\ntype Handler struct{}\nfunc (h Handler) Run() {}\n");
    tree_.write("src/rs/lib.rs", "fn parse() {}\npub fn emit() {}\n");
    // Repeats a class name and a code from src/app/models.py, but under a test path.
    tree_.write("tests/test_models.py", "class DataArray:\n    pass\n# auth.E003\n");
    tree_.write("docs/guide.md", "# Guide\nauth.E003\n");
    tree_.write("README.MD", "# Readme\n");
    // The same basename also exists in src/app and tests.
    tree_.write("models.py", "VALUE = 1\n");
    tree_.write("tests/models.py", "VALUE = 2\n");
  }

  const TempTree& tree() const { return tree_; }
  // The reference is valid only as long as this object lives.
  const std::filesystem::path& root() const { return tree_.root(); }
  std::string path(const std::string& rel) const { return tree_.path(rel); }

 private:
  TempTree tree_{"kavri-hints"};
};

}  // namespace kavri::test_support
