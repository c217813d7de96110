/*
 * Brings whatever a tool returned into one result record and bounds its text for the model.
 * coerce_tool_result normalises the input, replaces blank content and passes text over the limit
 * to truncate_tool_result_for_model. That step first stores the full text as an artifact, because
 * the notice added to the shortened text must name it, and then cuts the body and fills in the
 * metadata. Artifacts are named by the hash of their content, so storing the same text again finds
 * the existing file. A failed store with an OSError is logged and does not cost the caller the
 * result.
 */
#include "kavri/agent/chat_tools/tool_result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kavri/config/settings.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::chat_tools {
namespace {

namespace fs = std::filesystem;
namespace fsio = rt::fsio;
namespace text = rt::text;

const rt::log::Logger& logger() {
  static const rt::log::Logger log("kavri.chat_tools");
  return log;
}

constexpr std::string_view EMPTY_CONTENT_MARKER = "[Tool returned no content]";

// Zero counts as "not filled in", so truncation replaces it with its own count.
bool set_and_nonzero(const std::optional<std::int64_t>& value) { return value.has_value() && *value != 0; }

// A file name that is not yet taken in the directory, for the write-then-rename.
std::string temporary_name(std::string_view artifact_id) {
  return fmt::format(".{}.{}.tmp", artifact_id, rt::digest::token_hex(8));
}

}  // namespace

nlohmann::ordered_json ToolOutputMeta::to_dict() const {
  // Keys come out in the order of the calls below, so moving a call changes the serialised form.
  // An unset value is left out, while a number that is set to 0 is written.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto put_text = [&](const char* name, const std::optional<std::string>& value) {
    if (value) out[name] = *value;
  };
  const auto put_int = [&](const char* name, const std::optional<std::int64_t>& value) {
    if (value) out[name] = *value;
  };
  const auto put_list = [&](const char* name, const std::vector<std::string>& value) {
    if (!value.empty()) out[name] = value;
  };
  put_text("source_path", source_path);
  put_text("source_url", source_url);
  put_text("source_internal", source_internal);
  put_list("source_paths", source_paths);
  put_text("query", query);
  put_int("result_count", result_count);
  put_text("artifact_id", artifact_id);
  put_text("artifact_path", artifact_path);
  if (truncated) out["truncated"] = true;
  put_text("truncation_kind", truncation_kind);
  put_int("omitted_lines", omitted_lines);
  put_int("omitted_bytes", omitted_bytes);
  // Two integers in braces become a JSON array, so the pair (1, 40) is written as [1,40].
  if (displayed_lines) out["displayed_lines"] = {displayed_lines->first, displayed_lines->second};
  put_int("displayed_bytes", displayed_bytes);
  put_int("total_lines", total_lines);
  put_int("total_bytes", total_bytes);
  put_list("diagnostics", diagnostics);
  // An explicit false is dropped just like an unset value, so a reader has to treat a missing key
  // as not retryable.
  if (retryable.value_or(false)) out["retryable"] = true;
  return out;
}

// spool_tool_artifact builds this same location from its own list of levels when it gets no root;
// change both together, or artifacts are written in one place and looked for in another.
fs::path default_tool_artifact_root() { return config::Settings::USER_CONFIG_DIR() / "agent" / "artifacts"; }

namespace detail {

std::int64_t count_lines(std::string_view value) {
  return static_cast<std::int64_t>(text::splitlines(value).size());
}

std::string preview_from_content(std::string_view content) {
  std::string collapsed;
  for (const auto& piece : text::split(content)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += piece;
  }
  if (text::cp_len(collapsed) <= 80) return collapsed.empty() ? std::string("tool output") : collapsed;
  // Text of up to 80 characters is kept whole. Longer text is cut to 79 and gets three dots, so a
  // shortened preview can reach 82 characters.
  return text::rstrip(text::cp_prefix(collapsed, 79)) + "...";
}

std::string format_tool_output_notice(std::string_view content, const std::optional<std::string>& artifact_id,
                                      std::int64_t displayed_line_count) {
  const std::int64_t total = count_lines(content);
  // With 120 lines in total and 45 displayed, the notice reports 75 omitted; the floor of zero
  // keeps the number from going negative.
  const std::int64_t omitted = std::max<std::int64_t>(0, total - displayed_line_count);
  const std::string pointer = artifact_id && !artifact_id->empty()
                                  ? std::string(TOOL_ARTIFACT_URI_PREFIX) + *artifact_id
                                  : std::string("not available; artifact spool failed");
  return fmt::format(
      "[tool output notice]\n- Displayed: first {} lines of {}\n- Truncated: omitted {} lines\n- Full output: {}",
      displayed_line_count, total, omitted, pointer);
}

std::pair<std::string, std::string> spool_tool_artifact(std::string_view content,
                                                        const std::optional<fs::path>& artifact_root) {
  const std::string id = rt::digest::sha256_hex(content);
  // The first two characters of the hash name a subdirectory, which spreads the artifacts over
  // many directories.
  const std::string shard = id.substr(0, 2);
  const std::string name = id + ".txt";

  // Every level below the configuration directory (or the given root) is opened by
  // descriptor without following a link, so a planted link cannot redirect the
  // write; missing levels are created owner-only.
  fs::path base;
  std::vector<std::string> levels;
  if (artifact_root) {
    base = *artifact_root;
    levels = {shard};
  } else {
    base = config::Settings::USER_CONFIG_DIR();
    levels = {"agent", "artifacts", shard};
  }
  fsio::ensure_dir(base, 0700);
  const fsio::UniqueFd dir = fsio::open_directory_chain(base, levels, 0700);
  // This joined path serves error messages and the return value; the file operations below go
  // through the directory descriptor and the bare name.
  fs::path shown = base;
  for (const auto& level : levels) shown /= level;
  const fs::path path = shown / name;

  struct stat st {};
  // A link at this name is not followed and is not a regular file, so it does not pass for a
  // stored artifact; the write below then replaces it.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    // Same bytes, same name: an artifact is written once and never rewritten.
    return {id, path.string()};
  }

  // The content goes to a temporary name in the same directory, so a reader of the final name does
  // not meet a half-written file. Two writers of the same text each use their own temporary file
  // and rename identical bytes into place.
  const std::string temp = temporary_name(id);
  const fs::path temp_shown = shown / temp;
  try {
    const fsio::UniqueFd out =
        fsio::openat_nofollow(dir.get(), temp, O_WRONLY | O_CREAT | O_EXCL, 0600, temp_shown);
    // The mode given at creation is reduced by the process umask; this sets exactly 0600.
    if (::fchmod(out.get(), 0600) != 0) rt::raise_errno(temp_shown.string());
    fsio::write_all(out.get(), content, temp_shown);
    // Flushing before the rename keeps the final name from appearing after a crash with its data
    // still unwritten. That matters because an existing file is accepted above without reading it.
    if (::fsync(out.get()) != 0) rt::raise_errno(temp_shown.string());
    // rename replaces whatever is at the name (a link included) without following it.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) rt::raise_errno(path.string());
  } catch (...) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    // The result of the cleanup is ignored so that the caller receives the original error.
    throw;
  }
  return {id, path.string()};
}

ToolResult truncate_tool_result_for_model(const ToolResult& result, const std::optional<fs::path>& artifact_root,
                                          std::int64_t max_content_chars) {
  std::optional<std::string> artifact_id;
  std::optional<std::string> artifact_path;
  std::vector<std::string> diagnostics = result.meta.diagnostics;
  // Spooling comes first because the notice, whose length limits the body, contains the artifact
  // reference. An OSError becomes a diagnostic and truncation goes on; other exceptions pass
  // through.
  try {
    auto [id, path] = spool_tool_artifact(result.content, artifact_root);
    artifact_id = std::move(id);
    artifact_path = std::move(path);
  } catch (const rt::OSError& error) {
    logger().debug("tool artifact spool failed: {}", error.what());
    diagnostics.push_back(std::string("artifact spool failed: ") + error.what());
  }

  // The real number of displayed lines is known only after the cut, so a notice with 0 in its
  // place is used to estimate the length.
  const std::string provisional = format_tool_output_notice(result.content, artifact_id, 0);
  // The 2 stands for the blank-line separator. With a limit of 1000 and a notice of 200
  // characters, 798 remain for the body; a limit smaller than the notice leaves no body and the
  // notice stands alone.
  const std::int64_t body_limit =
      std::max<std::int64_t>(0, max_content_chars - static_cast<std::int64_t>(text::cp_len(provisional)) - 2);
  const std::string body = text::rstrip(text::cp_prefix(result.content, static_cast<std::size_t>(body_limit)));
  // A line cut in the middle counts as displayed. One very long line is therefore reported as 1 of
  // 1 with 0 omitted, and only the byte counts show the loss.
  const std::int64_t displayed = count_lines(body);
  const std::int64_t total_lines = count_lines(result.content);
  const std::string notice = format_tool_output_notice(result.content, artifact_id, displayed);

  const auto total_bytes = static_cast<std::int64_t>(result.content.size());
  const auto shown_bytes = static_cast<std::int64_t>(body.size());

  ToolResult out = result;
  out.content = body.empty() ? notice : body + "\n\n" + notice;
  ToolOutputMeta& meta = out.meta;
  // When spooling failed, an artifact id or path that the tool set itself stays in place.
  if (artifact_id) meta.artifact_id = artifact_id;
  if (artifact_path) meta.artifact_path = artifact_path;
  meta.truncated = true;
  if (!meta.truncation_kind) meta.truncation_kind = "tail";
  // Line and byte totals that the tool reported are kept, since it may have shortened its output
  // already and know the true size. The omitted and displayed byte counts are always replaced, as
  // they describe this cut.
  if (!set_and_nonzero(meta.omitted_lines)) meta.omitted_lines = std::max<std::int64_t>(0, total_lines - displayed);
  meta.omitted_bytes = std::max<std::int64_t>(0, total_bytes - shown_bytes);
  meta.displayed_bytes = shown_bytes;
  if (!set_and_nonzero(meta.total_lines)) meta.total_lines = total_lines;
  if (!set_and_nonzero(meta.total_bytes)) meta.total_bytes = total_bytes;
  meta.diagnostics = std::move(diagnostics);
  return out;
}

}  // namespace detail

ToolResult coerce_tool_result(RawToolOutput raw, const std::optional<std::string>& preview,
                              const std::optional<fs::path>& artifact_root, std::int64_t max_content_chars) {
  ToolResult result;
  if (auto* given = std::get_if<ToolResult>(&raw)) {
    // A complete result keeps its own status and preview; the preview argument is used only for
    // the other two alternatives.
    result = std::move(*given);
  } else if (auto* textual = std::get_if<std::string>(&raw)) {
    result.status = "ok";
    // The preview has to be taken before the next statement moves the text away.
    result.preview = preview && !preview->empty() ? *preview : detail::preview_from_content(*textual);
    result.content = std::move(*textual);
  } else {
    const auto& foreign = std::get<ForeignToolOutput>(raw);
    result.status = "error";
    result.content = "invalid tool result type: " + foreign.type_name;
    result.preview = preview && !preview->empty() ? *preview : std::string("invalid tool result");
    result.meta.diagnostics = {result.content};
  }
  // Content of only whitespace counts as empty. The status is left alone, so a silent success
  // stays "ok" and only the marker and the diagnostic tell of it.
  if (text::strip(result.content).empty()) {
    result.content = std::string(EMPTY_CONTENT_MARKER);
    result.meta.diagnostics.push_back("tool returned empty content");
  }
  // A limit of zero or less turns truncation off. The comparison counts characters, not bytes, and
  // text of exactly the limit passes unchanged.
  if (max_content_chars > 0 && static_cast<std::int64_t>(text::cp_len(result.content)) > max_content_chars) {
    return detail::truncate_tool_result_for_model(result, artifact_root, max_content_chars);
  }
  return result;
}

std::optional<std::string> spool_tool_output(std::string_view content) {
  try {
    // Returns the artifact reference, not the file path, and stores under the default root. On an
    // OSError the caller gets no value and has to manage without a stored copy.
    return std::string(TOOL_ARTIFACT_URI_PREFIX) + detail::spool_tool_artifact(content, std::nullopt).first;
  } catch (const rt::OSError& error) {
    logger().debug("tool artifact spool failed: {}", error.what());
    return std::nullopt;
  }
}

}  // namespace kavri::chat_tools
