// The JSON library's document, parser and serializer, instantiated once for the
// whole program (json_instances.cpp) instead of in every source that parses or
// dumps a document: a third of the machine code of a typical object was these
// instantiations, compiled again in each of some 800 sources. The declarations here
// only tell the compiler that the instantiations exist; it still inlines from the
// header where it wants to. The build adds this header to the precompiled headers,
// so no source includes it by name.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace nlohmann {
namespace detail {
extern template class serializer<ordered_json>;
extern template class serializer<json>;
extern template class lexer<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
extern template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class lexer<ordered_json, iterator_input_adapter<const char*>>;
extern template class parser<ordered_json, iterator_input_adapter<const char*>>;
}  // namespace detail
extern template class basic_json<ordered_map>;
extern template class basic_json<>;
}  // namespace nlohmann
