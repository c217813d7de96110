/*
 * Picks a segmentation provider for each request and runs the text operations on it. The facade
 * functions wrap their work in a lambda and hand it to call_with_remote_fallback; provider_for
 * turns the configured backend name into a provider, and for LTP resolve_ltp_provider decides
 * between the remote route and the in-process backend. Four process-wide slots hold the shared
 * state: the cached LTP decision, the LTP backend, the remote route and the clock. Installing a
 * new route leaves a cached decision in place, so invalidate_ltp_provider_cache must follow when
 * the route has to count at once.
 */
#include "kavri/text/segmentation.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "kavri/config/settings.h"
#include "kavri/text/ltp_tokenizer.h"
#include "kavri/core/request_env.h"
#include "kavri/text/rjieba_tokenizer.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::segmentation {
namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.segmentation");
  return log;
}

// One published LTP decision: the clock reading taken before its probe and the
// provider chosen then. Replaced and cleared only as a whole.
struct LtpDecision {
  double timestamp = 0.0;
  ProviderPtr provider;
};

// Each seam is a shared_ptr swapped under a mutex held only for the swap or the
// copy, so a reader sees an old or a new value, never a mix, and no lock is held
// while a probe or an operation runs.
template <class T>
class Published {
 public:
  // The returned pointer shares ownership, so a reader can go on using its value after another
  // thread has replaced it.
  std::shared_ptr<const T> get() const {
    std::lock_guard guard(mu_);
    return value_;
  }
  // After the swap the parameter holds the old value. Returning it leaves its release to the
  // caller, so no destructor of a stored value runs under the mutex.
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) {
    std::lock_guard guard(mu_);
    std::swap(value_, next);
    return next;
  }

 private:
  mutable std::mutex mu_;
  // Null means that nothing is installed or cached, and the readers then take their default.
  std::shared_ptr<const T> value_;
};

// This slot and the three below are function-local statics, built on first use, so code that runs
// during static initialisation can reach them too.
Published<LtpDecision>& ltp_provider_cache() {
  static Published<LtpDecision> cache;
  return cache;
}
Published<detail::LtpBackend>& ltp_backend() {
  static Published<detail::LtpBackend> backend;
  return backend;
}
Published<detail::RemoteRoute>& remote_route() {
  static Published<detail::RemoteRoute> route;
  return route;
}
Published<std::function<double()>>& clock_override() {
  static Published<std::function<double()>> clock;
  return clock;
}

double monotonic_seconds() {
  // The second test guards against an empty std::function, whose call would throw.
  if (const auto clock = clock_override().get(); clock && *clock) return (*clock)();
  // A steady clock does not follow changes of the system time, so a cached decision cannot expire
  // early or live longer because the wall clock was set.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

// The in-process LTP backend: ltp_tokenizer, unless a replacement is installed.
std::shared_ptr<const detail::LtpBackend> installed_ltp_backend() {
  // Looked up on every call, so a replacement takes effect at once, even for providers created
  // earlier. The shared pointer keeps the old backend alive for calls already running on it.
  if (auto backend = ltp_backend().get()) return backend;
  // Never destroyed: workers may still be segmenting while the process exits.
  static const auto* builtin = new std::shared_ptr<const detail::LtpBackend>(
      std::make_shared<const detail::LtpBackend>(detail::LtpBackend{
          [](std::string_view text) { return ltp_tokenizer::cut(text); },
          [](std::string_view text) { return ltp_tokenizer::tag_universal(text); },
          [](std::string_view text, int top_k) { return ltp_tokenizer::extract_tags(text, top_k); },
          [] { ltp_tokenizer::ensure_loaded(); }}));
  return *builtin;
}

template <class T>
std::optional<T> to_optional(std::shared_ptr<const T> value) {
  if (!value) return std::nullopt;
  // Returns a copy, because other threads may still be reading the shared value.
  return *value;
}

template <class T>
std::shared_ptr<const T> to_shared(std::optional<T> value) {
  // An empty optional becomes a null slot, which is how the setters below restore the default.
  if (!value) return nullptr;
  return std::make_shared<const T>(std::move(*value));
}

}  // namespace

// ---- Providers -------------------------------------------------------------

std::vector<std::vector<std::string>> InProcessProvider::cut_batch(const std::vector<std::string>& texts) const {
  // The result at index i belongs to the text at index i, in all three batch functions. An
  // exception from one text ends the whole batch without partial results.
  std::vector<std::vector<std::string>> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(cut(t));
  return out;
}

std::vector<std::vector<TagPair>> InProcessProvider::tag_batch(const std::vector<std::string>& texts) const {
  std::vector<std::vector<TagPair>> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(tag(t));
  return out;
}

std::vector<std::vector<std::string>> InProcessProvider::extract_tags_batch(const std::vector<std::string>& texts,
                                                                            int top_k) const {
  std::vector<std::vector<std::string>> out;
  out.reserve(texts.size());
  // The limit applies to each text, not to the batch: three texts with top_k 5 may give up to 15
  // keywords.
  for (const auto& t : texts) out.push_back(extract_tags(t, top_k));
  return out;
}

std::vector<std::string> RjiebaSegmentationProvider::cut(std::string_view text) const {
  return rjieba_tokenizer::cut(text);
}
std::vector<std::string> RjiebaSegmentationProvider::extract_tags(std::string_view text, int top_k) const {
  return rjieba_tokenizer::extract_tags(text, top_k);
}
std::vector<TagPair> RjiebaSegmentationProvider::tag(std::string_view text) const {
  // Uses the Universal POS variant, as the LTP provider does, so callers see one tag set whichever
  // backend is configured.
  return rjieba_tokenizer::tag_universal(text);
}
void RjiebaSegmentationProvider::ensure_loaded() const { rjieba_tokenizer::ensure_loaded(); }

std::vector<std::string> LtpSegmentationProvider::cut(std::string_view text) const {
  return installed_ltp_backend()->cut(text);
}
std::vector<std::string> LtpSegmentationProvider::extract_tags(std::string_view text, int top_k) const {
  return installed_ltp_backend()->extract_tags(text, top_k);
}
std::vector<TagPair> LtpSegmentationProvider::tag(std::string_view text) const {
  return installed_ltp_backend()->tag_universal(text);
}
void LtpSegmentationProvider::ensure_loaded() const { installed_ltp_backend()->ensure_loaded(); }

// ---- Selection ---------------------------------------------------------------

std::string normalize_nlp_backend_name(std::optional<std::string_view> raw) {
  // Only a missing value selects the default. An empty or blank string counts as a value, matches
  // no name and is refused below.
  if (!raw) return std::string(DEFAULT_NLP_BACKEND);
  // Case and outer white space do not matter: " LTP " becomes "ltp".
  std::string value = rt::text::lower(rt::text::strip(*raw));
  const auto& valid = detail::valid_nlp_backends();
  if (valid.contains(value)) return value;
  std::string message = "KAVRI_NLP_BACKEND must be one of: ";
  message += rt::text::join(", ", valid);  // a std::set iterates in sorted order
  message += "; got ";
  // Quotes the text as it was given, not the normalized form, so stray spaces show up in the
  // message.
  message += rt::pyfmt::py_repr(*raw);
  throw rt::ValueError(message);
}

// The sources are tried in a fixed order: explicit settings, then the active request environment,
// then the process environment. The first that applies decides alone.
ProviderPtr provider_for(const config::Settings* settings) {
  std::optional<std::string> raw;
  if (settings != nullptr) {
    raw = settings->nlp_backend;
  } else if (request_env::request_env_is_active()) {
    // A request that does not set the variable gets the default backend; the process environment
    // is not consulted behind its back.
    raw = request_env::request_env_get("KAVRI_NLP_BACKEND");
  } else {
    raw = config::Settings::from_env().nlp_backend;
  }
  const std::string name = normalize_nlp_backend_name(raw);
  if (name == "rjieba") return std::make_shared<const RjiebaSegmentationProvider>();
  if (name == "ltp") return detail::resolve_ltp_provider();
  // Normalization accepts just the names in valid_nlp_backends, so a name added there needs a
  // branch here as well.
  throw rt::RuntimeError("unreachable backend: " + name);
}

// ---- Facade operations ---------------------------------------------------------

std::vector<std::string> cut(std::string_view text, const config::Settings* settings) {
  // The operation takes the provider as its argument, so the same work can be repeated on another
  // provider. It captures the arguments by reference, which is fine as long as it runs before this
  // call returns.
  return detail::call_with_remote_fallback(
      "cut", [&](const SegmentationProvider& p) { return p.cut(text); }, settings);
}

std::vector<std::string> extract_tags(std::string_view text, int top_k, const config::Settings* settings) {
  return detail::call_with_remote_fallback(
      "extract_tags", [&](const SegmentationProvider& p) { return p.extract_tags(text, top_k); }, settings);
}

std::vector<TagPair> tag(std::string_view text, const config::Settings* settings) {
  return detail::call_with_remote_fallback(
      "tag", [&](const SegmentationProvider& p) { return p.tag(text); }, settings);
}

void ensure_loaded(const config::Settings* settings) {
  detail::call_with_remote_fallback(
      "ensure_loaded", [](const SegmentationProvider& p) { p.ensure_loaded(); }, settings);
}

std::vector<std::vector<std::string>> cut_batch(const std::vector<std::string>& texts,
                                                const config::Settings* settings) {
  // The whole list is one operation, so a repeat on another provider covers every text again, not
  // just those left over.
  return detail::call_with_remote_fallback(
      "cut_batch", [&](const SegmentationProvider& p) { return p.cut_batch(texts); }, settings);
}

std::vector<std::vector<TagPair>> tag_batch(const std::vector<std::string>& texts,
                                            const config::Settings* settings) {
  return detail::call_with_remote_fallback(
      "tag_batch", [&](const SegmentationProvider& p) { return p.tag_batch(texts); }, settings);
}

std::vector<std::vector<std::string>> extract_tags_batch(const std::vector<std::string>& texts, int top_k,
                                                         const config::Settings* settings) {
  return detail::call_with_remote_fallback(
      "extract_tags_batch", [&](const SegmentationProvider& p) { return p.extract_tags_batch(texts, top_k); },
      settings);
}

// ---- Seams and the LTP decision ------------------------------------------------

namespace detail {

const std::set<std::string, std::less<>>& valid_nlp_backends() {
  // The transparent comparator allows lookups by string_view without building a string.
  static const std::set<std::string, std::less<>> names = {"ltp", "rjieba"};
  return names;
}

std::optional<LtpBackend> set_ltp_backend(std::optional<LtpBackend> backend) {
  // Hands back the previous replacement, or nullopt for the built-in one, so passing the result in
  // again restores the earlier state.
  return to_optional(ltp_backend().exchange(to_shared(std::move(backend))));
}

std::optional<RemoteRoute> set_remote_route(std::optional<RemoteRoute> route) {
  return to_optional(remote_route().exchange(to_shared(std::move(route))));
}

std::function<double()> set_monotonic_clock(std::function<double()> clock) {
  // An empty function is stored as null, which brings the steady clock back.
  auto previous = clock_override().exchange(
      clock ? std::make_shared<const std::function<double()>>(std::move(clock)) : nullptr);
  return previous ? *previous : std::function<double()>();
}

bool remote_enabled() {
  // The process environment on purpose: the opt-out is a per-process switch, never
  // part of a request snapshot.
  const char* raw = std::getenv(std::string(REMOTE_DISABLE_ENV).c_str());
  // An unset or empty variable leaves remote use on, and so does a value such as "1"; " OFF " is
  // trimmed and lowered to "off" and disables it.
  const std::string value = rt::text::lower(rt::text::strip(raw != nullptr ? raw : ""));
  return !(value == "0" || value == "false" || value == "no" || value == "off");
}

ProviderPtr resolve_ltp_provider() {
  // Tested before the cache, so the switch works at once even when a remote provider is cached.
  // The cached decision itself stays untouched.
  if (!remote_enabled()) return std::make_shared<const LtpSegmentationProvider>();
  // Taken before the probe so that its duration counts towards the age: after a 2 s probe the new
  // entry is already 2 s old.
  const double now = monotonic_seconds();
  // An entry whose age equals the limit is already stale.
  if (const auto entry = ltp_provider_cache().get(); entry && now - entry->timestamp < PROVIDER_CACHE_TTL_S) {
    return entry->provider;
  }
  // Without an installed route no tokenize server can be reached: the probe is false.
  const auto route = remote_route().get();
  ProviderPtr provider;
  // Both callbacks are tested before the probe runs, so a half-filled route falls to the
  // in-process provider. No lock is held here: threads that find a stale entry together may each
  // probe, and the last to publish wins.
  if (route && route->probe_remote && route->make_provider && route->probe_remote()) {
    provider = route->make_provider();
  } else {
    provider = std::make_shared<const LtpSegmentationProvider>();
  }
  // The in-process choice is cached too, so an unreachable server is not probed again on every
  // call. If the probe throws, nothing is stored and the next call probes anew.
  ltp_provider_cache().exchange(std::make_shared<const LtpDecision>(LtpDecision{now, provider}));
  return provider;
}

// Providers already handed out keep working, since their holders share ownership; the next LTP
// resolution with remote use enabled decides afresh.
void invalidate_ltp_provider_cache() { ltp_provider_cache().exchange(nullptr); }

void log_remote_fallback(std::string_view op_name, const RemoteUnavailable& error) {
  logger().warning("segmentation.{}: remote unavailable ({}) \u2014 falling back in-process", op_name,
                   error.message());
}

}  // namespace detail

}  // namespace kavri::segmentation
