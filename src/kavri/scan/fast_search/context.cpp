// Context planning and the disk context of RgContextStore.
//
// A scan that wants context asks ripgrep for none: a -C scan pays for the context
// of every matched file in output volume, while the ranking stage reads the
// context of the few hundred files it admits. The store instead reads an admitted
// file back on its first read and fills the window around its match lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_set>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"
#include "kavri/scan/text_lines.h"

namespace kavri::fast_search {

std::pair<std::int64_t, std::int64_t> plan_context_source(std::int64_t context_lines, bool rg_read_file_bytes) {
  // Only a file's own bytes can be read back: a scan whose input ripgrep transcoded
  // saw other text, and its context must travel as ripgrep events.
  if (context_lines > 0 && rg_read_file_bytes) return {0, context_lines};
  return {context_lines, 0};
}

std::pair<std::int64_t, std::optional<AfterContextTrimParams>> plan_max_count(std::int64_t max_matches_per_file,
                                                                             std::int64_t disk_context_lines) {
  if (disk_context_lines == 0) return {max_matches_per_file, std::nullopt};
  // ripgrep with -C N --max-count M still prints the after-context window of the
  // M-th match, and matching lines inside it as matches: up to M + N match lines.
  return {max_matches_per_file + disk_context_lines,
          AfterContextTrimParams{max_matches_per_file, disk_context_lines}};
}

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

std::string capped_line(std::string text) {
  const auto cap = static_cast<std::size_t>(RG_LINE_VIEW_MAX_BYTES);
  // A character takes at least one byte: a short line needs no count.
  if (text.size() <= cap) return text;
  return rt::text::cp_prefix(text, cap);
}

// Wide code units of one byte order; a lone surrogate or a short tail is U+FFFD.
std::string decode_utf16(std::string_view data, bool big_endian) {
  std::string out;
  out.reserve(data.size());
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(data[i]);
    const auto b = static_cast<unsigned char>(data[i + 1]);
    return big_endian ? (char32_t{a} << 8 | b) : (char32_t{b} << 8 | a);
  };
  std::size_t i = 0;
  while (i + 1 < data.size()) {
    const char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < data.size()) {
        const char32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          rt::text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      rt::text::append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      rt::text::append_utf8(out, 0xFFFD);
    } else {
      rt::text::append_utf8(out, u);
    }
  }
  if (i < data.size()) rt::text::append_utf8(out, 0xFFFD);
  return out;
}

std::string decode_utf32(std::string_view data, bool big_endian) {
  std::string out;
  out.reserve(data.size() / 2);
  std::size_t i = 0;
  for (; i + 3 < data.size(); i += 4) {
    char32_t cp = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto byte = static_cast<unsigned char>(data[i + (big_endian ? k : 3 - k)]);
      cp = cp << 8 | byte;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    rt::text::append_utf8(out, cp);
  }
  if (i < data.size()) rt::text::append_utf8(out, 0xFFFD);
  return out;
}

// Reads the open file to its end, or none on a read error.
std::optional<std::string> read_rest(int fd, std::string bytes) {
  char buffer[READ_CHUNK_BYTES];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace detail {

void read_disk_context(const std::string& path, LineTable& table, std::int64_t radius, std::int64_t anchor_cap,
                       const LineDecoder& decoder) {
  if (table.empty() || radius <= 0) return;
  std::vector<std::int64_t> anchors;
  anchors.reserve(table.size());
  for (const auto& [number, text] : table) anchors.push_back(number);  // ascending: the table is ordered
  if (anchor_cap > 0 && anchors.size() > static_cast<std::size_t>(anchor_cap)) {
    anchors.resize(static_cast<std::size_t>(anchor_cap));
  }
  // The anchors ascend, so each window starts past the lines already looked at: the
  // lines come in ascending order, each joins the set at its end, and the table is
  // walked once beside them.
  std::set<std::int64_t> wanted;
  std::int64_t from = 1;  // the first line no window has covered yet
  auto known = table.begin();
  for (const std::int64_t a : anchors) {
    for (std::int64_t n = std::max(from, a - radius); n <= a + radius; ++n) {
      while (known != table.end() && known->first < n) ++known;
      if (known == table.end() || known->first != n) wanted.insert(wanted.end(), n);
    }
    from = std::max(from, a + radius + 1);
  }
  if (wanted.empty()) return;
  const std::int64_t last = *wanted.rbegin();

  // Non-blocking so that a FIFO cannot hold the store's lock; only a regular file
  // has lines to give back.
  rt::fsio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;

  auto store = [&](std::int64_t number, std::string text) {
    if (decoder) {
      std::optional<std::string> logical = detail::decode_or_reject(decoder, text);
      if (!logical) return;
      text = std::move(*logical);
    }
    table[number] = capped_line(std::move(text));
  };

  // The first bytes decide the codec, as a BOM-aware reader of the file would.
  std::string head;
  char buffer[READ_CHUNK_BYTES];
  bool eof = false;
  while (head.size() < 4 && !eof) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) eof = true;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::optional<std::string_view> codec = text_lines::bom_encoding(head);

  if (codec && *codec != "utf-8-sig") {
    // Wide encodings are rare: decode the whole file, then cut the text at LF.
    std::optional<std::string> bytes = eof ? std::optional<std::string>(std::move(head)) : read_rest(fd.get(), head);
    if (!bytes) return;
    const std::string_view data(*bytes);
    std::string text;
    if (*codec == "utf-32") {
      const bool big = data.substr(0, 4) == std::string_view("\x00\x00\xFE\xFF", 4);
      text = decode_utf32(data.substr(4), big);
    } else {
      const bool big = data.substr(0, 2) == "\xFE\xFF";
      text = decode_utf16(data.substr(2), big);
    }
    std::int64_t number = 1;
    std::size_t start = 0;
    while (start < text.size() && number <= last) {
      std::size_t end = text.find('\n', start);
      const bool final_piece = end == std::string::npos;
      if (final_piece) end = text.size();
      if (wanted.contains(number)) store(number, text.substr(start, end - start));
      if (final_piece) break;
      start = end + 1;
      ++number;
    }
    return;
  }

  // UTF-8: an LF byte never sits inside a multi-byte sequence, so raw lines are cut
  // before decoding.
  WantedLineCutter cutter(wanted, [&](std::int64_t number, std::string_view raw) {
    store(number, rt::text::decode_utf8(raw));
  });
  const std::string_view first(head);
  if (cutter.feed(codec ? first.substr(3) : first)) return;
  while (!eof) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // lines stored so far stay
    }
    if (n == 0) break;
    if (cutter.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
  }
  cutter.finish();
}

WantedLineCutter::WantedLineCutter(const std::set<std::int64_t>& wanted, Sink sink)
    : wanted_(wanted),
      sink_(std::move(sink)),
      next_(wanted.lower_bound(1)),
      last_(wanted.empty() ? 0 : *wanted.rbegin()),
      keep_(next_ != wanted.end() && *next_ == 1) {}

bool WantedLineCutter::feed(std::string_view piece) {
  if (number_ > last_) return true;
  std::size_t start = 0;
  for (;;) {
    // Each byte is looked at once: the search resumes where the piece was left.
    const std::size_t end = piece.find('\n', start);
    if (end == std::string_view::npos) {
      if (keep_) line_.append(piece.substr(start));
      return false;
    }
    if (keep_) {
      const std::string_view tail = piece.substr(start, end - start);
      if (line_.empty()) {
        sink_(number_, tail);
      } else {
        line_.append(tail);
        sink_(number_, line_);
        line_.clear();
      }
    }
    start = end + 1;
    if (keep_) ++next_;
    if (++number_ > last_) return true;
    keep_ = next_ != wanted_.end() && *next_ == number_;
  }
}

void WantedLineCutter::finish() {
  // A final line without LF.
  if (keep_ && !line_.empty() && number_ <= last_) sink_(number_, line_);
  line_.clear();
}

}  // namespace detail

struct RgContextStore::DiskContext {
  std::int64_t context_lines = 0;
  std::int64_t anchor_cap = 0;
  // Paths whose disk read has begun, or whose table a caller wrote.
  std::unordered_set<std::string> done;
};

void RgContextStore::enable_disk_context(std::int64_t context_lines, std::int64_t anchor_cap) {
  std::lock_guard lock(lock_);
  if (!disk_) disk_ = std::make_shared<DiskContext>();
  disk_->context_lines = std::max<std::int64_t>(0, context_lines);
  disk_->anchor_cap = std::max<std::int64_t>(0, anchor_cap);
}

void RgContextStore::mark_disk_done_locked(const std::string& path) {
  if (!disk_) disk_ = std::make_shared<DiskContext>();
  disk_->done.insert(path);
}

void RgContextStore::materialize_disk_locked(const std::string& path) {
  if (!disk_ || disk_->context_lines <= 0) return;
  if (!disk_->done.insert(path).second) return;
  auto it = parsed_.find(path);
  if (it == parsed_.end()) return;
  flush_pending_locked(path, it->second);
  detail::read_disk_context(path, it->second, disk_->context_lines, disk_->anchor_cap, line_decoder_);
}

}  // namespace kavri::fast_search
