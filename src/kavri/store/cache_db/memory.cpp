// The in-process backend: Redis-shaped byte values with optional expiry,
// kept in process memory and shared by every backend of the same name.
#include <atomic>
#include <chrono>
#include <list>
#include <unordered_map>

#include "kavri/store/cache_db/cache_db.h"

namespace kavri::cache_db::detail {

// Two structures describe the same set of keys: `values` finds an entry by key, and `order` lists
// the keys for scans. Each entry holds the list iterator of its own key, so removal needs no
// search through the list. put and erase change both together, and code that touches just one of
// them would leave scan_prefix looking up a key that is gone. The methods take no lock themselves;
// the backend holds `lock` around each call.
struct MemoryBackend::Store {
    struct Entry {
        std::string value;
        std::optional<double> expiry;
        std::list<std::string>::iterator order;
    };
    // The table keeps first-store order: a replaced value keeps its place, a
    // key stored again after removal goes last.
    std::list<std::string> order;
    std::unordered_map<std::string, Entry> values;
    std::mutex lock;

    void put(const std::string& key, std::string value, std::optional<double> expiry) {
        auto it = values.find(key);
        if (it != values.end()) {
            it->second.value = std::move(value);
            it->second.expiry = expiry;
            return;
        }
        order.push_back(key);
        values.emplace(key, Entry{std::move(value), expiry, std::prev(order.end())});
    }

    void erase(std::unordered_map<std::string, Entry>::iterator it) {
        // The list node goes first, because its iterator is stored inside the map entry that the
        // next line destroys.
        order.erase(it->second.order);
        values.erase(it);
    }

    // The expiry-aware lookup; the caller holds `lock`.
    const Entry* get_unlocked(const std::string& key, double now) {
        auto it = values.find(key);
        if (it == values.end()) return nullptr;
        // An entry is dead from the very second of its expiry: stored at 1000 with a lifetime of
        // 60, it is still returned at 1059.9 and removed at 1060. Expired entries are dropped
        // here, when a lookup meets them, as no background sweep runs.
        if (it->second.expiry && *it->second.expiry <= now) {
            erase(it);
            return nullptr;
        }
        return &it->second;
    }
};

namespace {

std::mutex& clock_lock() {
    static std::mutex m;
    return m;
}

// Checked first so that the real clock costs no lock.
std::atomic<bool>& clock_overridden() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::function<double()>& clock_override() {
    static std::function<double()> f;
    return f;
}

// Names map to their store for the life of the process; a store is never
// removed, so data outlives every backend and facade that used it.
std::shared_ptr<MemoryBackend::Store> memory_state(const std::string& name) {
    // The map is allocated and deliberately not destroyed, so no static destructor at process exit
    // can pull it away from a backend that is still in use.
    static std::mutex global_lock;
    static auto* stores = new std::unordered_map<std::string, std::shared_ptr<MemoryBackend::Store>>();
    std::lock_guard guard(global_lock);
    auto& slot = (*stores)[name];
    if (!slot) slot = std::make_shared<MemoryBackend::Store>();
    return slot;
}

std::optional<double> expiry_for(std::optional<std::int64_t> ttl_seconds, double now) {
    // A missing, zero or negative lifetime means that the entry does not expire.
    if (ttl_seconds && *ttl_seconds > 0) return now + static_cast<double>(*ttl_seconds);
    return std::nullopt;
}

class ListScan final : public KeyScan {
public:
    explicit ListScan(std::vector<std::string> keys) : keys_(std::move(keys)) {}
    std::optional<std::string> next() override {
        if (pos_ >= keys_.size()) return std::nullopt;
        // Each key is moved out of the list, which is sound because `pos_` advances past it and
        // does not go back.
        return std::move(keys_[pos_++]);
    }

private:
    std::vector<std::string> keys_;
    std::size_t pos_ = 0;
};

}  // namespace

double wall_clock_now() {
    if (clock_overridden().load(std::memory_order_acquire)) {
        std::lock_guard guard(clock_lock());
        // The override is tested again under the lock, since it may have been cleared after the
        // flag was read; the real clock then answers. The override runs with clock_lock held, and
        // often with a store lock held too, so it must not call set_wall_clock_for_testing or use
        // that same store, or the thread would block on itself.
        if (clock_override()) return clock_override()();
    }
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void set_wall_clock_for_testing(std::function<double()> clock) {
    std::lock_guard guard(clock_lock());
    clock_overridden().store(static_cast<bool>(clock), std::memory_order_release);
    clock_override() = std::move(clock);
}

MemoryBackend::MemoryBackend(const std::string& name) : store_(memory_state(name)) {}

std::optional<std::string> MemoryBackend::get(const std::string& key) {
    std::lock_guard guard(store_->lock);
    if (const auto* entry = store_->get_unlocked(key, wall_clock_now())) return entry->value;
    return std::nullopt;
}

std::vector<std::optional<std::string>> MemoryBackend::mget(const std::vector<std::string>& keys) {
    std::vector<std::optional<std::string>> out;
    out.reserve(keys.size());
    std::lock_guard guard(store_->lock);
    for (const auto& key : keys) {
        // A missing or expired key still gets a slot, so results line up with `keys` by position,
        // duplicates included.
        const auto* entry = store_->get_unlocked(key, wall_clock_now());
        out.push_back(entry ? std::optional<std::string>(entry->value) : std::nullopt);
    }
    return out;
}

std::vector<bool> MemoryBackend::exists_many(const std::vector<std::string>& keys) {
    std::vector<bool> out;
    out.reserve(keys.size());
    std::lock_guard guard(store_->lock);
    for (const auto& key : keys) out.push_back(store_->get_unlocked(key, wall_clock_now()) != nullptr);
    return out;
}

void MemoryBackend::set(const std::string& key, const std::string& value, std::optional<std::int64_t> ttl_seconds) {
    std::lock_guard guard(store_->lock);
    store_->put(key, value, expiry_for(ttl_seconds, wall_clock_now()));
}

void MemoryBackend::set_many(const CacheItems& items, std::optional<std::int64_t> ttl_seconds) {
    if (items.empty()) return;
    std::lock_guard guard(store_->lock);
    // The time is read once, so the whole batch expires at the same moment. If a key occurs twice,
    // the later value stays.
    const auto expiry = expiry_for(ttl_seconds, wall_clock_now());
    for (const auto& [key, value] : items) store_->put(key, value, expiry);
}

std::int64_t MemoryBackend::refresh_ttl_if_below(const std::vector<std::string>& keys, std::int64_t ttl_seconds,
                                                 std::int64_t threshold_seconds) {
    std::int64_t count = 0;
    std::lock_guard guard(store_->lock);
    const double now = wall_clock_now();
    for (const auto& key : keys) {
        const auto* entry = store_->get_unlocked(key, now);
        if (!entry) continue;
        // With a threshold of 100, an entry with 150 seconds left is skipped, and one with exactly
        // 100 left is renewed. An entry without expiry passes this test and is given one.
        if (entry->expiry && *entry->expiry - now > static_cast<double>(threshold_seconds)) continue;
        // get_unlocked returns a const entry, so the write goes through a second lookup, which
        // must succeed because the lock is still held.
        store_->values.find(key)->second.expiry = now + static_cast<double>(ttl_seconds);
        ++count;
    }
    return count;
}

std::int64_t MemoryBackend::delete_keys(const std::vector<std::string>& keys) {
    std::int64_t total = 0;
    std::lock_guard guard(store_->lock);
    for (const auto& key : keys) {
        auto it = store_->values.find(key);
        if (it == store_->values.end()) continue;
        store_->erase(it);
        ++total;
    }
    return total;
}

std::unique_ptr<KeyScan> MemoryBackend::scan_prefix(const std::string& prefix) {
    std::vector<std::string> keys;
    {
        std::lock_guard guard(store_->lock);
        const double now = wall_clock_now();
        for (const auto& key : store_->order) {
            if (!key.starts_with(prefix)) continue;
            const auto& entry = store_->values.find(key)->second;
            // Expired keys are skipped but not erased, because erasing would remove the list node
            // the loop is standing on. The result is a snapshot: later writes do not change a scan
            // already handed out.
            if (entry.expiry && *entry.expiry <= now) continue;
            keys.push_back(key);
        }
    }
    return std::make_unique<ListScan>(std::move(keys));
}

bool MemoryBackend::ping() { return true; }

void MemoryBackend::close() {}

std::optional<double> MemoryBackend::expiry_of(const std::string& key) {
    std::lock_guard guard(store_->lock);
    auto it = store_->values.find(key);
    if (it == store_->values.end()) return std::nullopt;
    // This reads the raw entry without the expiry check, so a time already past can be returned.
    // An empty result means either no such key or a key that does not expire.
    return it->second.expiry;
}

}  // namespace kavri::cache_db::detail
