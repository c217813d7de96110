// Log streams: one event per syslog, ISO-dated or logfmt line, with the indented
// and stack-trace lines that follow it.
#include "kavri/rt/interrupt.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/search/stdin_records/stdin_records.h"

namespace kavri::stdin_records {

namespace re = rt::re;
namespace text = rt::text;
using Json = nlohmann::ordered_json;

namespace {

// The version 1 syslog layout: "<34>1 T web01 nginx 812 ID47 - started" gives host web01, app
// nginx, proc 812, msgid ID47 and body "started".
const re::Pattern& syslog_re() {
  static const re::Pattern p = re::compile(
      R"re(^<(?P<pri>\d+)>1\s+(?P<ts>\S+)\s+(?P<host>\S+)\s+(?P<app>\S+)\s+(?P<proc>\S+)\s+(?P<msgid>\S+)\s+(?P<structured>\S+)\s*(?P<body>.*)$)re");
  return p;
}
// The level may be bracketed or bare, and each form has its own group. At most one of them
// matches, so parse_log_start reads level1 and then level2.
const re::Pattern& iso_log_re() {
  static const re::Pattern p = re::compile(
      R"re(^(?P<ts>\d{4}-\d{2}-\d{2}[T ][0-9:.]+(?:Z|[+-]\d{2}:?\d{2})?)(?:\s+\[(?P<level1>[A-Z]+)\]|\s+(?P<level2>[A-Z]+))?\s*(?P<body>.*)$)re");
  return p;
}
// Matches whole words in any case: "error" counts, "errors" does not.
const re::Pattern& level_re() {
  static const re::Pattern p =
      re::compile(R"re(\b(TRACE|DEBUG|INFO|WARN|WARNING|ERROR|FATAL|CRITICAL)\b)re", re::Flags::IGNORECASE);
  return p;
}

// A group that took no part in the match reads as an empty string.
std::string group(const re::Match& m, const char* name) { return m.group(name).value_or(""); }

// The order of keys decides, not the order on the line, and an empty value gives way to the next
// key.
std::string first_attr(const std::vector<std::pair<std::string, std::string>>& attrs,
                       std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    for (const auto& [k, v] : attrs)
      if (k == key && !v.empty()) return v;
  return "";
}

// POSIX shell words (comments off); none when a quote is left open or the line
// ends in a backslash.
std::optional<std::vector<std::string>> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Tracks whether a word has begun apart from its text, so that a quoted empty string still
  // yields a word.
  bool in_word = false;
  std::size_t i = 0;
  const auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < line.size()) {
    const char c = line[i];
    if (separator(c)) {
      // std::exchange hands over the word and leaves an empty one for the next round.
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      ++i;
    } else if (c == '\'') {
      // Single quotes take everything up to the next one literally, backslashes included.
      const auto close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, close - i - 1));
      // Closing a quote does not end the word: msg="disk full" becomes the single word msg=disk
      // full, which lets parse_logfmt keep values with spaces.
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside double quotes a backslash escapes only a quote or another backslash; before any
        // other character it stays, so "C:\tmp" keeps its backslash.
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          word += line[i + 1];
          i += 2;
          continue;
        }
        word += line[i++];
      }
      if (!closed) return std::nullopt;
      in_word = true;
    } else if (c == '\\') {
      // Outside quotes a backslash makes the next character literal, even a space, so there has to
      // be one.
      if (i + 1 >= line.size()) return std::nullopt;
      word += line[i + 1];
      in_word = true;
      i += 2;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  // The line may end without a separator, which would otherwise lose its last word.
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string display(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return rt::pyfmt::py_repr(value);
}

// Flattens an event into one "key=value" text for the attributes field. The line numbers and body
// are left out because the record carries them elsewhere, and empty values would add only noise.
std::string metadata_text(const Json& event) {
  std::vector<std::string> parts;
  for (const auto& [key, value] : event.items()) {
    if (key == "start_line" || key == "body" || key == "end_line") continue;
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
        ((value.is_object() || value.is_array()) && value.empty()))
      continue;
    parts.push_back(key + "=" + display(value));
  }
  return text::join(" ", parts);
}

// Accepts a number or a string of digits; anything else gives the fallback.
std::int64_t int_value(const Json& value, std::int64_t fallback) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return decimal_number(value.get_ref<const std::string&>()).value_or(fallback);
  return fallback;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_logfmt(std::string_view line) {
  // Without an equals sign there can be no pair, so most prose is turned away before any
  // splitting.
  if (line.find('=') == std::string_view::npos) return {};
  // A line whose quoting does not close is split plainly, quote marks kept.
  const std::vector<std::string> words = shell_words(line).value_or(text::split(line));
  std::vector<std::pair<std::string, std::string>> attrs;
  // Counts every pair, repeated keys included, while attrs holds each key once.
  int pairs = 0;
  bool keyed = false;
  for (const std::string& w : words) {
    const auto eq = w.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // Splits at the first equals sign only: "url=/a?b=c" gives the key "url" and the value
    // "/a?b=c".
    std::string key = w.substr(0, eq);
    std::string value = w.substr(eq + 1);
    if (key == "level" || key == "severity" || key == "message" || key == "msg") keyed = true;
    bool found = false;
    // A repeated key keeps its first position and takes the latest value: "a=1 b=2 a=3" gives a=3,
    // b=2.
    for (auto& [k, v] : attrs)
      if (k == key) {
        v = value;
        found = true;
        break;
      }
    if (!found) attrs.emplace_back(std::move(key), std::move(value));
    ++pairs;
  }
  // One stray pair, as in "set x=1 first", is no evidence of a log line, but a lone "level=info"
  // is, because of its key.
  if (pairs < 2 && !keyed) return {};
  return attrs;
}

// Decides whether a line opens an event, trying the strictest layout first. No value means the
// line opens none; detect_log counts the hits and parse_log turns them into records. end_line
// starts equal to start_line, and parse_log moves it as continuation lines arrive.
std::optional<Json> parse_log_start(std::string_view line, std::int64_t line_no) {
  Json event = Json::object();
  if (const auto m = syslog_re().match(line)) {
    event["timestamp"] = group(*m, "ts");
    event["severity"] = "";
    event["logger"] = group(*m, "app");
    event["hostname"] = group(*m, "host");
    event["proc_id"] = group(*m, "proc");
    event["message_id"] = group(*m, "msgid");
    event["body"] = group(*m, "body");
    event["start_line"] = line_no;
    event["end_line"] = line_no;
    return event;
  }
  // A date alone is not enough: a level word must appear somewhere on the line, which keeps dated
  // notes and tables out. A line refused here still gets its chance as logfmt.
  if (const auto m = iso_log_re().match(line); m && level_re().search(line)) {
    std::string level = group(*m, "level1");
    if (level.empty()) level = group(*m, "level2");
    const std::string body = group(*m, "body");
    // With no level after the timestamp, the first level word in the body is used, so a body of
    // "worker: error: timeout" gives the severity ERROR.
    if (level.empty())
      if (const auto found = level_re().search(body)) level = found->group(1).value_or("");
    event["timestamp"] = group(*m, "ts");
    event["severity"] = text::upper(level);
    event["body"] = body;
    event["start_line"] = line_no;
    event["end_line"] = line_no;
    return event;
  }
  // Comes last because it is the loosest test.
  const auto attrs = parse_logfmt(line);
  if (attrs.empty()) return std::nullopt;
  Json attributes = Json::object();
  for (const auto& [k, v] : attrs) attributes[k] = v;
  std::string body = first_attr(attrs, {"message", "msg", "body"});
  // Without a message key the whole line becomes the body, so the event is never left blank.
  if (body.empty()) body = std::string(line);
  event["timestamp"] = first_attr(attrs, {"time", "timestamp"});
  event["severity"] = first_attr(attrs, {"level", "severity"});
  event["logger"] = first_attr(attrs, {"logger", "component"});
  event["body"] = body;
  event["attributes"] = std::move(attributes);
  event["start_line"] = line_no;
  event["end_line"] = line_no;
  return event;
}

// parse_log asks this only after parse_log_start has refused the line. Prefixes are compared on
// the stripped line and cover common stack-trace shapes, such as "Caused by:", that are not always
// indented.
bool is_log_continuation(std::string_view line) {
  if (line.starts_with(' ') || line.starts_with('\t')) return true;
  const std::string trimmed = text::strip(line);
  for (std::string_view prefix : {"Traceback", "File ", "at ", "Caused by:", "Error:", "Exception:"})
    if (trimmed.starts_with(prefix)) return true;
  return false;
}

// Works in two passes, because an event's body and end line are final only when the next event
// starts. Reading stops at the first event past limit + 1, so the last one kept still receives all
// its continuation lines.
std::vector<StdinRecord> parse_log(std::string_view input, std::size_t limit) {
  std::vector<Json> events;
  std::int64_t line_no = 0;
  std::size_t pos = 0;
  while (const std::optional<std::string_view> physical = next_physical_line(input, pos)) {
    rt::interrupt::check();
    ++line_no;
    const std::string_view line = *physical;
    if (auto event = parse_log_start(line, line_no)) {
      // Every event is one record: the event after limit + 1 of them changes nothing.
      if (events.size() > limit) break;
      events.push_back(std::move(*event));
      continue;
    }
    // Lines ahead of the first event have nothing to attach to, and unindented text of no known
    // shape is dropped, though both still count in line_no.
    if (events.empty() || !is_log_continuation(line)) continue;
    Json& last = events.back();
    const std::string body = last.value("body", std::string());
    last["body"] = body.empty() ? std::string(line) : body + "\n" + std::string(line);
    last["end_line"] = line_no;
  }
  std::vector<StdinRecord> records;
  std::int64_t ordinal = 0;
  for (const Json& event : events) {
    rt::interrupt::check();
    ++ordinal;
    // The defaults matter: ISO events carry no logger key, for instance, and then read as an empty
    // string.
    const std::string timestamp = event.value("timestamp", std::string());
    const std::string severity = event.value("severity", std::string());
    const std::string logger = event.value("logger", std::string());
    const std::string body = event.value("body", std::string());
    const std::int64_t start = int_value(event.value("start_line", Json()), 1);
    const std::string ref_seed = timestamp.empty() ? "line-" + std::to_string(start) : timestamp;
    StdinRecord r;
    r.record_id = slug(ref_seed);
    // A timestamp may leave nothing once slugged, and a record needs an id, so the event's ordinal
    // stands in.
    if (r.record_id.empty()) r.record_id = "log-" + std::to_string(ordinal);
    r.format = "log";
    r.kind = "event";
    std::vector<std::string> head;
    // Pointers avoid copying the strings. Empty parts are left out, so a title may be just "ERROR
    // db" without stray spaces.
    for (const std::string* part : {&timestamp, &severity, &logger})
      if (!part->empty()) head.push_back(*part);
    r.title = head.empty() ? "log event " + std::to_string(ordinal) : text::join(" ", head);
    r.ref = "log:" + ref_seed;
    r.start_line = start;
    r.end_line = int_value(event.value("end_line", Json()), start);
    add_field(r.fields, "message", body);
    add_field(r.fields, "severity", severity);
    add_field(r.fields, "logger", logger);
    add_field(r.fields, "timestamp", timestamp);
    add_field(r.fields, "attributes", metadata_text(event));
    // The body is already the message field, so repeating it in the metadata would only double its
    // size.
    for (const auto& [key, value] : event.items())
      if (key != "body") r.metadata[key] = value;
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace kavri::stdin_records
