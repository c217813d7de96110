// Bounded line views of long match lines, and the decoding of projected lines with
// their logical term spans (the block "Bounded line view and projected lines" of
// fast_search.h).
#include "kavri/scan/fast_search/fast_search.h"

#include <algorithm>
#include <exception>
#include <source_location>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::fast_search {

namespace {

constexpr std::size_t VIEW_MAX_BYTES = static_cast<std::size_t>(RG_LINE_VIEW_MAX_BYTES);
constexpr std::size_t VIEW_MARGIN = static_cast<std::size_t>(RG_LINE_VIEW_MARGIN);

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A byte of a multi-byte character, the underscore, or an ASCII letter or digit. The
// positions before and after the line are boundaries.
bool is_word_byte(std::string_view encoded, std::int64_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= encoded.size()) return false;
  const auto b = static_cast<unsigned char>(encoded[static_cast<std::size_t>(index)]);
  return b >= 128 || b == '_' || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

// 3 whole word, 2 bounded on the left only, 1 on the right only, 0 inside a word:
// a word-prefix hit outranks a word-suffix hit.
int occurrence_grade(std::string_view encoded, const ByteSpan& span) {
  return (is_word_byte(encoded, span.first - 1) ? 0 : 2) + (is_word_byte(encoded, span.second) ? 0 : 1);
}

// The piece's complete characters; bytes of a character split by a window edge go.
void append_complete_characters(std::string& out, std::string_view piece) {
  std::size_t pos = 0;
  std::size_t run_start = 0;
  while (pos < piece.size()) {
    const auto step = rt::text::decode_step(piece, pos);
    if (!step.valid) {
      out.append(piece.substr(run_start, pos - run_start));
      pos += step.len;
      run_start = pos;
      continue;
    }
    pos += step.len;
  }
  out.append(piece.substr(run_start, pos - run_start));
}

struct Located {
  std::vector<ByteSpan> spans;
  std::vector<std::string> keys;  // full lower-case form of each span's term
};

// Terms found in the line, ASCII letters compared without case and every other byte
// exactly, in line order; at most RG_LINE_VIEW_LOCATE_CAP occurrences for all terms.
Located locate_terms(std::string_view encoded, std::span<const std::string> terms) {
  const std::string lowered = ascii_lower(encoded);
  std::vector<ByteSpan> spans;
  std::vector<std::string> keys;
  std::unordered_set<std::string_view> seen;
  for (const std::string& term : terms) {
    if (spans.size() >= RG_LINE_VIEW_LOCATE_CAP) break;
    if (!seen.insert(term).second) continue;
    const std::string needle = ascii_lower(term);
    if (needle.empty()) continue;
    const std::string key = rt::text::lower(term);
    std::size_t from = 0;
    while (spans.size() < RG_LINE_VIEW_LOCATE_CAP) {
      const std::size_t at = lowered.find(needle, from);
      if (at == std::string::npos) break;
      spans.emplace_back(static_cast<std::int64_t>(at), static_cast<std::int64_t>(at + needle.size()));
      keys.push_back(key);
      from = at + needle.size();
    }
  }
  std::vector<std::size_t> order(spans.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return spans[a] < spans[b]; });
  Located out;
  out.spans.reserve(order.size());
  out.keys.reserve(order.size());
  for (const std::size_t i : order) {
    out.spans.push_back(spans[i]);
    out.keys.push_back(std::move(keys[i]));
  }
  return out;
}

// Character index -> byte offset of the UTF-8 text, with one entry past the end.
std::vector<std::size_t> char_byte_offsets(std::string_view text) {
  std::vector<std::size_t> table;
  table.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    table.push_back(pos);
    pos += rt::text::decode_step(text, pos).len;
  }
  table.push_back(text.size());
  return table;
}

// The accepted occurrences of every keyword in the folded line; String is the folded
// line's character sequence (bytes for ASCII text, code points otherwise).
template <class String>
LogicalTermSpans find_logical_terms(std::string_view content, const String& folded,
                                    std::span<const std::string> keywords, bool ascii) {
  LogicalTermSpans out;
  std::vector<std::size_t> byte_table;
  auto byte_offset = [&](std::size_t char_index) -> std::int64_t {
    if (ascii) return static_cast<std::int64_t>(char_index);
    if (byte_table.empty()) byte_table = char_byte_offsets(content);
    return static_cast<std::int64_t>(byte_table[std::min(char_index, byte_table.size() - 1)]);
  };
  std::unordered_set<std::string_view> seen;
  for (const std::string& keyword : keywords) {
    if (!seen.insert(keyword).second) continue;
    std::string term = rg_contract::normalize_rg_keyword(keyword);
    if (term.empty()) continue;
    const std::string key = rt::text::lower(term);
    const std::string needle_text = rg_contract::fold_key(key);
    if (needle_text.empty()) continue;
    String needle;
    if constexpr (std::is_same_v<String, std::u32string>) {
      needle = rt::text::to_u32(needle_text);
    } else {
      needle = needle_text;
    }
    const bool word_keyword = rg_contract::is_word_keyword(key);
    bool matched = false;
    std::size_t from = 0;
    while (true) {
      const std::size_t start = folded.find(needle, from);
      if (start == String::npos) break;
      from = start + needle.size();  // occurrences never overlap, accepted or not
      const bool accepted = !word_keyword || start == 0 ||
                            !rg_contract::is_word_char(static_cast<char32_t>(
                                static_cast<std::make_unsigned_t<typename String::value_type>>(folded[start - 1])));
      if (!accepted) continue;
      ++out.occurrence_count;
      if (!matched || out.spans.size() < RG_LOGICAL_SPAN_LIMIT) {
        out.spans.emplace_back(byte_offset(start), byte_offset(start + needle.size()));
        out.span_terms.push_back(term);
      }
      matched = true;
    }
    if (matched) out.matched_terms.push_back(std::move(term));
  }
  return out;
}

}  // namespace

BoundedLineView bounded_line_view(std::string_view content, std::optional<std::span<const ByteSpan>> spans,
                                  std::span<const std::string> terms) {
  // A line within the budget stays whole; a line of at most 1024 characters always is.
  const std::size_t size = content.size();
  if (size <= VIEW_MAX_BYTES) return {std::string(content), std::nullopt};

  Located located;
  std::span<const ByteSpan> use_spans;
  if (spans) {
    use_spans = *spans;
  } else {
    located = locate_terms(content, terms);
    use_spans = located.spans;
  }
  // Offsets outside the line would address bytes that are not there.
  auto clamped = [&](std::size_t i) {
    const auto limit = static_cast<std::int64_t>(size);
    const std::int64_t start = std::clamp<std::int64_t>(use_spans[i].first, 0, limit);
    const std::int64_t end = std::clamp<std::int64_t>(use_spans[i].second, start, limit);
    return ByteSpan{start, end};
  };

  // Best occurrence per term key: highest grade, the earlier one on a tie.
  const std::size_t paired = spans ? std::min(use_spans.size(), terms.size()) : use_spans.size();
  std::unordered_map<std::string, std::pair<int, std::size_t>> best;
  std::unordered_map<std::string_view, std::string> lowered_terms;
  for (std::size_t i = 0; i < paired; ++i) {
    const std::string* key = nullptr;
    if (spans) {
      auto [it, fresh] = lowered_terms.try_emplace(terms[i]);
      if (fresh) it->second = rt::text::lower(terms[i]);
      key = &it->second;
    } else {
      key = &located.keys[i];
    }
    auto found = best.find(*key);
    if (found != best.end() && found->second.first == 3) continue;
    const int grade = occurrence_grade(content, clamped(i));
    if (found == best.end()) {
      best.emplace(*key, std::pair{grade, i});
    } else if (grade > found->second.first) {
      found->second = {grade, i};
    }
  }

  // One window per term at its best occurrence first, then the others in index order.
  std::vector<std::size_t> order;
  order.reserve(use_spans.size());
  for (const auto& entry : best) order.push_back(entry.second.second);
  std::sort(order.begin(), order.end());
  std::vector<bool> chosen(use_spans.size(), false);
  for (const std::size_t i : order) chosen[i] = true;
  for (std::size_t i = 0; i < use_spans.size(); ++i) {
    if (!chosen[i]) order.push_back(i);
  }

  std::vector<std::pair<std::size_t, std::size_t>> windows;
  std::size_t used = 0;
  for (const std::size_t i : order) {
    const ByteSpan span = clamped(i);
    const auto span_start = static_cast<std::size_t>(span.first);
    const auto span_end = static_cast<std::size_t>(span.second);
    const std::size_t start = span_start > VIEW_MARGIN ? span_start - VIEW_MARGIN : 0;
    const std::size_t end = std::min(size, span_end + VIEW_MARGIN);
    if (used + (end - start) > VIEW_MAX_BYTES) break;  // later windows are not tried
    windows.emplace_back(start, end);
    used += end - start;
  }
  if (windows.empty()) windows.emplace_back(0, VIEW_MAX_BYTES);  // the head of the line

  std::sort(windows.begin(), windows.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& window : windows) {
    if (!merged.empty() && window.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, window.second);
    } else {
      merged.push_back(window);
    }
  }

  std::string view;
  view.reserve(used + merged.size() * RG_LINE_VIEW_GAP.size());
  for (std::size_t k = 0; k < merged.size(); ++k) {
    if (k > 0) view += RG_LINE_VIEW_GAP;
    append_complete_characters(view, content.substr(merged[k].first, merged[k].second - merged[k].first));
  }
  return {std::move(view), LineSize{static_cast<std::int64_t>(rt::text::cp_len(content)),
                                    static_cast<std::int64_t>(size)}};
}

void apply_rg_line_bound(RgMatch& match) {
  // No terms, no cut: a view must be centred on hits. A producer that already made a
  // view reports line_size and is not cut again.
  if (match.submatches.empty() || match.line_size) return;
  if (match.content.size() <= VIEW_MAX_BYTES) return;
  auto bounded = bounded_line_view(match.content, std::nullopt, match.submatches);
  match.content = std::move(bounded.view);
  match.line_size = bounded.line_size;
}

std::optional<std::string> decode_projected_rg_line(const ProjectedLineDecoder& decode_line,
                                                    std::string_view physical) {
  try {
    return decode_line(physical);
  } catch (const rt::KeyboardInterrupt&) {
    throw;  // an interrupt is no damage to the line
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception&) {
    // Damage confined to the line's file: the caller drops a context line and marks
    // the file of a match line unreadable.
    const auto& log = logger();
    if (log.enabled(rt::log::Level::DEBUG)) {
      log.emit(rt::log::Level::DEBUG,
               "rg text projection could not decode a physical line" +
                   rt::log::exception_text(),
               std::source_location::current());
    }
    return std::nullopt;
  }
}

LogicalTermSpans logical_term_spans(std::string_view content, std::span<const std::string> keywords) {
  // fold maps one character to one character, so an index into the folded line is an
  // index into content.
  std::string folded = rg_contract::fold(content);
  if (is_ascii(content)) return find_logical_terms(content, folded, keywords, true);
  return find_logical_terms(content, rt::text::to_u32(folded), keywords, false);
}

rt::context::Scope rg_event_projection_scope(const rg_projection::RgProjectedQuery& query,
                                             std::vector<std::string> keywords) {
  RgEventProjection projection;
  projection.decode_line = [decode = query.decode_line](std::string_view physical) {
    return decode_projected_rg_line(decode, physical);
  };
  projection.keywords = std::move(keywords);
  projection.contract_filtered_literals = query.contract_filtered_literals;
  return RG_EVENT_PROJECTION.set(std::move(projection));
}

}  // namespace kavri::fast_search
