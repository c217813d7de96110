// The one instantiation of the JSON library's document, parser and serializer that
// json_instances.h declares for every other source.
#include "kavri/rt/json_instances.h"

namespace nlohmann {
namespace detail {
template class serializer<ordered_json>;
template class serializer<json>;
template class lexer<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
template class parser<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
template class lexer<ordered_json, iterator_input_adapter<const char*>>;
template class parser<ordered_json, iterator_input_adapter<const char*>>;
}  // namespace detail
template class basic_json<ordered_map>;
template class basic_json<>;
}  // namespace nlohmann
