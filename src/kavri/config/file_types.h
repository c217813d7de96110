// The configuration's vocabulary of file types: which type a file extension
// belongs to. The file scanner, document preparation and the conversion cache
// classify files with it (the conversion cache builds its convertible extension
// sets from it once, when it starts).
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace kavri::config {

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

}  // namespace kavri::config
