#include "kavri/scan/fast_search/fast_search.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "kavri/scan/rg_contract.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/text.h"

namespace kavri::fast_search {

namespace detail {

std::optional<std::string> decode_or_reject(const LineDecoder& decoder, std::string_view line) {
  try {
    return decoder(line);
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace detail

namespace {

std::string_view strip_trailing_lf(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// A stored context line holds at most this many characters of the decoded line.
std::string capped_context_line(std::string_view text) {
  const auto cap = static_cast<std::size_t>(RG_LINE_VIEW_MAX_BYTES);
  if (text.size() <= cap) return std::string(text);
  return rt::text::cp_prefix(text, cap);
}

struct ContextLine {
  std::string path;
  std::int64_t line_number = 0;
  std::string text;
};

// One "context" event as (path, line number, text); none when its path or line
// cannot be decoded or the decoder rejects the line; RgMalformedEvent for a wrong shape.
std::optional<ContextLine> context_line_of(const simdjson::dom::element& event, const LineDecoder& decoder) {
  simdjson::dom::object data;
  if (event["data"].get(data)) throw RgMalformedEvent("context event without a data object");
  simdjson::dom::element path_obj;
  if (data["path"].get(path_obj)) return std::nullopt;
  auto path = rg_arbitrary_path(path_obj);
  if (!path) return std::nullopt;
  int64_t line_number = 0;
  if (data["line_number"].get(line_number)) throw RgMalformedEvent("context event without an integer line_number");
  simdjson::dom::element lines_obj;
  if (data["lines"].get(lines_obj)) return std::nullopt;
  auto text = rg_arbitrary_text(lines_obj);
  if (!text) return std::nullopt;
  std::string_view line = strip_trailing_lf(*text);
  if (decoder) {
    std::optional<std::string> logical = detail::decode_or_reject(decoder, line);
    if (!logical) return std::nullopt;
    return ContextLine{std::move(*path), line_number, capped_context_line(*logical)};
  }
  return ContextLine{std::move(*path), line_number, capped_context_line(line)};
}

}  // namespace

// ---- RgContextStore ------------------------------------------------------------

RgContextStore::RgContextStore(LineDecoder line_decoder) : line_decoder_(std::move(line_decoder)) {}
RgContextStore::~RgContextStore() = default;

void RgContextStore::defer(std::string_view path, std::string_view raw_event) {
  std::lock_guard lock(lock_);
  // Context comes grouped by file, several lines to a match: most lines skip the lookup.
  if (!last_deferred_ || last_deferred_path_ != path) {
    std::string key(path);
    auto it = deferred_.find(key);
    if (it == deferred_.end()) {
      // A path with a table is listed with the tables; only deferred-only ones here.
      if (!parsed_.contains(key)) deferred_order_.push_back(key);
      it = deferred_.emplace(key, std::vector<std::string_view>{}).first;
    }
    last_deferred_ = &it->second;
    last_deferred_path_ = std::move(key);
  }
  last_deferred_->emplace_back(arena_copy_locked(raw_event), raw_event.size());
}

LineTable& RgContextStore::table_locked(const std::string& path) {
  auto [it, fresh] = parsed_.try_emplace(path);
  if (fresh) table_order_.push_back(path);
  return it->second;
}

LineTable& RgContextStore::match_lines(const std::string& path) {
  std::lock_guard lock(lock_);
  LineTable& table = table_locked(path);
  flush_pending_locked(path, table);
  return table;
}

namespace {
constexpr std::size_t ARENA_BLOCK_BYTES = 1u << 20;
}  // namespace

const char* RgContextStore::arena_copy_locked(std::string_view text) {
  if (text.empty()) return nullptr;
  if (text.size() > arena_left_) {
    // A line longer than a block gets a block of its own; the open block stays open.
    if (text.size() > ARENA_BLOCK_BYTES / 4) {
      auto& block = arena_.emplace_back(new char[text.size()]);
      std::memcpy(block.get(), text.data(), text.size());
      return block.get();
    }
    arena_next_ = arena_.emplace_back(new char[ARENA_BLOCK_BYTES]).get();
    arena_left_ = ARENA_BLOCK_BYTES;
  }
  char* out = arena_next_;
  std::memcpy(out, text.data(), text.size());
  arena_next_ += text.size();
  arena_left_ -= text.size();
  return out;
}

void RgContextStore::add_match_line(const std::string& path, std::int64_t line_number, std::string_view text) {
  std::lock_guard lock(lock_);
  if (!last_pending_ || last_path_ != path) {
    // The table exists from the first match on, as with match_lines.
    table_locked(path);
    last_pending_ = &pending_[path];
    last_path_ = path;
  }
  const std::size_t index = pending_lines_.size();
  pending_lines_.push_back({line_number, arena_copy_locked(text), text.size()});
  if (last_pending_->tail == NO_LINE) {
    last_pending_->head = index;
  } else {
    pending_lines_[last_pending_->tail].next = index;
  }
  last_pending_->tail = index;
}

void RgContextStore::flush_pending_locked(const std::string& path, LineTable& table) {
  auto it = pending_.find(path);
  if (it == pending_.end()) return;
  for (std::size_t i = it->second.head; i != NO_LINE; i = pending_lines_[i].next) {
    const PendingLine& line = pending_lines_[i];
    table[line.line_number].assign(line.data ? line.data : "", line.size);
  }
  // Emptied rather than erased, so the cached pointer stays valid.
  it->second = {};
}

void RgContextStore::materialize_locked(const std::string& path) {
  // Match lines were filed before any deferred context is parsed over them.
  if (auto table = parsed_.find(path); table != parsed_.end()) flush_pending_locked(path, table->second);
  if (auto it = deferred_.find(path); it != deferred_.end()) {
    std::vector<std::string_view> raw = std::move(it->second);
    if (last_deferred_ == &it->second) last_deferred_ = nullptr;
    deferred_.erase(it);
    if (!parser_) parser_ = std::make_unique<simdjson::dom::parser>();
    for (const std::string_view line : raw) {
      try {
        simdjson::dom::element event;
        auto error = parser_->parse(line.data(), line.size()).get(event);
        std::string decoded;
        if (error == simdjson::UTF8_ERROR) {
          decoded = rt::text::decode_utf8(line);
          error = parser_->parse(decoded.data(), decoded.size()).get(event);
        }
        if (error || !event.is_object()) continue;
        auto parsed = context_line_of(event, line_decoder_);
        if (!parsed) continue;
        // Filed under the path its begin event named, which is the path it names.
        table_locked(path)[parsed->line_number] = std::move(parsed->text);
      } catch (const RgMalformedEvent&) {
      } catch (const simdjson::simdjson_error&) {
      }
    }
    // Nothing stored: the path is gone until it is filed again, then listed afresh.
    if (!parsed_.contains(path)) {
      deferred_order_.erase(std::remove(deferred_order_.begin(), deferred_order_.end(), path), deferred_order_.end());
    }
  }
  materialize_disk_locked(path);
}

LineTable& RgContextStore::setdefault(const std::string& path) {
  std::lock_guard lock(lock_);
  materialize_locked(path);
  if (auto it = parsed_.find(path); it != parsed_.end()) return it->second;
  // A keyed write of the empty default.
  mark_disk_done_locked(path);
  return table_locked(path);
}

const LineTable* RgContextStore::get(const std::string& path) {
  std::lock_guard lock(lock_);
  materialize_locked(path);
  auto it = parsed_.find(path);
  return it == parsed_.end() ? nullptr : &it->second;
}

bool RgContextStore::contains(const std::string& path) const {
  std::lock_guard lock(lock_);
  return parsed_.contains(path) || deferred_.contains(path);
}

std::size_t RgContextStore::size() const {
  std::lock_guard lock(lock_);
  std::size_t deferred_only = 0;
  for (const auto& [path, events] : deferred_) {
    if (!parsed_.contains(path)) ++deferred_only;
  }
  return parsed_.size() + deferred_only;
}

std::vector<std::string> RgContextStore::paths() const {
  std::lock_guard lock(lock_);
  std::vector<std::string> out(table_order_);
  for (const auto& p : deferred_order_) {
    if (!parsed_.contains(p) && deferred_.contains(p)) out.push_back(p);
  }
  return out;
}

std::vector<std::pair<std::string, LineTable>> RgContextStore::items() {
  std::vector<std::pair<std::string, LineTable>> out;
  for (const auto& p : paths()) {
    if (const LineTable* t = get(p)) out.emplace_back(p, *t);
  }
  return out;
}

void RgContextStore::set(const std::string& path, LineTable lines) {
  std::lock_guard lock(lock_);
  if (deferred_.contains(path)) materialize_locked(path);
  // Match lines still filed would otherwise land in the caller's table later.
  if (auto it = pending_.find(path); it != pending_.end()) it->second = {};
  mark_disk_done_locked(path);
  table_locked(path) = std::move(lines);
}

bool RgContextStore::erase(const std::string& path) {
  std::lock_guard lock(lock_);
  if (last_pending_ && last_path_ == path) last_pending_ = nullptr;
  if (last_deferred_ && last_deferred_path_ == path) last_deferred_ = nullptr;
  pending_.erase(path);  // its chained lines stay behind in pending_lines_, unreachable
  const bool had_table = parsed_.erase(path) > 0;
  const bool had_deferred = deferred_.erase(path) > 0;
  if (had_table) table_order_.erase(std::remove(table_order_.begin(), table_order_.end(), path), table_order_.end());
  if (had_deferred) {
    deferred_order_.erase(std::remove(deferred_order_.begin(), deferred_order_.end(), path), deferred_order_.end());
  }
  return had_table || had_deferred;
}

// ---- AfterContextTrim ------------------------------------------------------------

bool AfterContextTrim::drop(const std::string& path, std::int64_t line_number) {
  const std::int64_t seen = ++seen_[path];
  if (seen < max_) return false;
  if (seen == max_) {
    cut_[path] = line_number + after_;
    return false;
  }
  auto it = cut_.find(path);
  return line_number > (it == cut_.end() ? line_number : it->second);
}

// ---- Event parsing -------------------------------------------------------------

std::int64_t coerce_rg_max_match_events(std::optional<std::int64_t> value) {
  return std::max<std::int64_t>(1, value.value_or(RG_MAX_MATCH_EVENTS));
}

std::int64_t rg_event_work_units(std::int64_t raw_submatch_count) {
  return 1 + std::max<std::int64_t>(0, raw_submatch_count - RG_SUBMATCH_ALLOWANCE_PER_EVENT);
}

namespace {

// An rg "arbitrary data" member as a view: a "text" in place in the parsed
// document, "bytes" decoded into scratch (and, for text, from UTF-8 with
// replacement; a path keeps its raw bytes). Valid until the next parse or the
// next use of scratch.
std::optional<std::string_view> arbitrary_view(const simdjson::dom::element& obj, std::string& scratch,
                                               bool decode_text) {
  simdjson::dom::object o;
  if (obj.get(o)) return std::nullopt;
  std::string_view text;
  if (!o["text"].get(text)) return text;
  std::string_view bytes;
  if (o["bytes"].get(bytes)) return std::nullopt;
  try {
    scratch = rt::digest::b64decode(bytes);
    if (decode_text) scratch = rt::text::decode_utf8(scratch);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::string_view(scratch);
}

// rg_arbitrary_text as a view.
std::optional<std::string_view> arbitrary_text_view(const simdjson::dom::element& obj, std::string& scratch) {
  return arbitrary_view(obj, scratch, true);
}

// rg_arbitrary_path as a view.
std::optional<std::string_view> arbitrary_path_view(const simdjson::dom::element& obj, std::string& scratch) {
  return arbitrary_view(obj, scratch, false);
}

// A match's submatch texts in first-seen order, repeats dropped.
struct UniqueSubmatches {
  std::vector<std::string> texts;
  std::unordered_set<std::string> seen;

  void add(std::string_view text) {
    // Most lines carry a few submatches: a scan beats hashing until there are many.
    bool repeat = false;
    if (texts.size() < 16) {
      repeat = std::find(texts.begin(), texts.end(), text) != texts.end();
    } else {
      if (seen.empty()) seen.insert(texts.begin(), texts.end());
      repeat = !seen.emplace(text).second;
    }
    if (!repeat) texts.emplace_back(text);
  }
};

// The one place a match is filed, whichever road read its line: the record and its
// context-map line both hold content, the (bounded) view of the line.
rg_process::RgEventOutcome file_match(std::string path, std::int64_t line_number, std::string content,
                                      std::optional<LineSize> line_size, std::vector<std::string> submatches,
                                      bool projected, std::int64_t work_units, std::vector<RgMatch>& matches,
                                      RgContextStore& ctx_map) {
  ctx_map.add_match_line(path, line_number, content);
  RgMatch& match = matches.emplace_back();
  match.path = std::move(path);
  match.line_number = line_number;
  match.content = std::move(content);
  match.submatches = std::move(submatches);
  match.line_size = line_size;
  match.projected = projected;
  return {rg_process::RgEventType::match, work_units};
}

// Non-overlapping occurrences of needle in text; an empty needle has none.
std::int64_t count_occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  std::int64_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Cursor over one raw output line for PlainEventReader. Every step either consumes
// exactly the JSON it expects or fails, and a failed line goes the general way, so
// the cursor never has to say why.
class RawCursor {
 public:
  explicit RawCursor(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  bool take(std::string_view literal) {
    if (static_cast<std::size_t>(end_ - p_) < literal.size() || std::memcmp(p_, literal.data(), literal.size()) != 0) {
      return false;
    }
    p_ += literal.size();
    return true;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool at_end() const { return p_ == end_; }
  bool saw_non_ascii() const { return non_ascii_; }

  // A JSON string (quotes included) as text: a view into the line when it holds
  // no escape, else decoded into scratch. Declines the "u" escape (surrogates, NUL
  // and the like are the general road's business) and raw control characters,
  // which JSON forbids.
  bool string(std::string& scratch, std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    bool escaped = false;
    for (;;) {
      skip_plain();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '"') break;
      if (c != '\\') return false;  // a control character
      if (!escaped) {
        scratch.assign(start, p_);
        escaped = true;
      } else {
        scratch.append(start, p_);
      }
      if (end_ - p_ < 2) return false;
      switch (p_[1]) {
        case '"': scratch += '"'; break;
        case '\\': scratch += '\\'; break;
        case '/': scratch += '/'; break;
        case 'b': scratch += '\b'; break;
        case 'f': scratch += '\f'; break;
        case 'n': scratch += '\n'; break;
        case 'r': scratch += '\r'; break;
        case 't': scratch += '\t'; break;
        default: return false;
      }
      p_ += 2;
      start = p_;
    }
    if (escaped) {
      scratch.append(start, p_);
      out = scratch;
    } else {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    }
    ++p_;  // the closing quote
    return true;
  }

  // A JSON integer of 0 or more that surely fits in 63 bits; a sign, fraction or
  // exponent is declined (the next expected literal fails on it).
  bool count(std::int64_t& out) {
    const char* start = p_;
    std::int64_t value = 0;
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      if (p_ - start < 18) value = value * 10 + (*p_ - '0');
    }
    const auto digits = p_ - start;
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return false;
    out = value;
    return true;
  }

 private:
  // Moves to the next quote, backslash or control character (or the end), noting
  // bytes outside ASCII on the way.
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                        _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
      const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (stops) {
        const unsigned before = (1u << __builtin_ctz(stops)) - 1;
        if (high & before) non_ascii_ = true;
        p_ += __builtin_ctz(stops);
        return;
      }
      if (high) non_ascii_ = true;
      p_ += 16;
    }
#endif
    for (; p_ != end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) return;
      if (c >= 0x80) non_ascii_ = true;
    }
  }

  const char* p_;
  const char* end_;
  bool non_ascii_ = false;
};

// The RgLineReader of this layer. It knows ripgrep's own serialization of the two
// events (members in ripgrep's order, no spaces, paths and lines as "text") and
// hands anything else to the general road.
class PlainEventReader final : public rg_process::RgLineReader {
 public:
  explicit PlainEventReader(bool matches_too) : matches_too_(matches_too) {}

  Kind scan(std::string_view line) override {
    RawCursor c(line);
    if (!c.take(R"({"type":")")) return Kind::other;
    if (c.take(R"(begin","data":{"path":{"text":)")) {
      std::string_view path;
      if (!c.string(path_scratch_, path) || !c.take("}}}") || !c.at_end() || !valid_text(c, line)) return Kind::other;
      begin_path_.assign(path);
      return Kind::begin;
    }
    if (!matches_too_ || !c.take(R"(match","data":{"path":{"text":)")) return Kind::other;
    std::int64_t offset = 0;
    if (!c.string(path_scratch_, path_) || !c.take(R"(},"lines":{"text":)") || !c.string(line_scratch_, line_) ||
        !c.take(R"(},"line_number":)") || !c.count(line_number_) || !c.take(R"(,"absolute_offset":)") ||
        !c.count(offset) || !c.take(R"(,"submatches":[)")) {
      return Kind::other;
    }
    // A line past the view cap gets the general road's bounded view; those are rare.
    if (line_.size() > static_cast<std::size_t>(RG_LINE_VIEW_MAX_BYTES)) return Kind::other;
    submatch_count_ = 0;
    if (!c.take(']')) {
      for (;;) {
        if (submatch_count_ == submatch_scratch_.size()) submatch_scratch_.emplace_back();
        std::string& scratch = submatch_scratch_[submatch_count_];
        std::string_view text;
        std::int64_t start = 0;
        std::int64_t end = 0;
        if (!c.take(R"({"match":{"text":)") || !c.string(scratch, text) || !c.take(R"(},"start":)") ||
            !c.count(start) || !c.take(R"(,"end":)") || !c.count(end) || !c.take('}')) {
          return Kind::other;
        }
        // Kept as a view: the scratch of a decoded text is this slot's own.
        if (submatch_count_ == submatch_views_.size()) submatch_views_.emplace_back();
        submatch_views_[submatch_count_++] = text;
        if (c.take(']')) break;
        if (!c.take(',')) return Kind::other;
      }
    }
    if (!c.take("}}") || !c.at_end() || !valid_text(c, line)) return Kind::other;
    return Kind::match;
  }

  const std::string& begin_path() const override { return begin_path_; }
  std::int64_t match_line_number() const override { return line_number_; }

  rg_process::RgEventOutcome add_match(std::vector<RgMatch>& matches, RgContextStore& ctx_map) override {
    UniqueSubmatches unique;
    for (std::size_t i = 0; i < submatch_count_; ++i) unique.add(submatch_views_[i]);
    // Within the view cap (scan() declines longer lines) the view is the line itself.
    return file_match(std::string(path_), line_number_, std::string(strip_trailing_lf(line_)), std::nullopt,
                      std::move(unique.texts), false, rg_event_work_units(static_cast<std::int64_t>(submatch_count_)),
                      matches, ctx_map);
  }

 private:
  // A line with bytes outside ASCII is the general road's when they are not UTF-8:
  // it decodes such lines with replacement first.
  static bool valid_text(const RawCursor& c, std::string_view line) {
    return !c.saw_non_ascii() || simdjson::validate_utf8(line.data(), line.size());
  }

  bool matches_too_;
  std::string begin_path_;
  std::string path_scratch_;
  std::string line_scratch_;
  std::string_view path_;
  std::string_view line_;
  std::int64_t line_number_ = 0;
  std::deque<std::string> submatch_scratch_;  // a deque: views into it survive its growth
  std::vector<std::string_view> submatch_views_;
  std::size_t submatch_count_ = 0;
};

}  // namespace

std::optional<std::string> rg_arbitrary_text(const simdjson::dom::element& obj) {
  std::string scratch;
  auto text = arbitrary_text_view(obj, scratch);
  if (!text) return std::nullopt;
  if (text->data() == scratch.data()) return scratch;
  return std::string(*text);
}

std::optional<std::string> rg_arbitrary_path(const simdjson::dom::element& obj) {
  std::string scratch;
  auto path = arbitrary_path_view(obj, scratch);
  if (!path) return std::nullopt;
  if (path->data() == scratch.data()) return scratch;
  return std::string(*path);
}

rg_process::RgEventOutcome parse_rg_json_event(const simdjson::dom::element& event, std::vector<RgMatch>& matches,
                                               RgContextStore& ctx_map) {
  using rg_process::RgEventOutcome;
  using rg_process::RgEventType;
  simdjson::dom::object obj;
  if (event.get(obj)) throw RgMalformedEvent("ripgrep event is not an object");
  std::string_view type;
  if (obj["type"].get(type)) return {};

  if (type == "context") {
    const auto projection = RG_EVENT_PROJECTION.get_ptr();
    if (auto line = context_line_of(event, projection ? projection->decode_line : nullptr)) {
      ctx_map.setdefault(line->path)[line->line_number] = std::move(line->text);
    }
    return {RgEventType::context, std::nullopt};
  }

  if (type == "summary") {
    simdjson::dom::element data;
    if (obj["data"].get(data)) return {RgEventType::summary, 0};
    simdjson::dom::object data_obj;
    if (data.get(data_obj)) return {RgEventType::summary, std::nullopt};
    simdjson::dom::element stats;
    if (data_obj["stats"].get(stats)) return {RgEventType::summary, 0};
    simdjson::dom::object stats_obj;
    if (stats.get(stats_obj)) return {RgEventType::summary, std::nullopt};
    simdjson::dom::element searches;
    if (stats_obj["searches"].get(searches)) return {RgEventType::summary, 0};
    int64_t count = 0;
    if (searches.get(count)) return {RgEventType::summary, std::nullopt};
    return {RgEventType::summary, count};
  }

  if (type != "match") return {};

  simdjson::dom::element data_el;
  if (obj["data"].get(data_el)) throw RgMalformedEvent("match event without data");
  simdjson::dom::object data;
  if (data_el.get(data)) throw RgMalformedEvent("match event data is not an object");
  // One pass over the fields instead of a lookup each; the first of a repeated key
  // counts, as it does for a lookup.
  std::optional<simdjson::dom::element> path_el, line_number_el, lines_el, submatches_el;
  for (const simdjson::dom::key_value_pair field : data) {
    std::optional<simdjson::dom::element>* slot = nullptr;
    if (field.key == "path") {
      slot = &path_el;
    } else if (field.key == "lines") {
      slot = &lines_el;
    } else if (field.key == "line_number") {
      slot = &line_number_el;
    } else if (field.key == "submatches") {
      slot = &submatches_el;
    }
    if (slot && !*slot) *slot = field.value;
  }
  std::string path_scratch;
  std::optional<std::string_view> path;
  if (path_el) path = arbitrary_path_view(*path_el, path_scratch);
  if (!path) return {};
  if (!line_number_el) throw RgMalformedEvent("match event without line_number");
  int64_t line_number = 0;
  if (line_number_el->get(line_number)) throw RgMalformedEvent("match event line_number is not an integer");
  std::string text_scratch;
  std::optional<std::string_view> text;
  if (lines_el) text = arbitrary_text_view(*lines_el, text_scratch);
  if (!text) return {};
  simdjson::dom::array raw_submatches;
  if (submatches_el && submatches_el->get(raw_submatches)) throw RgMalformedEvent("submatches is not a list");
  const std::string_view line = strip_trailing_lf(*text);

  if (const auto projection = RG_EVENT_PROJECTION.get_ptr()) {
    std::optional<std::string> decoded =
        projection->decode_line ? detail::decode_or_reject(projection->decode_line, line) : std::nullopt;
    if (!decoded) return {RgEventType::undecodable, std::nullopt};
    // The physical hits say nothing of the logical line: find the keywords again.
    std::string content = std::move(*decoded);
    LogicalTermSpans terms = logical_term_spans(content, projection->keywords);
    std::int64_t occurrences = terms.occurrence_count;
    if (terms.matched_terms.empty()) {
      // A literal the contract cannot place still proves the physical hit genuine.
      occurrences = 0;
      const std::string folded = rg_contract::fold(content);
      for (const std::string& literal : projection->contract_filtered_literals) {
        occurrences += count_occurrences(folded, rg_contract::fold(literal));
      }
      if (occurrences == 0) {
        throw rt::RuntimeError("rg text projection matched a physical line with no logical keyword (search incomplete)");
      }
    }
    BoundedLineView view = terms.spans.empty()
                               ? bounded_line_view(content, std::nullopt, terms.matched_terms)
                               : bounded_line_view(content, std::span<const ByteSpan>(terms.spans), terms.span_terms);
    return file_match(std::string(*path), line_number, std::move(view.view), view.line_size,
                      std::move(terms.matched_terms), true, rg_event_work_units(occurrences), matches, ctx_map);
  }

  // Only a line past the view cap needs the spans: a shorter one is its own view.
  const bool needs_view = line.size() > static_cast<std::size_t>(RG_LINE_VIEW_MAX_BYTES);
  // ripgrep's offsets count the raw bytes: they describe the text only when the line
  // came as text, not as Base64 decoded with replacement.
  bool offsets_trusted = false;
  if (needs_view && lines_el) {
    simdjson::dom::object lines_obj;
    std::string_view unused;
    offsets_trusted = !lines_el->get(lines_obj) && !lines_obj["text"].get(unused);
  }
  UniqueSubmatches submatches;
  std::vector<ByteSpan> spans;
  std::vector<std::string> span_terms;
  std::int64_t raw_count = 0;
  if (submatches_el) {
    std::string sub_scratch;
    for (simdjson::dom::element sub : raw_submatches) {
      ++raw_count;
      simdjson::dom::object sub_obj;
      if (sub.get(sub_obj)) throw RgMalformedEvent("submatch is not an object");
      simdjson::dom::element match_el;
      if (sub_obj["match"].get(match_el)) continue;
      auto sub_text = arbitrary_text_view(match_el, sub_scratch);
      if (!sub_text) continue;
      if (offsets_trusted) {
        int64_t start = 0;
        int64_t end = 0;
        if (!sub_obj["start"].get(start) && !sub_obj["end"].get(end)) {
          spans.emplace_back(start, end);
          span_terms.emplace_back(*sub_text);
        }
      }
      submatches.add(*sub_text);
    }
  }
  if (!needs_view) {
    return file_match(std::string(*path), line_number, std::string(line), std::nullopt, std::move(submatches.texts),
                      false, rg_event_work_units(raw_count), matches, ctx_map);
  }
  BoundedLineView view = !spans.empty() && static_cast<std::int64_t>(spans.size()) == raw_count
                             ? bounded_line_view(line, std::span<const ByteSpan>(spans), span_terms)
                             : bounded_line_view(line, std::nullopt, submatches.texts);
  return file_match(std::string(*path), line_number, std::move(view.view), view.line_size,
                    std::move(submatches.texts), false, rg_event_work_units(raw_count), matches, ctx_map);
}

std::unique_ptr<rg_process::RgLineReader> make_rg_line_reader() {
  // A projected match needs the projection's decoder: the general road has it.
  return std::make_unique<PlainEventReader>(RG_EVENT_PROJECTION.get_ptr() == nullptr);
}

// ---- Wiring --------------------------------------------------------------------

const rt::log::Logger& logger() {
  static const rt::log::Logger instance("kavri.fast_search");
  return instance;
}

rg_process::PopenRg& popen_rg() {
  static rg_process::PopenRg launcher = rg_process::default_popen_rg;
  return launcher;
}

namespace {
rg_status::RipgrepExecutionError make_execution_error(const std::string& label, int returncode,
                                                      std::string_view stderr_text,
                                                      rg_status::RipgrepExecutionError::Counts counts) {
  return rg_status::RipgrepExecutionError(label, returncode, stderr_text, counts);
}

rg_process::LineDecoder active_projection_decoder() {
  const auto projection = RG_EVENT_PROJECTION.get_ptr();
  return projection ? projection->decode_line : nullptr;
}

std::shared_ptr<RgContextStore> make_store(rg_process::LineDecoder decoder) {
  return std::make_shared<RgContextStore>(std::move(decoder));
}
}  // namespace

rg_process::RgProcessHooks rg_process_hooks() {
  rg_process::RgProcessHooks hooks;
  hooks.popen_rg = popen_rg();
  hooks.rg_event_projection_decoder = active_projection_decoder;
  hooks.make_context_store = make_store;
  hooks.make_after_context_trim = [](std::int64_t max_per_file, std::int64_t after_context) {
    auto trim = std::make_shared<AfterContextTrim>(max_per_file, after_context);
    return std::function<bool(const std::string&, std::int64_t)>(
        [trim](const std::string& path, std::int64_t line_number) { return trim->drop(path, line_number); });
  };
  hooks.logger = &logger();
  hooks.execution_error = make_execution_error;
  hooks.deferred_context_max_chars = RG_DEFERRED_CONTEXT_MAX_CHARS;
  hooks.context_event_prefix = std::string(RG_CONTEXT_EVENT_PREFIX);
  hooks.ignored_event_prefixes = {std::string(RG_END_EVENT_PREFIX)};
  hooks.coerce_rg_max_match_events = coerce_rg_max_match_events;
  hooks.terminate_rg_process = rg_process::terminate_rg_process;
  hooks.wait_rg_process = rg_process::wait_rg_process;
  // The runner decodes only the path of a begin event with it, which must name the
  // file exactly as the match events of that file do.
  hooks.rg_arbitrary_text = rg_arbitrary_path;
  hooks.parse_rg_json_event = parse_rg_json_event;
  hooks.rg_per_path_failures = rg_status::rg_per_path_failures;
  hooks.make_line_reader = make_rg_line_reader;
  return hooks;
}

rg_process::RgRunResult run_rg(const std::vector<std::string>& cmd, const std::string& label,
                               std::int64_t keyword_count, std::int64_t target_count, double timeout_sec,
                               const rg_process::RunRgOptions& options) {
  return rg_process::run_rg_impl(cmd, label, keyword_count, target_count, timeout_sec, options, rg_process_hooks());
}

rg_argv::ArgvLimits explicit_file_argv_limits() {
  return rg_argv::explicit_file_argv_limits_impl({.explicit_target_max = RG_EXPLICIT_TARGET_BATCH_MAX,
                                                  .safe_argv_bytes_max = RG_SAFE_ARGV_BYTES,
                                                  .fallback_target_max = RG_FALLBACK_EXPLICIT_TARGET_BATCH_MAX,
                                                  .fallback_argv_bytes = RG_FALLBACK_SAFE_ARGV_BYTES});
}

std::vector<std::vector<std::string>> explicit_file_target_batches(const std::vector<std::string>& base_cmd,
                                                                   const std::vector<std::string>& targets,
                                                                   bool explicit_file_targets) {
  return rg_argv::explicit_file_target_batches_impl(base_cmd, targets, explicit_file_targets,
                                                    explicit_file_argv_limits);
}

rg_argv::RgArgvHooks rg_argv_hooks() {
  rg_argv::RgArgvHooks hooks;
  hooks.logger = &logger();
  hooks.rg_event_projection_decoder = active_projection_decoder;
  hooks.make_context_store = make_store;
  hooks.make_status = [](std::optional<double> deadline_s) {
    rg_status::RipgrepSearchStatus::Options status_options;
    status_options.deadline_s = deadline_s;
    return std::make_unique<rg_status::RipgrepSearchStatus>(status_options);
  };
  hooks.execution_error = make_execution_error;
  hooks.explicit_batches = explicit_file_target_batches;
  hooks.run_rg = run_rg;
  hooks.coerce_event_limit = coerce_rg_max_match_events;
  hooks.nomination_identities = rg_nomination::nomination_target_identities;
  return hooks;
}

rg_process::RgRunResult run_rg_target_batches(const std::vector<std::string>& base_cmd,
                                              const std::vector<std::string>& targets,
                                              const rg_argv::TargetBatchOptions& options) {
  return rg_argv::run_rg_target_batches_impl(base_cmd, targets, options, rg_argv_hooks());
}

}  // namespace kavri::fast_search
