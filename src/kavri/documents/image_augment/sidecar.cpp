/*
 * Turns a vision sidecar record into Markdown text with comment fences and back, and reads and
 * publishes that text on disk. serialize_sidecar writes the header comment, then the blocks
 * through detail::serialize_block; parse_sidecar finds the same comments with the patterns below,
 * so the writer's layout and the patterns must change together. write_sidecar_atomic serializes
 * first, compares the result with the file in place through stable_sidecar_view, and replaces the
 * file by rename when more than the volatile fields differs. A static initializer at the end hands
 * the conversion cache a reader that parses a sidecar and passes on its header.
 */
#include "kavri/documents/image_augment/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "kavri/store/derived_store/derived_store.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::image_augment::sidecar {

namespace {

namespace re = rt::re;

const rt::log::Logger& logger() {
  // A function-local static is built on first use, so the logger and the patterns below also work
  // when called during static initialization, as the registration at the end might lead to.
  static const rt::log::Logger log = rt::log::get_logger("kavri.image_augment.sidecar");
  return log;
}

// "\nTypeName: message" of the exception being handled, appended to a warning.
using rt::log::exception_text;

// Five spaces are the width of "<!-- ", so attributes line up under the comment's name.
// volatile_header_re spells the same line feed and spaces out literally and must follow a change
// here.
constexpr std::string_view INDENT = "\n     ";

const re::Pattern& header_re() {
  // DOTALL lets the attributes span lines, and the lazy group ends at the first "-->".
  static const re::Pattern p = re::compile(R"(<!--\s*kavri-vision-sidecar\b(.*?)-->)", re::Flags::DOTALL);
  return p;
}
const re::Pattern& block_open_re() {
  static const re::Pattern p = re::compile(R"(<!--\s*kavri:block\b(.*?)-->)", re::Flags::DOTALL);
  return p;
}
const re::Pattern& block_close_re() {
  static const re::Pattern p = re::compile(R"(<!--\s*/kavri:block\s*-->)");
  return p;
}
const re::Pattern& kv_re() {
  // Group 2 is a quoted value, group 3 a bare one that ends at white space: in line=12 image="a
  // b.png" they give 12 and a b.png.
  static const re::Pattern p = re::compile(R"re((\w+)\s*=\s*(?:"([^"]*?)"|(\S+)))re");
  return p;
}
const re::Pattern& section_heading_re() {
  static const re::Pattern p = re::compile(R"(^\*\*Section\*\*:\s*`(.*?)`\s*$)", re::Flags::MULTILINE);
  return p;
}
const re::Pattern& caption_heading_re() {
  static const re::Pattern p = re::compile(R"(^\*\*Caption\*\*:\s*(.*?)\s*$)", re::Flags::MULTILINE);
  return p;
}
const re::Pattern& path_heading_re() {
  static const re::Pattern p = re::compile(R"(^\*\*Path\*\*:\s*`(.*?)`\s*$)", re::Flags::MULTILINE);
  return p;
}
const re::Pattern& description_re() {
  static const re::Pattern p = re::compile(
      R"(###\s+Description\s*\(VLM\)\s*\n\s*\n(.*?)(?=\n###\s+Text\s*\(OCR\)\s*\n|\Z))", re::Flags::DOTALL);
  return p;
}
const re::Pattern& ocr_text_re() {
  static const re::Pattern p = re::compile(R"(###\s+Text\s*\(OCR\)\s*\n\s*\n(.*)\Z)", re::Flags::DOTALL);
  return p;
}
const re::Pattern& volatile_header_re() {
  static const re::Pattern p = re::compile(R"re(\n     (?:generated_at|magic)="[^"]*")re");
  return p;
}

std::string get(const std::map<std::string, std::string, std::less<>>& attrs, std::string_view key,
                std::string_view absent) {
  // The absent value stands in for a missing key only. An attribute that is present but empty
  // comes back empty, and the numeric readers then apply their own fallback.
  const auto it = attrs.find(key);
  return it == attrs.end() ? std::string(absent) : it->second;
}

void text_attr(std::string& out, std::string_view key, std::string_view value) {
  out += INDENT;
  out += key;
  out += "=\"";
  out += value;
  out += '"';
}

void int_attr(std::string& out, std::string_view key, std::int64_t value) {
  out += INDENT;
  out += key;
  out += '=';
  out += std::to_string(value);
}

// The first match's group 1, or "" when the pattern does not match.
std::string first_group(const re::Pattern& p, std::string_view body) {
  const std::optional<re::Match> m = p.search(body);
  if (!m) return {};
  return m->group(1).value_or("");
}

}  // namespace

// ---- format ---------------------------------------------------------------------

namespace detail {

std::map<std::string, std::string, std::less<>> parse_kv_attrs(std::string_view raw) {
  std::map<std::string, std::string, std::less<>> out;
  for (const re::Match& m : kv_re().finditer(raw)) {
    // Empty quotes still set group 2, so key="" stores an empty value and does not fall through to
    // the bare form.
    std::optional<std::string> quoted = m.group(2);
    out[*m.group(1)] = quoted ? std::move(*quoted) : m.group(3).value_or("");
  }
  return out;
}

// Accepts an optional sign and decimal digits between optional outer white space. Empty text, a
// lone sign, any other character or a value outside int64 gives the fallback, never a partial
// number.
std::int64_t safe_int(std::string_view val, std::int64_t fallback) {
  const std::string s = rt::text::strip(val);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return fallback;
  std::uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return fallback;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently: magnitude
    // * 10 + digit fits exactly when magnitude is at most (max - digit) / 10.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return fallback;
    // The magnitude of the smallest int64 is max + 1, which has no positive int64 to negate, so
    // -9223372036854775808 is returned as a constant.
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return fallback;
  return static_cast<std::int64_t>(magnitude);
}

// Checks the whole shape by hand before from_chars converts it. For "1.5e-3" the scan counts two
// mantissa digits and one exponent digit and ends at the text's end, so the conversion runs;
// "1.5x" ends early and gives the fallback.
double safe_float(std::string_view val, double fallback) {
  const std::string s = rt::text::strip(val);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // The sign is cut off here and applied at the return, since from_chars takes no leading plus.
  // Lower case lets one comparison cover "INF" and "NaN", and one 'e' test cover "E".
  const std::string rest = rt::text::lower(std::string_view(s).substr(i));
  double value = 0.0;
  if (rest == "inf" || rest == "infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (rest == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Plain or exponent notation only: from_chars alone would also take "inf(...)"
    // forms and hexadecimal mantissas that a decimal reader must refuse.
    std::size_t j = 0;
    std::size_t mantissa_digits = 0;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j, ++mantissa_digits;
    if (j < rest.size() && rest[j] == '.') {
      ++j;
      while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j, ++mantissa_digits;
    }
    // Digits on either side of the point are enough, so "5." and ".5" pass while "." and "e5" do
    // not.
    if (mantissa_digits == 0) return fallback;
    if (j < rest.size() && rest[j] == 'e') {
      ++j;
      if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
      std::size_t exponent_digits = 0;
      while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j, ++exponent_digits;
      if (exponent_digits == 0) return fallback;
    }
    if (j != rest.size()) return fallback;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (end != rest.data() + rest.size()) return fallback;
    // Out of range: Python gives inf for overflow and 0 for underflow, which is
    // what from_chars leaves unset; mirror it.
    if (ec == std::errc::result_out_of_range) {
      const std::size_t e = rest.find('e');
      const bool tiny = e != std::string::npos && rest.size() > e + 1 && rest[e + 1] == '-';
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
      return fallback;
    }
  }
  return negative ? -value : value;
}

// Anything but these three words, in whatever letter case, is false, the empty text included.
// Unlike the numeric readers it does not strip white space.
bool safe_bool(std::string_view val) {
  const std::string lowered = rt::text::lower(val);
  return lowered == "true" || lowered == "1" || lowered == "yes";
}

std::string now_iso() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  char buf[40];
  // The offset is literal text, which is correct only because gmtime_r filled the fields in UTC.
  // The result has 25 characters, so the buffer is large enough for strftime not to return 0.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return std::string(buf, n);
}

// A record with empty generated_at and magic gets new values at each serialization, so two texts
// can be compared for real changes only after both attributes are cut out.
std::string stable_sidecar_view(std::string_view text) { return volatile_header_re().sub("", text); }

// Optional attributes are left out at the value parse_sidecar assumes for a missing one, such as 0
// for image_bytes, so leaving them out loses nothing. A new optional attribute needs the same
// match between writer and reader.
std::string serialize_block(const SidecarBlock& b, std::string_view md_name) {
  std::string out = "<!-- kavri:block";
  int_attr(out, "line", b.line);
  text_attr(out, "image", b.image);
  if (!b.image_hash.empty()) text_attr(out, "image_hash", b.image_hash);
  if (b.image_bytes != 0) int_attr(out, "image_bytes", b.image_bytes);
  if (!b.context_digest.empty()) text_attr(out, "context_digest", b.context_digest);
  int_attr(out, "context_digest_scheme", b.context_digest_scheme);
  if (!b.ocr_model.empty()) text_attr(out, "ocr_model", b.ocr_model);
  if (!b.vlm_model.empty()) text_attr(out, "vlm_model", b.vlm_model);
  if (!b.confidence_vlm.empty()) text_attr(out, "confidence_vlm", b.confidence_vlm);
  if (b.confidence_ocr != 0.0) {  // NaN is not zero, so it is written too
    out += INDENT;
    out += "confidence_ocr=";
    // Written bare, like the integers; safe_float reads the inf and nan spellings back as well as
    // plain numbers.
    out += rt::pyfmt::float_repr(b.confidence_ocr);
  }
  // Written even when empty: a missing source would read back as "vlm".
  text_attr(out, "source", b.source);
  out += INDENT;
  out += "user_edited=";
  out += b.user_edited ? "true" : "false";
  out += " -->\n## Image @ ";
  out += md_name.empty() ? std::string_view("(unknown)") : md_name;
  out += ':';
  out += std::to_string(b.line);
  out += "\n\n";
  if (!b.section.empty()) out += "**Section**: `" + b.section + "`\n";
  if (!b.caption.empty()) out += "**Caption**: " + b.caption + "\n";
  // The Path line falls back to the image reference, so a block with an empty image_path_display
  // reads back with the reference in that field.
  const std::string& path_text = b.image_path_display.empty() ? b.image : b.image_path_display;
  if (!path_text.empty()) out += "**Path**: `" + path_text + "`\n";
  out += '\n';
  // The description section is dropped only when there is OCR text to show in its place, so a
  // block has at least one of the two sections.
  if (!b.description.empty() || b.ocr_text.empty()) {
    out += "### Description (VLM)\n\n";
    out += b.description.empty() ? std::string("(no description)") : b.description;
    out += "\n\n";
  }
  if (!b.ocr_text.empty()) {
    // The heading must keep matching the spelling inside description_re and ocr_text_re; otherwise
    // the OCR text would be read as part of the description.
    out += OCR_SECTION_HEADER;
    out += "\n\n";
    out += b.ocr_text;
    out += "\n\n";
  }
  out += "<!-- /kavri:block -->";
  return out;
}

}  // namespace detail

// Nine bytes are 72 bits, or exactly twelve 6-bit characters, which is why no padding is needed.
std::string generate_magic() { return rt::digest::urlsafe_b64encode(rt::digest::random_bytes(9)); }

std::string serialize_sidecar(const VisionSidecar& s) {
  std::string out = "<!-- kavri-vision-sidecar version=";
  out += std::to_string(s.version);
  out += " md=\"";
  out += s.md_name;
  out += '"';
  // The generated value goes into the text only. The record stays as it was, so a second call on
  // it may write another time and another magic.
  text_attr(out, "generated_at", s.generated_at.empty() ? detail::now_iso() : s.generated_at);
  int_attr(out, "sidecar_model_epoch", s.sidecar_model_epoch);
  // The five stat fields are written even at -1, which reads back as not recorded.
  int_attr(out, "source_size", s.source_size);
  int_attr(out, "source_mtime_ns", s.source_mtime_ns);
  int_attr(out, "source_ctime_ns", s.source_ctime_ns);
  int_attr(out, "source_device", s.source_device);
  int_attr(out, "source_inode", s.source_inode);
  if (!s.source_sha256.empty()) text_attr(out, "source_sha256", s.source_sha256);
  text_attr(out, "augmentation_contract", s.augmentation_contract);
  text_attr(out, "magic", s.magic.empty() ? generate_magic() : s.magic);
  out += " -->";
  for (const SidecarBlock& block : s.blocks) {
    out += "\n\n";
    out += detail::serialize_block(block, s.md_name);
  }
  out += '\n';
  return out;
}

VisionSidecar parse_sidecar(std::string_view content) {
  using detail::safe_int;
  VisionSidecar out;
  // Without a header the struct's defaults stand, and the blocks are still read.
  if (const std::optional<re::Match> header = header_re().search(content)) {
    const auto attrs = detail::parse_kv_attrs(header->group(1).value_or(""));
    out.version = safe_int(get(attrs, "version", "1"), 1);
    out.md_name = get(attrs, "md", "");
    out.generated_at = get(attrs, "generated_at", "");
    // A header that lacks this attribute reads as epoch 1, given here explicitly. The struct's
    // default is SIDECAR_FORMAT_VERSION, so raising that constant does not change how such a
    // header reads.
    out.sidecar_model_epoch = safe_int(get(attrs, "sidecar_model_epoch", "1"), 1);
    out.source_size = safe_int(get(attrs, "source_size", "-1"), -1);
    out.source_mtime_ns = safe_int(get(attrs, "source_mtime_ns", "-1"), -1);
    out.source_ctime_ns = safe_int(get(attrs, "source_ctime_ns", "-1"), -1);
    out.source_device = safe_int(get(attrs, "source_device", "-1"), -1);
    out.source_inode = safe_int(get(attrs, "source_inode", "-1"), -1);
    out.source_sha256 = get(attrs, "source_sha256", "");
    out.augmentation_contract = get(attrs, "augmentation_contract", "");
    out.magic = get(attrs, "magic", "");
  }

  std::vector<re::Match> opens;
  for (const re::Match& m : block_open_re().finditer(content)) opens.push_back(m);
  std::vector<std::optional<re::Match>> closes;  // the pool; a taken close becomes none
  for (const re::Match& m : block_close_re().finditer(content)) closes.emplace_back(m);

  for (const re::Match& open : opens) {
    // Byte offsets are used for pairing and slicing because substr counts bytes.
    const auto open_end = open.end_byte();
    std::optional<re::Match>* close = nullptr;
    // Takes the first unused close after this fence. With two opens followed by a single close,
    // the first open takes it and the second is skipped with the warning.
    for (auto& candidate : closes) {
      if (candidate && candidate->start_byte() > open_end) {
        close = &candidate;
        break;
      }
    }
    if (close == nullptr) {
      logger().warning("Unclosed kavri:block at offset {}", open.start());
      continue;
    }
    // The offset has to be copied out before reset empties the pool slot. Emptying it keeps a
    // later open from taking the same close.
    const auto close_start = (*close)->start_byte();
    close->reset();

    const auto attrs = detail::parse_kv_attrs(open.group(1).value_or(""));
    SidecarBlock b;
    b.line = safe_int(get(attrs, "line", "0"), 0);
    b.image = get(attrs, "image", "");
    b.image_hash = get(attrs, "image_hash", "");
    b.image_bytes = safe_int(get(attrs, "image_bytes", "0"), 0);
    b.context_digest = get(attrs, "context_digest", "");
    b.context_digest_scheme = safe_int(get(attrs, "context_digest_scheme", "1"), 1);
    b.ocr_model = get(attrs, "ocr_model", "");
    b.vlm_model = get(attrs, "vlm_model", "");
    b.confidence_vlm = get(attrs, "confidence_vlm", "");
    b.confidence_ocr = detail::safe_float(get(attrs, "confidence_ocr", "0"), 0.0);
    b.source = get(attrs, "source", "vlm");
    b.user_edited = detail::safe_bool(get(attrs, "user_edited", "false"));

    // The body runs from just after the open fence to just before the close, so the patterns'
    // end-of-text anchor means the end of this block, not of the file.
    const std::string_view body =
        content.substr(static_cast<std::size_t>(open_end), static_cast<std::size_t>(close_start - open_end));
    b.section = first_group(section_heading_re(), body);
    b.caption = first_group(caption_heading_re(), body);
    b.image_path_display = first_group(path_heading_re(), body);
    // Stripping removes the blank lines serialize_block puts before the next heading or the close
    // fence, so they do not pile up over repeated reads and writes.
    b.description = rt::text::strip(first_group(description_re(), body));
    b.ocr_text = rt::text::strip(first_group(ocr_text_re(), body));
    out.blocks.push_back(std::move(b));
  }
  return out;
}

// Carries over the epoch, name, contract, hash and fingerprint. The version, generated_at, magic
// and blocks stay behind.
conversion_cache::VisionSidecar header_of(const VisionSidecar& s) {
  conversion_cache::VisionSidecar h;
  h.sidecar_model_epoch = s.sidecar_model_epoch;
  h.md_name = s.md_name;
  h.augmentation_contract = s.augmentation_contract;
  h.source_sha256 = s.source_sha256;
  h.source_size = s.source_size;
  h.source_mtime_ns = s.source_mtime_ns;
  h.source_ctime_ns = s.source_ctime_ns;
  h.source_device = s.source_device;
  h.source_inode = s.source_inode;
  return h;
}

conversion_cache::SourceFingerprint recorded_fingerprint(const VisionSidecar& s) noexcept {
  // The values are matched by position, so their order must stay the one SourceFingerprint
  // expects; they share one type here, and a swap would be easy to miss.
  return {s.source_size, s.source_mtime_ns, s.source_ctime_ns, s.source_device, s.source_inode};
}

// ---- files ------------------------------------------------------------------------

std::optional<std::string> sidecar_path_for(const std::string& md_path, conversion_cache::StoreResolver* resolver) {
  const std::optional<conversion_cache::Entry> entry = conversion_cache::entry_for(md_path, resolver);
  if (!entry) return std::nullopt;
  return entry->vision();
}

std::optional<VisionSidecar> read_sidecar(const std::string& sidecar_path) {
  std::string text;
  try {
    std::optional<std::string> bytes = rt::fsio::read_file_if_exists(sidecar_path);
    if (!bytes) return std::nullopt;
    // Raised inside the try so that invalid text ends in the same warning and empty result as a
    // failed read.
    if (!rt::text::is_valid_utf8(*bytes)) throw rt::UnicodeError("'utf-8' codec can't decode the sidecar bytes");
    text = std::move(*bytes);
  } catch (const rt::FileNotFoundError&) {
    return std::nullopt;  // vanished, or a dangling link
  } catch (const rt::Error&) {
    logger().warning("Cannot read vision sidecar: {}{}", sidecar_path, exception_text());
    return std::nullopt;
  }
  try {
    // A separate try lets the warning tell a parse failure from a read failure.
    return parse_sidecar(text);
  } catch (const rt::Error&) {
    logger().warning("Failed to parse vision sidecar: {}{}", sidecar_path, exception_text());
    return std::nullopt;
  }
}

namespace {

// The text now at `path`, when it is a readable regular file of valid UTF-8 (a link
// is not followed: the write replaces it either way).
std::optional<std::string> current_text(const std::string& path) {
  // Every failure here just means there is no text to compare with, and write_sidecar_atomic then
  // goes on to write.
  try {
    rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(path, O_RDONLY);
    std::string out;
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        // A signal can interrupt the read before data arrives; that is not an error, so it is
        // tried again.
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (!rt::text::is_valid_utf8(out)) return std::nullopt;
    return out;
  } catch (const rt::OSError&) {
    return std::nullopt;
  }
}

// Gives "." for "vision.md", "/" for "/vision.md" and "/a" for "/a/vision.md".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A non-empty path means a file is still there to remove. It is tracked apart from fd because the
// descriptor is closed before the rename, which can still fail.
struct TempFile {
  std::string path;
  rt::fsio::UniqueFd fd;
};

}  // namespace

bool write_sidecar_atomic(const std::string& sidecar_path, const VisionSidecar& sidecar) {
  const std::string dir = parent_of(sidecar_path);
  TempFile temp;
  try {
    const std::string text = serialize_sidecar(sidecar);
    if (const std::optional<std::string> existing = current_text(sidecar_path)) {
      // Same content: leave the file, its times and the orphan mark alone.
      if (detail::stable_sidecar_view(*existing) == detail::stable_sidecar_view(text)) return true;
    }
    // The temporary file is created in the target's own directory because rename cannot cross file
    // systems.
    temp = conversion_cache::in_entry_dir(dir, [](const std::string& entry_dir) {
      while (true) {
        std::string path = entry_dir + "/.vision-" + rt::digest::token_hex(8) + ".tmp";
        // O_EXCL makes the creation fail if the name is taken, so another writer's file is never
        // opened; the loop then draws a new name. Errors other than EEXIST end the attempt.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile{std::move(path), rt::fsio::UniqueFd(fd)};
        if (errno != EEXIST) rt::raise_errno(path);
      }
    });
    // The mode given to open is reduced by the process umask; fchmod sets exactly 0600.
    if (::fchmod(temp.fd.get(), 0600) != 0) rt::raise_errno(temp.path);
    rt::fsio::write_all(temp.fd.get(), text, temp.path);
    // Synced before the rename, so that the final name does not come to stand for data that has
    // not reached the disk.
    if (::fsync(temp.fd.get()) != 0) rt::raise_errno(temp.path);
    // The descriptor is released first so that UniqueFd does not close it a second time, and
    // closed by hand so that a late write error is seen.
    if (::close(temp.fd.release()) != 0) rt::raise_errno(temp.path);
    if (::rename(temp.path.c_str(), sidecar_path.c_str()) != 0) rt::raise_errno(sidecar_path);
    temp.path.clear();  // published: nothing left to remove
    const std::string mark = dir + "/" + std::string(derived_store::ORPHANED_NAME);
    // The mark goes only after the sidecar is in place. Its absence is the normal case; another
    // failure returns false although the new sidecar is already published.
    if (::unlink(mark.c_str()) != 0 && errno != ENOENT) rt::raise_errno(mark);
    return true;
  } catch (const std::exception&) {
    logger().warning("Failed to write vision sidecar: {}{}", sidecar_path, exception_text());
    temp.fd.reset();
    // The path is empty when no temporary file was created or when the rename has already consumed
    // it.
    if (!temp.path.empty()) ::unlink(temp.path.c_str());
    return false;
  }
}

conversion_cache::SidecarReader install_conversion_cache_reader() {
  // Each call of the installed reader parses the whole sidecar, blocks included, and returns only
  // the header fields. A sidecar that read_sidecar cannot deliver is none here too.
  return conversion_cache::install_sidecar_reader(
      [](const std::string& path) -> std::optional<conversion_cache::VisionSidecar> {
        const std::optional<VisionSidecar> sidecar = read_sidecar(path);
        if (!sidecar) return std::nullopt;
        return header_of(*sidecar);
      });
}

namespace {
// Freshness reads sidecars through the conversion cache's seam; every program that
// links this module gets the real parser there before main runs.
[[maybe_unused]] const bool registered_with_conversion_cache = (install_conversion_cache_reader(), true);
}  // namespace

}  // namespace kavri::image_augment::sidecar
