/*
 * Tags English tokens with a perceptron model held in one shared tagger, and obtains the data
 * behind it. pos_tag goes through get_tagger, whose first call finds or downloads the data
 * directory, takes the model from a cache file or builds it from three JSON files, and publishes
 * it through an atomic pointer. Tagging then runs left to right: a dictionary hit decides at once,
 * otherwise get_features and predict do, and each chosen tag feeds the next two tokens. A download
 * is unpacked in a staging directory, checked for completeness and then renamed into place. One
 * mutex serialises loads and resets and another guards the download address; readers of a
 * published tagger take neither.
 */
#include "kavri/text/pos_tagger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "kavri/config/config.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/http.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/rt/workers.h"

namespace kavri::pos_tagger {

namespace fs = std::filesystem;

namespace {

const rt::log::Logger& logger() {
  // Leaked on purpose: a late download worker may still log during exit.
  static const auto* log = new rt::log::Logger(rt::log::get_logger("kavri.pos_tagger"));
  return *log;
}

// ---- Shared tagger ----------------------------------------------------------

std::atomic<const PerceptronTagger*> g_tagger{nullptr};
// Held for the whole of a load, a download included, so later first callers wait instead of
// loading again. It also guards loaded_taggers().
std::mutex g_load_lock;

// Every tagger ever published stays alive to the end of the process: callers hold
// plain references, and a test reset must not pull one from under them.
std::vector<std::unique_ptr<PerceptronTagger>>& loaded_taggers() {
  // Allocated and never destroyed, so no static destructor frees a tagger that another thread
  // still uses during exit. Growing the vector moves only the owning pointers, so references to
  // the taggers stay valid.
  static auto* taggers = new std::vector<std::unique_ptr<PerceptronTagger>>();
  return *taggers;
}

// Guards url_override(): a download may read the address on one thread while a test replaces it on
// another.
std::mutex& url_mutex() {
  static std::mutex mu;
  return mu;
}

// Touch this only with url_mutex() held, and copy the value out before releasing it, as
// tagger_url() does.
std::optional<std::string>& url_override() {
  static std::optional<std::string> url;
  return url;
}

// ---- Tagging ----------------------------------------------------------------

std::string last_three(std::string_view s) { return rt::text::cp_slice(s, -3); }

// ---- Data files -------------------------------------------------------------

// Where one download installs, fixed when it starts: a worker left running past
// its caller's deadline must not follow later changes of the home directory.
struct InstallTarget {
  // Kept beside the directory because the error messages still need it after the download has
  // ended.
  std::string url;
  fs::path taggers;
};

// Installs go to the first search base, the one under the home directory. The system-wide bases
// after it are only searched.
InstallTarget current_target() { return {detail::tagger_url(), nltk_data_paths().front() / "taggers"}; }

// Names the full set of expected files, whichever of them is absent, since is_complete reports
// only yes or no.
std::string missing_files_message(const std::string& url) {
  std::string names;
  for (const auto name : TAGGER_FILES) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return url + " does not contain " + names;
}

// The host name of an http(s) URL, lower-cased, without user information or port.
std::string host_of(std::string_view url) {
  // Worked example: from "u@Host:8080/x" the path goes first, leaving "u@Host:8080", then the user
  // part, leaving "Host:8080", then the port, and the result is "host". The path must go first, or
  // an "@" or ":" inside it would be taken for a delimiter.
  auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information, so an earlier "@" inside a password does not leak the
  // rest of it into the result.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 literal contains colons itself, so it is cut at "]" and not at the first ":".
  // "[::1]:80" has its "]" at index 4, and substr(1, 3) gives "::1".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    rest = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  return rt::text::lower(rest);
}

// A temporary directory that lives as long as the object. It is created beside the final directory
// so that the later rename stays within one filesystem, and on any exit, by return or exception,
// the destructor removes whatever was not renamed away.
class StagingDir {
 public:
  explicit StagingDir(const fs::path& parent) {
    // The leading dot and the random suffix keep the name different from TAGGER_NAME, so a
    // directory left behind by a killed process is not one that find_tagger_dir looks at.
    std::string pattern = (parent / ("." + std::string(TAGGER_NAME) + ".XXXXXX")).string();
    // mkdtemp replaces the X characters in the string itself, so pattern holds the real name
    // afterwards. On failure the constructor throws, the destructor does not run, and there is
    // nothing to remove.
    if (::mkdtemp(pattern.data()) == nullptr) rt::raise_errno(pattern);
    path_ = pattern;
  }
  ~StagingDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process if another exception were already in flight.
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) logger().warning("Cannot remove staging directory {}: {}", path_.string(), ec.message());
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

struct ZipCloser {
  // zip_discard closes the archive without trying to write anything back, which suits one that is
  // only read.
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

// The member's path below the staging directory, or none when the member must not
// be extracted: an absolute path or a ".." component could climb out, and a link
// could later redirect a write. Empty and "." components carry nothing and go.
std::optional<fs::path> safe_member_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  std::size_t pos = 0;
  // The bound is "<=" so that the part after the last slash is handled too, even when it is empty.
  // "a//./b/" yields the parts "a", "", ".", "b" and "", and the result is "a/b".
  while (pos <= name.size()) {
    auto slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(pos, slash - pos);
    // Refuses any "..", even one that would stay inside, such as "a/../b", so the result never
    // depends on resolving components.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    pos = slash + 1;
  }
  // Names such as "." or "./" leave nothing to create and would otherwise mean the staging
  // directory itself.
  if (out.empty()) return std::nullopt;
  return out;
}

void create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) rt::raise_os_error(ec.value(), dir.string());
}

void extract_member(zip_t* archive, zip_uint64_t index, const fs::path& target) {
  // An archive need not list a directory before the files in it, so the parents are made here for
  // each file.
  create_dirs(target.parent_path());
  std::unique_ptr<zip_file_t, ZipFileCloser> member(zip_fopen_index(archive, index, 0));
  if (!member) throw BadZipFile(fmt::format("Cannot read {}: {}", target.filename().string(), zip_strerror(archive)));
  // O_NOFOLLOW: nothing in the staging directory is a link, and nothing may become one.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) rt::raise_errno(target.string());
  // Closes the descriptor on every way out, including an exception from a failed read or write
  // below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  char buf[65536];
  while (true) {
    // zip_fread returns the number of bytes read, 0 at the end of the member and a negative number
    // on error, so the signed type must be kept until the error check is done.
    const zip_int64_t n = zip_fread(member.get(), buf, sizeof buf);
    if (n < 0) {
      throw BadZipFile(fmt::format("Cannot read {}: {}", target.filename().string(), zip_file_strerror(member.get())));
    }
    if (n == 0) break;
    rt::fsio::write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)), target);
  }
}

// Unpacks the archive from memory, member by member. Refused members are skipped and the rest
// still extracted; install_archive_into later decides whether what arrived is enough. An
// unreadable member ends the whole extraction with BadZipFile.
void extract_all(std::string_view bytes, const fs::path& into) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads from bytes directly, so the caller's data
  // must outlive the archive handle.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    // The text is copied first because zip_error_fini releases the storage it may point into.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw BadZipFile("Cannot read the archive: " + text);
  }
  // On success the archive owns source and releases it when it is closed. On failure ownership
  // stays here, which is why only the branch below calls zip_source_free.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    throw BadZipFile("File is not a zip file: " + text);
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive.get(), index, 0);
    if (raw_name == nullptr) throw BadZipFile(fmt::format("Cannot read member {}: {}", i, zip_strerror(archive.get())));
    const std::string_view name(raw_name);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) != 0) {
      throw BadZipFile(fmt::format("Cannot read member {}: {}", i, zip_strerror(archive.get())));
    }
    // For members made on Unix the upper 16 bits of the attributes hold the file mode. A link with
    // mode 0120777 masked by S_IFMT gives 0120000, which is S_IFLNK. For other systems those bits
    // have no such meaning, so opsys is tested first.
    const bool is_link = opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
    const auto relative = safe_member_path(name);
    if (is_link || !relative) {
      logger().warning("Refusing archive member {} (link, absolute path or parent reference)",
                       rt::pyfmt::py_repr(rt::text::decode_utf8(name)));
      continue;
    }
    const fs::path target = into / *relative;
    // A trailing slash marks a directory entry. back() is valid here because safe_member_path has
    // already turned away empty names.
    if (name.back() == '/') {
      create_dirs(target);
    } else {
      extract_member(archive.get(), index, target);
    }
  }
}

// Order matters: the parent directory must exist before the staging directory is made in it, and
// the completeness check must come before the rename, because find_tagger_dir may pick up the
// final directory as soon as it appears.
fs::path install_archive_into(std::string_view archive, const InstallTarget& where) {
  create_dirs(where.taggers);
  const fs::path final_dir = where.taggers / std::string(TAGGER_NAME);
  StagingDir staging(where.taggers);
  extract_all(archive, staging.path());
  const fs::path extracted = staging.path() / std::string(TAGGER_NAME);
  // Checks the extracted copy itself, so members that were skipped or never in the archive are
  // noticed here. The exception leaves the final directory untouched and the staging directory is
  // removed on the way out.
  if (!is_complete(extracted)) throw rt::RuntimeError(missing_files_message(where.url));
  // The one rename is the only way the final directory appears, so an interrupted
  // install never leaves a directory that the search would take.
  if (::rename(extracted.c_str(), final_dir.c_str()) != 0) {
    // Another installer may have won the race; its complete copy is as good as ours.
    if (is_complete(final_dir)) return final_dir;
    throw rt::RuntimeError("Cannot install POS tagger data: " + final_dir.string() +
                           " exists but is incomplete; remove it and retry");
  }
  return final_dir;
}

fs::path fetch_and_install_into(const InstallTarget& where) {
  using std::chrono::milliseconds;
  // 30.0 seconds become 30000 ms, applied to connecting and to idle time separately. A slow
  // transfer that keeps moving can therefore last longer in total; the wall-clock limit is the
  // caller's wait in download_tagger_data.
  const auto per_operation = milliseconds(static_cast<long long>(DOWNLOAD_DEADLINE_S * 1000));
  rt::http::Request request;
  request.method = "GET";
  request.url = where.url;
  request.connect_timeout = per_operation;
  request.idle_timeout = per_operation;
  request.follow_redirects = true;
  rt::http::Response response = rt::http::perform(request);
  if (response.status < 200 || response.status >= 300) {
    // After redirects the server that answered may not be the one asked, so the message names the
    // final URL when it is known.
    const std::string& url = response.effective_url.empty() ? where.url : response.effective_url;
    throw rt::RuntimeError(fmt::format("HTTP status {} for {}", response.status, rt::http::redact_url(url)));
  }
  return install_archive_into(response.body, where);
}

// ---- Model from the data files -----------------------------------------------

// Everything that remains in an open file.
Bytes read_all(int fd, const fs::path& name) {
  struct stat st {};
  // One byte more than the file holds, so the read that finds its end needs no copy.
  std::size_t capacity = 65536;
  // For a 100-byte file the capacity is 101: one read takes 100 bytes, the next has room for 1 and
  // returns 0. When the size cannot be learned, reading starts with 65536 bytes and grows.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) capacity = static_cast<std::size_t>(st.st_size) + 1;
  Bytes buffer(capacity);
  std::size_t used = 0;
  while (true) {
    // A full buffer must grow before the next read: a read of length 0 returns 0, which would look
    // like the end of the file and cut the data short.
    if (used == capacity) {
      capacity *= 2;
      Bytes bigger(capacity);
      std::memcpy(bigger.data(), buffer.data(), used);
      buffer = std::move(bigger);
    }
    const ssize_t n = ::read(fd, buffer.data() + used, capacity - used);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so nothing is lost by asking again.
      if (errno == EINTR) continue;
      rt::raise_errno(name.string());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  buffer.truncate(used);
  return buffer;
}

// A whole file of st's size: mapped when it is a regular file, else read.
Bytes file_bytes(int fd, const struct stat& st, const fs::path& name) {
  if (S_ISREG(st.st_mode)) {
    // A regular file for which no mapping can be had is still read in the ordinary way below.
    if (auto mapped = Bytes::map(fd, static_cast<std::size_t>(st.st_size))) return std::move(*mapped);
  }
  return read_all(fd, name);
}

// Type and size come from the open descriptor and not from the path, so they describe the very
// file being read even if the path is replaced meanwhile.
Bytes read_data_file(const fs::path& path) {
  rt::fsio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) rt::raise_errno(path.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) rt::raise_errno(path.string());
  return file_bytes(fd.get(), st, path);
}

// The decoder sees only text, so its error is thrown again with the file's name in front and the
// original position kept.
nlohmann::ordered_json read_json(const fs::path& file, std::string_view text) {
  try {
    return rt::json_text::loads(text);
  } catch (const rt::json_text::JSONDecodeError& e) {
    throw rt::json_text::JSONDecodeError(file.string() + ": " + e.msg(), e.pos(), e.lineno(), e.colno());
  }
}

[[noreturn]] void bad_shape(const fs::path& file, std::string_view what) {
  throw rt::ValueError(fmt::format("{}: {}", file.string(), what));
}

// The model read with simdjson, which is fast and strict: what it accepts it reads
// as json.loads does (numbers correctly rounded), and the builder keeps a repeated
// key's last value as json.loads does. None when anything in the files is not
// plainly the data's shape (malformed text, a BOM, ill-formed UTF-8, a lone
// surrogate, a big integer, a value of another type): the JSON reader then decides,
// with its own reading and its own errors.
std::optional<TaggerModel> fast_model(const std::array<Bytes, 3>& files, const SourceStamp& stamp) {
  // This parser is used twice, for the classes and then for the tag dictionary. A simdjson
  // document lives in its parser and is invalidated by the next parse, so doc and class_array must
  // not be used after the second one.
  simdjson::dom::parser small;
  simdjson::dom::element doc;
  if (small.parse(files[2].data(), files[2].size()).get(doc) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::array class_array;
  if (doc.get_array().get(class_array) != simdjson::SUCCESS) return std::nullopt;
  std::vector<std::string> class_names;
  for (const auto element : class_array) {
    std::string_view name;
    if (element.get_string().get(name) != simdjson::SUCCESS) return std::nullopt;
    // Copies the name out of the parser, because the small parser is reused before the builder
    // receives the names.
    class_names.emplace_back(name);
  }

  // The weights need a parser of their own: weights and tagdict are both walked after the builder
  // is made, so both documents must be alive together.
  simdjson::dom::parser large;
  simdjson::dom::element weights_doc;
  simdjson::dom::object weights;
  if (large.parse(files[0].data(), files[0].size()).get(weights_doc) != simdjson::SUCCESS ||
      weights_doc.get_object().get(weights) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  simdjson::dom::object tagdict;
  if (small.parse(files[1].data(), files[1].size()).get(doc) != simdjson::SUCCESS ||
      doc.get_object().get(tagdict) != simdjson::SUCCESS) {
    return std::nullopt;
  }

  TaggerModelBuilder builder(std::vector<std::string_view>(class_names.begin(), class_names.end()), weights.size(),
                             tagdict.size());
  for (const auto [word, value] : tagdict) {
    std::string_view tag;
    if (value.get_string().get(tag) != simdjson::SUCCESS) return std::nullopt;
    builder.set_tag(word, tag);
  }
  for (const auto [feature, value] : weights) {
    simdjson::dom::object row;
    // Giving up halfway is harmless: the partly filled builder is dropped and json_model starts
    // afresh from the same bytes.
    if (value.get_object().get(row) != simdjson::SUCCESS) return std::nullopt;
    builder.begin_feature(feature);
    for (const auto [tag, weight_value] : row) {
      // A weight written as 1 is an integer in JSON and one written as 1.0 a double; both are
      // accepted and read as 1.0. Booleans, strings and null go to the slower reader.
      const auto type = weight_value.type();
      if (type != simdjson::dom::element_type::DOUBLE && type != simdjson::dom::element_type::INT64 &&
          type != simdjson::dom::element_type::UINT64) {
        return std::nullopt;
      }
      double weight = 0.0;
      if (weight_value.get_double().get(weight) != simdjson::SUCCESS) return std::nullopt;
      builder.add_weight(tag, weight);
    }
  }
  return builder.finish(stamp);
}

// The model as json.loads reads the files, with the errors the data files have
// always been reported with.
TaggerModel json_model(const std::array<fs::path, 3>& files, const std::array<std::string_view, 3>& contents,
                       const SourceStamp& stamp) {
  // The position of each file here follows TAGGER_FILES: weights, tag dictionary, classes.
  // load_tagger_from fills the arrays in that order, and fast_model relies on the same indexes.
  const auto& [weights_file, tagdict_file, classes_file] = files;
  // All three files are read and checked in this order before anything is built. When several are
  // bad, the first in this order is the one reported, so reordering the checks changes the error a
  // user sees.
  const auto weights = read_json(weights_file, contents[0]);
  if (!weights.is_object()) bad_shape(weights_file, "expected a JSON object of feature weights");
  for (const auto& [feature, per_tag] : weights.items()) {
    if (!per_tag.is_object()) bad_shape(weights_file, "the weights of " + feature + " are not a JSON object");
    for (const auto& [tag, weight] : per_tag.items()) {
      if (!weight.is_number()) bad_shape(weights_file, "the weight of " + tag + " for " + feature + " is not a number");
    }
  }
  const auto tagdict = read_json(tagdict_file, contents[1]);
  if (!tagdict.is_object()) bad_shape(tagdict_file, "expected a JSON object mapping words to tags");
  for (const auto& [word, tag] : tagdict.items()) {
    if (!tag.is_string()) bad_shape(tagdict_file, "the tag of " + word + " is not a string");
  }
  const auto classes = read_json(classes_file, contents[2]);
  if (!classes.is_array()) bad_shape(classes_file, "expected a JSON array of tags");
  // These views point into the strings of classes, which therefore has to stay alive and unchanged
  // until the builder is done.
  std::vector<std::string_view> class_names;
  for (const auto& tag : classes) {
    if (!tag.is_string()) bad_shape(classes_file, "every class must be a string");
    class_names.emplace_back(tag.get_ref<const std::string&>());
  }

  // From here on every value has its expected type, so the get_ref and get calls cannot fail on a
  // type mismatch.
  TaggerModelBuilder builder(class_names, weights.size(), tagdict.size());
  for (const auto& [word, tag] : tagdict.items()) builder.set_tag(word, tag.get_ref<const std::string&>());
  for (const auto& [feature, per_tag] : weights.items()) {
    builder.begin_feature(feature);
    for (const auto& [tag, weight] : per_tag.items()) builder.add_weight(tag, weight.get<double>());
  }
  return builder.finish(stamp);
}

// The cached model when the cache file holds a sound model of exactly these data
// files. Only a regular file of ours that no one else may write is taken as our
// own work; anything else is rebuilt.
std::optional<TaggerModel> cached_model(const fs::path& path, const SourceStamp& stamp) {
  const rt::fsio::OwnFile file = rt::fsio::open_own_file(path);
  if (!file.fd) {
    // A missing cache is the normal first run and stays silent. A file that exists but was refused
    // is logged, so a cache that is never used can be explained.
    if (!file.missing) logger().debug("Not using the POS tagger model cache {}: {}", path.string(), file.refused);
    return std::nullopt;
  }
  std::optional<TaggerModel> model;
  try {
    // The stamp of the current data files goes in with the bytes, so a model built from other data
    // comes back as none and is rebuilt.
    model = TaggerModel::open(file_bytes(file.fd.get(), file.st, path), stamp);
  } catch (const rt::OSError& e) {
    // A read error counts as a cache miss, because the JSON files can still supply the model.
    logger().debug("Cannot read the POS tagger model cache: {}", e.what());
    return std::nullopt;
  }
  if (!model) logger().debug("Rebuilding the POS tagger model cache {}: it does not match the data", path.string());
  return model;
}

// A cache that cannot be written only costs the next process the JSON reading.
void write_model_cache(const fs::path& path, const TaggerModel& model) {
  // Only operating system errors are absorbed; any other exception still reaches the caller.
  try {
    rt::fsio::AtomicWriteOptions options;
    // The cache directory may not exist yet on the first run.
    options.create_parents = true;
    rt::fsio::atomic_write(path, model.image(), options);
  } catch (const rt::OSError& e) {
    logger().debug("Cannot write the POS tagger model cache: {}", e.what());
  }
}

// Builds from tables in memory. They come from no files, so the stamp is left at its default. The
// set hands over the classes in ascending order, which the tie rule in predict depends on.
TaggerModel model_of(const Weights& weights, const TagDict& tagdict, const Classes& classes) {
  TaggerModelBuilder builder(std::vector<std::string_view>(classes.begin(), classes.end()), weights.size(),
                             tagdict.size());
  for (const auto& [word, tag] : tagdict) builder.set_tag(word, tag);
  for (const auto& [feature, per_tag] : weights) {
    builder.begin_feature(feature);
    for (const auto& [tag, weight] : per_tag) builder.add_weight(tag, weight);
  }
  return builder.finish(SourceStamp{});
}

}  // namespace

// ---- Tagger -----------------------------------------------------------------

PerceptronTagger::PerceptronTagger(const Weights& weights, const TagDict& tagdict, const Classes& classes)
    : model_(model_of(weights, tagdict, classes)) {}

PerceptronTagger::PerceptronTagger(TaggerModel model) : model_(std::move(model)) {}

std::string PerceptronTagger::predict(const Features& features) const {
  const std::size_t class_count = model_.class_count();
  // Without this check the code below would take class 0 as the best and ask for the name of a
  // class that does not exist.
  if (class_count == 0) throw rt::ValueError("POS tagger has no classes to choose from");
  // Every class starts at 0.0 and takes its weights in feature order, so each sum
  // adds the same products in the same order whatever the tables' layout.
  std::vector<double> scores(class_count, 0.0);
  for (const auto& [feature, count] : features) {
    if (count == 0) continue;
    const TaggerModel::Row row = model_.weights_of(feature);
    for (std::size_t k = 0; k < row.size(); ++k) {
      const double product = count * row.weight(k);
      // A row lists its own entries, and class_index translates the k-th of them to the position
      // of its class in scores.
      scores[row.class_index(k)] += product;
    }
  }
  // The classes are in ascending order, so ">=" lets the greater tag win a tie.
  std::size_t best = 0;
  // With scores 0, 2, 2 the loop moves to class 1 because 2 >= 0 and then to class 2 because 2 >=
  // 2. When no feature carries a weight all scores are 0.0 and the last class wins.
  for (std::size_t c = 1; c < class_count; ++c) {
    if (scores[c] >= scores[best]) best = c;
  }
  return std::string(model_.class_name(best));
}

// Greedy: a tag once chosen is not revisited, and it influences the tokens after it, so tagging a
// sentence in pieces can give other tags than tagging it whole.
std::vector<TagPair> PerceptronTagger::tag(const std::vector<std::string>& tokens) const {
  std::vector<std::string> context;
  // Two markers on each side let get_features look two words back and two ahead for every token
  // without special cases at the ends.
  context.reserve(tokens.size() + 4);
  context.emplace_back(START[0]);
  context.emplace_back(START[1]);
  for (const auto& token : tokens) context.push_back(detail::normalize(token));
  context.emplace_back(END[0]);
  context.emplace_back(END[1]);

  std::vector<TagPair> out;
  out.reserve(tokens.size());
  // For the first token the previous tag is "-START-" while the previous word, context[1], is
  // "-START2-". Both strings become part of feature keys, so swapping either pair would look up
  // different weights.
  std::string prev(START[0]);
  std::string prev2(START[1]);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& word = tokens[i];
    std::string chosen;
    // The dictionary is asked for the token exactly as given, not its normalized form. An empty
    // tag there counts as unknown and the model decides.
    if (const auto known = model_.dictionary_tag(word); known && !known->empty()) {
      chosen = std::string(*known);
    } else {
      chosen = predict(detail::get_features(i, word, context, prev, prev2));
    }
    out.emplace_back(word, chosen);
    // prev must move into prev2 before it is overwritten. chosen can be moved from because out
    // already holds its own copy.
    prev2 = std::move(prev);
    prev = std::move(chosen);
  }
  return out;
}

std::vector<TagPair> pos_tag(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return {};
  return get_tagger().tag(tokens);
}

const PerceptronTagger& get_tagger() {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the fully built tagger. After the first load this line is the whole cost of a call.
  if (const auto* tagger = g_tagger.load(std::memory_order_acquire)) return *tagger;
  std::lock_guard lock(g_load_lock);
  // Checked again under the lock, since another thread may have finished loading while this one
  // waited.
  if (const auto* tagger = g_tagger.load(std::memory_order_acquire)) return *tagger;
  auto loaded = std::make_unique<PerceptronTagger>(detail::load_tagger());
  const PerceptronTagger* published = loaded.get();
  // Ownership is stored before the pointer is published, so no caller can get a reference to a
  // tagger that nothing keeps. If loading or this step throws, g_tagger stays null and the next
  // call tries again.
  loaded_taggers().push_back(std::move(loaded));
  g_tagger.store(published, std::memory_order_release);
  return *published;
}

// ---- Data location and install ----------------------------------------------

std::vector<fs::path> nltk_data_paths() {
  // The home directory is derived from the configured user directory, so changing that setting
  // moves the data search, the install target and the model cache together.
  const fs::path home = config::Settings::USER_CONFIG_DIR().parent_path();
  return {home / "nltk_data", "/usr/share/nltk_data", "/usr/local/share/nltk_data"};
}

bool is_complete(const fs::path& tagger_dir) {
  for (const auto name : TAGGER_FILES) {
    // With the error_code overload a missing or inaccessible file makes the directory incomplete
    // instead of raising an exception.
    std::error_code ec;
    if (!fs::is_regular_file(tagger_dir / std::string(name), ec)) return false;
  }
  return true;
}

std::optional<fs::path> find_tagger_dir() {
  std::vector<fs::path> bases = nltk_data_paths();
  // Taken whole: not split at ":", no "~" expansion, and searched last.
  if (const char* extra = std::getenv("NLTK_DATA"); extra != nullptr && *extra != '\0') bases.emplace_back(extra);
  // An incomplete copy does not stop the search; a later base with all the files is still used.
  for (const auto& base : bases) {
    fs::path candidate = base / "taggers" / std::string(TAGGER_NAME);
    if (is_complete(candidate)) return candidate;
  }
  return std::nullopt;
}

fs::path install_archive(std::string_view archive) { return install_archive_into(archive, current_target()); }

fs::path fetch_and_install() { return fetch_and_install_into(current_target()); }

fs::path download_tagger_data(double deadline_s) {
  const InstallTarget target = current_target();
  const auto deadline = rt::deadline::Deadline::after(deadline_s);
  // The worker owns its target; it is never stopped, so a late install still lands.
  auto cell = rt::workers::submit_with_context([target] { return fetch_and_install_into(target); },
                                               "kavri-pos-tagger-download");
  auto outcome = cell->wait_for(deadline);
  // Shared by all the failure messages below. It shows only the host, so credentials or a path in
  // the address do not appear in it.
  const std::string hint = "Check network access to " + host_of(target.url) +
                           " (behind a proxy, try `unset HTTP_PROXY HTTPS_PROXY`), point NLTK_DATA at a "
                           "directory containing taggers/" +
                           std::string(TAGGER_NAME) + ", or rerun `kavri setup`.";
  if (outcome.timed_out()) {
    // "%g" drops needless zeros: 30.0 is shown as 30 and 2.5 as 2.5.
    throw rt::RuntimeError("Timed out after " + rt::pyfmt::percent_format("%g", {deadline_s}) + "s downloading " +
                           std::string(TAGGER_NAME) + " (DNS or network stalled). " + hint);
  }
  if (outcome.raised()) {
    // The worker's exception is thrown again here because std::throw_with_nested attaches the
    // exception being handled, so it has to run inside a catch block.
    try {
      std::rethrow_exception(outcome.error());
    } catch (const std::exception& e) {
      std::throw_with_nested(rt::RuntimeError("Failed to download " + std::string(TAGGER_NAME) + ": " + e.what() +
                                              ". " + hint));
    } catch (...) {
      std::throw_with_nested(
          rt::RuntimeError("Failed to download " + std::string(TAGGER_NAME) + ": unknown error. " + hint));
    }
  }
  return outcome.value();
}

// Checks only that the files are present; it does not parse them. Whatever the worker throws
// arrives as RuntimeError from download_tagger_data, so a bad archive ends in false just as a
// network failure does.
bool ensure_tagger_data() {
  if (find_tagger_dir()) return true;
  try {
    download_tagger_data();
    return true;
  } catch (const rt::RuntimeError& e) {
    logger().error("{}", e.what());
    return false;
  }
}

// ---- Internals --------------------------------------------------------------

namespace detail {

std::string tagger_url() {
  std::lock_guard lock(url_mutex());
  // Returns a copy made under the lock, so a later change of the address does not affect a caller
  // that already has it.
  return url_override().value_or(std::string(TAGGER_URL));
}

void set_tagger_url_for_testing(std::optional<std::string> url) {
  std::lock_guard lock(url_mutex());
  url_override() = std::move(url);
}

void reset_tagger_for_testing() {
  // Waits for a load in progress. Otherwise that load could publish its tagger just after the
  // reset and undo it.
  std::lock_guard lock(g_load_lock);
  g_tagger.store(nullptr, std::memory_order_release);
}

std::string normalize(std::string_view word) {
  // The order of the tests decides: "1990-91" is "!HYPHEN" although it starts with a digit, while
  // "-5" starts with the hyphen and ends up unchanged as "-5". For an empty word find fails first,
  // so front() is not reached.
  if (word.find('-') != std::string_view::npos && word.front() != '-') return "!HYPHEN";
  const std::u32string cps = rt::text::to_u32(word);
  // Counts code points, not bytes. "1984" gives "!YEAR", whereas "12345" and "3rd" fall through to
  // "!DIGITS".
  if (cps.size() == 4 && rt::text::isdigit(word)) return "!YEAR";
  if (!cps.empty() && rt::text::isdigit(cps.front())) return "!DIGITS";
  return rt::text::lower(word);
}

Features get_features(std::size_t i, std::string_view word, const std::vector<std::string>& context,
                      std::string_view prev, std::string_view prev2) {
  const std::size_t j = i + START.size();
  // Three tokens make a context of 7 entries. Index 2 gives j = 4 and j + 2 = 6, which fits; index
  // 3 gives 7 and is refused. The test j < 2 catches an index so large that adding 2 wraps around.
  if (j < 2 || j + 2 >= context.size()) {
    throw rt::IndexError(fmt::format("token index {} is outside a context of {} entries", i, context.size()));
  }
  Features features;
  features.reserve(14);
  auto add = [&features](std::string_view name, std::initializer_list<std::string_view> args) {
    // A key is the name followed by each argument after a space, for example "i tag+i-2 tag
    // -START- -START2-". The text must match the keys of the weights file exactly, so a changed
    // name or separator would lose its weights.
    std::string key(name);
    for (const auto arg : args) {
      key += ' ';
      key += arg;
    }
    // A linear search is enough for so few entries, and it keeps the order of first insertion,
    // which fixes the order in which predict adds up the weights.
    for (auto& [existing, count] : features) {
      if (existing == key) {
        ++count;
        return;
      }
    }
    features.emplace_back(std::move(key), 1);
  };
  add("bias", {});
  // The suffix and the first letter come from the token as given, while the word keys use
  // normalized context. "Running" gives suffix "ing", prefix "R" and word "running"; a preceding
  // "1984" gives the previous suffix "EAR", from "!YEAR".
  add("i suffix", {last_three(word)});
  add("i pref1", {rt::text::cp_prefix(word, 1)});
  add("i-1 tag", {prev});
  add("i-2 tag", {prev2});
  add("i tag+i-2 tag", {prev, prev2});
  add("i word", {context[j]});
  add("i-1 tag+i word", {prev, context[j]});
  add("i-1 word", {context[j - 1]});
  add("i-1 suffix", {last_three(context[j - 1])});
  add("i-2 word", {context[j - 2]});
  add("i+1 word", {context[j + 1]});
  add("i+1 suffix", {last_three(context[j + 1])});
  add("i+2 word", {context[j + 2]});
  return features;
}

PerceptronTagger load_tagger_from(const fs::path& tagger_dir) {
  std::array<fs::path, 3> files;
  std::array<Bytes, 3> contents;
  std::array<std::string_view, 3> views;
  for (std::size_t i = 0; i < files.size(); ++i) {
    files[i] = tagger_dir / std::string(TAGGER_FILES[i]);
    contents[i] = read_data_file(files[i]);
    // Taken only after the bytes are in their final place in contents, because the view points
    // into them.
    views[i] = contents[i].view();
  }
  // The stamp is computed from the bytes just read, so all the data files are read even when the
  // cache then supplies the model.
  const SourceStamp stamp = stamp_of(views);
  const fs::path cache = model_cache_path();
  if (auto model = cached_model(cache, stamp)) return PerceptronTagger(std::move(*model));
  std::optional<TaggerModel> model = fast_model(contents, stamp);
  // json_model either returns a model or throws, so model holds a value from here on.
  if (!model) model = json_model(files, views, stamp);
  // Must come before the move on the next line, which leaves the model empty. A failed write is
  // only logged.
  write_model_cache(cache, *model);
  return PerceptronTagger(std::move(*model));
}

fs::path model_cache_path() {
  const fs::path base = rt::fsio::user_cache_dir(config::Settings::USER_CONFIG_DIR().parent_path());
  // The name does not depend on which data directory was found, so all of them share one file.
  // Switching to different data makes the stamp differ, and the cache is rebuilt and overwritten.
  return base / "kavri" / "pos-tagger" / (std::string(TAGGER_NAME) + ".model");
}

PerceptronTagger load_tagger() {
  std::optional<fs::path> dir = find_tagger_dir();
  if (!dir) {
    logger().info("POS tagger data not found, downloading {}", tagger_url());
    // An error here passes through get_tagger to the caller of pos_tag, unlike in
    // ensure_tagger_data, which turns it into false.
    dir = download_tagger_data();
  }
  return load_tagger_from(*dir);
}

}  // namespace detail

}  // namespace kavri::pos_tagger
