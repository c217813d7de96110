// Git output: commit records of logs, one-line logs and mail patches, and the hunk
// and file records of diffs, each citing the stdin lines it came from (a hunk
// cites the new-side lines of its file).
#include "kavri/rt/interrupt.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/search/stdin_records/stdin_records.h"

namespace kavri::stdin_records {

namespace re = rt::re;
namespace text = rt::text;
using Json = nlohmann::ordered_json;
using OptText = std::optional<std::string>;

namespace {

// Compiled on first use and kept, like the other patterns here, since it runs on every line. Both
// lengths are optional, so "@@ -3 +3 @@" matches as well as "@@ -3,2 +3,4 @@ name".
const re::Pattern& hunk_re() {
  static const re::Pattern p = re::compile(
      R"re(^@@\s+-(?P<old>\d+)(?:,\d+)?\s+\+(?P<new>\d+)(?:,(?P<count>\d+))?\s+@@(?P<context>.*)$)re");
  return p;
}
// Anchored at column 0, so an indented message line that mentions a commit does not start a new
// one. The word boundary keeps a longer hex run from matching by its first 40 digits.
const re::Pattern& commit_re() {
  static const re::Pattern p = re::compile(R"re(^commit\s+(?P<sha>[0-9a-f]{7,40})\b)re");
  return p;
}
// The envelope line of a mail patch. Whitespace must follow "From", so the "From:" header below it
// does not match.
const re::Pattern& from_patch_re() {
  static const re::Pattern p = re::compile(R"re(^From\s+(?P<sha>[0-9a-f]{7,40})\b)re");
  return p;
}
// The optional group drops ref decorations: "1a2b3c4 (HEAD -> main) Fix crash" gives the subject
// "Fix crash".
const re::Pattern& oneline_re() {
  static const re::Pattern p =
      re::compile(R"re(^(?P<sha>[0-9a-f]{7,40})(?:\s+\([^)]+\))?\s+(?P<subject>.+)$)re");
  return p;
}
// A status letter with an optional similarity score, then the rest of the line. For a rename,
// "R100", old path and new path, the capture holds both paths with the tab between them.
const re::Pattern& name_status_re() {
  static const re::Pattern p = re::compile(R"re(^[ACDMRTUXB][0-9]*\s+(.+)$)re");
  return p;
}
// The count and bar of a diffstat line, as in "src/a.c | 12 ++--"; parse_commit_meta also asks for
// the "|" before using it.
const re::Pattern& diffstat_re() {
  static const re::Pattern p = re::compile(R"re(\d+\s+[+-]+)re");
  return p;
}

constexpr std::string_view DIFF_GIT = "diff --git ";

bool non_empty(const OptText& value) { return value && !value->empty(); }

// An absent and an empty sha both mean the diff belongs to no commit.
std::string sha_or_worktree(const OptText& sha) { return non_empty(sha) ? *sha : "worktree"; }

std::string record_id(std::string_view kind, const OptText& sha, const std::string& path, std::int64_t line_no) {
  return std::string(kind) + "-" + slug(sha_or_worktree(sha) + "-" + path + "-" + std::to_string(line_no));
}

std::string git_ref(const OptText& sha, const std::string& path, std::int64_t line_no) {
  std::string ref = sha_or_worktree(sha) + ":" + path;
  if (line_no != 0) ref += ":" + std::to_string(line_no);
  return ref;
}

// These are positions in the piped input, unlike start_line and end_line of a hunk record, which
// count lines in the new version of the file.
Json git_metadata(const OptText& sha, const std::string& path, std::int64_t start, std::int64_t end) {
  Json meta = Json::object();
  meta["file"] = path;
  meta["physical_start_line"] = start;
  meta["physical_end_line"] = end;
  if (non_empty(sha)) meta["sha"] = *sha;
  return meta;
}

void keep_non_blank(std::vector<StdinField>& fields, std::vector<StdinField> candidates) {
  for (StdinField& f : candidates)
    if (!text::strip(f.text).empty()) fields.push_back(std::move(f));
}

// Turns one hunk into a record. The first element has to be the hunk header, so lines must not be
// empty; parse_git_diff_records builds the vector that way.
StdinRecord hunk_record(const std::string& path, const std::vector<std::string>& lines, std::int64_t base_line_no,
                        const OptText& sha, const OptText& subject) {
  const std::string& header = lines.front();
  std::int64_t new_start = 0;
  // A header that does not match or a number that cannot be read gives 0 rather than an error.
  if (const auto m = hunk_re().match(header)) new_start = decimal_number(m->group("new").value_or("")).value_or(0);
  // Holds the number of the next new-side line, so added and context lines advance it while
  // removed lines do not.
  std::int64_t counter = new_start;
  std::vector<std::string> added, removed, context;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with('+') && !line.starts_with("+++")) {
      added.push_back(line.substr(1));
      ++counter;
    } else if (line.starts_with('-') && !line.starts_with("---")) {
      removed.push_back(line.substr(1));
    } else if (line.starts_with(' ')) {
      context.push_back(line.substr(1));
      ++counter;
    } else {
      context.push_back(line);
    }
  }
  // The counter is one past the last new-side line: a start of 40 with two context lines and one
  // added line ends at 43, giving 42. A hunk that only deletes never moves it, and the max keeps
  // the end from falling below the start.
  const std::int64_t new_end = std::max(new_start, counter - 1);
  StdinRecord record;
  record.record_id = record_id("hunk", sha, path, new_start);
  // git_subtype reads this label to tell a patch from a bare diff, so the two must stay in step.
  record.format = sha ? "git-patch" : "git-diff";
  record.kind = "hunk";
  record.title = path + ":" + std::to_string(new_start);
  record.ref = git_ref(sha, path, new_start);
  record.start_line = new_start;
  record.end_line = new_end;
  keep_non_blank(record.fields, {{"commit_subject", subject.value_or("")},
                                 {"file", path},
                                 {"hunk_header", header},
                                 {"added", text::join("\n", added)},
                                 {"removed", text::join("\n", removed)},
                                 {"context", text::join("\n", context)}});
  record.metadata =
      git_metadata(sha, path, base_line_no, base_line_no + static_cast<std::int64_t>(lines.size()) - 1);
  record.metadata["new_start"] = new_start;
  record.metadata["new_end"] = new_end;
  if (non_empty(subject)) record.metadata["commit_subject"] = *subject;
  return record;
}

// The first match wins and must be at column 0, so an indented message line quoting "Author:" is
// not taken. count must not exceed the number of lines.
OptText prefixed_value(const std::vector<std::string>& lines, std::size_t count, std::string_view prefix) {
  for (std::size_t i = 0; i < count; ++i)
    if (lines[i].starts_with(prefix)) return text::strip(std::string_view(lines[i]).substr(prefix.size()));
  return std::nullopt;
}

// Both patterns name their group "sha", so callers can read the hash without knowing which one
// matched.
std::optional<re::Match> commit_start(std::string_view line, bool from_patch_too) {
  if (auto m = commit_re().match(line)) return m;
  if (from_patch_too) return from_patch_re().match(line);
  return std::nullopt;
}

// The commit record of one header part or log block: lines [begin, end).
std::optional<StdinRecord> parse_commit_meta(const std::vector<std::string>& all, std::size_t begin, std::size_t end,
                                             std::int64_t start_line, std::string_view format_name) {
  // An empty range or a first line that starts no commit gives no record, and both callers then
  // move on to the next block.
  if (begin >= end) return std::nullopt;
  const auto head = commit_start(all[begin], true);
  if (!head) return std::nullopt;
  const std::string sha = head->group("sha").value_or("");
  const std::vector<std::string> block(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                       all.begin() + static_cast<std::ptrdiff_t>(end));
  const OptText author = prefixed_value(block, block.size(), "Author:");
  const OptText date = prefixed_value(block, block.size(), "Date:");
  std::string subject;
  std::vector<std::string> body, files;
  bool saw_subject = false;
  // Starts after the commit line. One pass gathers both the file list and the message, so a line
  // is tested for each in turn.
  for (std::size_t i = 1; i < block.size(); ++i) {
    const std::string& line = block[i];
    const std::string stripped = text::strip(line);
    if (const auto m = name_status_re().match(stripped)) {
      files.push_back(m->group(1).value_or(""));
    } else if (stripped.find('|') != std::string::npos && diffstat_re().search(stripped)) {
      // The path is what stands before the first "|": "src/a.c | 12 ++--" adds "src/a.c".
      files.push_back(text::strip(std::string_view(stripped).substr(0, stripped.find('|'))));
    }
    if (stripped.empty() || line.starts_with("Author:") || line.starts_with("Date:") || line.starts_with("Merge:"))
      continue;
    // git log indents the message by four spaces, which tells it from headers and file lists.
    if (!line.starts_with("    ")) continue;
    // The first message line is the subject and the later ones the body; blank lines were skipped
    // above, so paragraphs run together.
    if (!saw_subject) {
      subject = stripped;
      saw_subject = true;
    } else {
      body.push_back(stripped);
    }
  }
  // Guarantees a title for commits whose message is empty or not indented.
  if (subject.empty()) subject = sha;
  StdinRecord record;
  record.record_id = sha;
  record.format = std::string(format_name);
  record.kind = "commit";
  record.title = subject;
  record.ref = "commit:" + sha;
  record.start_line = start_line;
  record.end_line = start_line + static_cast<std::int64_t>(block.size()) - 1;
  keep_non_blank(record.fields, {{"subject", subject},
                                 {"body", text::join("\n", body)},
                                 {"files", text::join("\n", files)},
                                 {"author", author.value_or("")},
                                 {"date", date.value_or("")}});
  record.metadata["sha"] = sha;
  if (non_empty(author)) record.metadata["author"] = *author;
  if (non_empty(date)) record.metadata["date"] = *date;
  if (!files.empty()) record.metadata["files"] = files;
  return record;
}

std::vector<StdinRecord> parse_git_patch_or_diff(const std::vector<std::string>& lines, std::size_t limit) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (commit_start(lines[i], true)) starts.push_back(i);
  if (starts.empty()) return parse_git_diff_records(lines, 1, std::nullopt, std::nullopt, limit);
  std::vector<StdinRecord> out;
  // The test lets one record past the limit, so a result longer than limit shows that the input
  // held more.
  for (std::size_t k = 0; k < starts.size() && out.size() <= limit; ++k) {
    rt::interrupt::check();
    const std::size_t s = starts[k];
    const std::size_t e = k + 1 < starts.size() ? starts[k + 1] : lines.size();
    std::size_t d = e - s;
    for (std::size_t i = s; i < e; ++i)
      if (lines[i].starts_with(DIFF_GIT)) {
        d = i - s;
        break;
      }
    auto commit = parse_commit_meta(lines, s, s + d, static_cast<std::int64_t>(s) + 1, "git-patch");
    if (!commit) continue;
    // sha and subject must be copied out before the commit is moved into out below.
    const OptText sha = commit->metadata.contains("sha") && !commit->metadata["sha"].get<std::string>().empty()
                            ? OptText(commit->metadata["sha"].get<std::string>())
                            : std::nullopt;
    const std::string subject = commit->title;
    out.push_back(std::move(*commit));
    // Needed for the subtraction below: with out.size() above limit, the unsigned limit -
    // out.size() would wrap to a huge number and lift the limit.
    if (out.size() > limit) break;
    if (d < e - s) {
      const std::vector<std::string> diff(lines.begin() + static_cast<std::ptrdiff_t>(s + d),
                                          lines.begin() + static_cast<std::ptrdiff_t>(e));
      for (StdinRecord& r : parse_git_diff_records(diff, static_cast<std::int64_t>(s + d) + 1, sha, subject,
                                                   limit - out.size()))
        out.push_back(std::move(r));
    }
  }
  return out;
}

// Splits at "commit" lines only, each block running up to the next one. Lines ahead of the first
// commit belong to no block.
std::vector<StdinRecord> parse_git_log(const std::vector<std::string>& lines, std::size_t limit) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (commit_re().match(lines[i])) starts.push_back(i);
  std::vector<StdinRecord> out;
  for (std::size_t k = 0; k < starts.size() && out.size() <= limit; ++k) {
    rt::interrupt::check();
    const std::size_t e = k + 1 < starts.size() ? starts[k + 1] : lines.size();
    if (auto r = parse_commit_meta(lines, starts[k], e, static_cast<std::int64_t>(starts[k]) + 1, "git-log"))
      out.push_back(std::move(*r));
  }
  return out;
}

// Each matching line is a whole commit, so the record starts and ends on it; other lines are
// skipped but still count in the line numbers.
std::vector<StdinRecord> parse_git_oneline(const std::vector<std::string>& lines, std::size_t limit) {
  std::vector<StdinRecord> out;
  for (std::size_t i = 0; i < lines.size() && out.size() <= limit; ++i) {
    rt::interrupt::check();
    const auto m = oneline_re().match(lines[i]);
    if (!m) continue;
    const std::string sha = m->group("sha").value_or("");
    const std::string subject = m->group("subject").value_or("");
    StdinRecord r;
    r.record_id = sha;
    r.format = "git-log";
    r.kind = "commit";
    r.title = subject;
    r.ref = "commit:" + sha;
    r.start_line = r.end_line = static_cast<std::int64_t>(i) + 1;
    r.fields = {{"subject", subject}, {"sha", sha}};
    r.metadata["sha"] = sha;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// These wrappers lend the parser's own patterns to detect_git, so detection and parsing cannot
// drift apart.
bool is_commit_line(std::string_view line) { return commit_re().match(line).has_value(); }
bool is_from_patch_line(std::string_view line) { return from_patch_re().match(line).has_value(); }
bool is_oneline_entry(std::string_view line) { return oneline_re().match(line).has_value(); }
bool is_hunk_header(std::string_view line) { return hunk_re().match(line).has_value(); }

// Takes the new-side path and drops its prefix: "diff --git a/src/m.c b/src/m.c" splits into four
// words and gives "src/m.c". With fewer than three words the path is "unknown".
std::string parse_diff_path(std::string_view line) {
  const std::vector<std::string> parts = text::split(line);
  std::string candidate;
  if (parts.size() >= 4)
    candidate = parts[3];
  else if (parts.size() == 3)
    candidate = parts[2];
  else
    return "unknown";
  if (candidate.starts_with("b/") || candidate.starts_with("a/")) return candidate.substr(2);
  return candidate;
}

// Walks the diff with one open file at a time. Each hunk becomes a record at once; a file gets a
// record of its own only if it had no hunk, so renames, mode changes and binary files are not
// lost. base_line_no is the stdin line of lines[0].
std::vector<StdinRecord> parse_git_diff_records(const std::vector<std::string>& lines, std::int64_t base_line_no,
                                                const OptText& commit_sha, const OptText& commit_subject,
                                                std::size_t limit) {
  std::vector<StdinRecord> records;
  OptText current_file;
  std::vector<std::string> file_text;
  std::int64_t file_start_line = base_line_no;
  bool file_had_hunk = false;
  // Closes the open file. It does nothing when no file is open or when its hunks already stand for
  // it.
  const auto flush_file = [&](std::int64_t end_line) {
    if (!current_file || file_had_hunk || file_text.empty()) return;
    StdinRecord r;
    r.record_id = record_id("file", commit_sha, *current_file, file_start_line);
    r.format = commit_sha ? "git-patch" : "git-diff";
    r.kind = "file";
    r.title = *current_file;
    r.ref = git_ref(commit_sha, *current_file, 0);
    r.fields = {{"file", *current_file}, {"body", text::join("\n", file_text)}, {"commit_subject", commit_subject.value_or("")}};
    r.metadata = git_metadata(commit_sha, *current_file, file_start_line, end_line);
    records.push_back(std::move(r));
  };
  std::size_t pos = 0;
  while (pos < lines.size()) {
    if (records.size() > limit) return records;
    rt::interrupt::check();
    const std::string& line = lines[pos];
    const std::int64_t line_no = base_line_no + static_cast<std::int64_t>(pos);
    if (line.starts_with(DIFF_GIT)) {
      // Has to run before the state is overwritten, as it reads the previous file's path and
      // lines. That file ends on the line before this header.
      flush_file(line_no - 1);
      current_file = parse_diff_path(line);
      file_start_line = line_no;
      file_text = {line};
      file_had_hunk = false;
      ++pos;
      continue;
    }
    // Text ahead of the first file header has no path to cite, so it is passed over.
    if (!current_file) {
      ++pos;
      continue;
    }
    // Header lines such as "index" or "rename from" are collected as the body in case the file
    // turns out to have no hunk.
    if (!is_hunk_header(line)) {
      file_text.push_back(line);
      ++pos;
      continue;
    }
    file_had_hunk = true;
    const std::size_t header_pos = pos;
    std::vector<std::string> hunk{line};
    ++pos;
    // Stops on the next file or hunk header without consuming it, so the outer loop handles it.
    while (pos < lines.size() && !lines[pos].starts_with(DIFF_GIT) && !is_hunk_header(lines[pos]))
      hunk.push_back(lines[pos++]);
    records.push_back(hunk_record(*current_file, hunk, base_line_no + static_cast<std::int64_t>(header_pos),
                                  commit_sha, commit_subject));
  }
  // The last file has no following header to close it. The check keeps the result at limit + 1
  // records at most.
  if (records.size() <= limit) flush_file(base_line_no + static_cast<std::int64_t>(lines.size()) - 1);
  return records;
}

// Chooses by content, not by the detected subtype: one file header anywhere selects the patch and
// diff route. Otherwise full log blocks are tried first, and one-line entries only if there were
// none.
std::vector<StdinRecord> parse_git(std::string_view input, std::size_t limit) {
  const std::vector<std::string> lines = physical_lines(input);
  for (const std::string& line : lines)
    if (line.starts_with(DIFF_GIT)) return parse_git_patch_or_diff(lines, limit);
  std::vector<StdinRecord> log = parse_git_log(lines, limit);
  if (!log.empty()) return log;
  return parse_git_oneline(lines, limit);
}

}  // namespace kavri::stdin_records
