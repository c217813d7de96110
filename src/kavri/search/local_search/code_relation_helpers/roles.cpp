// Code file roles: implementation, package surface or package metadata, nominated
// by the file name and verified by the text.
#include <algorithm>
#include <map>

#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_relation_helpers {

namespace {

// The table is built once, on the first call, and is keyed by lower-case extension with its dot.
// An extension without an entry has no notion of a definition here. MULTILINE lets ^ match at each
// line start, so a definition anywhere in the text counts.
const std::map<std::string, rt::re::Pattern>& callable_def_res() {
  static const std::map<std::string, rt::re::Pattern> patterns = [] {
    using rt::re::Flags;
    // Any run of plain words may precede the keyword, so "public final class" matches, while a
    // line such as "public void run()" does not: here types count, not methods.
    const rt::re::Pattern jvm = rt::re::compile(R"(^\s*(?:\w+\s+)*(?:class|interface|enum|record)\b)", Flags::MULTILINE);
    const rt::re::Pattern js = rt::re::compile(
        R"(^\s*(?:export\s+)?(?:default\s+)?(?:abstract\s+)?(?:async\s+)?(?:function|class|interface)\b)",
        Flags::MULTILINE);
    std::map<std::string, rt::re::Pattern> out;
    out.emplace(".py", rt::re::compile(R"(^\s*(?:async\s+def|def|class)\b)", Flags::MULTILINE));
    // No leading whitespace is allowed, so only a func at column zero counts; a method with a
    // receiver still matches.
    out.emplace(".go", rt::re::compile(R"(^func\b)", Flags::MULTILINE));
    out.emplace(".rs", rt::re::compile(R"(^\s*(?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?(?:unsafe\s+)?fn\b)",
                                       Flags::MULTILINE));
    for (const char* ext : {".java", ".kt", ".kts"}) out.emplace(ext, jvm);
    for (const char* ext : {".js", ".ts", ".jsx", ".tsx"}) out.emplace(ext, js);
    return out;
  }();
  return patterns;
}

std::string last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool code_text_defines_callables(std::string_view text, std::string_view suffix) {
  const auto found = callable_def_res().find(rt::text::lower(suffix));
  if (found == callable_def_res().end()) return false;
  return found->second.search(text).has_value();
}

// A listed name is only a nomination and the text can overturn it. Metadata names are tested
// first, so a name in both tables is judged by the metadata rule.
std::string code_file_role(std::string_view display_path, const std::optional<std::string>& text) {
  const std::string name = last_segment(display_path);
  const std::string suffix = detail::path_extension(std::filesystem::path(name));
  auto listed = [&](const auto& table) { return std::find(table.begin(), table.end(), name) != table.end(); };
  if (listed(CODE_METADATA_FILE_NAMES)) {
    // Missing text means implementation here, whereas a surface name below keeps its role without
    // text.
    if (!text || code_text_defines_callables(*text, suffix)) return "implementation";
    return "metadata";
  }
  if (listed(CODE_RELATION_PACKAGE_SURFACES)) {
    if (text && code_text_defines_callables(*text, suffix)) return "implementation";
    return "surface";
  }
  return "implementation";
}

// Two passes over the non-empty segments: first whole names against the internal list, ignoring
// case, then the underscore convention.
bool code_file_is_internal(std::string_view display_path) {
  std::vector<std::string> segments;
  for (const std::string& segment : rt::text::split(display_path, "/")) {
    if (!segment.empty()) segments.push_back(segment);
  }
  for (const std::string& segment : segments) {
    const std::string lowered = rt::text::lower(segment);
    if (std::find(CODE_INTERNAL_DIR_PARTS.begin(), CODE_INTERNAL_DIR_PARTS.end(), lowered) !=
        CODE_INTERNAL_DIR_PARTS.end()) {
      return true;
    }
  }
  // One leading underscore marks a private name, two do not: "_impl" counts, "__init__" does not.
  auto private_marker = [](std::string_view name) { return name.starts_with('_') && !name.starts_with("__"); };
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool file = i + 1 == segments.size();
    if (private_marker(file ? detail::path_stem(std::filesystem::path(segments[i])) : segments[i])) return true;
  }
  return false;
}

}  // namespace kavri::local_search::code_relation_helpers
