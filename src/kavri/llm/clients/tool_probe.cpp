// The tool-call capability probe: does the configured model emit a tool call on
// the streaming path the agent loop uses? Best effort and bounded: every failure
// of the endpoint, the network or the stream path becomes a result, and the
// whole probe (both attempts) runs under one short budget, so that a slow backend
// never holds chat start-up behind the client's longer time-outs.
#include <chrono>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/stream_support.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/http.h"
#include "kavri/rt/log.h"

namespace kavri::clients {

namespace {

using chat_stream_events::ChatStreamEvent;
using chat_stream_events::FinishEvent;
using chat_stream_events::ToolCallDelta;
using Clock = std::chrono::steady_clock;

// Streams a small request that asks for one search call, first with tool_choice "required" and
// then, if that brings no verdict, with "auto". The stream callback sets flags and stops the
// stream early, and the code after the stream turns the flags into a result. Both attempts share
// one deadline, and timeouts raised anywhere inside meet in one outer handler. Cancellation and
// interrupts are the failures that still leave as exceptions.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

ToolCapabilityProbeResult outcome(bool capable, std::string reason, std::string message,
                                  std::optional<std::string> tool_choice = std::nullopt,
                                  std::optional<int> status_code = std::nullopt) {
  return ToolCapabilityProbeResult{capable, std::move(reason), std::move(message), status_code,
                                   std::move(tool_choice)};
}

ToolCapabilityProbeResult timeout_result(double budget_s) {
  return outcome(false, "timeout",
                 fmt::format("Tool-call probe timed out after {:.0f}s; using single-shot mode", budget_s));
}

}  // namespace

// The status is kept in the result because the probe loop reads it back to decide whether a second
// attempt makes sense.
ToolCapabilityProbeResult AsyncClients::tool_probe_http_error_result(const openai_client::HTTPStatusError& error,
                                                                     const std::string& tool_choice) {
  const int status = static_cast<int>(error.response().status_code);
  logger().debug("Tool capability probe HTTP error: status={}", status);
  return outcome(false, "http_error", fmt::format("Tool-call probe got HTTP {}; using single-shot mode", status),
                 tool_choice, status);
}

ToolCapabilityProbeResult AsyncClients::probe_tools_capability_result(double budget_s) {
  if (!settings || !settings->has_llm()) {
    return outcome(false, "no_llm", "LLM not configured; using single-shot mode");
  }
  const Json messages = Json::array(
      {Json{{"role", "user"}, {"content", "Call the search tool once with query='ping'. Do not answer in plain text."}}});
  // The deadline is fixed once, before the loop, on a clock that never jumps. With a budget of 8
  // s, a first attempt that takes 5 s leaves the second about 3 s.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget_s));
  const auto remaining_s = [&] { return std::chrono::duration<double>(deadline - Clock::now()).count(); };
  // Keeps the latest verdict short of success, to be returned once both choices are used up.
  std::optional<ToolCapabilityProbeResult> last;
  try {
    for (const std::string choice : {"required", "auto"}) {
      // A zero or negative budget throws here before any request is sent, and so becomes a timeout
      // result.
      if (remaining_s() <= 0.0) throw rt::TimeoutError("tool capability probe budget exhausted");
      bool error_finish = false;
      bool tool_call = false;
      bool out_of_time = false;
      ChatStreamOptions options;
      options.tools = detail::TOOL_CAPABILITY_PROBE_TOOLS();
      options.tool_choice = choice;
      options.max_tokens = 512;
      options.raise_errors = true;
      options.agent_mode = true;
      // The stream waits no longer for its next bytes than the budget has left.
      options.timeout = remaining_s();
      try {
        // Returning false closes the stream early, so the probe does not wait for the rest of the
        // turn once the outcome is known.
        allm_chat_stream(messages, options, [&](const ChatStreamEvent& event) {
          // The first tool-call fragment is proof enough; its name and arguments are not examined.
          // As this test precedes the clock check, a call that arrives just past the deadline
          // still counts.
          if (std::holds_alternative<ToolCallDelta>(event)) {
            tool_call = true;
            return false;
          }
          if (const auto* finish = std::get_if<FinishEvent>(&event); finish != nullptr && finish->reason == "error") {
            error_finish = true;
            return false;
          }
          // The stream timeout bounds the wait for the next bytes, not the total, so a steady
          // trickle of events could outlast the budget without this check.
          if (remaining_s() <= 0.0) {
            out_of_time = true;
            return false;
          }
          return true;
        });
      } catch (const openai_client::HTTPStatusError& e) {
        last = tool_probe_http_error_result(e, choice);
        const auto status = last->status_code.value_or(0);
        // A backend may reject a forced tool choice with 400 or 422 and still support tools, so
        // these two lead on to "auto". Any other status, or the same one on "auto", is final.
        if (choice == "required" && (status == 400 || status == 422)) continue;
        return *last;
      } catch (const rt::TimeoutError&) {
        // Passed on to the outer handler, which reports the whole budget, instead of being classed
        // with the transport failures below.
        throw;
      } catch (const std::exception& e) {
        const auto* error = dynamic_cast<const rt::Error*>(&e);
        const bool transport = dynamic_cast<const openai_client::HTTPError*>(&e) != nullptr ||
                               dynamic_cast<const rt::ConnectionError*>(&e) != nullptr;
        // Only recognized transport failures are answered here, by type name; the rest go to the
        // outer catch-all, which separates cancellation from unexpected errors.
        if (!transport || error == nullptr || detail::passes_through(std::current_exception())) throw;
        logger().debug("Tool capability probe transport failed{}", rt::log::exception_text());
        return outcome(false, "transport_error",
                       fmt::format("Tool-call probe transport failed ({}); using single-shot mode", error->type_name()),
                       choice);
      }
      if (tool_call) return outcome(true, "supported", "Tool-call probe succeeded", choice);
      // The early close left no exception behind, so the expired budget is raised here to join the
      // common timeout path.
      if (out_of_time) throw rt::TimeoutError("tool capability probe budget exhausted");
      // An error finish or a turn without a tool call does not end the probe on "required"; the
      // loop goes on to "auto", whose verdict then replaces this one.
      last = error_finish ? outcome(false, "stream_error",
                                    "Tool-call probe stream ended with an error; using single-shot mode", choice)
                          : outcome(false, "unsupported",
                                    "Model did not emit tool calls during probe; using single-shot mode", choice);
    }
    // Always filled at this point, since each pass that neither returns nor throws has stored a
    // result.
    return *last;
  } catch (const rt::TimeoutError&) {
    logger().debug("Tool capability probe timed out{}", rt::log::exception_text());
    return timeout_result(budget_s);
  } catch (...) {
    // Cancellation, interrupts and exits must reach the caller; turning them into a probe result
    // would swallow the request to stop.
    if (detail::passes_through(std::current_exception())) throw;
    logger().debug("Tool capability probe failed; degrading to single-shot{}", rt::log::exception_text());
    return outcome(false, "transport_error", "Tool-call probe failed unexpectedly; using single-shot mode");
  }
}

bool AsyncClients::probe_tools_capability(double budget_s) { return probe_tools_capability_result(budget_s).capable; }

}  // namespace kavri::clients
