// Prompt section sanitizing: untrusted text (evidence, tool output, web pages,
// the user's query) goes into XML-style prompt sections, and must not be able to
// close such a section early with a forged close tag.
//
// Every prompt-assembly path sanitizes with sanitize_untrusted_for_section and the
// names of the sections it is about to wrap the text in; the rerank query builder
// is one of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavri::prompt_safety {

// `content` with every close token of one of `tags` (letter case ignored, blanks
// inside the token allowed) rewritten as "<\/" + the name as written + ">";
// everything else stays as written. Idempotent; never fails.
std::string sanitize_untrusted_for_section(std::string_view content, const std::vector<std::string_view>& tags);

}  // namespace kavri::prompt_safety
