/*
 * Checks the steps that turn import statements in an issue into a place to search. import_names
 * splits one import clause into usable names, import_specifiers collects the modules of a text
 * with those names, and resolve_import_scope maps a module to a path inside the repository or to
 * nothing. The first two work on strings alone, while the last needs a real tree with package
 * files and a symlink.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_localizer/code_localizer.h"
#include "localizer_repo.h"

namespace kavri::local_search::code_localizer {
namespace {

using testing::LocalizerRepo;
using V = std::vector<std::string>;
using Specs = std::vector<ImportSpecifier>;

const V ALL{"js", "python", "go"};

// Names shorter than three characters are dropped, so ab goes and abc stays. An alias made with
// "as" is kept under its local name, effect, but a pair such as aaa: renamed loses both names.
// Dict is filtered out despite its length, and a namespace import gives no name.
TEST(ImportNames, BracedNamesFirstThenTheDefaultBinding) {
  const std::vector<std::pair<std::string, V>> cases{
      {"React, { useState, useEffect as effect }", {"useState", "effect", "React"}},
      {"* as ns", {}},
      {"type { Foo, Bar }", {"Foo", "Bar"}},
      {"{ ab, abc }", {"abc"}},
      {"{ aaa: renamed, keep }", {"keep"}},
      {"{ Dict, Widget }", {"Widget"}},
      {"  Thing; ", {"Thing"}},
  };
  for (const auto& [clause, names] : cases) EXPECT_EQ(import_names(clause), names) << clause;
}

TEST(ImportSpecifiers, JavaScriptFormsAndPackageUrls) {
  const std::vector<std::pair<std::string, Specs>> cases{
      {"import React, { useState } from 'react'", {{"react", {"useState", "React"}}}},
      {"import * as ns from \"lodash\"", {{"lodash", {}}}},
      {"import x from './local?raw'\nimport y from \"/abs/mod\"", {}},
      {"import aax from \"pkg@1.2.3\"\nimport { bbb, aax } from 'pkg'", {{"pkg", {"aax", "bbb"}}}},
      {"import { qqq } from \"@scope/pkg@2.0.0/sub/file.js?x=1\"", {{"@scope/pkg/sub/file.js", {"qqq"}}}},
      {"import tag from \"pkg@next\"", {{"pkg@next", {"tag"}}}},
      {"const x = require('lib-x')", {{"lib-x", {"x"}}}},
      {"const { aaa: bbb, ccc } = require(\"mod\")", {{"mod", {"ccc"}}}},
      {"require( 'side' ); import \"polyfill\"", {{"side", {}}, {"polyfill", {}}}},
      {"await import('dyn'); export { a } from 'reexp'", {}},
      {"import { Scene } from \"https://unpkg.com/three@0.150.0/build/three.module.js\"",
       {{"https://unpkg.com/three/build/three.module.js", {"Scene"}}, {"three", {}}}},
      {"see https://cdn.jsdelivr.net/npm/lit/decorators/custom.js and https://esm.sh/stable/@preact/signals@1.2",
       {{"lit/decorators", {}}, {"@preact/signals", {}}}},
  };
  for (const auto& [text, specs] : cases) EXPECT_EQ(import_specifiers(text, {"js"}), specs) << text;
}

TEST(ImportSpecifiers, PythonFormsAndFamilies) {
  // A parenthesised list is read to the end of its line, so other_name is not collected. "import
  // os, sys" gives os alone, and an aliased name is dropped here, unlike in JavaScript: of "c as
  // dee, eee" only eee remains.
  const std::vector<std::pair<std::string, Specs>> cases{
      {"from app.config.loader import (ConfigLoader, ab,\n    other_name)", {{"app.config.loader", {"ConfigLoader"}}}},
      {"from . import sibling\nfrom .pkg import thing", {}},
      {"import os, sys\nimport os.path as p", {{"os", {}}, {"os.path", {}}}},
      {"  from a.b import c as dee, eee  # comment", {{"a.b", {"eee"}}}},
  };
  for (const auto& [text, specs] : cases) EXPECT_EQ(import_specifiers(text, {"python"}), specs) << text;
  EXPECT_TRUE(import_specifiers("import os\nimport x from 'y'", {"go"}).empty());
  // JavaScript imports come before Python ones and share one list.
  EXPECT_EQ(import_specifiers("from flask import Flask\nimport { h } from 'preact'", ALL),
            (Specs{{"preact", {}}, {"flask", {"Flask"}}}));
}

TEST(ResolveImportScope, PackagesModulesAndWorkspaceSubpaths) {
  LocalizerRepo repo;
  repo.write_standard();
  repo.write("package.json", R"({"name": "preact"})");
  repo.write("hooks/src/index.js", "export function useHook() {}\n");
  repo.write("packages/ui/package.json", R"({"name": "@acme/ui"})");
  repo.write("packages/ui/src/button.js", "export function Button() {}\n");
  // The root lies one level below the temporary directory, so its parent can hold a directory that
  // is outside the repository.
  const std::filesystem::path outside = repo.root().parent_path() / "outside-pkg";
  std::filesystem::create_directories(outside);
  // By name, escape looks like a directory of the root; it must be rejected because its target is
  // not under the root.
  std::filesystem::create_directory_symlink(outside, repo.abs("escape"));

  // A dotted Python module falls back to its nearest existing directory, so app.config.missing
  // gives app/config, but a JavaScript subpath must exist: preact/missing gives nothing. The root
  // package by itself gives no scope either, while the nested @acme/ui resolves to its own
  // directory.
  const std::vector<std::tuple<std::string, V, std::optional<std::string>>> cases{
      {"app.config.loader", {"python"}, "app/config/loader.py"},
      {"app.config.missing", {"python"}, "app/config"},
      {"app", {"python"}, "app"},
      {"nothing.here", {"python"}, std::nullopt},
      {"app/config", {"python"}, std::nullopt},
      {"escape", {"python"}, std::nullopt},
      {"preact", ALL, std::nullopt},
      {"preact/hooks", {"js"}, "hooks"},
      {"preact/missing", ALL, std::nullopt},
      {"@acme/ui/src", {"js"}, "packages/ui/src"},
      {"@acme/ui", {"js"}, "packages/ui"},
      {"react", {"js"}, std::nullopt},
  };
  for (const auto& [spec, families, scope] : cases) {
    EXPECT_EQ(resolve_import_scope(repo.root(), spec, families), scope) << spec;
  }
}

}  // namespace
}  // namespace kavri::local_search::code_localizer
