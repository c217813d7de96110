// JSON Lines: one record per non-blank line, anchored to that line.
#include "kavri/rt/interrupt.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/search/stdin_records/stdin_records.h"

namespace kavri::stdin_records {

using Json = nlohmann::ordered_json;

namespace {

// U+FEFF in UTF-8. Joining several files can leave one in the middle of the stream, so parse_jsonl
// strips it from every line and not just the first.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Tells which keys json_value_to_record keeps out of the metadata. Timestamp and severity tables
// are not consulted, so a key found only there shows up both as a field and in the metadata.
bool consumed_key(const std::string& key) {
  for (std::span<const std::string_view> table : {std::span<const std::string_view>(JSON_ID_KEYS),
                                                  std::span<const std::string_view>(JSON_TITLE_KEYS),
                                                  std::span<const std::string_view>(JSON_BODY_KEYS),
                                                  std::span<const std::string_view>(JSON_REF_KEYS)})
    for (std::string_view k : table)
      if (k == key) return true;
  return false;
}

// A string is returned bare, without JSON quotes; other values are written as JSON with non-ASCII
// characters kept.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  rt::json_text::DumpOptions options;
  options.ensure_ascii = false;
  return rt::json_text::dumps(value, options);
}

}  // namespace

// The order of keys is the priority, not the order in the object. Blank strings, nulls, arrays and
// objects are passed over in favour of the next key, while false and 0 count as found and give
// "False" and "0".
std::optional<std::string> first_scalar(const Json& data, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto found = data.find(std::string(key));
    if (found == data.end()) continue;
    const Json& v = *found;
    if (v.is_string()) {
      const std::string stripped = rt::text::strip(v.get_ref<const std::string&>());
      if (!stripped.empty()) return stripped;
    } else if (v.is_boolean()) {
      return v.get<bool>() ? "True" : "False";
    } else if (v.is_number_integer()) {
      // is_number_integer also holds for unsigned values, and one above the signed range, such as
      // 18446744073709551615, needs the unsigned read to keep its value.
      return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      return rt::pyfmt::float_repr(v.get<double>());
    }
  }
  return std::nullopt;
}

StdinRecord json_value_to_record(const Json& value, std::int64_t line_no) {
  const std::string n = std::to_string(line_no);
  StdinRecord record;
  record.format = "jsonl";
  record.start_line = record.end_line = line_no;
  // A line that is not an object has no keys to draw on, so its id, title and reference all come
  // from the line number.
  if (!value.is_object()) {
    record.record_id = "line-" + n;
    record.kind = "value";
    record.title = "line " + n;
    record.ref = "<stdin>:" + n;
    // A value's text is its body even when blank: the line held something.
    record.fields.push_back({"body", value_text(value)});
    record.metadata["value_type"] = rt::json_text::python_type_name(value);
    return record;
  }
  record.record_id = first_scalar(value, JSON_ID_KEYS).value_or("line-" + n);
  record.ref = first_scalar(value, JSON_REF_KEYS).value_or("<stdin>:" + n);
  record.title = first_scalar(value, JSON_TITLE_KEYS).value_or(record.record_id);
  record.kind = "record";
  add_field(record.fields, "title", record.title);
  add_field(record.fields, "body", first_scalar(value, JSON_BODY_KEYS));
  add_field(record.fields, "ref", record.ref);
  add_field(record.fields, "timestamp", first_scalar(value, JSON_TIMESTAMP_KEYS));
  add_field(record.fields, "severity", first_scalar(value, JSON_SEVERITY_KEYS));
  for (const auto& [key, entry] : value.items())
    if (!consumed_key(key)) record.metadata[key] = entry;
  return record;
}

// Returns up to limit + 1 records. When strict is set the first bad line throws with its number;
// otherwise bad lines are dropped, and input with none that parse gives an empty result, which
// parse_detected turns into an error.
std::vector<StdinRecord> parse_jsonl(std::string_view text, bool strict, std::size_t limit) {
  std::vector<StdinRecord> records;
  std::int64_t line_no = 0;
  std::size_t pos = 0;
  while (records.size() <= limit) {
    const std::optional<std::string_view> physical = next_physical_line(text, pos);
    if (!physical) break;
    rt::interrupt::check();
    // Counted before blank and bad lines are skipped, so numbers match the real lines of stdin.
    ++line_no;
    std::string_view line = *physical;
    while (line.starts_with(BOM)) line.remove_prefix(BOM.size());
    // Tested after the marks are stripped, so a line holding nothing else counts as blank.
    if (line.empty() || rt::text::isspace(line)) continue;
    Json value;
    try {
      value = rt::json_text::loads(line);
    } catch (const rt::json_text::JSONDecodeError& e) {
      if (!strict) continue;
      throw StructuredStdinError("invalid JSONL at stdin line " + std::to_string(line_no) + ": " + e.msg());
    } catch (const rt::ValueError& e) {
      // Nesting beyond the reader's depth limit: refused like a malformed line.
      if (!strict) continue;
      throw StructuredStdinError("invalid JSONL at stdin line " + std::to_string(line_no) + ": " + e.what());
    }
    records.push_back(json_value_to_record(value, line_no));
  }
  return records;
}

}  // namespace kavri::stdin_records
