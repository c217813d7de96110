// The name legs of the hint ladder: dotted module references and filename stems,
// resolved against the run's repository code file index. They resolve nothing yet
// and leave the index unasked, so that no listing is spent on them; the ladder
// reports them as legs that did not look (NAME_HINT_LEGS_BUILT).
#include "kavri/search/local_search/code_hints/code_hints.h"

namespace kavri::local_search::code_hints {

std::vector<std::filesystem::path> query_code_dotted_hint_files(std::string_view /*query*/,
                                                                const std::optional<std::string>& /*file_type*/,
                                                                const std::set<std::string>& /*existing*/,
                                                                const RepoCodeFileIndexFactory& /*index_factory*/) {
  return {};
}

std::vector<std::filesystem::path> query_code_stem_hint_files(std::string_view /*query*/,
                                                              const std::set<std::string>& /*existing*/,
                                                              const RepoCodeFileIndexFactory& /*index_factory*/) {
  return {};
}

}  // namespace kavri::local_search::code_hints
