// Piped records ranked by the local search: one private snapshot file per record,
// searched like any directory with at most one row per file, every row mapped back
// to the record it came from.
//
// The snapshot directory is removed on every way out the process takes (scope exit,
// an interrupt, the exit path of rt::workers). Only SIGKILL or a crash can leave it;
// its owner holds an flock on it while it lives, so the next record search finds
// such a directory unlocked and removes it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "kavri/rt/fsio.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/text.h"
#include "kavri/search/stdin_records/stdin_records.h"

namespace kavri::stdin_records {

namespace fs = std::filesystem;
namespace text = rt::text;
using models::CandidateChunk;
using models::SearchResult;

namespace {

std::string resolve_under(const std::string& root, const std::string& file_path) {
  const std::string joined = file_path.starts_with('/') ? file_path : rt::fsio::join_path(root, file_path);
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(rt::fsio::abspath(joined)), ec);
  return ec ? rt::fsio::abspath(joined) : resolved.lexically_normal().string();
}

std::string snapshot_name(std::size_t index) { return fmt::format("{:08d}.txt", index); }

// The snapshots of one search: record i is the file snapshot_name(i) in the
// resolved directory root. A path names a snapshot exactly when it is root, a
// slash and one of those names, so no table of paths is kept.
class Snapshots {
 public:
  Snapshots(std::string root, const std::vector<StdinRecord>& records)
      : root_(std::move(root)), prefix_(root_ + "/"), records_(records) {}

  const std::string& root() const noexcept { return root_; }
  std::string path(std::size_t index) const { return prefix_ + snapshot_name(index); }

  // The record whose snapshot the path is; none for any other path.
  const StdinRecord* record_of(std::string_view path) const {
    if (!path.starts_with(prefix_)) return nullptr;
    const std::string_view name = path.substr(prefix_.size());
    std::size_t index = 0;
    for (const char c : name.substr(0, name.find('.'))) {
      if (c < '0' || c > '9' || index > records_.size()) return nullptr;
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    if (index >= records_.size() || name != snapshot_name(index)) return nullptr;
    return &records_[index];
  }

  // resolve_under for the paths the kernel hands back, without a system call for a
  // snapshot: root is resolved and every snapshot is a plain file we created in our
  // private directory, so the lexical path of a snapshot is its resolved path.
  // Anything else is resolved on disk.
  std::string key(const std::string& file_path) const {
    const std::string joined = file_path.starts_with('/') ? file_path : rt::fsio::join_path(root_, file_path);
    std::string lexical = rt::fsio::normpath(joined);
    if (record_of(lexical) != nullptr) return lexical;
    return resolve_under(root_, file_path);
  }

 private:
  std::string root_;
  std::string prefix_;
  const std::vector<StdinRecord>& records_;
};

constexpr std::string_view SNAPSHOT_PREFIX = "kavri-stdin-records-";
// A directory younger than this is never taken for a leftover: its owner may be
// between creating and locking it.
constexpr std::time_t LEFTOVER_MIN_AGE_S = 10;

// A fresh private file in the private directory; no fsync, the snapshot lives
// only as long as the search.
void write_snapshot(int dir_fd, const std::string& name, const std::string& shown, std::string_view body) {
  const rt::fsio::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) rt::raise_errno(shown);
  rt::fsio::write_all(fd.get(), body, shown);
}

// Removes the snapshot directories in parent that no live search holds: ours,
// unlocked, and old enough. Best effort: a directory that cannot be inspected or
// removed is left alone.
void remove_leftover_snapshots(const std::string& parent) {
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return;
  const std::time_t now = std::time(nullptr);
  for (const fs::directory_entry& entry : it) {
    rt::interrupt::check();
    if (!entry.path().filename().string().starts_with(SNAPSHOT_PREFIX)) continue;
    const std::string path = entry.path().string();
    const rt::fsio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::getuid()) continue;
    if (now - st.st_mtim.tv_sec < LEFTOVER_MIN_AGE_S) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    fs::remove_all(entry.path(), ec);
  }
}

nlohmann::ordered_json merged_metadata(const StdinRecord& record) {
  nlohmann::ordered_json meta = record.metadata.is_object() ? record.metadata : nlohmann::ordered_json::object();
  meta["record_format"] = record.format;
  meta["record_kind"] = record.kind;
  meta["record_id"] = record.record_id;
  meta["ref"] = record.ref;
  meta["title"] = record.title;
  meta["stdin_start_line"] = record.start_line;
  meta["stdin_end_line"] = record.end_line;
  return meta;
}

}  // namespace

std::string record_text(const StdinRecord& record) {
  const std::string title = text::strip(record.title);
  std::vector<std::string> parts;
  if (!title.empty()) parts.push_back(title);
  for (const StdinField& field : record.fields) {
    const std::string value = text::strip(field.text);
    if (value.empty() || value == title) continue;
    parts.push_back(field.name == "body" || field.name == "message" ? value : field.name + ": " + value);
  }
  std::string out = text::join("\n\n", parts);
  // A NUL would make the line matcher take the whole snapshot for binary.
  if (out.find('\0') == std::string::npos) return out;
  std::string cleaned;
  cleaned.reserve(out.size() + 8);
  for (char c : out) {
    if (c == '\0')
      cleaned += "\xEF\xBF\xBD";
    else
      cleaned += c;
  }
  return cleaned;
}

std::vector<SearchResult> search_stdin_records(std::string_view query, const std::vector<StdinRecord>& records,
                                               const RecordSearchOptions& options, const LocalSearch& search) {
  if (records.empty()) return {};
  std::vector<SearchResult> kernel_page;
  std::optional<Snapshots> admitted;
  {
    remove_leftover_snapshots(rt::fsio::temp_directory());
    // Declared first, so its lock is held until the directory is gone: an unlocked
    // one is a leftover.
    rt::fsio::UniqueFd dir;
    const rt::fsio::TemporaryDirectory snapshots(SNAPSHOT_PREFIX);
    dir.reset(::open(snapshots.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) rt::raise_errno(snapshots.path());
    if (::flock(dir.get(), LOCK_EX) != 0) rt::raise_errno(snapshots.path());
    admitted.emplace(resolve_under("/", snapshots.path()), records);
    const std::string& root = admitted->root();
    std::map<std::string, std::string> headers;
    std::int64_t largest = 1;
    std::size_t written = 0;
    // After the search the snapshots go by name through the directory, cheaper than
    // a recursive removal that looks at every entry first; whatever ends the call
    // sooner (an interrupt meanwhile too) leaves the rest to the directory's removal.
    const auto remove_written = [&dir, &written] {
      for (std::size_t index = 0; index < written; ++index) {
        if (index % 1024 == 0) rt::interrupt::check();
        ::unlinkat(dir.get(), snapshot_name(index).c_str(), 0);
      }
    };
    for (std::size_t index = 0; index < records.size(); ++index) {
      rt::interrupt::check();
      const StdinRecord& record = records[index];
      const std::string name = snapshot_name(index);
      const std::string key = admitted->path(index);
      const std::string body = record_text(record);
      write_snapshot(dir.get(), name, key, body);
      written = index + 1;
      largest = std::max(largest, static_cast<std::int64_t>(body.size()));
      // Names ascend, so every header goes at the end of the map.
      if (!text::strip(record.title).empty()) headers.emplace_hint(headers.end(), key, record.title);
    }
    RecordSearchRequest request;
    request.query = std::string(query);
    request.root = root;
    request.mode = options.mode;
    request.top_k = options.top_k;
    request.intent = options.intent;
    request.result_per_file_cap = 1;
    request.no_cache = options.no_cache;
    // Snapshots have no repository for code localisation to reason about, and no
    // snapshot may be skipped for its size; the caller's configuration stays as it was.
    request.config = options.config ? *options.config : config::Config();
    request.config.search.code_mode = false;
    request.config.index.max_file_size = std::max(request.config.index.max_file_size, largest);
    if (!headers.empty()) request.document_headers = std::move(headers);
    request.candidate_annotator = [&admitted](const CandidateChunk& candidate) -> std::optional<CandidateChunk> {
      std::string key = admitted->key(candidate.file_path);
      if (admitted->record_of(key) == nullptr) return std::nullopt;
      CandidateChunk scoped = candidate;
      // Records with identical text stay distinct through fusion.
      scoped.dedup_scope = std::move(key);
      return scoped;
    };
    kernel_page = search(request);
    // A search that ran on through an interrupt still ends as one, before the
    // snapshots go and before any row is mapped.
    rt::interrupt::check();
    remove_written();
  }
  // Removing many snapshots takes a while; an interrupt meanwhile still ends the call.
  rt::interrupt::check();
  // The snapshots are gone before any row is mapped, whatever happens next; the
  // keys stay comparable because the root was resolved while it existed.
  {
    std::vector<std::string> keys;
    keys.reserve(kernel_page.size());
    for (const SearchResult& row : kernel_page) keys.push_back(admitted->key(row.file_path));
    std::vector<SearchResult> page;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < kernel_page.size(); ++i) {
      const StdinRecord* found = admitted->record_of(keys[i]);
      if (found == nullptr) throw rt::RuntimeError("stdin record search returned a file outside its snapshot");
      if (!seen.insert(keys[i]).second) throw rt::RuntimeError("stdin record search violated result_per_file_cap=1");
      const StdinRecord& record = *found;
      const SearchResult& row = kernel_page[i];
      SearchResult out = row;
      out.file_path = record.ref;
      out.title = record.title;
      const std::string kernel_header = text::strip(row.header.value_or(""));
      if (kernel_header == text::strip(record.title)) out.header.reset();
      out.document_header.reset();
      out.start_line = record.start_line;
      out.end_line = record.end_line;
      out.result_type = "stdin_record";
      out.docid = record.record_id;
      out.nav_path.reset();
      out.project_path.reset();
      out.project_name.reset();
      out.domain_scope_paths.reset();
      out.source_kind = "stdin_record";
      out.line_semantics = "stdin_record";
      out.remote_source_kind = "stdin_record";
      out.remote_source_id = record.format;
      out.remote_document_id = record.record_id;
      out.remote_meta = nlohmann::ordered_json{{"metadata", merged_metadata(record)}};
      out.retrieve_start_line.reset();
      out.retrieve_end_line.reset();
      out.retrieve_anchor_lines.reset();
      page.push_back(std::move(out));
    }
    return page;
  }
}

}  // namespace kavri::stdin_records
