// The derived-coverage report of a search: the diagnostic read back from the
// published trace report, its one human hint and the command's JSON slice.

#include <cstdint>
#include <string>

#include "kavri/rt/log.h"
#include "kavri/rt/text.h"
#include "kavri/search/search.h"

namespace kavri::search {

namespace {

using Json = nlohmann::ordered_json;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.search");
  return log;
}

// An integer count, never a boolean.
std::optional<std::int64_t> exact_count(const Json& coverage, const char* key) {
  const auto it = coverage.find(key);
  if (it == coverage.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// A count the writer always stores as an integer, read leniently: a float is
// truncated and a numeric string parsed; absent, null, booleans and anything else
// read as 0, so a malformed report never fails the hint.
std::int64_t lenient_count(const Json& coverage, const char* key) {
  const auto it = coverage.find(key);
  if (it == coverage.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double value = it->get<double>();
    return value > -9.2e18 && value < 9.2e18 ? static_cast<std::int64_t>(value) : 0;
  }
  if (it->is_string()) {
    const std::string text = rt::text::strip(it->get<std::string>());
    try {
      std::size_t used = 0;
      const long long value = std::stoll(text, &used, 10);
      return used == text.size() ? value : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// One argument for a POSIX shell: bare when made only of safe characters, '' when
// empty, else single-quoted with each inner quote closed, double-quoted and reopened.
std::string shell_word(const std::string& path) {
  if (path.empty()) return "''";
  const bool safe = std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (safe) return path;
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string prepare_target(const std::vector<std::string>& paths) {
  if (paths.size() > 3) return "<path>";
  std::string target;
  for (const std::string& path : paths) {
    if (!target.empty()) target += ' ';
    target += shell_word(path);
  }
  return target;
}

}  // namespace

std::optional<Json> trace_report_derived_coverage(const std::optional<Json>& report) {
  if (!report || !report->is_object()) return std::nullopt;
  const Json* taken = nullptr;
  if (const auto top = report->find("derived_coverage"); top != report->end() && !top->is_null()) {
    taken = &*top;
  } else if (const auto noindex = report->find("noindex"); noindex != report->end() && noindex->is_object()) {
    if (const auto nested = noindex->find("derived_coverage"); nested != noindex->end()) taken = &*nested;
  }
  if (taken == nullptr || !taken->is_object()) return std::nullopt;
  return *taken;
}

std::optional<std::string> derived_coverage_hint(const std::optional<Json>& coverage, std::string_view target) {
  if (!coverage || !coverage->is_object() || coverage->empty()) return std::nullopt;
  const std::optional<std::int64_t> unprepared = exact_count(*coverage, "unprepared");
  const std::int64_t stale_matched = lenient_count(*coverage, "stale_matched");
  const std::int64_t needs_augmentation = lenient_count(*coverage, "stale_needs_augmentation");
  const std::optional<std::int64_t> legacy = exact_count(*coverage, "legacy_unmigrated");

  std::vector<std::string> parts;
  if (unprepared && *unprepared > 0) parts.push_back(fmt::format("{} PDF/Office document(s) are not prepared", *unprepared));
  if (stale_matched > 0) parts.push_back(fmt::format("{} matched only in stale prepared text", stale_matched));

  std::vector<std::string> sentences;
  if (!parts.empty()) {
    sentences.push_back(fmt::format("{}, so their text was not searched; run `kavri prepare {}`",
                                    rt::text::join("; ", parts), target));
  }
  // Preparing cannot describe those images again while augmentation is off, so
  // this sentence never offers it as the fix.
  if (needs_augmentation > 0) {
    sentences.push_back(fmt::format(
        "{} Markdown file(s) matched only in image descriptions older than the file; image augmentation is off "
        "(KAVRI_IMAGE_AUGMENTATION_MODE), so `kavri prepare` cannot refresh them",
        needs_augmentation));
  }
  if (legacy && *legacy > 0) {
    sentences.push_back(fmt::format(
        "{} document(s) still have their derived text in a legacy .kavri.d/ folder; `kavri prepare {} --only "
        "convert` moves it into the project store (no model calls)",
        *legacy, target));
  }
  if (sentences.empty()) return std::nullopt;
  return rt::text::join(". ", sentences);
}

Json derived_coverage_document(const std::optional<Json>& report, const std::vector<std::string>& paths) {
  std::optional<Json> coverage = trace_report_derived_coverage(report);
  if (!coverage) return Json::object();
  const std::optional<std::string> hint = derived_coverage_hint(coverage, prepare_target(paths));
  if (hint && !hint->empty()) logger().warning("{}", *hint);
  Json slice = Json::object();
  slice["derived_coverage"] = std::move(*coverage);
  return slice;
}

}  // namespace kavri::search
