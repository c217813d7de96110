/*
 * Turns a resolved map of environment variables into a validated Settings record and answers, from
 * its fields alone, which capabilities are configured. FIELD_TABLE drives the conversion:
 * from_resolved looks up the variable of each row, coerces the text by the row's type and stores
 * it through the row's member pointer, then applies the OPENAI_* fallback and lets post_init
 * reject or normalise the result. from_env adds the layered lookup and one log line. The env_*
 * readers share the number parsers but read the process environment directly, and answer a bad
 * number with the default and a warning where the record throws. The user configuration directory
 * is the mutable state shared between callers, guarded by a mutex.
 */
#include "kavri/config/settings.h"

#include <locale.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "kavri/config/layers.h"
#include "kavri/core/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/http.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::config {
namespace {

// A function-local static, so the logger is created on first use, after static initialisation
// order has ceased to matter, and only once even with several threads.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.config");
  return log;
}

// Used by from_resolved when an OPENAI_API_KEY has triggered the fallback but OPENAI_BASE_URL or
// OPENAI_MODEL is missing or blank.
constexpr std::string_view OPENAI_DEFAULT_BASE_URL = "https://api.openai.com/v1";
constexpr std::string_view OPENAI_DEFAULT_MODEL = "gpt-5.4-nano";

// A field without a row here cannot be set from the environment. The type column must agree with
// the type of the member pointer, because from_resolved extracts the coerced value with std::get
// and a mismatch throws std::bad_variant_access at run time. The array size must be raised with
// each new row: too small does not compile, while too large leaves trailing rows with an empty
// name, which would map to the bare variable "KAVRI_".
constexpr std::array<FieldInfo, 65> FIELD_TABLE = {{
    {"api_key", FieldType::Str, &Settings::api_key, true, true},
    {"embedding_url", FieldType::Str, &Settings::embedding_url, true, false},
    {"embed_model", FieldType::Str, &Settings::embed_model, true, false},
    {"embedding_api_key", FieldType::Str, &Settings::embedding_api_key, true, true},
    {"embed_query_prefix", FieldType::Str, &Settings::embed_query_prefix, true, false},
    {"embed_doc_prefix", FieldType::Str, &Settings::embed_doc_prefix, true, false},
    {"sparse_url", FieldType::Str, &Settings::sparse_url, true, false},
    {"sparse_model", FieldType::Str, &Settings::sparse_model, true, false},
    {"sparse_api_key", FieldType::Str, &Settings::sparse_api_key, true, true},
    {"sparse_tokenizer_path", FieldType::Str, &Settings::sparse_tokenizer_path, true, false},
    {"fast_sparse_expansion", FieldType::Bool, &Settings::fast_sparse_expansion, true, false},
    {"llm_url", FieldType::Str, &Settings::llm_url, true, false},
    {"llm_model", FieldType::Str, &Settings::llm_model, true, false},
    {"llm_context_window_tokens", FieldType::Int, &Settings::llm_context_window_tokens, true, false},
    {"llm_api_key", FieldType::Str, &Settings::llm_api_key, true, true},
    {"llm_api_format", FieldType::Str, &Settings::llm_api_format, true, false},
    {"llm_extra_body", FieldType::Str, &Settings::llm_extra_body, true, false},
    {"qmd_model_name", FieldType::Str, &Settings::qmd_model_name, false, false},
    {"ask_llm_url", FieldType::Str, &Settings::ask_llm_url, true, false},
    {"ask_llm_model", FieldType::Str, &Settings::ask_llm_model, true, false},
    {"ask_llm_context_window_tokens", FieldType::Int, &Settings::ask_llm_context_window_tokens, true, false},
    {"ask_llm_api_key", FieldType::Str, &Settings::ask_llm_api_key, true, true},
    {"ask_llm_extra_body", FieldType::Str, &Settings::ask_llm_extra_body, true, false},
    {"mem_authored_lane", FieldType::Bool, &Settings::mem_authored_lane, false, false},
    {"mem_change_lane", FieldType::Bool, &Settings::mem_change_lane, false, false},
    {"mem_extract_reasoning", FieldType::Str, &Settings::mem_extract_reasoning, false, false},
    {"mem_assistant_role_weight", FieldType::Float, &Settings::mem_assistant_role_weight, false, false},
    {"mem_llm_min_interval_s", FieldType::Float, &Settings::mem_llm_min_interval_s, false, false},
    {"mem_decision_judge", FieldType::Bool, &Settings::mem_decision_judge, false, false},
    {"rerank_url", FieldType::Str, &Settings::rerank_url, true, false},
    {"rerank_model", FieldType::Str, &Settings::rerank_model, true, false},
    {"final_rerank_model", FieldType::Str, &Settings::final_rerank_model, true, false},
    {"rerank_api_key", FieldType::Str, &Settings::rerank_api_key, true, true},
    {"rerank_api_format", FieldType::Str, &Settings::rerank_api_format, true, false},
    {"rerank_instruction", FieldType::Str, &Settings::rerank_instruction, true, false},
    {"rerank_task", FieldType::Str, &Settings::rerank_task, true, false},
    {"rerank_batch_size", FieldType::Int, &Settings::rerank_batch_size, false, false},
    {"ocr_url", FieldType::Str, &Settings::ocr_url, true, false},
    {"ocr_api_key", FieldType::Str, &Settings::ocr_api_key, true, true},
    {"ocr_model", FieldType::Str, &Settings::ocr_model, true, false},
    {"decision_url", FieldType::Str, &Settings::decision_url, true, false},
    {"decision_api_key", FieldType::Str, &Settings::decision_api_key, true, true},
    {"decision_model", FieldType::Str, &Settings::decision_model, true, false},
    {"vlm_url", FieldType::Str, &Settings::vlm_url, false, false},
    {"vlm_model", FieldType::Str, &Settings::vlm_model, false, false},
    {"vlm_api_key", FieldType::Str, &Settings::vlm_api_key, false, false},
    {"vlm_emoji_model", FieldType::Str, &Settings::vlm_emoji_model, false, false},
    {"image_augmentation_mode", FieldType::Str, &Settings::image_augmentation_mode, false, false},
    {"searxng_url", FieldType::Str, &Settings::searxng_url, true, false},
    {"searxng_api_key", FieldType::Str, &Settings::searxng_api_key, true, false},
    {"searxng_engines", FieldType::Str, &Settings::searxng_engines, true, false},
    {"web_search_provider", FieldType::Str, &Settings::web_search_provider, true, false},
    {"tavily_api_key", FieldType::Str, &Settings::tavily_api_key, true, false},
    {"serper_api_key", FieldType::Str, &Settings::serper_api_key, true, false},
    {"exa_api_key", FieldType::Str, &Settings::exa_api_key, true, true},
    {"web_search_url", FieldType::Str, &Settings::web_search_url, true, false},
    {"web_search_api_key", FieldType::Str, &Settings::web_search_api_key, true, true},
    {"default_recall_mode", FieldType::Str, &Settings::default_recall_mode, false, false},
    {"bm25_index_backend", FieldType::Str, &Settings::bm25_index_backend, false, false},
    {"bm25_index_path", FieldType::Str, &Settings::bm25_index_path, false, false},
    {"isearch_default_source", FieldType::Str, &Settings::isearch_default_source, true, false},
    {"nlp_backend", FieldType::Str, &Settings::nlp_backend, false, false},
    {"system_prompt_extra", FieldType::Str, &Settings::system_prompt_extra, false, false},
    {"embed_dim", FieldType::Int, &Settings::embed_dim, true, false},
    {"rerank_cap", FieldType::Int, &Settings::rerank_cap, true, false},
}};

// The url attributes are not all field names: ask_llm_effective_url and vlm_effective_url have no
// row in FIELD_TABLE, so find_field returns null for them. The latter is a method that falls back
// from vlm_url to llm_url.
constexpr std::array<CredentialRoute, 8> ROUTES = {{
    {"embedding", "embedding_url", "embedding_api_key", false},
    {"sparse", "sparse_url", "sparse_api_key", false},
    {"rerank", "rerank_url", "rerank_api_key", false},
    {"llm", "llm_url", "llm_api_key", false},
    {"ask_llm", "ask_llm_effective_url", "ask_llm_api_key", true},
    {"ocr", "ocr_url", "ocr_api_key", true},
    {"decision", "decision_url", "decision_api_key", false},
    {"vlm", "vlm_effective_url", "vlm_api_key", true},
}};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, starting at `pos`; returns the
// digits without underscores and moves `pos` past them. Empty when none.
std::string take_digits(std::string_view s, std::size_t& pos) {
  std::string digits;
  while (pos < s.size()) {
    if (is_ascii_digit(s[pos])) {
      // An underscore is accepted only with a digit on both sides: "1_000" gives "1000", while
      // "1__0", "_1" and "1_" leave `pos` on the offending underscore, so the callers see unread
      // text and reject the whole value.
      digits += s[pos++];
    } else if (s[pos] == '_' && !digits.empty() && pos + 1 < s.size() && is_ascii_digit(s[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return digits;
}

// An integer text as the coercion table reads it. A well-formed text whose value
// does not fit 64 bits is told apart from a malformed one, so that a bounded switch
// reader can still report it as beyond its bound.
struct IntParse {
  // Invalid is the default kind, so an empty IntParse{} is the malformed result. `value` has a
  // meaning only with Ok; the out-of-range kinds carry 0.
  enum class Kind { Ok, Invalid, TooLarge, TooSmall } kind = Kind::Invalid;
  std::int64_t value = 0;
};

IntParse parse_int_text(std::string_view raw) {
  const std::string text = rt::text::strip(raw);
  std::size_t pos = 0;
  bool negative = false;
  // At most one sign is consumed. In "+-5" the second sign is not a digit, so take_digits returns
  // nothing and the text is malformed.
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const std::string digits = take_digits(text, pos);
  // Text left over after the digits makes the value malformed, so "12abc" and "3.0" are refused
  // rather than read as 12 and 3.
  if (digits.empty() || pos != text.size()) return {};
  const IntParse out_of_range{negative ? IntParse::Kind::TooSmall : IntParse::Kind::TooLarge, 0};
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value -922337203685477580
    // and d = 8 the limit is that same number, so the step goes ahead and yields INT64_MIN
    // exactly; with d = 9 the division truncates to -922337203685477579, the value lies below it
    // and the text is out of range.
    if (value < (INT64_MIN + d) / 10) return out_of_range;
    value = value * 10 - d;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so an unsigned or "+" text of 9223372036854775808 is
    // too large, and negating it here would overflow.
    if (value == INT64_MIN) return out_of_range;
    value = -value;
  }
  return {IntParse::Kind::Ok, value};
}

// For callers that need no distinction between a malformed integer and one beyond 64 bits: both
// give no value.
std::optional<std::int64_t> parse_int(std::string_view raw) {
  const IntParse p = parse_int_text(raw);
  if (p.kind != IntParse::Kind::Ok) return std::nullopt;
  return p.value;
}

// Checks the syntax itself and builds a cleaned copy for strtod, which would otherwise also accept
// forms such as hexadecimal and would stop at an underscore. Thus " 1_0.5e+3 " becomes "10.5e+3"
// and gives 10500. Infinities and NaN are returned as values; rejecting them is left to the
// callers.
std::optional<double> parse_float(std::string_view raw) {
  const std::string text = rt::text::strip(raw);
  std::size_t pos = 0;
  std::string clean;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) clean += text[pos++];
  const std::string word = rt::text::lower(std::string_view(text).substr(pos));
  // At this point `clean` holds nothing but the optional sign, so comparing it with "-" is enough
  // to choose the infinity.
  if (word == "inf" || word == "infinity") return clean == "-" ? -INFINITY : INFINITY;
  if (word == "nan") return NAN;
  const std::string int_part = take_digits(text, pos);
  clean += int_part;
  std::string frac_part;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    frac_part = take_digits(text, pos);
    clean += '.';
    clean += frac_part;
  }
  // One side of the point may be empty, so "5." and ".5" are numbers, but "." alone is not.
  if (int_part.empty() && frac_part.empty()) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    clean += 'e';
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) clean += text[pos++];
    const std::string exp = take_digits(text, pos);
    // An exponent mark must be followed by digits: "1e" and "1e+" are malformed, not 1.
    if (exp.empty()) return std::nullopt;
    clean += exp;
  }
  if (pos != text.size()) return std::nullopt;
  // strtod gives an infinity for a magnitude beyond the range, as wanted. The C
  // locale keeps "." the decimal point whatever locale the process runs in.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  // If the C locale could not be created, plain strtod follows the process locale. Where that
  // locale uses a decimal comma, parsing stops at the point and the end check below rejects the
  // text instead of returning a truncated number.
  const double value = c_locale ? strtod_l(clean.c_str(), &end, c_locale) : std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  return value;
}

// Anything but these three words, the empty text included, is false without an error. "on" is not
// among them, although env_bool accepts it.
bool truthy_setting(std::string_view raw) {
  const std::string t = rt::text::lower(rt::text::strip(raw));
  return t == "1" || t == "true" || t == "yes";
}

// Keeps an unset variable (no value) apart from one set to the empty string. The name is copied
// because getenv needs a terminated string, which a string_view does not guarantee.
std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Missing and blank variables both come back as "", so callers test emptiness alone.
std::string trimmed_lookup(const EnvMap& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : rt::text::strip(it->second);
}

// The mutex and the slot it guards are function-local statics, so they exist whenever another
// static initialiser first asks for the directory. Take the lock before touching the slot.
std::mutex& user_config_dir_mutex() {
  static std::mutex mu;
  return mu;
}
std::optional<std::filesystem::path>& user_config_dir_slot() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

std::filesystem::path home_directory() {
  // An empty HOME counts as unset; otherwise the configuration directory would become a relative
  // path. The password database comes next, and the root directory last.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace

std::string_view field_type_name(FieldType type) {
  switch (type) {
    case FieldType::Str: return "str";
    case FieldType::Int: return "int";
    case FieldType::Bool: return "bool";
    case FieldType::Float: return "float";
  }
  // Reached only by a value outside the enumeration, since the switch covers each declared type;
  // it also gives every path a return value.
  return "str";
}

std::span<const FieldInfo> Settings::fields() { return FIELD_TABLE; }

// Compares names exactly, by linear scan. The pointer refers to the static table, so it stays
// valid and must not be freed; it is null for an unknown name.
const FieldInfo* Settings::find_field(std::string_view name) {
  for (const auto& f : FIELD_TABLE) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string Settings::variable_of(std::string_view field_name) {
  std::string var = "KAVRI_";
  // Raises ASCII letters by hand so that the result does not depend on the process locale:
  // "llm_url" gives "KAVRI_LLM_URL", with underscores and digits kept.
  for (char c : field_name) var += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return var;
}

const std::set<std::string, std::less<>>& Settings::environment_names() {
  // Built once on the first call from the same table and the same variable_of that from_resolved
  // uses, so the set cannot drift from what is really read.
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& f : FIELD_TABLE) out.insert(variable_of(f.name));
    return out;
  }();
  return names;
}

const std::filesystem::path& Settings::USER_CONFIG_DIR() {
  std::lock_guard lock(user_config_dir_mutex());
  auto& slot = user_config_dir_slot();
  // Fills the slot only while it is empty, so a later change of HOME has no effect and a directory
  // set by a test wins. The lock covers the choice, not later use of the returned reference, which
  // is why the test setter has to run before readers hold it.
  if (!slot) slot = home_directory() / ".kavrirc";
  return *slot;
}

std::span<const CredentialRoute> Settings::CREDENTIAL_ROUTES() { return ROUTES; }

namespace {
bool is_set(const std::string& value) { return !rt::text::strip(value).empty(); }
// The first set value of a chain, trimmed.
std::string first_set(const std::string& preferred, const std::string& fallback) {
  return is_set(preferred) ? rt::text::strip(preferred) : rt::text::strip(fallback);
}
}  // namespace

bool Settings::has_llm() const { return is_set(llm_url); }
bool Settings::has_embedding() const { return is_set(embedding_url); }
bool Settings::has_rerank() const { return is_set(rerank_url); }
bool Settings::has_ocr() const { return is_set(ocr_url); }
bool Settings::has_vlm() const { return is_set(vlm_url); }
// Needs both fields, unlike the probes above, because decision_model has no code default that
// could complete a configured endpoint.
bool Settings::has_decision_judge() const { return is_set(decision_url) && is_set(decision_model); }
// A QMD name left behind after the shared route moved to a remote endpoint is never
// sent there: the model lives only in the local model server.
bool Settings::has_qmd() const { return is_set(qmd_model_name) && detail::is_loopback_endpoint(llm_url); }
// The names the segmentation facade accepts (trimmed, any letter case).
// Both backends are compiled into this program, so a recognised name is installed.
bool Settings::has_nlp() const {
  const std::string name = rt::text::lower(rt::text::strip(nlp_backend));
  return name == "rjieba" || name == "ltp";
}
std::string Settings::effective_final_rerank_model() const {
  // The two branches differ: an own model name is trimmed, whereas the fallback rerank_model is
  // returned as stored, blanks included.
  return is_set(final_rerank_model) ? rt::text::strip(final_rerank_model) : rerank_model;
}
std::string Settings::vlm_effective_model() const { return first_set(vlm_model, llm_model); }
std::string Settings::vlm_effective_url() const { return first_set(vlm_url, llm_url); }
// A chain of up to three steps: vlm_emoji_model, then vlm_model, then llm_model. The result is ""
// when all are blank.
std::string Settings::vlm_emoji_effective_model() const {
  return is_set(vlm_emoji_model) ? rt::text::strip(vlm_emoji_model) : vlm_effective_model();
}

namespace detail {
bool is_loopback_endpoint(std::string_view url) {
  const auto parts = rt::http::split_url(rt::text::strip(url));
  // An unparsable URL counts as remote, which makes has_qmd refuse it. The host must match in
  // full, so a name that merely begins with "localhost" is not loopback.
  if (!parts) return false;
  return parts->host == "localhost" || parts->host == "127.0.0.1" || parts->host == "::1";
}
void set_user_config_dir_for_testing(const std::filesystem::path& dir) {
  std::lock_guard lock(user_config_dir_mutex());
  user_config_dir_slot() = dir;
}
}  // namespace detail

// An empty text is an error for Int and Float but false for Bool, so a numeric variable must be
// left unset, not blank, to keep its default. An integer beyond 64 bits gets the same error as a
// malformed one. Strings pass through untrimmed, which is why the probes and effective_* methods
// trim for themselves.
FieldValue coerce_env_setting(std::string_view field_name, FieldType field_type, std::string_view raw) {
  switch (field_type) {
    case FieldType::Int: {
      if (auto v = parse_int(raw)) return *v;
      throw errors::ConfigurationError(Settings::variable_of(field_name) + " must be an integer, got " +
                                       rt::pyfmt::py_repr(raw));
    }
    case FieldType::Float: {
      if (auto v = parse_float(raw)) return *v;
      throw errors::ConfigurationError(Settings::variable_of(field_name) + " must be a number, got " +
                                       rt::pyfmt::py_repr(raw));
    }
    case FieldType::Bool: return truthy_setting(raw);
    case FieldType::Str: break;
  }
  return std::string(raw);
}

std::string normalize_llm_api_format(std::string_view value) {
  std::string v = rt::text::lower(rt::text::strip(value));
  if (v == "auto" || v == "chat" || v == "responses") return v;
  return "auto";
}

void Settings::post_init() {
  if (rerank_batch_size <= 0) throw errors::ConfigurationError("rerank_batch_size must be positive");
  // Written as a negated range so that NaN, for which both comparisons are false, is rejected too;
  // testing for "below 0 or above 60" would let it through.
  if (!(mem_llm_min_interval_s >= 0.0 && mem_llm_min_interval_s <= 60.0)) {
    throw errors::ConfigurationError("mem_llm_min_interval_s must be finite and between 0 and 60");
  }
  const double w = mem_assistant_role_weight;
  // Exact comparison works here because the text "0.15" converts to the same double as the
  // literal. The weight is a choice among four values, not a range: 0.3 is refused.
  if (!(w == 0.15 || w == 0.25 || w == 0.5 || w == 1.0)) {
    throw errors::ConfigurationError("mem_assistant_role_weight must be one of 0.15, 0.25, 0.5, 1.0");
  }
  // Both forms of an embedding endpoint are accepted and stored as the base URL.
  std::string_view url = embedding_url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  constexpr std::string_view suffix = "/embeddings";
  if (url.size() >= suffix.size() && url.substr(url.size() - suffix.size()) == suffix) {
    embedding_url = std::string(url.substr(0, url.size() - suffix.size()));
  }
  llm_api_format = normalize_llm_api_format(llm_api_format);
}

Settings Settings::copy_with(const std::function<void(Settings&)>& edit) const {
  Settings copy = *this;
  // The edit works on a copy, so when post_init throws, the original record is unchanged. The
  // private fallback flag is copied along and is out of the editor's reach, so it still tells how
  // the original was built.
  edit(copy);
  copy.post_init();
  return copy;
}

Settings Settings::from_resolved(const EnvMap& active_env) {
  Settings s;
  bool llm_configured = false;
  for (const auto& f : FIELD_TABLE) {
    auto it = active_env.find(variable_of(f.name));
    // An absent variable keeps the code default, whereas one present with an empty value goes on
    // and overwrites a string default with "".
    if (it == active_env.end()) continue;
    // Presence is what counts, not content: KAVRI_LLM_URL set to "" already blocks the OPENAI_*
    // fallback. Other LLM variables, such as KAVRI_LLM_CONTEXT_WINDOW_TOKENS, do not block it.
    if (f.name == "llm_url" || f.name == "llm_api_key" || f.name == "llm_model") llm_configured = true;
    FieldValue value = coerce_env_setting(f.name, f.type, it->second);
    // Visiting the member pointer gives T the field's own type at compile time, so one lambda
    // serves all four kinds of field.
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(s.*member)>;
          s.*member = std::get<T>(std::move(value));
        },
        f.member);
  }
  const std::string openai_key = trimmed_lookup(active_env, "OPENAI_API_KEY");
  // The three LLM fields are filled together or not at all, so an OpenAI key is not combined with
  // an endpoint set through KAVRI_LLM_URL.
  const bool fallback = !llm_configured && !openai_key.empty();
  if (fallback) {
    std::string base = trimmed_lookup(active_env, "OPENAI_BASE_URL");
    s.llm_url = base.empty() ? std::string(OPENAI_DEFAULT_BASE_URL) : base;
    s.llm_api_key = openai_key;
    std::string model = trimmed_lookup(active_env, "OPENAI_MODEL");
    s.llm_model = model.empty() ? std::string(OPENAI_DEFAULT_MODEL) : model;
  }
  // Runs after the fallback so that the finished record is what gets validated. A
  // ConfigurationError leaves from here to the caller and no record is returned.
  s.post_init();
  s.llm_from_openai_fallback_ = fallback;
  return s;
}

Settings Settings::from_env(const std::optional<std::filesystem::path>& root, const EnvMap* resolved_env) {
  // The layers are loaded only when no map is given, so a caller with a resolved map touches no
  // file.
  Settings s = resolved_env ? from_resolved(*resolved_env) : from_resolved(EnvLayers::load(root).resolve());
  if (s.llm_from_openai_fallback()) {
    // Logs the endpoint and the model but leaves out the key.
    logger().info(
        "LLM zero-config fallback: using OPENAI_* env (url={}, model={}). Set KAVRI_LLM_URL to override, or "
        "unset OPENAI_API_KEY to disable.",
        s.llm_url, s.llm_model);
  }
  return s;
}

// The default applies only to an unset variable. Once set, a text outside the four words, even an
// empty one, reads as false and not as the default, and no warning is logged.
bool env_bool(std::string_view name, bool default_value) {
  auto raw = process_env(name);
  if (!raw) return default_value;
  const std::string t = rt::text::lower(rt::text::strip(*raw));
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

std::int64_t env_int(std::string_view name, std::int64_t default_value, std::optional<std::int64_t> minimum,
                     std::optional<std::int64_t> maximum) {
  using rt::pyfmt::percent_format;
  auto raw = process_env(name);
  // An unset variable returns the default silently; the default itself is not checked against the
  // bounds.
  if (!raw) return default_value;
  const IntParse parsed = parse_int_text(*raw);
  // A magnitude beyond 64 bits is still a number: it lies below any minimum or above
  // any maximum; without such a bound it cannot be returned and counts as invalid.
  const bool below = (parsed.kind == IntParse::Kind::TooSmall && minimum) ||
                     (parsed.kind == IntParse::Kind::Ok && minimum && parsed.value < *minimum);
  // Both bounds are inclusive. With a maximum of 100, "100" is returned, and
  // "99999999999999999999" is reported as above the maximum although it fits no 64-bit integer;
  // without a maximum the same text falls to the invalid branch below.
  const bool above = !below && ((parsed.kind == IntParse::Kind::TooLarge && maximum) ||
                                (parsed.kind == IntParse::Kind::Ok && maximum && parsed.value > *maximum));
  if (below) {
    logger().warning("{}", percent_format("Ignoring %s=%r below minimum %d, using %d",
                                          {name, *raw, *minimum, default_value}));
    return default_value;
  }
  if (above) {
    logger().warning("{}", percent_format("Ignoring %s=%r above maximum %d, using %d",
                                          {name, *raw, *maximum, default_value}));
    return default_value;
  }
  // Left for malformed texts and for magnitudes beyond 64 bits on a side that has no bound.
  if (parsed.kind != IntParse::Kind::Ok) {
    logger().warning("{}", percent_format("Ignoring invalid %s=%r, using %d", {name, *raw, default_value}));
    return default_value;
  }
  return parsed.value;
}

double env_float(std::string_view name, double default_value, std::optional<double> minimum,
                 std::optional<double> maximum) {
  using rt::pyfmt::percent_format;
  auto raw = process_env(name);
  if (!raw) return default_value;
  auto value = parse_float(*raw);
  // This test must precede the bounds, because NaN compares false with both and would slip past
  // them. It also catches overflow: "1e999" parses to infinity and is reported as invalid, even
  // when a maximum is given.
  if (!value || !std::isfinite(*value)) {
    logger().warning("{}", percent_format("Ignoring invalid %s=%r, using %.3f", {name, *raw, default_value}));
    return default_value;
  }
  // The bounds are inclusive, and a value outside them is replaced by the default, not clamped to
  // the nearer bound.
  if (minimum && *value < *minimum) {
    logger().warning("{}", percent_format("Ignoring %s=%r below minimum %.3f, using %.3f",
                                          {name, *raw, *minimum, default_value}));
    return default_value;
  }
  if (maximum && *value > *maximum) {
    logger().warning("{}", percent_format("Ignoring %s=%r above maximum %.3f, using %.3f",
                                          {name, *raw, *maximum, default_value}));
    return default_value;
  }
  return *value;
}

}  // namespace kavri::config
