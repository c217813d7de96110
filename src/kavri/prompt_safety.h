// Prompt safety: untrusted text (documents, evidence, tool output, web pages,
// earlier conversation, the user's query) placed inside a named XML-style prompt
// section must not be able to close that section early and speak as instructions.
//
// Every prompt builder that wraps untrusted text in a section passes it through
// sanitize_untrusted_for_section with the names of the sections it uses, so all of
// them neutralize the same close tokens. Other markup keeps its shape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavri::prompt_safety {

// The content with every close token of a named section ("</evidence>", also with
// white space or line breaks inside, in any letter case) replaced by its escaped
// form "<\/evidence>" (the name as written). Idempotent; never fails.
std::string sanitize_untrusted_for_section(std::string_view content, const std::vector<std::string_view>& tags);

}  // namespace kavri::prompt_safety
