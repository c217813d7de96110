// The configuration's vocabulary of file types and code languages: which type and
// which language a file extension belongs to. The file scanner, document
// preparation and the conversion cache classify files with it; code-aware stages
// (the ripgrep ranker) find a window's language so its reserved words carry no weight.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/rt/text.h"

namespace kavri::config {

// One user path filter. kind "glob" (case-sensitive --glob, from -g/--glob) or
// "iglob" (--iglob); a pattern starting with "!" excludes. Lists keep the user's
// order; absent and empty lists mean the same. The scan scope builds ripgrep's
// globs from it; code mode reads the extensions it names.
struct PathFilter {
  std::string kind;
  std::string pattern;
  bool operator==(const PathFilter&) const = default;
};

// Lower-case extension, dot included, to file type; 48 rows in their fixed order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 48> FILE_TYPE_MAP{{
    {".md", "markdown"},      {".txt", "text"},        {".rst", "text"},       {".org", "text"},
    {".pdf", "pdf"},          {".docx", "document"},   {".doc", "document"},   {".xlsx", "spreadsheet"},
    {".xls", "spreadsheet"},  {".pptx", "presentation"}, {".ppt", "presentation"}, {".html", "html"},
    {".htm", "html"},         {".py", "code"},         {".js", "code"},        {".jsx", "code"},
    {".ts", "code"},          {".tsx", "code"},        {".go", "code"},        {".rs", "code"},
    {".java", "code"},        {".c", "code"},          {".cpp", "code"},       {".cc", "code"},
    {".cs", "code"},          {".rb", "code"},         {".swift", "code"},     {".kt", "code"},
    {".scala", "code"},       {".php", "code"},        {".lua", "code"},       {".sql", "code"},
    {".proto", "code"},       {".r", "code"},          {".dart", "code"},      {".zig", "code"},
    {".ex", "code"},          {".exs", "code"},        {".yaml", "text"},      {".yml", "text"},
    {".toml", "text"},        {".json", "text"},       {".xml", "text"},       {".ini", "text"},
    {".cfg", "text"},         {".jsonl", "jsonl"},     {".csv", "csv"},        {".tsv", "csv"},
}};

// Lower-case extension, dot included, to language key: 29 rows for 22 languages,
// in their fixed order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 29> CODE_LANG_MAP{{
    {".py", "python"},      {".js", "javascript"}, {".jsx", "javascript"}, {".cjs", "javascript"},
    {".mjs", "javascript"}, {".ts", "typescript"}, {".tsx", "tsx"},        {".cts", "typescript"},
    {".mts", "typescript"}, {".go", "go"},         {".rs", "rust"},        {".java", "java"},
    {".c", "c"},            {".cpp", "cpp"},       {".cc", "cpp"},         {".cs", "c_sharp"},
    {".rb", "ruby"},        {".swift", "swift"},   {".kt", "kotlin"},      {".scala", "scala"},
    {".php", "php"},        {".lua", "lua"},       {".sql", "sql"},        {".proto", "proto"},
    {".r", "r"},            {".dart", "dart"},     {".zig", "zig"},        {".ex", "elixir"},
    {".exs", "elixir"},
}};

// Code-language key to the name shown to a model: one row per language of
// CODE_LANG_MAP.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 22> LANG_DISPLAY_NAMES{{
    {"python", "Python"}, {"javascript", "JavaScript"}, {"typescript", "TypeScript"}, {"tsx", "TypeScript"},
    {"go", "Go"},         {"rust", "Rust"},             {"java", "Java"},             {"c", "C"},
    {"cpp", "C++"},       {"c_sharp", "C#"},            {"ruby", "Ruby"},             {"swift", "Swift"},
    {"kotlin", "Kotlin"}, {"scala", "Scala"},           {"php", "PHP"},               {"lua", "Lua"},
    {"sql", "SQL"},       {"proto", "Protocol Buffers"}, {"r", "R"},                  {"dart", "Dart"},
    {"zig", "Zig"},       {"elixir", "Elixir"},
}};

// The names a code language may be given by: each extension of CODE_LANG_MAP
// without its dot, and each language key itself, mapped to the language key
// (37 entries, case-sensitive, in CODE_LANG_MAP's order).
inline const std::vector<std::pair<std::string_view, std::string_view>>& CODE_LANG_ALIASES() {
  static const auto* aliases = [] {
    auto* out = new std::vector<std::pair<std::string_view, std::string_view>>;
    auto add = [out](std::string_view name, std::string_view lang) {
      for (const auto& entry : *out) {
        if (entry.first == name) return;
      }
      out->emplace_back(name, lang);
    };
    for (const auto& [ext, lang] : CODE_LANG_MAP) {
      add(ext.substr(1), lang);
      add(lang, lang);
    }
    return out;
  }();
  return *aliases;
}

// The file type of a path: the suffix of its last component (from the last dot; a
// dot that begins the name or ends it starts none), lower-cased and looked up in
// FILE_TYPE_MAP; none for a suffix the table lacks. Lexical: nothing is read.
inline std::optional<std::string_view> detect_file_type(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  const std::string suffix = rt::text::lower(name.substr(dot));
  for (const auto& [ext, type] : FILE_TYPE_MAP) {
    if (ext == suffix) return type;
  }
  return std::nullopt;
}

}  // namespace kavri::config
