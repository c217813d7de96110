/*
 * Collects the SKILL.md manifests below a list of roots, reads them within limits on time, file
 * count and bytes, and returns parsed records with warnings. Roots are handled in turn: each is
 * opened, its manifests are listed in a fixed order, and every path is then opened relative to the
 * root's descriptor, read, compared with its earlier file state and parsed. One Scan object
 * carries the budgets and the set of known paths across all roots. An ordinary failure skips one
 * manifest or root and marks the result incomplete, while an exhausted budget ends the whole scan
 * with what was gathered so far.
 */
#include "kavri/scan/skill_manifest_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kavri/config/sections.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/text/skill_manifest/fields.h"
#include "kavri/text/skill_manifest/frontmatter.h"
#include "kavri/text/skill_manifest/reread.h"
#include "kavri/text/skill_manifest/secure_open.h"

namespace kavri::skill_manifest {

namespace {

constexpr std::string_view kDeadlineExceeded = "skill manifest scan deadline exceeded";

// A path's components; an absolute path's first one is "/". Empty and "."
// components drop out, so repeated and trailing separators do too.
std::vector<std::string> components(std::string_view path) {
  // For example "/a//b/./c/" gives "/", "a", "b" and "c". A ".." is kept as a component, so
  // callers that compare prefixes must deal with it themselves.
  std::vector<std::string> out;
  std::size_t pos = 0;
  if (!path.empty() && path.front() == '/') {
    out.emplace_back("/");
    pos = 1;
  }
  while (pos <= path.size()) {
    // Without a further slash the end of the path is taken; pos then moves past the size and the
    // loop ends.
    const std::size_t next = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") out.emplace_back(part);
    pos = next + 1;
  }
  return out;
}

// Rebuilds a path from the component at index from onwards. With "/", "a" and "b", from 0 gives
// "/a/b" and from 2 gives the relative path "b".
std::string join(const std::vector<std::string>& parts, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (parts[i] == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[i];
  }
  return out;
}

bool starts_with_parts(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  // Comparing whole components keeps "/a/bc" from counting as beneath "/a/b", which a plain text
  // prefix would allow.
  return root.size() <= path.size() && std::equal(root.begin(), root.end(), path.begin());
}

// The platform's own text of a failed system call, as an OSError reads it.
std::string os_error_text(int err, const std::string& filename) {
  // Raises the error and catches it at once, so the wording matches that of errors thrown
  // elsewhere.
  try {
    rt::raise_os_error(err, filename);
  } catch (const rt::OSError& error) {
    return error.what();
  }
  return {};
}

// The bytes of a manifest as text: one leading byte-order mark dropped. When more
// input may follow (a head), a multi-byte sequence cut short at the very end is
// dropped rather than refused. Absent when the bytes are not UTF-8.
std::optional<std::string> decode_manifest(std::string_view data, bool final) {
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  if (!final) {
    // Only the last sequence can be cut short; it starts at most 3 bytes back.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, data.size()); ++back) {
      const std::size_t start = data.size() - back;
      const auto lead = static_cast<unsigned char>(data[start]);
      if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      // The lead byte tells how long the sequence should be. If the data ends in E2 82, one step
      // back finds a continuation byte and two steps back find E2, which needs 3 bytes but has 2,
      // so both are dropped.
      const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      // Bytes outside C2 to F4 can never start a valid sequence. They stay in the data, so the
      // check below refuses them instead of taking them for a cut.
      if (lead >= 0xC2 && lead <= 0xF4 && need > back) {
        const rt::text::Utf8Step step = rt::text::decode_step(data, start);
        if (!step.valid && start + step.len == data.size()) data.remove_suffix(back);
      }
      break;
    }
  }
  if (!rt::text::is_valid_utf8(data)) return std::nullopt;
  return std::string(data);
}

std::string utf8_error_text(std::string_view data) {
  // Drops the byte-order mark as decode_manifest does, so both judge the text from the same start.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  return rt::text::strict_utf8_error(data).value_or("invalid UTF-8");
}

std::vector<std::string> record_warnings(const SkillRecord& record) {
  std::vector<std::string> out;
  const auto it = record.metadata.find("warnings");
  // Absent warnings and a value that is not an array both give an empty list, and entries that are
  // not strings are passed over.
  if (it == record.metadata.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The state of one scan over all roots. It keeps a reference to the options, which must outlive
// it, and finish moves the warnings out, so an object serves a single run.
class Scan {
 public:
  explicit Scan(const ScanOptions& options) : options_(options) {}

  SkillManifestScan run(const std::vector<std::string>& roots) {
    // The limits are checked before any root is touched, so a wrong argument throws instead of
    // giving an incomplete result.
    if (options_.max_files <= 0) throw rt::ValueError("max_files must be positive");
    if (options_.max_bytes <= 0) throw rt::ValueError("max_bytes must be positive");
    if (options_.max_file_bytes <= 0) throw rt::ValueError("max_file_bytes must be positive");

    for (const std::string& root : detail::normalize_roots(roots)) {
      if (budget_stopped_) break;
      if (deadline_expired()) {
        stop(std::string(kDeadlineExceeded));
        break;
      }
      scan_root(root);
    }
    return finish();
  }

 private:
  bool deadline_expired() const {
    return options_.deadline.expired();
  }

  // Notes one thing left out and lets the scan go on. Any call makes the final result incomplete.
  void record_skip(std::string message) {
    complete_ = false;
    ++skipped_;
    warnings_.push_back(std::move(message));
  }

  void stop(std::string message) {
    record_skip(std::move(message));
    // The flag keeps run from starting another root and finish from reporting the deadline a
    // second time.
    budget_stopped_ = true;
  }

  void scan_root(const std::string& root) {
    struct stat root_stat {};
    if (::stat(root.c_str(), &root_stat) != 0) {
      record_skip(fmt::format("cannot stat root {}: {}", root, os_error_text(errno, root)));
      return;
    }
    if (!S_ISDIR(root_stat.st_mode)) {
      record_skip(fmt::format("skill root is not a directory: {}", root));
      return;
    }
    rt::fsio::UniqueFd root_fd;
    try {
      root_fd = open_root_fd(root, root_stat);
    } catch (const rt::OSError& error) {
      record_skip(fmt::format("cannot securely open root {}: {}", root, error.what()));
      return;
    }
    std::vector<std::vector<std::string>> manifests;
    try {
      // A listing that fails costs this root only: the catch blocks below turn it into a skip, and
      // run goes on with the next root.
      manifests = enumerate(root);
    } catch (const rt::OSError& error) {
      record_skip(fmt::format("cannot enumerate skill manifests with rg: {}", error.what()));
      return;
    } catch (const rt::RuntimeError& error) {
      record_skip(fmt::format("cannot enumerate skill manifests with rg: {}", error.what()));
      return;
    } catch (const rt::ValueError& error) {
      record_skip(fmt::format("cannot enumerate skill manifests with rg: {}", error.what()));
      return;
    }
    const std::vector<std::string> root_parts = components(root);
    for (const std::vector<std::string>& lexical : manifests) {
      // scan_manifest returns false only after calling stop, so leaving this loop also ends the
      // loop over roots in run.
      if (!scan_manifest(root, root_parts, root_fd.get(), join(lexical))) break;
    }
    // root_fd closes here, also when an error of another kind propagates.
  }

  // The root's manifests as component lists, in the order budgets are spent: by the
  // directories between the root and the file, a directory's own manifest first.
  std::vector<std::vector<std::string>> enumerate(const std::string& root) {
    const std::vector<std::string> root_parts = components(root);
    std::vector<std::vector<std::string>> paths;
    if (options_.candidate_paths) {
      for (const std::string& candidate : *options_.candidate_paths) {
        std::vector<std::string> parts = components(candidate);
        // Candidates that are relative, outside the root, not named SKILL.md or written with ".."
        // are passed over without a warning or a skip count. The ".." test is needed because
        // "/r/../x" begins with the components of "/r".
        if (parts.empty() || parts.front() != "/") continue;
        if (!starts_with_parts(parts, root_parts)) continue;
        if (parts.back() != "SKILL.md") continue;
        if (std::find(parts.begin(), parts.end(), "..") != parts.end()) continue;
        paths.push_back(std::move(parts));
      }
    } else {
      double timeout = static_cast<double>(config::RIPGREP_TIMEOUT_DEFAULT_SEC);
      // The time left replaces the default timeout even when it is the longer of the two.
      if (const std::optional<double> left = options_.deadline.remaining()) timeout = *left;
      rg_listing::ListRipgrepFilesOptions listing;
      listing.path_filters = std::vector<rg_listing::PathFilter>{{"glob", "**/SKILL.md"}};
      listing.include_patterns = SKILL_SCOPE_INCLUDES();
      listing.follow_symlinks = options_.follow_symlinks;
      listing.timeout_sec = timeout;
      for (const std::string& path : rg_listing::list_ripgrep_files(root, listing))
        paths.push_back(components(path));
    }
    const std::size_t depth = root_parts.size();
    // The key is the list of directories below the root. For root "/r", the manifests in "/r",
    // "/r/a", "/r/a/b" and "/r/b" have the keys (), (a), (a, b) and (b) and sort in that order.
    // Since budgets are spent in this order, it decides which manifests are read before a limit is
    // hit.
    auto key = [depth](const std::vector<std::string>& parts) {
      const std::size_t end = parts.empty() ? 0 : parts.size() - 1;
      return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(std::min(depth, end)),
                                      parts.begin() + static_cast<std::ptrdiff_t>(end));
    };
    std::stable_sort(paths.begin(), paths.end(),
                     [&](const auto& a, const auto& b) { return key(a) < key(b); });
    return paths;
  }

  // One manifest; false leaves the root's manifest loop.
  bool scan_manifest(const std::string& root, const std::vector<std::string>& root_parts, int root_fd,
                     const std::string& lexical_path) {
    if (deadline_expired()) {
      stop(std::string(kDeadlineExceeded));
      return false;
    }
    std::string resolved;
    OpenedManifest opened;
    try {
      resolved = lexical_path;
      // Links are resolved before the containment test, so a link that leads out of the root is
      // refused while one that stays inside passes. The resolved path is also the identity by
      // which duplicates are found.
      if (options_.follow_symlinks) resolved = detail::resolve_strict(lexical_path);
      const std::vector<std::string> parts = components(resolved);
      if (!starts_with_parts(parts, root_parts)) throw rt::ValueError("manifest escapes root");
      // The path is passed relative to the root's descriptor, so the open starts from the
      // directory opened in scan_root and not from the root's name.
      opened = open_manifest_beneath(root_fd, join(parts, root_parts.size()));
    } catch (const rt::OSError& error) {
      record_skip(fmt::format("manifest escapes or cannot be opened: {}: {}", lexical_path, error.what()));
      return true;
    } catch (const rt::ValueError&) {
      record_skip(fmt::format("manifest escapes root: {}", lexical_path));
      return true;
    }
    // Both descriptors close on every way out, the file first, then its directory.
    struct Release {
      OpenedManifest& opened;
      ~Release() {
        opened.file_fd.reset();
        opened.parent_fd.reset();
      }
    } release{opened};
    const struct stat& file_stat = opened.opened;
    // The type comes from the file already opened, so it describes the same file that is read
    // below.
    if (!S_ISREG(file_stat.st_mode)) {
      record_skip(fmt::format("non-regular manifest skipped: {}", resolved));
      return true;
    }
    // With overlapping roots such as "/a" and "/a/b" the same manifest turns up twice. The second
    // time it is neither read nor charged to a budget; its record just gains the new root. A path
    // that was skipped earlier has no record, and its skip is not reported again.
    if (accounted_.count(resolved)) {
      const auto it = records_.find(resolved);
      if (it != records_.end()) {
        SkillRecord& record = records_order_[it->second];
        if (std::find(record.source_roots.begin(), record.source_roots.end(), root) == record.source_roots.end()) {
          std::vector<std::string> merged = record.source_roots;
          merged.push_back(root);
          record.source_roots = detail::normalize_roots(merged);
        }
      }
      return true;
    }
    // With max_files 2 the third distinct manifest stops the scan, while repeats of the first two
    // have already returned above.
    if (scanned_files_ >= static_cast<std::size_t>(options_.max_files)) {
      stop(fmt::format("maximum manifest count exceeded ({})", options_.max_files));
      return false;
    }
    // Marked before the size check and the read, so a manifest that fails either still uses up one
    // of max_files and is not tried again under another root.
    accounted_.insert(resolved);
    ++scanned_files_;
    const auto size = static_cast<std::int64_t>(file_stat.st_size);
    if (size > options_.max_file_bytes) {
      record_skip(fmt::format("manifest exceeds max_file_bytes ({}): {}", options_.max_file_bytes, resolved));
      return true;
    }
    std::int64_t read_size = options_.head_bytes ? std::min(size, *options_.head_bytes) : size;
    // Checked before reading, so the limit is not overrun. With max_bytes 100 and 80 bytes read, a
    // manifest of 30 stops the scan, even if a smaller one further on would still fit.
    if (static_cast<std::int64_t>(bytes_read_) + read_size > options_.max_bytes) {
      stop(fmt::format("maximum manifest bytes exceeded ({})", options_.max_bytes));
      return false;
    }
    if (deadline_expired()) {
      stop(std::string(kDeadlineExceeded));
      return false;
    }

    std::string data;
    struct stat postread_stat {};
    struct stat postpath_stat {};
    try {
      data = read_manifest_fd(opened.file_fd.get(), static_cast<std::size_t>(read_size), options_.deadline);
      // When the head alone cannot settle the manifest, the rest is read as well, provided the
      // whole size fits the byte budget. Setting read_size to size then makes the later length
      // check expect the full file.
      if (read_size < size && prefix_defers_verdict(data)) {
        const std::int64_t rest = size - read_size;
        if (static_cast<std::int64_t>(bytes_read_) + read_size + rest > options_.max_bytes) {
          stop(fmt::format("maximum manifest bytes exceeded ({})", options_.max_bytes));
          return false;
        }
        data += read_manifest_fd(opened.file_fd.get(), static_cast<std::size_t>(rest), options_.deadline);
        read_size = size;
      }
      // The two checks catch different changes: fstat sees the opened file being altered, fstatat
      // sees its name now leading to another file. Links are not followed, so a link put in its
      // place is noticed as well.
      if (::fstat(opened.file_fd.get(), &postread_stat) != 0) rt::raise_errno();
      if (::fstatat(opened.parent_fd.get(), opened.name.c_str(), &postpath_stat, AT_SYMLINK_NOFOLLOW) != 0)
        rt::raise_errno(opened.name);
    } catch (const rt::TimeoutError& error) {
      stop(error.what());
      return false;
    } catch (const rt::OSError& error) {
      record_skip(fmt::format("cannot read manifest {}: {}", resolved, error.what()));
      return true;
    }
    bytes_read_ += data.size();
    // A short read or any difference from the state at opening discards the data, so a record is
    // not built from a mix of two versions. The bytes still count against the budget.
    if (static_cast<std::int64_t>(data.size()) != read_size || !same_file_snapshot(file_stat, postread_stat) ||
        !same_file_snapshot(file_stat, postpath_stat)) {
      record_skip(fmt::format("manifest changed or was truncated while reading: {}", resolved));
      return true;
    }
    opened.file_fd.reset();  // released before parsing
    opened.parent_fd.reset();
    parse_and_record(root, resolved, data, size);
    return true;
  }

  void parse_and_record(const std::string& root, const std::string& resolved, const std::string& data,
                        std::int64_t size) {
    // With head_bytes 4096 a file of 10000 bytes is partial unless its rest was read too. A
    // partial record gets no SHA-256, because a digest of the head would not identify the file.
    const bool partial = options_.head_bytes && static_cast<std::int64_t>(data.size()) < size;
    std::optional<std::string> sha;
    if (!partial) sha = rt::digest::sha256_hex(data);
    const std::vector<std::string> roots{root};
    SkillRecord record;
    // For a partial read the decoder may drop a character cut at the end; a complete file gets no
    // such allowance.
    if (std::optional<std::string> text = decode_manifest(data, !partial)) {
      record = detail::parse_resolved_manifest(*text, resolved, roots, sha);
    } else {
      record = invalid_record(rt::text::decode_utf8(data), resolved, roots, sha,
                                      {"manifest is not valid UTF-8: " + utf8_error_text(data)});
    }
    // Copied out first, because the record is moved away two lines further down.
    const std::string status = record.manifest_status;
    // Stores the index that the record is about to take. An index stays valid when the vector
    // grows, which a pointer or reference would not.
    records_.emplace(resolved, records_order_.size());
    records_order_.push_back(std::move(record));
    // Any status other than "valid" counts as a manifest error and passes its warnings on. An
    // "invalid" record that is not wanted also counts as a skip and makes the scan incomplete;
    // with include_invalid set it is returned and completeness is untouched.
    if (status != "valid") {
      ++manifest_errors_;
      for (const std::string& warning : record_warnings(records_order_.back()))
        warnings_.push_back(fmt::format("{}: {}", resolved, warning));
      if (status == "invalid" && !options_.include_invalid)
        record_skip(fmt::format("invalid manifest excluded: {}", resolved));
    }
  }

  SkillManifestScan finish() {
    SkillManifestScan out;
    for (const SkillRecord& record : records_order_)
      if (options_.include_invalid || record.manifest_status != "invalid") out.records.push_back(record);
    // Records were gathered in budget order, root by root; callers get them sorted by path.
    std::stable_sort(out.records.begin(), out.records.end(),
                     [](const SkillRecord& a, const SkillRecord& b) { return a.path < b.path; });
    // Has to run before complete_, skipped_ and warnings_ are copied below, or the late expiry
    // would be missing from the result.
    if (deadline_expired() && !budget_stopped_) record_skip("skill manifest scan deadline exceeded during finalization");
    out.complete = complete_;
    out.scanned_files = scanned_files_;
    out.skipped = skipped_;
    out.warnings = std::move(warnings_);
    out.manifest_errors = manifest_errors_;
    out.bytes_read = bytes_read_;
    return out;
  }

  const ScanOptions& options_;
  std::vector<std::string> warnings_;
  std::map<std::string, std::size_t> records_;  // resolved path -> index in records_order_
  std::vector<SkillRecord> records_order_;      // in order of first parsing
  std::set<std::string> accounted_;
  bool complete_ = true;
  std::size_t skipped_ = 0;
  std::size_t scanned_files_ = 0;
  std::size_t bytes_read_ = 0;
  std::size_t manifest_errors_ = 0;
  bool budget_stopped_ = false;
};

}  // namespace

SkillManifestScan scan_skill_manifests(const std::vector<std::string>& roots, const ScanOptions& options) {
  // Each call uses a fresh Scan, so no budget or known path carries over from one call to the
  // next.
  return Scan(options).run(roots);
}

}  // namespace kavri::skill_manifest
