/*
 * Normalizes, encodes, digests and relocates the image references of a Markdown body. The hash
 * takes only URLs that the reader in refs finds on unquoted image lines, so text quoted with ">"
 * does not affect it. Moving a legacy body chains the steps: normalize the URLs, compare the hash
 * with the recorded one, swap the path prefix, then hash again if the two agreed.
 */
#include "kavri/documents/image_augment/derived_md.h"

#include <vector>

#include <fmt/format.h>

#include "kavri/documents/image_augment/refs.h"
#include "kavri/documents/image_augment/state.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::image_augment::derived_md {

namespace {

bool has_space_or_special(std::string_view url) {
  if (url.find_first_of("%#?") != std::string_view::npos) return true;
  std::size_t pos = 0;
  while (pos < url.size())
    if (rt::text::isspace(rt::text::next_cp(url, pos))) return true;
  return false;
}

}  // namespace

std::string generation_prefix(std::string_view generation) { return "images/" + std::string(generation) + "/"; }

bool is_image_ref_line(std::string_view line) {
  const std::string rest = rt::text::lstrip(line);
  if (rest.starts_with(">")) return false;
  return line.find("![") != std::string_view::npos || rt::text::lower(line).find("<img") != std::string::npos;
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". "%" is encoded as well, so a second pass
// would change the text again.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~' || c == '/')
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string normalize_generation_image_urls(std::string_view content, std::string_view prefix) {
  const rt::re::Pattern pattern = rt::re::compile(
      R"re(^(!\[[^\]\n]*\]\()()re" + rt::re::escape(prefix) + R"re([^)\n]+)(\))$)re", rt::re::Flags::MULTILINE);
  return pattern.sub(
      [](const rt::re::Match& m) {
        const std::string head = m.group(1).value_or("");
        const std::string url = m.group(2).value_or("");
        const std::string tail = m.group(3).value_or("");
        if (!has_space_or_special(url)) {
          // A URL without special characters can still fail to parse, such as "a(1.png" with its
          // unbalanced parenthesis. Reading the whole match back and comparing URLs catches this,
          // and encoding then turns the "(" into "%28".
          const std::vector<refs::ImageRef> found = refs::extract_image_refs(m.group(0).value_or(""));
          if (!found.empty() && found.front().url == url) return head + url + tail;
        }
        return head + percent_encode(url) + tail;
      },
      content);
}

std::string document_refs_hash(std::string_view content) {
  const std::vector<std::string> lines = rt::text::split(content, "\n");
  std::vector<std::string> urls;
  for (const refs::ImageRef& ref : refs::extract_image_refs(content)) {
    // Reference lines count from 1 and both sides split on LF, so subtracting one gives the index
    // into lines.
    const auto index = static_cast<std::size_t>(ref.line - 1);
    if (index < lines.size() && is_image_ref_line(lines[index])) urls.push_back(ref.url);
  }
  return state::compute_refs_hash(urls);
}

std::pair<std::string, std::string> legacy_refs_to_entry_refs(std::string_view content, std::string_view source_name,
                                                              std::string_view generation,
                                                              std::string_view recorded_refs_hash) {
  if (generation.empty()) return {std::string(content), std::string(recorded_refs_hash)};
  const std::string legacy_prefix =
      ".kavri.d/" + std::string(source_name) + ".kavri.images/" + std::string(generation) + "/";
  const std::string normalized = normalize_generation_image_urls(content, legacy_prefix);
  // Must be taken before the prefix swap, which changes the URLs that the recorded hash is
  // compared against.
  const bool current = document_refs_hash(normalized) == recorded_refs_hash;
  // Starting the search text with "](" limits the swap to link targets. For source "a b.pdf" and
  // generation "g1", "](.kavri.d/a%20b.pdf.kavri.images/g1/x.png" becomes "](images/g1/x.png".
  const std::string from = "](" + percent_encode(legacy_prefix);
  const std::string to = "](" + generation_prefix(generation);
  std::string body;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = normalized.find(from, pos);
    if (at == std::string::npos) {
      body.append(normalized, pos, std::string::npos);
      break;
    }
    body.append(normalized, pos, at - pos);
    body += to;
    pos = at + from.size();
  }
  std::string hash = current ? document_refs_hash(body) : std::string(recorded_refs_hash);
  return {std::move(body), std::move(hash)};
}

}  // namespace kavri::image_augment::derived_md
