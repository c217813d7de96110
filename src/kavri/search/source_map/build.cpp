// The unpaged map builder and the paging entry with its fingerprint and cursor.
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "kavri/core/errors.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "kavri/search/source_map/builder.h"
#include "kavri/search/source_map/nodes.h"

namespace kavri::source_map {

namespace {

using nlohmann::ordered_json;

// Inclusive limits. The lower limit of 1 for max_nodes is what makes each next_cursor move
// forward: with 0, a page would hand out its own offset again.
constexpr std::int64_t MAX_NODES_LOW = 1, MAX_NODES_HIGH = 500;
constexpr std::int64_t MAX_DEPTH_LOW = 1, MAX_DEPTH_HIGH = 12;
constexpr std::int64_t MAX_FILES_LOW = 1, MAX_FILES_HIGH = 500000;
// One byte more than the section scan's head window, so a file the window did not
// hold whole is told apart from one that fits exactly.
constexpr std::size_t READ_BUDGET_PROBE_BYTES = 1'048'577;
// A target of exactly 1,048,576 bytes and 2000 lines raises no read-budget diagnostic; one more
// byte or one more line does.
constexpr std::size_t HEAD_WINDOW_BYTES = 1'048'576;
constexpr std::size_t HEAD_WINDOW_LINES = 2000;

// One message stands for each way a cursor can fail, from a malformed form to a changed source;
// the precise cause travels as the nested exception.
constexpr std::string_view CURSOR_REFUSED = "source-map cursor invalid or source changed; browse again";
constexpr std::string_view READ_BUDGET_DIAGNOSTIC =
    "section scan reached its read budget; read the file for remaining content";
constexpr std::string_view FILE_BUDGET_DIAGNOSTIC = "directory scan reached its file budget";

// Uses stat, so a symlink to a regular file counts; a path that can't be examined counts as not
// regular.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Lines of the probed bytes, ending at LF, CR or CR LF.
std::size_t count_byte_lines(std::string_view data) {
  // Example: "a\r\nb" counts 2, one for the CR LF and one for the unfinished "b"; "a\n" counts 1.
  std::size_t lines = 0;
  std::size_t i = 0;
  bool open_line = false;
  while (i < data.size()) {
    const char c = data[i];
    if (c == '\n' || c == '\r') {
      ++lines;
      open_line = false;
      // CR LF has to be stepped over as a pair, or it would count as two lines. A CR in the last
      // byte has no successor to look at and ends a line alone.
      i += (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ? 2 : 1;
    } else {
      open_line = true;
      ++i;
    }
  }
  return lines + (open_line ? 1 : 0);
}

SourceMapBudget clamped_budget(const BuildSourceMapOptions& options) {
  SourceMapBudget budget;
  budget.max_nodes = detail::clamp_int(options.max_nodes, MAX_NODES_LOW, MAX_NODES_HIGH);
  budget.max_depth = detail::clamp_int(options.max_depth, MAX_DEPTH_LOW, MAX_DEPTH_HIGH);
  budget.max_files_scanned = detail::clamp_int(options.max_files_scanned, MAX_FILES_LOW, MAX_FILES_HIGH);
  return budget;
}

// A budget value as the caller passed it: an integer unchanged, anything else as
// far as it reads as one.
std::int64_t as_passed(const ordered_json& value, std::int64_t low, std::int64_t high) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  return detail::clamp_int(value, low, high);
}

// Built from the options rather than from the map, because the exception has already discarded
// whatever was mapped. The page has one diagnostic and no nodes of its own.
SourceMapResult error_page(const std::string& root, const BuildSourceMapOptions& options, const std::string& text) {
  SourceMapResult page;
  page.root = detail::resolve_path(root);
  page.query = options.query;
  page.path = options.path;
  page.node_id = options.node_id;
  page.budget.max_nodes = as_passed(options.max_nodes, MAX_NODES_LOW, MAX_NODES_HIGH);
  page.budget.max_depth = as_passed(options.max_depth, MAX_DEPTH_LOW, MAX_DEPTH_HIGH);
  page.budget.max_files_scanned = as_passed(options.max_files_scanned, MAX_FILES_LOW, MAX_FILES_HIGH);
  page.diagnostics = {"cannot enumerate source: " + text};
  page.complete = false;
  return page;
}

// [path, size, mtime ns, ctime ns] of each distinct node path, in first appearance.
ordered_json file_identities(const std::string& root, const std::vector<SourceMapNode>& nodes) {
  ordered_json identities = ordered_json::array();
  std::set<std::string, std::less<>> seen;
  for (const SourceMapNode& node : nodes) {
    // A file node and its section nodes share one path, so the file is examined once however many
    // sections it has.
    if (!seen.insert(node.path).second) continue;
    // Node paths are display paths, relative to the root; display_path leaves a path outside the
    // root as it was, hence the absolute case.
    const std::string full = node.path.starts_with('/') ? node.path : rt::fsio::join_path(root, node.path);
    struct stat st {};
    // A path that vanished since it was mapped raises here, and build_source_map turns that into
    // an error page.
    if (::stat(full.c_str(), &st) != 0) rt::raise_errno(full);
    // The two times catch an edit that leaves the size the same.
    identities.push_back(ordered_json::array(
        {node.path, static_cast<std::int64_t>(st.st_size), rt::fsio::ns_of(st.st_mtim), rt::fsio::ns_of(st.st_ctim)}));
  }
  return identities;
}

// Nothing is kept between pages: each call maps the whole target again, fingerprints it, and only
// then reads the cursor and cuts out one page. A cursor therefore works only while the rebuilt map
// has the same digest.
SourceMapResult paged(const std::string& root, const BuildSourceMapOptions& options) {
  SourceMapResult map = detail::build_source_map_unpaged(root, options);
  const std::int64_t max_nodes = map.budget.max_nodes;
  const std::int64_t max_files = map.budget.max_files_scanned;

  std::vector<std::string> diagnostics;
  for (const std::string& d : map.diagnostics) {
    // The unpaged builder measures the whole map against max_nodes, which says nothing about this
    // page. Left in, its note would mark even the last page incomplete; a page that has a
    // successor gets its own note below.
    if (!d.starts_with("node budget")) diagnostics.push_back(d);
  }
  // Refusals end here, before a digest or cursor is looked at. This must stay ahead of the second
  // target_from_args call, which throws ValueError for a target outside the root, a type
  // build_source_map does not catch.
  if (!diagnostics.empty() && map.nodes.empty()) {
    map.complete = false;
    return map;
  }

  const ordered_json identities = file_identities(map.root, map.nodes);

  // The target is worked out again because the map carries only its display form.
  const std::string target = detail::target_from_args(map.root, options.path, options.node_id);
  if (is_regular_file(target) && is_textlike(target)) {
    // Reading one byte past the window is enough to tell that content was left over, without
    // loading a large file whole.
    const std::string head = rt::fsio::read_file_prefix(target, READ_BUDGET_PROBE_BYTES);
    if (head.size() > HEAD_WINDOW_BYTES || count_byte_lines(head) > HEAD_WINDOW_LINES)
      diagnostics.emplace_back(READ_BUDGET_DIAGNOSTIC);
  }

  std::vector<SourceMapNode> kept = std::move(map.nodes);
  // map_directory stops one node past the limit, and that extra node is the sign of an overrun.
  // With a limit of 3 and five usable entries it returns 4 nodes; one is dropped here and the
  // diagnostic is added.
  if (static_cast<std::int64_t>(kept.size()) > max_files) {
    diagnostics.emplace_back(FILE_BUDGET_DIAGNOSTIC);
    kept.resize(static_cast<std::size_t>(max_files));
  }

  // Taken after the cut to max_files and before the page is sliced, so every page of one snapshot
  // has the same digest. It covers the clamped budget: going from max_nodes 50 to 60 between pages
  // voids the cursor, while 600 and 500 both clamp to 500 and agree.
  const std::string digest = detail::snapshot_fingerprint(map.root, map.path, options.query, options.node_id,
                                                          map.budget, identities, kept);

  std::int64_t offset = 0;
  // An empty cursor is the same as none and starts at the first node.
  if (options.cursor && !options.cursor->empty()) {
    try {
      offset = detail::read_cursor(*options.cursor, digest, static_cast<std::int64_t>(kept.size()));
    } catch (const rt::Error&) {
      std::throw_with_nested(errors::InvalidArgumentsError(std::string(CURSOR_REFUSED)));
    }
  }
  const std::int64_t count = static_cast<std::int64_t>(kept.size());
  // Example: 120 nodes at 50 a page give offsets 0, 50 and 100. The last page has end 150, so
  // nothing follows and the slice below stops at 120.
  const std::int64_t end = offset + max_nodes;
  const bool more = end < count;
  std::optional<std::string> next_cursor;
  if (more) {
    next_cursor = detail::make_cursor(end, digest);
    diagnostics.push_back(fmt::format("node budget truncated map to {} nodes; continue with next_cursor", max_nodes));
  }

  // The offset is 0 or was checked by read_cursor to be below the count, so both iterators stay
  // within the vector. The nodes are moved out, which is why the digest has to be finished first.
  map.nodes.assign(std::make_move_iterator(kept.begin() + offset),
                   std::make_move_iterator(kept.begin() + std::min(end, count)));
  // Counts the nodes of all pages after the cut to max_files, not those on this page.
  map.total_candidates = count;
  // A remaining diagnostic, such as a spent read budget, marks each page of the map truncated, the
  // last one included. The complete flag is the exact opposite.
  map.truncated = more || !diagnostics.empty();
  map.complete = !more && diagnostics.empty();
  map.diagnostics = std::move(diagnostics);
  map.fingerprint = digest;
  map.next_cursor = next_cursor;
  return map;
}

}  // namespace

namespace detail {

// The order of the checks picks the mode. A regular file comes first, so a section id whose file
// exists gives the whole file map: path_from_node_id has already dropped the line range.
SourceMapResult build_source_map_unpaged(const std::string& root, const BuildSourceMapOptions& options) {
  SourceMapResult result;
  result.root = resolve_path(rt::fsio::expand_user(root));
  result.budget = clamped_budget(options);
  result.query = rt::text::strip(options.query);
  result.node_id = options.node_id;
  const std::string& root_path = result.root;

  std::string target;
  try {
    // A target outside the root becomes a page with the exception's text. No target exists to
    // display, so the path is echoed as given.
    target = target_from_args(root_path, options.path, options.node_id);
  } catch (const rt::ValueError& e) {
    result.path = options.path;
    result.diagnostics = {e.what()};
    return result;
  }
  result.path = display_path(target, root_path);

  if (!exists(target)) {
    result.diagnostics = {"path not found: " + result.path};
    return result;
  }
  // Keeps all the nodes even when they exceed max_nodes and only records the excess, since the
  // paging step needs the full list for its digest and offsets.
  const auto finish = [&](std::vector<SourceMapNode> nodes, std::string_view mode) {
    const std::int64_t count = static_cast<std::int64_t>(nodes.size());
    result.truncated = count > result.budget.max_nodes;
    if (result.truncated)
      result.diagnostics.push_back(fmt::format("node budget truncated {} map to {} nodes", mode, result.budget.max_nodes));
    result.total_candidates = count;
    result.nodes = std::move(nodes);
  };
  if (is_regular_file(target)) {
    // A query doesn't change the mode for a file; it only scores the file's sections.
    finish(map_file(root_path, target, result.query, result.budget), "file");
    result.scanned_files = 1;
    return result;
  }
  if (options.node_id && options.node_id->starts_with("section:")) {
    std::optional<SourceMapNode> node = section_node_from_id(root_path, *options.node_id);
    if (node) {
      result.nodes.push_back(std::move(*node));
      result.scanned_files = 1;
    } else {
      result.diagnostics = {"invalid section id: " + *options.node_id};
    }
    result.total_candidates = static_cast<std::int64_t>(result.nodes.size());
    return result;
  }
  // map_query returns a complete result of its own, which replaces the one filled in so far.
  if (!result.query.empty()) return map_query(root_path, target, result.query, result.budget, options.node_id);
  finish(map_directory(root_path, target, result.budget), "directory");
  return result;
}

std::string snapshot_fingerprint(const std::string& root, const std::string& display, const std::string& query,
                                 const std::optional<std::string>& node_id, const SourceMapBudget& budget,
                                 const nlohmann::ordered_json& identities, const std::vector<SourceMapNode>& nodes) {
  ordered_json node_forms = ordered_json::array();
  for (const SourceMapNode& node : nodes) node_forms.push_back(node.to_dict());
  // An array fixes the order of the parts. A missing node id is written as null, so it digests
  // differently from an empty one.
  const ordered_json snapshot = ordered_json::array(
      {root, display, query, node_id ? ordered_json(*node_id) : ordered_json(nullptr), budget.to_dict(), identities,
       std::move(node_forms)});
  rt::json_text::DumpOptions form;
  // Sorted keys make the hashed text independent of the order in which to_dict inserts its fields.
  form.sort_keys = true;
  form.ensure_ascii = false;
  return rt::digest::sha256_hex(rt::json_text::dumps(snapshot, form));
}

// The cursor holds all the paging state there is, as URL-safe base64 over a small JSON object.
// paged passes the index of the first node of the next page.
std::string make_cursor(std::int64_t offset, const std::string& fingerprint) {
  ordered_json body = ordered_json::object();
  body["offset"] = offset;
  body["fingerprint"] = fingerprint;
  return rt::digest::urlsafe_b64encode(rt::json_text::dumps_default(body));
}

std::int64_t read_cursor(const std::string& cursor, const std::string& fingerprint, std::int64_t node_count) {
  // Padding is part of the form: a cursor cut short is refused, not repaired.
  if (cursor.size() % 4 != 0) throw rt::ValueError("Incorrect padding");
  const ordered_json body = rt::json_text::loads(rt::digest::urlsafe_b64decode(cursor));
  if (!body.is_object()) throw rt::TypeError("cursor is not an object");
  const auto offset = body.find("offset");
  if (offset == body.end()) throw rt::KeyError("offset");
  const auto digest = body.find("fingerprint");
  if (digest == body.end()) throw rt::KeyError("fingerprint");
  // Compared before the offset, because node_count is a meaningful limit only for the snapshot the
  // cursor came from.
  if (!digest->is_string() || digest->get<std::string>() != fingerprint) throw rt::ValueError("changed or invalid cursor");
  // Refuses an offset written as 50.0 or as "50".
  if (!offset->is_number_integer()) throw rt::ValueError("changed or invalid cursor");
  // Compared while still unsigned: a value above the signed 64-bit maximum would not survive the
  // conversion below. An offset equal to node_count passes here and is refused by the next check.
  if (offset->is_number_unsigned() && offset->get<std::uint64_t>() > static_cast<std::uint64_t>(node_count))
    throw rt::ValueError("changed or invalid cursor");
  const std::int64_t value = offset->get<std::int64_t>();
  // An offset equal to node_count would be an empty page, which paged never issues a cursor for.
  // With no nodes at all, even 0 is refused.
  if (value < 0 || value >= node_count) throw rt::ValueError("changed or invalid cursor");
  return value;
}

}  // namespace detail

// Operating-system failures, such as a directory that can't be opened, become a page. A refused
// cursor is neither of these types and reaches the caller as an exception.
SourceMapResult build_source_map(const std::string& root, const BuildSourceMapOptions& options) {
  try {
    return paged(root, options);
  } catch (const rt::OSError& e) {
    return error_page(root, options, e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    return error_page(root, options, e.what());
  }
}

}  // namespace kavri::source_map
