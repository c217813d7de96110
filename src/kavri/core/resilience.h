// The process-wide count of search queries running right now.
//
// The no-index search entry wraps each local search in QueryActivitySignal::active
// (through get_query_signal), and management callers read the count with
// get_query_activity_status. The signal only counts: it throttles and rejects
// nothing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kavri::resilience {

class QueryActivitySignal {
 public:
  // Counts one active query from construction to destruction, whether the block
  // ends normally or by an exception.
  class [[nodiscard]] ActiveScope {
   public:
    explicit ActiveScope(QueryActivitySignal& signal);
    ~ActiveScope();
    ActiveScope(const ActiveScope&) = delete;
    ActiveScope& operator=(const ActiveScope&) = delete;

   private:
    QueryActivitySignal& signal_;
  };

  QueryActivitySignal() = default;
  QueryActivitySignal(const QueryActivitySignal&) = delete;
  QueryActivitySignal& operator=(const QueryActivitySignal&) = delete;

  ActiveScope active() { return ActiveScope(*this); }
  std::int64_t active_count() const;
  bool has_active_queries() const { return active_count() > 0; }

 private:
  mutable std::mutex lock_;
  std::int64_t count_ = 0;
};

// The one instance of the process.
QueryActivitySignal& get_query_signal();

// {"active_queries": the count of the process-wide signal}.
std::map<std::string, std::int64_t> get_query_activity_status();

}  // namespace kavri::resilience
