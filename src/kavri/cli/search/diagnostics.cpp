// The "[diag]" lines: a condensed reading of the last trace report on standard error.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "kavri/cli/search/search.h"
#include "kavri/core/perf.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::cli::search {

using nlohmann::ordered_json;

namespace {

// Returns a pointer into the caller's map, so the result lives only as long as that map and
// nothing is copied. A non-object map and a missing key both give null, while a key holding JSON
// null gives a non-null pointer; callers that care must test is_null themselves.
const ordered_json* member(const ordered_json& map, const char* name) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(name);
  return it == map.end() ? nullptr : &*it;
}

// Treats a member of the wrong type like a missing one, so the caller can drop a whole section
// with a single null test.
const ordered_json* map_member(const ordered_json& map, const char* name) {
  const ordered_json* v = member(map, name);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// A count as an integer: a fraction is dropped toward zero; a value that is no
// number (or a text that is no integer) counts as 0, so a malformed report never
// costs the page it describes.
std::int64_t as_count(const ordered_json* v, std::int64_t fallback = 0) {
  // The fallback covers only a missing or null value. A malformed value ends as 0 instead, so with
  // three plans a missing dispatch total reads as 3 but a total of "abc" reads as 0.
  if (v == nullptr || v->is_null()) return fallback;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  // Has to come before the is_number_integer test, which is also true for unsigned values; there a
  // number above the int64 maximum would wrap, whereas here it is held at that maximum.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d)) return 0;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v->is_string()) {
    try {
      std::size_t used = 0;
      const std::string& s = v->get_ref<const std::string&>();
      // stoll stops at the first character that is no digit, so comparing the used length with the
      // size rejects partial numbers: "12" gives 12, but "12ms" uses 2 of 4 characters and falls
      // through to 0. Text without leading digits, or out of range, throws and also ends at 0.
      const long long n = std::stoll(s, &used);
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// The fallback replaces only an absent member. A present JSON null or empty string goes through
// py_str like other values.
std::string text_or(const ordered_json* v, const std::string& fallback) {
  if (v == nullptr) return fallback;
  return rt::pyfmt::py_str(*v);
}

std::string count(std::int64_t n) { return std::to_string(n); }

}  // namespace

std::string search_diagnostics_text(const std::optional<ordered_json>& report_value) {
  // An empty result is the signal for nothing to print; an absent report, a non-object and an
  // empty object all give it.
  if (!report_value || !report_value->is_object() || report_value->empty()) return {};
  const ordered_json& report = *report_value;
  std::string out;

  std::string route = "unknown";
  // Presence decides, not content: a route that is present but null still wins over pipeline.
  if (const ordered_json* r = member(report, "route")) {
    route = rt::pyfmt::py_str(*r);
  } else if (const ordered_json* p = member(report, "pipeline")) {
    route = rt::pyfmt::py_str(*p);
  }
  out += "[diag] route=" + route;
  if (const ordered_json* total = member(report, "total_ms"); total && !total->is_null())
    out += " total_ms=" + rt::pyfmt::py_str(*total);
  out += "\n";

  if (const ordered_json* index = map_member(report, "index_context")) {
    std::string root = text_or(member(*index, "index_root"), "");
    // Catches both a missing root and one that is an empty string, so the field never prints
    // blank.
    if (root.empty()) root = "(none)";
    // Scope is printed as type and relative path joined by a colon; with both members missing it
    // reads "all:.".
    out += "[diag] index_source=" + text_or(member(*index, "source"), "unknown") + " index_root=" + root +
           " scope=" + text_or(member(*index, "scope_type"), "all") + ":" + text_or(member(*index, "scope_rel"), ".") +
           "\n";
  }

  if (const ordered_json* noindex = map_member(report, "noindex")) {
    if (const ordered_json* candidates = map_member(*noindex, "candidates")) {
      out += "[diag] candidates files=" + count(as_count(member(*candidates, "files"))) +
             " chunks=" + count(as_count(member(*candidates, "chunks"))) + "\n";
    }
  }

  const ordered_json* remote = map_member(report, "remote_search");
  // The second key is tried when the first is missing or is not an object, and both are read with
  // the same member names below.
  if (remote == nullptr) remote = map_member(report, "web_search");
  // Without a remote section the lines gathered so far are the whole text; everything below needs
  // this pointer.
  if (remote == nullptr) return out;

  const ordered_json* plans = member(*remote, "plans");
  const std::int64_t plan_count = plans && plans->is_array() ? static_cast<std::int64_t>(plans->size()) : 0;
  // Stands in for a missing section so that the references below always bind to a live object and
  // each count falls back by itself. It is static and const, so one shared object serves all calls
  // without copying.
  static const ordered_json empty = ordered_json::object();
  const ordered_json* dispatch_member = map_member(*remote, "dispatch");
  const ordered_json& dispatch = dispatch_member ? *dispatch_member : empty;
  const std::int64_t total = as_count(member(dispatch, "total"), plan_count);
  const std::int64_t failed = as_count(member(dispatch, "failed"));
  // Completed includes the failures here, so they are subtracted: 5 completed with 2 failed prints
  // 3 succeeded. The floor at 0 keeps a report with more failures than completions from printing a
  // negative number.
  const std::int64_t succeeded = std::max<std::int64_t>(0, as_count(member(dispatch, "completed")) - failed);
  const std::int64_t timed_out = as_count(member(dispatch, "timed_out"));
  out += "[diag] remote source=" + text_or(member(*remote, "source_id"), "unknown") + " plans=" + count(plan_count) +
         " succeeded=" + count(succeeded) + "/" + count(total) + " failed=" + count(failed) +
         " timed_out=" + count(timed_out) + "\n";

  const ordered_json* candidates_member = map_member(*remote, "candidates");
  const ordered_json& candidates = candidates_member ? *candidates_member : empty;
  // This line mixes three levels of the report: hits and deduped come from dispatch, candidates
  // from its own section, fused and top from the remote section itself.
  out += "[diag] hits=" + count(as_count(member(dispatch, "total_hits"))) +
         " deduped=" + count(as_count(member(dispatch, "deduped_documents"))) +
         " candidates=" + count(as_count(member(candidates, "total"))) +
         " fused=" + count(as_count(member(*remote, "fused"))) + " top=" + count(as_count(member(*remote, "top"))) +
         "\n";

  if (const ordered_json* tail = map_member(*remote, "tail_quota")) {
    out += "[diag] rerank_mode=" + text_or(member(*tail, "mode"), "unknown") +
           " rerank_input=" + count(as_count(member(*tail, "phase2_input_size"))) +
           " provider_head_docs=" + count(as_count(member(*tail, "provider_head_documents"))) + "\n";
  }
  return out;
}

void print_search_diagnostics() {
  // Reads whatever report perf holds last, so it has to run after the search it describes and
  // before another one publishes.
  const std::string text = search_diagnostics_text(perf::get_last_trace_report());
  if (text.empty()) return;
  // Written by length as raw bytes, so percent signs in a route or path are not taken as format
  // directives.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kavri::cli::search
