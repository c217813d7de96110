/*
 * Runs planning operations as named background jobs and lets callers find a job's cell by name.
 * Each job goes through call_planning_operation with the same deadline and its own incomplete
 * reason. The helpers raise deadline errors, record incomplete cache accounting when it is
 * present, and classify or describe captured exceptions.
 */
#include <string_view>

#include "kavri/search/local_search/plans/builders.h"
#include "kavri/rt/log.h"

namespace kavri::local_search::plans {

namespace detail {

void raise_planning_deadline_exhausted(bool inflight) {
  throw PlanningDeadlineExceeded("planning deadline exhausted", inflight);
}

void mark_planning_cache_incomplete(const ClientsRef& clients, const std::string& reason,
                                    const std::string& component) {
  if (clients && clients->cache_accounting) clients->cache_accounting->mark_incomplete(reason, component);
}

}  // namespace detail

StartedPlanningJobs start_planning_jobs(const ClientsRef& clients, const detail::PlanningJobSpecs& specs,
                                        const rt::deadline::Deadline& deadline_s) {
  StartedPlanningJobs started;
  started.reserve(specs.size());
  for (const auto& [name, spec] : specs) {
    // The closure captures everything by value, so a job does not depend on specs or the caller's
    // locals still existing when it runs.
    auto cell = rt::workers::submit_with_context(
        [clients, operation = spec.operation, reason = spec.incomplete_reason, deadline_s]() -> std::any {
          return call_planning_operation(clients, operation, deadline_s, reason);
        },
        PLAN_KEYWORDS_THREAD);
    started.emplace_back(name, std::move(cell));
  }
  return started;
}

// Returns the first match if names repeat, and null for an unknown name.
PlanningJobCell find_planning_job(const StartedPlanningJobs& jobs, std::string_view name) {
  for (const auto& [job, cell] : jobs)
    if (job == name) return cell;
  return nullptr;
}

namespace detail {

// Rethrowing is how the stored type is tested; error must not be null.
bool is_timeout(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const rt::TimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& error) { return rt::log::detail::describe_exception(error); }

}  // namespace detail

}  // namespace kavri::local_search::plans
