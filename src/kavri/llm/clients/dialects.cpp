// Gateway dialects: the thinking-off switch family each route honours, as the
// deployment declares it and as the system learns it from responses, and the
// escalation that retries a thinking-off request under the next switch.
#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include "kavri/store/cache_db/cache_db.h"
#include "kavri/llm/chat_model_selection.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/config/layers.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

namespace text = rt::text;

namespace {

// The function-local static is built on first use, and the language guarantees that concurrent
// first calls initialize it once.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

// The order in which switches are tried.
constexpr std::string_view DEEPSEEK_DIALECT_ORDER[] = {"", "vendor", "flag"};

// With eight values held, a ninth distinct one pushes out the least recently used.
constexpr std::size_t PARSE_MEMO_SIZE = 8;

// Raw values of the declaration variable with their parsed entries, most recently
// used first.
struct ParseMemo {
  // Needed for lookups as well as inserts, because a hit reorders the list.
  std::mutex mu;
  std::list<std::pair<std::string, detail::DeclaredDialects>> entries;
};
ParseMemo& parse_memo() {
  static ParseMemo memo;
  return memo;
}

// Process-wide state shared by the escalation and the learned-dialect lookups. The mutex guards
// both containers and is held only for short map or set operations, never across logging or cache
// database calls.
struct DialectState {
  std::mutex mu;
  std::map<detail::DialectKey, std::string> learned;  // "" for a key looked up with nothing learned
  std::set<detail::DialectKey> fallback_warned;        // keys whose escalation is closed
};
DialectState& dialect_state() {
  static DialectState state;
  return state;
}

// The empty dialect stands for the chat-template switch, which would otherwise show up as a blank
// in log lines.
std::string dialect_label(std::string_view dialect) {
  return dialect.empty() ? std::string("chat-template") : std::string(dialect);
}

// Bad entries are skipped one by one, so a single mistake does not lose the others. For example,
// "<base>=Vendor, ,<base>=auto" yields one entry with the dialect "vendor": the blank piece is
// passed over silently and the last one is logged and ignored.
detail::DeclaredDialects parse_uncached(std::string_view raw) {
  detail::DeclaredDialects entries;
  for (const std::string& part : text::split(raw, ",")) {
    const std::string piece = text::strip(part);
    if (piece.empty()) continue;
    // Splitting at the last "=" leaves any earlier "=" inside the base URL.
    const auto split = text::rpartition(piece, "=");
    std::string base;
    try {
      base = chat_model_selection::normalize_base_url(split.head);
    } catch (const rt::ValueError&) {
      // A rejected URL becomes an empty base, so it takes the same warning path as an unknown
      // dialect.
      base.clear();
    }
    const std::string dialect = text::lower(text::strip(split.tail));
    if (base.empty() || !detail::is_gateway_dialect(dialect)) {
      logger().warning("ignoring {} entry {}: expected <base-url>=vendor|flag", GATEWAY_DIALECTS_ENV,
                       rt::pyfmt::py_repr(piece));
      continue;
    }
    // Declaration order is kept and duplicates are not merged, because the lookup in
    // gateway_dialect returns the first match.
    entries.emplace_back(std::move(base), dialect);
  }
  return entries;
}

}  // namespace

namespace detail {

// The empty chat-template dialect is not accepted here, so it can be neither declared nor stored
// as learned.
bool is_gateway_dialect(std::string_view dialect) { return dialect == "vendor" || dialect == "flag"; }

// Returns a copy of the memoized entries, or parses with the lock released so that parsing and its
// warnings do not hold up other callers.
DeclaredDialects parse_gateway_dialects(std::string_view raw) {
  ParseMemo& memo = parse_memo();
  {
    std::lock_guard lock(memo.mu);
    for (auto it = memo.entries.begin(); it != memo.entries.end(); ++it) {
      if (it->first == raw) {
        // The splice relinks the node at the front without copying it, so the entry just matched
        // is the one front() returns.
        memo.entries.splice(memo.entries.begin(), memo.entries, it);
        return memo.entries.front().second;
      }
    }
  }
  DeclaredDialects parsed = parse_uncached(raw);
  {
    std::lock_guard lock(memo.mu);
    // Another thread may have stored the same raw value while the lock was released. Removing that
    // entry first keeps one entry per value.
    auto it = std::find_if(memo.entries.begin(), memo.entries.end(), [&](const auto& e) { return e.first == raw; });
    if (it != memo.entries.end()) memo.entries.erase(it);
    memo.entries.emplace_front(std::string(raw), parsed);
    while (memo.entries.size() > PARSE_MEMO_SIZE) memo.entries.pop_back();
  }
  return parsed;
}

// An empty result means that nothing is declared for the URL, which lets callers go on to the
// learned dialect.
std::string gateway_dialect(std::string_view url) {
  const std::string normalized = chat_model_selection::normalize_base_url(url);
  if (normalized.empty()) return "";
  for (const auto& [base, dialect] : parse_gateway_dialects(config::deployment_env_value(GATEWAY_DIALECTS_ENV))) {
    // The added slash makes the match stop at a path boundary: a base ending in "/v1" covers
    // "/v1/chat" but not "/v10".
    if (normalized == base || text::startswith(normalized, base + "/")) return dialect;
  }
  return "";
}

// Both parts are reduced first, so spellings of a URL or model that reduce to the same value share
// one learned record.
DialectKey dialect_key(std::string_view url, std::string_view model) {
  return DialectKey{chat_model_selection::normalize_base_url(url), model_tail(model)};
}

std::string dialect_cache_key(const DialectKey& key) {
  std::string material = key.url;
  // The NUL separator keeps pairs such as ("ab", "c") and ("a", "bc") from producing the same
  // material.
  material += '\0';
  material += key.model;
  return rt::digest::xxh3_128_hex(material);
}

// Reads back which switch a body carries, the counterpart of force_deepseek_v4_non_thinking. The
// empty string means the chat-template switch and nullopt means no recognized switch, so callers
// must test the optional and not the string. If several forms are present, vendor is reported
// before flag, and flag before chat-template.
std::optional<std::string> sent_deepseek_dialect(const std::optional<Json>& extra_body) {
  if (!extra_body || !extra_body->is_object()) return std::nullopt;
  const Json& body = *extra_body;
  if (auto it = body.find("thinking"); it != body.end() && it->is_object()) {
    if (auto type = it->find("type"); type != it->end() && type->is_string() && *type == "disabled") return "vendor";
  }
  if (auto it = body.find("thinking_enabled"); it != body.end() && it->is_boolean() && !it->get<bool>()) {
    return "flag";
  }
  if (auto it = body.find("chat_template_kwargs"); it != body.end() && it->is_object()) {
    if (auto t = it->find("thinking"); t != it->end() && t->is_boolean() && !t->get<bool>()) return "";
  }
  return std::nullopt;
}

// Reasoning text counts first; otherwise the reported token count decides. Absent or malformed
// usage reads as no reasoning observed.
bool reasoning_observed(const LLMGenerateResult& result) {
  if (result.reasoning_content_chars > 0) return true;
  if (!result.usage || !result.usage->is_object() || result.usage->empty()) return false;
  const auto details = result.usage->find("completion_tokens_details");
  if (details == result.usage->end() || !details->is_object()) return false;
  const auto tokens = details->find("reasoning_tokens");
  if (tokens == details->end() || !tokens->is_number_integer()) return false;
  // An unsigned count is compared as unsigned, so a very large value cannot turn negative through
  // a signed conversion.
  return tokens->is_number_unsigned() ? tokens->get<std::uint64_t>() > 0 : tokens->get<std::int64_t>() > 0;
}

// Picks the switch for the next attempt, or nullopt when the current answer should stand. It does
// not change the attempted list; generate_with_dialect_escalation records the switch once a next
// one is returned.
std::optional<std::string> next_dialect_when_switch_ignored(const LLMGenerateResult& result, std::string_view model,
                                                            std::string_view url,
                                                            const std::vector<std::string>& attempted) {
  if (!is_deepseek_v4_model(model)) return std::nullopt;
  const std::optional<std::string> sent = sent_deepseek_dialect(result.extra_body);
  // Without a recognized switch in the body, or without reasoning in the answer, there is no sign
  // that a switch was ignored.
  if (!sent || !reasoning_observed(result)) return std::nullopt;
  const DialectKey key = dialect_key(url, model);
  DialectState& state = dialect_state();
  {
    std::lock_guard lock(state.mu);
    // Once a key is closed, later calls stop here and do not repeat the warning.
    if (state.fallback_warned.count(key)) return std::nullopt;
  }
  const std::string declared = gateway_dialect(url);
  if (!declared.empty()) {
    {
      std::lock_guard lock(state.mu);
      state.fallback_warned.insert(key);
    }
    logger().warning(
        "LLM {} returned reasoning although {} declares the {} thinking-off switch for this endpoint; the "
        "declaration wins, so no other switch is probed and outputs may truncate",
        model, GATEWAY_DIALECTS_ENV, declared);
    return std::nullopt;
  }
  for (std::string_view dialect : DEEPSEEK_DIALECT_ORDER) {
    // For example, sending "" with nothing attempted gives "vendor". Sending "vendor" after ""
    // gives "flag", and sending "flag" after both leaves nothing and falls through to the closing
    // step.
    if (dialect == *sent) continue;
    if (std::find(attempted.begin(), attempted.end(), dialect) != attempted.end()) continue;
    return std::string(dialect);
  }
  {
    std::lock_guard lock(state.mu);
    state.fallback_warned.insert(key);
  }
  std::vector<std::string> tried;
  for (const std::string& dialect : attempted) tried.push_back(dialect_label(dialect));
  // The caller has not yet recorded the current switch, so it is added here to complete the logged
  // list.
  tried.push_back(dialect_label(*sent));
  logger().warning(
      "LLM {} keeps returning reasoning under every known thinking-off switch (tried {}); outputs may truncate "
      "against the completion cap",
      model, text::join(", ", tried));
  return std::nullopt;
}

// Clears only the in-process state; records in the cache database stay and can be read again by
// the next lookup.
void reset_dialect_state_for_testing() {
  DialectState& state = dialect_state();
  std::lock_guard lock(state.mu);
  state.learned.clear();
  state.fallback_warned.clear();
}

}  // namespace detail

// Looks in memory, then in the cache database, and remembers the outcome. An empty string means
// nothing is learned, or that the URL normalizes to nothing.
std::string learned_gateway_dialect(std::string_view url, std::string_view model) {
  const detail::DialectKey key = detail::dialect_key(url, model);
  if (key.url.empty()) return "";
  DialectState& state = dialect_state();
  {
    std::lock_guard lock(state.mu);
    if (auto it = state.learned.find(key); it != state.learned.end()) return it->second;
  }
  std::string dialect;
  try {
    if (!cache_db::is_cache_globally_disabled()) {
      const std::optional<std::string> stored =
          cache_db::get_cache_db()->get_bytes(std::string(detail::LEARNED_DIALECT_TABLE), detail::dialect_cache_key(key));
      if (stored && !stored->empty()) {
        if (!text::is_valid_utf8(*stored)) throw rt::ValueError("learned dialect record is not valid UTF-8");
        const Json record = rt::json_text::loads(*stored);
        if (record.is_object()) {
          const auto it = record.find("dialect");
          // A stored value other than "vendor" or "flag" is treated as nothing learned, so a
          // malformed record cannot select a switch.
          if (it != record.end() && it->is_string() && detail::is_gateway_dialect(it->get<std::string>())) {
            dialect = it->get<std::string>();
          }
        }
      }
    }
  } catch (const std::exception&) {
    logger().debug("gateway dialect cache read failed{}", rt::log::exception_text());
    // A failed read is not an error for the caller; it gives the same result as an absent record.
    dialect.clear();
  }
  {
    std::lock_guard lock(state.mu);
    // Empty outcomes are stored too, so later calls for a key without a record are answered from
    // memory.
    state.learned[key] = dialect;
  }
  return dialect;
}

// Memory is updated before the database, so the dialect takes effect in this process even if the
// cache is disabled or the write fails.
void remember_gateway_dialect(std::string_view url, std::string_view model, std::string_view dialect) {
  const detail::DialectKey key = detail::dialect_key(url, model);
  if (key.url.empty() || !detail::is_gateway_dialect(dialect)) return;
  DialectState& state = dialect_state();
  {
    std::lock_guard lock(state.mu);
    state.learned[key] = std::string(dialect);
  }
  try {
    if (cache_db::is_cache_globally_disabled()) return;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Json record = Json::object();
    record["dialect"] = std::string(dialect);
    record["learned_at"] = static_cast<std::int64_t>(now);
    cache_db::get_cache_db()->set_bytes(std::string(detail::LEARNED_DIALECT_TABLE), detail::dialect_cache_key(key),
                                        rt::json_text::dumps_default(record), detail::LEARNED_DIALECT_TTL_SECONDS);
  } catch (const std::exception&) {
    logger().debug("gateway dialect cache write failed{}", rt::log::exception_text());
  }
}

// The declaration takes precedence, so a learned record is consulted only for an endpoint that
// declares nothing.
std::string effective_gateway_dialect(std::string_view url, std::string_view model) {
  std::string declared = detail::gateway_dialect(url);
  if (!declared.empty()) return declared;
  return learned_gateway_dialect(url, model);
}

// Builds a body, sends it and, when thinking was to be off but reasoning came back, builds again
// with the next switch. The first build receives nullopt and so uses the route's own choice.
// Exceptions from either callback pass straight to the caller.
LLMGenerateResult generate_with_dialect_escalation(
    std::string_view model, std::string_view url, bool thinking_off,
    const std::function<std::optional<Json>(const std::optional<std::string>& dialect_override)>& build,
    const std::function<LLMGenerateResult(const std::optional<Json>& extra_body)>& send) {
  std::vector<std::string> attempted_dialects;
  std::optional<std::string> dialect_override;
  std::optional<std::optional<Json>> previous_body;
  std::optional<LLMGenerateResult> previous_result;
  while (true) {
    std::optional<Json> body = build(dialect_override);
    // The route offers no different switch: the previous answer stands.
    if (dialect_override && previous_body && *previous_body == body) return *previous_result;
    LLMGenerateResult result = send(body);
    result.extra_body = body;  // the record keeps what this attempt sent
    // Taken from the body itself, because build may produce a different switch from the one
    // requested.
    const std::optional<std::string> sent = detail::sent_deepseek_dialect(body);
    if (thinking_off) {
      if (auto next = detail::next_dialect_when_switch_ignored(result, model, url, attempted_dialects)) {
        // The first round has no override, so the switch found in the body is recorded instead.
        attempted_dialects.push_back(dialect_override ? *dialect_override : sent.value_or(""));
        previous_body = std::move(body);
        previous_result = std::move(result);
        dialect_override = std::move(next);
        continue;
      }
    }
    // Learning needs an earlier failed attempt: a first request that succeeds shows nothing about
    // the other switches. The switch must also have been sent and have produced no observed
    // reasoning.
    if (!attempted_dialects.empty() && sent && !detail::reasoning_observed(result)) {
      remember_gateway_dialect(url, model, *sent);
      logger().info("LLM {} ignored the {} thinking-off switch; using {} from now on", model,
                    dialect_label(attempted_dialects.front()), dialect_label(*sent));
    }
    return result;
  }
}

}  // namespace kavri::clients
