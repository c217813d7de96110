// The span cache: definition spans of earlier parses, kept on disk across searches.
//
// An entry is keyed by its content, not by the file's time stamps: it holds a
// digest of the very lines that were parsed, and is used only for lines with the
// same digest. A file rewritten within the time stamp granularity of the entry's
// write, or between a stat and the read, therefore can never be served stale; the
// price is one fast hash of each file, far below a parse.
//
// Entry layout (integers little-endian):
//   magic "KVRSPANS", u32 format version, u64 grammar fingerprint,
//   u32 key length, key (absolute path NUL language), u32 line count,
//   16 bytes XXH3-128 of the lines, u32 record length, record
//   (DefinitionSpans::to_bytes), u64 XXH3-64 of everything before it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "kavri/config/settings.h"
#include "kavri/rank/code_grammars.h"
#include "kavri/rank/semantic_window/semantic_window.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"

namespace kavri::semantic_window {
namespace {

namespace fs = std::filesystem;
using NodeKinds = std::set<std::string, std::less<>>;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.semantic_window");
  return log;
}

constexpr std::string_view ENTRY_MAGIC = "KVRSPANS";
// Raised whenever the spans a parse gives, or the entry layout, change.
constexpr std::uint32_t SPAN_FORMAT_VERSION = 1;

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Reads fixed-size fields off the front of a byte range; any read past the end
// fails the reader for good.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool ok() const noexcept { return ok_; }
  bool at_end() const noexcept { return ok_ && rest_.empty(); }
  std::size_t offset_from(std::string_view whole) const noexcept {
    return static_cast<std::size_t>(rest_.data() - whole.data());
  }

  std::uint64_t u(int bytes) {
    if (!take(static_cast<std::size_t>(bytes))) return 0;
    std::uint64_t value = 0;
    for (int i = bytes; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(last_[static_cast<std::size_t>(i)]);
    return value;
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u(4)); }
  std::uint64_t u64() { return u(8); }
  std::string_view bytes(std::size_t n) { return take(n) ? last_ : std::string_view(); }

 private:
  bool take(std::size_t n) {
    if (!ok_ || rest_.size() < n) {
      ok_ = false;
      return false;
    }
    last_ = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }

  std::string_view rest_;
  std::string_view last_;
  bool ok_ = true;
};

// A fingerprint of the grammar tables and the definition kinds, so that entries
// written by a build with another grammar are never taken.
std::uint64_t grammar_fingerprint(const std::string& language, const NodeKinds& defs) {
  static std::mutex mutex;
  static std::map<std::string, std::uint64_t, std::less<>> known;
  std::lock_guard lock(mutex);
  if (const auto it = known.find(language); it != known.end()) return it->second;
  std::string text;
  put_u32(text, SPAN_FORMAT_VERSION);
  if (const code_grammars::Parser parser = code_grammars::get_parser(language)) {
    const TSLanguage* grammar = ts_parser_language(parser.get());
    put_u32(text, ts_language_abi_version(grammar));
    put_u32(text, ts_language_symbol_count(grammar));
    put_u32(text, ts_language_state_count(grammar));
    put_u32(text, ts_language_field_count(grammar));
  }
  for (const std::string& kind : defs) text.append(kind).push_back('\0');
  const std::uint64_t fingerprint = rt::digest::xxh3_64(text);
  known.emplace(language, fingerprint);
  return fingerprint;
}

// The lines with their lengths, so that no two different line lists agree.
rt::digest::XXH128 lines_digest(const Lines& lines) {
  rt::digest::Xxh3_128Hasher hasher;
  std::string length;
  for (const std::string& line : lines) {
    length.clear();
    put_u64(length, line.size());
    hasher.update(length);
    hasher.update(line);
  }
  return hasher.digest();
}

std::string entry_key(std::string_view file_path, std::string_view language) {
  std::string key(file_path);
  key.push_back('\0');
  key.append(language);
  return key;
}

struct EntryKey {
  std::uint64_t fingerprint = 0;
  std::string key;
  std::uint32_t line_count = 0;
  rt::digest::XXH128 digest;
};

std::string entry_bytes(const EntryKey& key, const DefinitionSpans& spans) {
  const std::string record = spans.to_bytes();
  std::string out(ENTRY_MAGIC);
  put_u32(out, SPAN_FORMAT_VERSION);
  put_u64(out, key.fingerprint);
  put_u32(out, static_cast<std::uint32_t>(key.key.size()));
  out.append(key.key);
  put_u32(out, key.line_count);
  put_u64(out, key.digest.high64);
  put_u64(out, key.digest.low64);
  put_u32(out, static_cast<std::uint32_t>(record.size()));
  out.append(record);
  put_u64(out, rt::digest::xxh3_64(out));
  return out;
}

// The spans of a sound entry for exactly this key; none for anything else.
std::optional<DefinitionSpans> spans_of_entry(std::string_view bytes, const EntryKey& key) {
  Reader in(bytes);
  if (in.bytes(ENTRY_MAGIC.size()) != ENTRY_MAGIC || in.u32() != SPAN_FORMAT_VERSION) return std::nullopt;
  if (in.u64() != key.fingerprint) return std::nullopt;
  if (in.bytes(in.u32()) != key.key || !in.ok()) return std::nullopt;
  if (in.u32() != key.line_count || in.u64() != key.digest.high64 || in.u64() != key.digest.low64) {
    return std::nullopt;
  }
  const std::string_view record = in.bytes(in.u32());
  if (!in.ok()) return std::nullopt;
  const std::size_t checked = in.offset_from(bytes);
  if (in.u64() != rt::digest::xxh3_64(bytes.substr(0, checked)) || !in.at_end()) return std::nullopt;
  auto spans = DefinitionSpans::from_bytes(record);
  if (spans && spans->line_count() != static_cast<int>(key.line_count)) return std::nullopt;
  return spans;
}

// The entry's bytes when it is a private regular file of ours of a size we read.
std::optional<std::string> read_entry(const fs::path& path) {
  const rt::fsio::OwnFile file = rt::fsio::open_own_file(path);
  if (!file.fd) {
    if (!file.missing) logger().debug("Not using the span cache entry {}: {}", path.string(), file.refused);
    return std::nullopt;
  }
  if (static_cast<std::uintmax_t>(file.st.st_size) > MAX_SPAN_CACHE_ENTRY_BYTES) {
    logger().debug("Not using the span cache entry {}: larger than an entry can be", path.string());
    return std::nullopt;
  }
  try {
    return rt::fsio::read_fd(file.fd.get(), path, MAX_SPAN_CACHE_ENTRY_BYTES + 1);
  } catch (const rt::OSError& e) {
    logger().debug("Cannot read the span cache entry {}: {}", path.string(), e.what());
    return std::nullopt;
  }
}

void write_entry(const fs::path& path, const std::string& bytes) {
  if (bytes.size() > MAX_SPAN_CACHE_ENTRY_BYTES) return;
  try {
    rt::fsio::AtomicWriteOptions options;
    options.create_parents = true;
    rt::fsio::atomic_write(path, bytes, options);
  } catch (const std::exception& e) {
    logger().debug("Cannot write the span cache entry {}: {}", path.string(), e.what());
  }
}

}  // namespace

std::string DefinitionSpans::to_bytes() const {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(line_count_));
  put_u32(out, static_cast<std::uint32_t>(runs_.size()));
  put_u32(out, static_cast<std::uint32_t>(ancestor_pool_.size()));
  for (const Run& run : runs_) {
    put_u32(out, static_cast<std::uint32_t>(run.first_line));
    put_u32(out, static_cast<std::uint32_t>(run.window_start));
    put_u32(out, static_cast<std::uint32_t>(run.window_end));
    put_u32(out, run.ancestors_begin);
    put_u32(out, run.ancestors_size);
  }
  for (const int line : ancestor_pool_) put_u32(out, static_cast<std::uint32_t>(line));
  return out;
}

std::optional<DefinitionSpans> DefinitionSpans::from_bytes(std::string_view bytes) {
  Reader in(bytes);
  const std::uint32_t line_count = in.u32();
  const std::uint32_t run_count = in.u32();
  const std::uint32_t pool_count = in.u32();
  constexpr std::uint32_t MAX_COUNT = 1u << 30;
  if (!in.ok() || line_count >= MAX_COUNT || run_count > line_count ||
      bytes.size() != 12 + std::uint64_t{run_count} * 20 + std::uint64_t{pool_count} * 4) {
    return std::nullopt;
  }
  DefinitionSpans spans;
  spans.line_count_ = static_cast<int>(line_count);
  spans.runs_.reserve(run_count);
  for (std::uint32_t i = 0; i < run_count; ++i) {
    Run run;
    run.first_line = static_cast<int>(in.u32());
    run.window_start = static_cast<int>(in.u32());
    run.window_end = static_cast<int>(in.u32());
    run.ancestors_begin = in.u32();
    run.ancestors_size = in.u32();
    const int previous = spans.runs_.empty() ? 0 : spans.runs_.back().first_line;
    const bool window_ok = (run.window_start == 0 && run.window_end == 0) ||
                           (run.window_start >= 1 && run.window_start <= run.window_end);
    if (run.first_line <= previous || run.first_line > spans.line_count_ || !window_ok ||
        std::uint64_t{run.ancestors_begin} + run.ancestors_size > pool_count) {
      return std::nullopt;
    }
    spans.runs_.push_back(run);
  }
  spans.ancestor_pool_.reserve(pool_count);
  for (std::uint32_t i = 0; i < pool_count; ++i) spans.ancestor_pool_.push_back(static_cast<int>(in.u32()));
  if (!in.at_end()) return std::nullopt;
  return spans;
}

fs::path default_span_cache_dir() {
  return rt::fsio::user_cache_dir(config::Settings::USER_CONFIG_DIR().parent_path()) / "kavri" / "definition-spans";
}

namespace detail {

fs::path span_cache_entry_path(const fs::path& dir, std::string_view file_path, std::string_view language) {
  return dir / (rt::digest::xxh3_128_hex(entry_key(file_path, language)) + ".spans");
}

std::shared_ptr<const DefinitionSpans> cached_definition_spans(const fs::path& dir, const Lines& lines,
                                                               const std::string& file_path,
                                                               const std::string& language, const NodeKinds& defs) {
  EntryKey key{grammar_fingerprint(language, defs), entry_key(file_path, language),
               static_cast<std::uint32_t>(lines.size()), lines_digest(lines)};
  const fs::path path = span_cache_entry_path(dir, file_path, language);
  if (const std::optional<std::string> bytes = read_entry(path)) {
    if (auto spans = spans_of_entry(*bytes, key)) return std::make_shared<const DefinitionSpans>(std::move(*spans));
    logger().debug("Replacing the span cache entry {}: it does not match {}", path.string(), file_path);
  }
  auto spans = parse_definition_spans(lines, language, defs);
  if (spans) write_entry(path, entry_bytes(key, *spans));
  return spans;
}

}  // namespace detail
}  // namespace kavri::semantic_window
