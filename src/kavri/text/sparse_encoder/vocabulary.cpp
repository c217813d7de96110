// The local vocabulary side of the sparse encoder: the tokenizer file, the
// server's sparse vectors checked against it, and ids turned into whole terms.
#include <cmath>
#include <limits>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "kavri/text/sparse_encoder/sparse_encoder.h"

namespace kavri::sparse_encoder::detail {

namespace {

// The byte-level mark of a preceding space (U+0120).
constexpr std::string_view BYTE_LEVEL_SPACE = "\xC4\xA0";
// Serves twice: as the prefix of a WordPiece file that names none, and in decode_term as a second
// mark of a word's inside even when the file names another prefix.
constexpr std::string_view DEFAULT_CONTINUATION_PREFIX = "##";

// A JSON integer (never a boolean, never a number written with a fraction or an
// exponent) that is not negative.
std::optional<std::int64_t> non_negative_integer(const Json& value) {
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values. Read as signed, 9223372036854775808 would wrap to a negative number; here it is
  // refused as too large.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// The pointer refers into `object` and is valid only while that value lives unchanged. A member
// holding JSON null still gives a non-null pointer, so callers check the type as well.
const Json* member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string expand_home(std::string_view path_value) {
  if (path_value.empty() || path_value.front() != '~') return std::string(path_value);
  std::string expanded = rt::fsio::expand_user(path_value);
  // A "~" still in front means the expansion found no home directory. Without this stop the read
  // would go to a path that literally begins with "~".
  if (!expanded.empty() && expanded.front() == '~') throw rt::RuntimeError("Could not determine home directory.");
  return expanded;
}

// True for an empty prefix, which is why load_tokenizer refuses an empty continuation prefix:
// decode_term would otherwise drop every WordPiece token.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::pair<TokenizerVocabulary, std::string> load_tokenizer(std::string_view path_value) {
  if (path_value.empty() || rt::text::isspace(path_value)) {
    throw rt::ValueError("sparse tokenizer path is not configured");
  }
  const std::string path = expand_home(path_value);
  const std::string bytes = rt::fsio::read_file(path);
  // Taken from the raw bytes before parsing, so even a change of white space in the file gives
  // another digest.
  std::string digest = rt::digest::sha256_hex(bytes);

  Json document;
  try {
    if (const auto error = rt::text::strict_utf8_error(bytes)) throw rt::UnicodeError(*error);
    document = rt::json_text::loads(bytes);
  } catch (const rt::ValueError&) {
    // Must run inside the handler, since it nests the exception being handled as the cause of the
    // new one.
    std::throw_with_nested(rt::ValueError("sparse tokenizer is not valid tokenizer.json"));
  }

  // A root that is not an object ends as a null pointer too and so gets the same error as a
  // missing model.
  const Json* model = document.is_object() ? member(document, "model") : nullptr;
  if (model == nullptr || !model->is_object()) throw rt::ValueError("sparse tokenizer has no model object");
  // The type is judged last, so a malformed vocabulary is reported whatever it is.
  const Json* type = member(*model, "type");
  const Json* vocab = member(*model, "vocab");
  if (vocab == nullptr || !vocab->is_object() || vocab->empty()) {
    throw rt::ValueError("sparse tokenizer has no vocabulary");
  }

  TokenizerVocabulary vocabulary;
  vocabulary.by_id.reserve(vocab->size());
  for (const auto& [token, id_value] : vocab->items()) {
    const auto id = non_negative_integer(id_value);
    if (!id) throw rt::ValueError("sparse tokenizer vocabulary is malformed");
    // The file maps token to id and this inverts it, so each id may occur once. With {"cat": 5,
    // "dog": 5} the second emplace fails and the file is refused, as id 5 would have no single
    // term.
    if (!vocabulary.by_id.emplace(*id, token).second) {
      throw rt::ValueError("sparse tokenizer contains duplicate token ids");
    }
  }

  // An absent added_tokens counts as an empty list, while one that is present but not an array,
  // null included, is an error. The list is static so that the pointer to it stays valid.
  static const Json NO_ADDED_TOKENS = Json::array();
  const Json* added = member(document, "added_tokens");
  if (added == nullptr) added = &NO_ADDED_TOKENS;
  if (!added->is_array()) throw rt::ValueError("sparse tokenizer added_tokens is malformed");
  for (const Json& element : *added) {
    if (!element.is_object()) throw rt::ValueError("sparse tokenizer added_tokens is malformed");
    const Json* special = member(element, "special");
    // Entries not marked special are skipped before their id is looked at, so a malformed id
    // matters only on a special token. Skipped entries do not enter by_id either.
    if (special == nullptr || !special->is_boolean() || !special->get<bool>()) continue;
    const Json* id_value = member(element, "id");
    const auto id = id_value ? non_negative_integer(*id_value) : std::nullopt;
    if (!id) throw rt::ValueError("sparse tokenizer special token id is malformed");
    vocabulary.special_ids.insert(*id);
  }

  const bool typed = type != nullptr && type->is_string();
  if (typed && type->get<std::string>() == "WordPiece") {
    const Json* prefix = member(*model, "continuing_subword_prefix");
    if (prefix == nullptr) {
      vocabulary.continuation_prefix = std::string(DEFAULT_CONTINUATION_PREFIX);
    } else if (prefix->is_string() && !prefix->get<std::string>().empty()) {
      vocabulary.continuation_prefix = prefix->get<std::string>();
    } else {
      throw rt::ValueError("WordPiece continuation prefix is malformed");
    }
    vocabulary.kind = "wordpiece";
    return {std::move(vocabulary), std::move(digest)};
  }
  const Json* pre_tokenizer = member(document, "pre_tokenizer");
  // BPE is accepted only with a byte-level pre-tokenizer, because decode_term tells the start of a
  // word by that scheme's space mark. The continuation prefix stays empty here.
  if (typed && type->get<std::string>() == "BPE" && pre_tokenizer != nullptr && contains_byte_level(*pre_tokenizer)) {
    vocabulary.kind = "byte_bpe";
    return {std::move(vocabulary), std::move(digest)};
  }
  throw rt::ValueError("unsupported sparse tokenizer structure");
}

// Searches depth first, since the pre-tokenizer may sit inside a sequence. For {"type":
// "Sequence", "pretokenizers": [{"type": "ByteLevel"}]} the outer type fails, the array is entered
// and its element matches. Scalars give false.
bool contains_byte_level(const Json& value) {
  if (value.is_object()) {
    const Json* type = member(value, "type");
    if (type != nullptr && type->is_string() && type->get<std::string>() == "ByteLevel") return true;
    for (const auto& [name, child] : value.items()) {
      if (contains_byte_level(child)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const Json& child : value) {
      if (contains_byte_level(child)) return true;
    }
  }
  return false;
}

// All or nothing: one malformed entry in any row throws and no pairs are returned.
std::vector<std::pair<std::int64_t, double>> parse_sparse_rows(const Json& payload,
                                                               const TokenizerVocabulary& vocabulary,
                                                               std::size_t rows) {
  if (!payload.is_array() || payload.size() != rows) {
    throw rt::ValueError("sparse response must contain one vector per input window");
  }
  std::vector<std::pair<std::int64_t, double>> pairs;
  for (const Json& row : payload) {
    if (!row.is_array()) throw rt::ValueError("sparse response vector is malformed");
    // Made anew for each row, so an id may not repeat within one window but may occur in several.
    // Such an id yields several pairs, which are not merged here.
    std::set<std::int64_t> seen;
    for (const Json& item : row) {
      const bool shaped = item.is_object() && item.size() == 2 && item.contains("index") && item.contains("value");
      if (!shaped) throw rt::ValueError("sparse response item is malformed");
      const auto id = non_negative_integer(item.at("index"));
      // Because unknown ids stop here, decode_term finds a term for each id returned from this
      // function.
      if (!id || !vocabulary.by_id.contains(*id)) throw rt::ValueError("sparse response token id is invalid");
      if (seen.contains(*id)) throw rt::ValueError("sparse response contains duplicate token ids");
      const Json& value = item.at("value");
      const double weight = value.is_number_float() ? value.get<double>() : 0.0;
      // The weight must be written as a float: 1.5 passes, while the integer 1 and the float 0.0
      // are refused. The 0.0 set above for other types only avoids reading them as a double.
      if (!value.is_number_float() || !std::isfinite(weight) || !(weight > 0.0)) {
        throw rt::ValueError("sparse response weight must be a finite positive float");
      }
      seen.insert(*id);
      pairs.emplace_back(*id, weight);
    }
  }
  return pairs;
}

std::optional<std::string> decode_term(const TokenizerVocabulary& vocabulary, std::int64_t token_id) {
  // Comes before the lookup because a special id may be missing from by_id, where the lookup would
  // throw instead of giving no term.
  if (vocabulary.special_ids.contains(token_id)) return std::nullopt;
  const auto it = vocabulary.by_id.find(token_id);
  if (it == vocabulary.by_id.end()) throw rt::ValueError("sparse response token id is outside tokenizer vocabulary");
  const std::string& token = it->second;
  std::string term;
  if (vocabulary.kind == "wordpiece") {
    if (starts_with(token, vocabulary.continuation_prefix) || starts_with(token, DEFAULT_CONTINUATION_PREFIX)) {
      return std::nullopt;
    }
    // Drops markers such as "[UNK]" even when the file does not list them as special. The size
    // test comes first so that front() is not called on an empty token.
    if (token.size() >= 2 && token.front() == '[' && token.back() == ']') return std::nullopt;
    term = token;
  } else {
    // A token without the space mark may be a piece from inside a word, so it is dropped. With the
    // mark, U+0120 followed by "Cat" loses its two mark bytes and ends as "cat".
    if (!starts_with(token, BYTE_LEVEL_SPACE)) return std::nullopt;
    // The byte-level alphabet is not mapped back: a token standing for non-ASCII
    // bytes is refused by the whole-word test below.
    term = token.substr(BYTE_LEVEL_SPACE.size());
  }
  if (!complete_word(term)) return std::nullopt;
  return rt::text::lower(term);
}

bool complete_word(std::string_view term) {
  std::string bare;
  bare.reserve(term.size());
  for (const char c : term) {
    // Comparing single bytes is enough, because an ASCII underscore never occurs inside a
    // multi-byte UTF-8 character. So "snake_case" is tested as "snakecase", while "e-mail" fails
    // on its hyphen.
    if (c != '_') bare.push_back(c);
  }
  return rt::text::isalnum(bare);
}

}  // namespace kavri::sparse_encoder::detail
