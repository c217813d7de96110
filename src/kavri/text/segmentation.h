// The segmentation facade: the one entry through which kavri cuts text into words,
// tags words with parts of speech and extracts keywords with the configured backend.
//
// Query keyword extraction calls cut, tag and extract_tags; the query vocabulary
// calls cut_batch for its stoplists; system set-up and the doctor call
// ensure_loaded; configuration, set-up, the server control plane and its management
// routes validate KAVRI_NLP_BACKEND with normalize_nlp_backend_name.
//
// There are two backends. "rjieba" (the default) runs in process
// (rjieba_tokenizer). "ltp" runs either through a tokenize server, when one answers
// a probe (the decision is reused for 5 seconds), or in process. The facade fails
// loud: only the two names are accepted, and a backend's errors reach the caller
// unchanged. Its one fallback: when the remote LTP route raises RemoteUnavailable
// mid-operation, the operation runs once more on the in-process LTP provider.
//
// The in-process LTP path runs ltp_tokenizer; detail::set_ltp_backend installs a
// replacement for it. The tokenize client plugs in through detail::set_remote_route;
// until a remote route is installed, no tokenize server is reachable and the LTP
// path stays in process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/rt/errors.h"
#include "kavri/text/tokenizer_utils.h"

namespace kavri::config {
struct Settings;
}

namespace kavri::segmentation {

using tokenizer_utils::TagPair;

inline constexpr std::string_view DEFAULT_NLP_BACKEND = "rjieba";

// The tokenize server cannot be used now: the signal to fall back to the in-process
// LTP provider. Raised by the remote provider of the tokenize client.
class RemoteUnavailable : public rt::RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "RemoteUnavailable"; }
};

// One segmentation backend. Providers hold no mutable state.
class SegmentationProvider {
 public:
  virtual ~SegmentationProvider() = default;
  virtual const std::string& provider_id() const = 0;
  virtual std::vector<std::string> cut(std::string_view text) const = 0;
  virtual std::vector<std::string> extract_tags(std::string_view text, int top_k = 10) const = 0;
  // Tags are Universal POS tags, or "eng" for English tokens.
  virtual std::vector<TagPair> tag(std::string_view text) const = 0;
  virtual void ensure_loaded() const = 0;
  virtual std::vector<std::vector<std::string>> cut_batch(const std::vector<std::string>& texts) const = 0;
  virtual std::vector<std::vector<TagPair>> tag_batch(const std::vector<std::string>& texts) const = 0;
  virtual std::vector<std::vector<std::string>> extract_tags_batch(const std::vector<std::string>& texts,
                                                                   int top_k = 10) const = 0;
};
using ProviderPtr = std::shared_ptr<const SegmentationProvider>;

// Shared shape of the two in-process providers: the batch forms loop over the
// provider's own single-text operations.
class InProcessProvider : public SegmentationProvider {
 public:
  explicit InProcessProvider(std::string id) : provider_id_(std::move(id)) {}
  const std::string& provider_id() const override { return provider_id_; }
  std::vector<std::vector<std::string>> cut_batch(const std::vector<std::string>& texts) const override;
  std::vector<std::vector<TagPair>> tag_batch(const std::vector<std::string>& texts) const override;
  std::vector<std::vector<std::string>> extract_tags_batch(const std::vector<std::string>& texts,
                                                           int top_k = 10) const override;

 private:
  std::string provider_id_;
};

// Over rjieba_tokenizer; tag gives its tag_universal.
class RjiebaSegmentationProvider final : public InProcessProvider {
 public:
  explicit RjiebaSegmentationProvider(std::string id = "rjieba") : InProcessProvider(std::move(id)) {}
  std::vector<std::string> cut(std::string_view text) const override;
  std::vector<std::string> extract_tags(std::string_view text, int top_k = 10) const override;
  std::vector<TagPair> tag(std::string_view text) const override;
  void ensure_loaded() const override;
};

// Over ltp_tokenizer (or the replacement installed with detail::set_ltp_backend).
class LtpSegmentationProvider final : public InProcessProvider {
 public:
  explicit LtpSegmentationProvider(std::string id = "ltp") : InProcessProvider(std::move(id)) {}
  std::vector<std::string> cut(std::string_view text) const override;
  std::vector<std::string> extract_tags(std::string_view text, int top_k = 10) const override;
  std::vector<TagPair> tag(std::string_view text) const override;
  void ensure_loaded() const override;
};

// "rjieba" for an absent name; the trimmed, lower-cased name when it is "ltp" or
// "rjieba"; otherwise ValueError "KAVRI_NLP_BACKEND must be one of: ltp, rjieba; got
// <repr of the raw value>".
std::string normalize_nlp_backend_name(std::optional<std::string_view> raw);

// The provider of the configured backend: settings->nlp_backend when settings are
// given, else KAVRI_NLP_BACKEND of the active request environment, else the
// nlp_backend of Settings::from_env(). Resolved anew on every call.
ProviderPtr provider_for(const config::Settings* settings = nullptr);

std::vector<std::string> cut(std::string_view text, const config::Settings* settings = nullptr);
std::vector<std::string> extract_tags(std::string_view text, int top_k = 10,
                                      const config::Settings* settings = nullptr);
std::vector<TagPair> tag(std::string_view text, const config::Settings* settings = nullptr);
void ensure_loaded(const config::Settings* settings = nullptr);
std::vector<std::vector<std::string>> cut_batch(const std::vector<std::string>& texts,
                                                const config::Settings* settings = nullptr);
std::vector<std::vector<TagPair>> tag_batch(const std::vector<std::string>& texts,
                                            const config::Settings* settings = nullptr);
std::vector<std::vector<std::string>> extract_tags_batch(const std::vector<std::string>& texts, int top_k = 10,
                                                         const config::Settings* settings = nullptr);

namespace detail {

inline constexpr std::string_view REMOTE_DISABLE_ENV = "KAVRI_TOKENIZE_REMOTE";
inline constexpr double PROVIDER_CACHE_TTL_S = 5.0;
const std::set<std::string, std::less<>>& valid_nlp_backends();

// The in-process LTP backend's operations (its cut, tag_universal, extract_tags and
// ensure_loaded).
struct LtpBackend {
  std::function<std::vector<std::string>(std::string_view)> cut;
  std::function<std::vector<TagPair>(std::string_view)> tag_universal;
  std::function<std::vector<std::string>(std::string_view, int)> extract_tags;
  std::function<void()> ensure_loaded;
};
// Installs a replacement for ltp_tokenizer (nullopt: ltp_tokenizer itself) and
// returns the previous one.
std::optional<LtpBackend> set_ltp_backend(std::optional<LtpBackend> backend);

// The tokenize client's side of the LTP path: probe_remote() is true when a tokenize
// server answers at the default socket; make_provider builds the remote provider.
struct RemoteRoute {
  std::function<bool()> probe_remote;
  std::function<ProviderPtr()> make_provider;
};
// Installs the route (nullopt: none, so every probe is false); returns the previous.
std::optional<RemoteRoute> set_remote_route(std::optional<RemoteRoute> route);

// The monotonic clock in seconds behind the 5-second decision (replaceable for
// tests; an empty function restores the steady clock). Returns the previous one.
std::function<double()> set_monotonic_clock(std::function<double()> clock);

// False when KAVRI_TOKENIZE_REMOTE (process environment) is 0, false, no or off.
bool remote_enabled();
ProviderPtr resolve_ltp_provider();
void invalidate_ltp_provider_cache();

void log_remote_fallback(std::string_view op_name, const RemoteUnavailable& error);

// Runs runner on the selected provider; on RemoteUnavailable logs one WARNING,
// empties the LTP decision and runs runner once more on a new in-process LTP
// provider. Choosing the provider is outside the guarded part: its errors are
// never retried.
template <class Runner>
auto call_with_remote_fallback(std::string_view op_name, Runner&& runner, const config::Settings* settings)
    -> decltype(runner(std::declval<const SegmentationProvider&>())) {
  const ProviderPtr provider = provider_for(settings);
  try {
    return runner(*provider);
  } catch (const RemoteUnavailable& error) {
    log_remote_fallback(op_name, error);
    invalidate_ltp_provider_cache();
  }
  const LtpSegmentationProvider fallback;
  return runner(fallback);
}

}  // namespace detail

}  // namespace kavri::segmentation
