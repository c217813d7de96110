// Rerank wire text and the Qwen3 instruction templates.
#include <string>
#include <string_view>
#include <vector>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/rt/text.h"

namespace kavri::api_client {

namespace detail {

// Normalises breaks, strips the right end of each line, collapses blank runs, trims blank edges
// and then cuts to max_chars. Indentation survives: "\n a \r\n\r\n\r\nb" becomes " a\n\nb".
std::string canonical_rerank_text(std::string_view text, std::size_t max_chars) {
  // Line breaks: CR LF and lone CR become LF; nothing else breaks a line.
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalized += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalized += text[i];
    }
  }

  std::vector<std::string> kept;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = normalized.find('\n', start);
    const std::string_view raw =
        std::string_view(normalized).substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string line = rt::text::rstrip(raw);
    // Leading blank lines go; a run of blank lines keeps one.
    if (!line.empty() || (!kept.empty() && !kept.back().empty())) kept.push_back(std::move(line));
    // The test stands after the line is handled, so the last line, which has no break behind it,
    // is still kept.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string joined = rt::text::join("\n", kept);
  const std::size_t first = joined.find_first_not_of('\n');
  if (first == std::string::npos) return {};
  // One trailing blank line can survive the loop: "a\n\n" is joined as "a\n", and this trim leaves
  // "a".
  const std::size_t last = joined.find_last_not_of('\n');
  joined = joined.substr(first, last - first + 1);
  // A cut after a space or line break must not leave whitespace at the end.
  return rt::text::rstrip(rt::text::cp_prefix(joined, max_chars));
}

// Both parts are inserted as given, so any trimming or shortening must happen before this call.
std::string qwen3_rerank_query(std::string_view instruction, std::string_view query) {
  std::string out = "<Instruct>: ";
  out += instruction;
  out += "\n<Query>: ";
  out += query;
  return out;
}

std::string qwen3_rerank_document(std::string_view document) {
  std::string out = "<Document>: ";
  out += document;
  return out;
}

}  // namespace detail

std::string rerank_wire_document(std::string_view document) {
  return detail::canonical_rerank_text(document, RERANK_DOCUMENT_MAX_CHARS);
}

std::string rerank_wire_query(std::string_view query) {
  return detail::canonical_rerank_text(query, RERANK_QUERY_MAX_CHARS);
}

// Drops trailing slashes and searches the last path segment without regard to case.
// "org/Qwen3-Reranker-4B/" matches; "qwen3-reranker/other" does not, since its last segment is
// "other".
bool is_qwen3_reranker(std::string_view model) {
  while (!model.empty() && model.back() == '/') model.remove_suffix(1);
  const std::size_t slash = model.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? model : model.substr(slash + 1);
  return rt::text::lower(leaf).find("qwen3-rerank") != std::string::npos;
}

// The first non-blank choice wins: the instruction, then the task, both trimmed. The built-in
// default applies to Qwen3 rerankers; other models get an empty string.
std::string rerank_instruction_for_request(std::string_view model, std::string_view instruction,
                                           std::string_view task) {
  if (std::string trimmed = rt::text::strip(instruction); !trimmed.empty()) return trimmed;
  if (std::string trimmed = rt::text::strip(task); !trimmed.empty()) return trimmed;
  if (is_qwen3_reranker(model)) return std::string(QWEN3_RERANK_DEFAULT_TASK);
  return {};
}

}  // namespace kavri::api_client
