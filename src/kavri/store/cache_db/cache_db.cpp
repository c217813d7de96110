// Request cache, cache-disable switches, the backend status record and the
// small text helpers that routing shares.
#include "kavri/store/cache_db/cache_db.h"

#include <nlohmann/json.hpp>

#include "kavri/core/request_env.h"
#include "kavri/rt/text.h"

namespace kavri::cache_db {

namespace {

// Presence of a binding is what turns caches off, so the empty reason counts.
const rt::context::ContextVar<std::string>& disabled_reason_var() {
    // Built on the first call and kept for the process, so every caller sets and reads the same
    // variable.
    static const rt::context::ContextVar<std::string> var("kavri_request_cache_disabled_reason");
    return var;
}

const rt::context::ContextVar<std::shared_ptr<RequestCache>>& request_cache_var() {
    static const rt::context::ContextVar<std::shared_ptr<RequestCache>> var("kavri_request_cache");
    return var;
}

}  // namespace

std::optional<std::any> RequestCache::get(const RequestCacheKey& key) const {
    std::lock_guard lock(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void RequestCache::put(const RequestCacheKey& key, std::any value) {
    std::lock_guard lock(lock_);
    // A later put replaces the earlier value, whereas get_or_create keeps whatever is already
    // stored.
    values_.insert_or_assign(key, std::move(value));
}

std::shared_ptr<RequestCache> current_request_cache() {
    if (auto p = request_cache_var().get_ptr()) return *p;
    return nullptr;
}

request_cache_disabled::request_cache_disabled(bool disabled, std::string reason) {
    // Must come before the test below, which reads this variable through cache_disabled_reason.
    // With disabled false no reason is set, yet KAVRI_NO_CACHE or an enclosing scope can still
    // lead to a cache being installed.
    if (disabled) reason_token_.emplace(disabled_reason_var().set(std::move(reason)));
    // A nested scope finds the outer scope's cache and installs none, so both keep sharing one set
    // of values.
    if (detail::cache_disabled_reason() && !current_request_cache()) {
        cache_token_.emplace(request_cache_var().set(std::make_shared<RequestCache>()));
    }
}

request_cache_disabled::~request_cache_disabled() {
    cache_token_.reset();
    reason_token_.reset();
}

nlohmann::ordered_json CacheBackendStatus::as_dict() const {
    auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["enabled"] = enabled;
    out["backend"] = backend;
    out["source"] = source;
    out["url"] = opt(url);
    out["reason"] = opt(reason);
    out["redis_dir"] = opt(redis_dir);
    out["socket_path"] = opt(socket_path);
    return out;
}

namespace detail {

bool env_flag(std::string_view name) {
    std::string value = request_env::request_env_get(name, "").value_or("");
    value = rt::text::lower(rt::text::strip(value));
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::optional<std::pair<std::string, std::string>> cache_disabled_reason() {
    // The request's own reason is looked up first, so with both switches on the source reads
    // "request" and the environment is not consulted.
    if (auto reason = disabled_reason_var().get_ptr()) return std::pair<std::string, std::string>("request", *reason);
    if (env_flag("KAVRI_NO_CACHE")) {
        return std::pair<std::string, std::string>("KAVRI_NO_CACHE", "KAVRI_NO_CACHE is enabled");
    }
    return std::nullopt;
}

std::string normalize_path_text(std::string_view path) {
    if (path.empty()) return ".";
    // Remembered here because the split below drops the empty part in front of a leading slash.
    const bool absolute = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // Splits at each slash and drops empty and "." parts: "/a//./b/" leaves a and b, joined below
    // as "/a/b". The parts are views into the caller's text and are copied only when joined.
    // Setting pos to end + 1 after the last part ends the loop.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    // A relative path with no parts left, such as "./", becomes ".", while "//" stays "/" through
    // the absolute flag.
    return out.empty() ? "." : out;
}

}  // namespace detail

}  // namespace kavri::cache_db
