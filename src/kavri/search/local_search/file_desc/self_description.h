// The structural self-description of a source file, and which files may have one.
//
// A code file describes itself by what it declares: the words of its path, the
// names it defines or exports, their parameter names and its base classes. A fixed
// set of declaration patterns reads those from the file's text (comments and
// strings are not removed first) and describe_source_file joins them into one line
// of words, query-independent, for the file description channel to rank by BM25.
// Two language families are described: "js" (JavaScript and TypeScript) and
// "python"; declaration files (.d.ts and its module variants), files below build,
// vendor and tool directories, tests, docs and examples have no description
// (eligibility_reason says why).
//
// Everything here is a pure function of the path string and the text given: no file
// access, no state beyond patterns compiled once. Safe on any thread; the only
// shared state touched is the per-search memo of the code-source test.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::local_search::file_desc {

// Why a file has or lacks a self-description. The path-based reasons come from
// eligibility_reason; the description channel sets outside_root, missing_cache,
// empty_cached_text and empty_description.
enum class FileDescriptionEligibilityReason {
  eligible,
  outside_root,
  declaration_file,
  excluded_directory,
  unsupported_language,
  ineligible_source,
  missing_cache,
  empty_cached_text,
  empty_description,
};

// The reason's text as it reaches records and traces ("eligible", "outside_root", ...).
std::string_view to_string(FileDescriptionEligibilityReason reason);

// The families a description channel accepts unless told otherwise.
const std::vector<std::string>& DEFAULT_DESCRIPTION_FAMILIES();

// The description of an eligible file: `rel_path` root-relative with forward
// slashes, `text` the decoded prefix the caller read. Items are joined by single
// spaces without de-duplication; the result may be empty.
std::string describe_source_file(std::string_view rel_path, std::string_view text);

// The first of: "declaration_file", "excluded_directory", "unsupported_language"
// (no family, or one outside `families`), "ineligible_source" (not an
// implementation source), else "eligible".
FileDescriptionEligibilityReason eligibility_reason(std::string_view rel_path,
                                                    const std::vector<std::string>& families);
bool eligible(std::string_view rel_path, const std::vector<std::string>& families);

namespace detail {

// The lower-case words (two or more characters) of one identifier or path segment:
// XMLParserError gives xml, parser, error; base64 gives base, 64.
std::vector<std::string> split_words(std::string_view identifier);
// "js", "python" or "" by the suffix of the path's last component.
std::string family_of(std::string_view path);
// The words of the parameter names of a parameter list as written between
// parentheses; names in `skip` (exact) and pieces that are no plain identifier
// give nothing.
std::vector<std::string> param_words(std::string_view params, const std::set<std::string>& skip = {});

}  // namespace detail

}  // namespace kavri::local_search::file_desc
