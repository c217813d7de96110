// Lexical file identities, the bounded text snapshot, content keys, the representative
// chunk and the description set digest. Pure: no path is resolved, no file is opened.
#include <algorithm>
#include <tuple>

#include "kavri/rank/fusion.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/fsio.h"
#include "kavri/search/local_search/file_desc/description_channel.h"

namespace kavri::local_search::file_desc {

namespace {

// The leading slashes of a normalized path ("", "/" or "//") and its components.
std::pair<std::string, std::vector<std::string>> split_normalized(const std::string& path) {
  // The slashes are kept apart from the components so that canonical_relative_path can compare
  // anchors first; "/" alone gives an anchor and no components.
  std::size_t lead = 0;
  while (lead < path.size() && path[lead] == '/') ++lead;
  std::pair<std::string, std::vector<std::string>> out{path.substr(0, lead), {}};
  std::size_t start = lead;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.second.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Writes the length as eight big-endian bytes before the value (258 ends in bytes 1 and 2).
// Without it the pairs "ab", "c" and "a", "bc" would feed the hasher the same bytes.
void feed_sized(rt::digest::Sha256Hasher& hasher, std::string_view value) {
  const std::uint64_t size = value.size();
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((size >> (8 * (7 - i))) & 0xFF);
  hasher.update(std::string_view(bytes, 8));
  hasher.update(value);
}

}  // namespace

// Works on the path's spelling only: symbolic links are not resolved, unlike in root_key of the
// tree cache. A relative root is made absolute, so its id depends on the working directory.
std::string canonical_root_id(const std::filesystem::path& query_root) {
  const std::string root = rt::fsio::normpath(query_root.generic_string());
  if (!root.empty() && root.front() == '/') return root;
  return rt::fsio::abspath(root);
}

// Under root "/srv/app", "/srv/app/src/a.py" gives "src/a.py", while "/srv/application/a.py" gives
// nothing because whole components are compared, not string prefixes.
std::optional<std::string> canonical_relative_path(const std::filesystem::path& query_root,
                                                   std::string_view file_path) {
  const std::string root = canonical_root_id(query_root);
  std::string path = rt::fsio::normpath(file_path);
  if (path.empty() || path == ".") return std::nullopt;
  if (path.front() == '/') {
    const auto [root_anchor, root_parts] = split_normalized(root);
    const auto [anchor, parts] = split_normalized(path);
    // "//x" and "/x" are different anchors: they cannot be compared.
    if (anchor != root_anchor || parts.size() < root_parts.size()) return std::nullopt;
    // This form of std::equal reads as many elements of `parts` as the root has, so the size check
    // above must come first.
    if (!std::equal(root_parts.begin(), root_parts.end(), parts.begin())) return std::nullopt;
    // The root itself names nothing inside it.
    if (parts.size() == root_parts.size()) return std::nullopt;
    std::string rel = parts[root_parts.size()];
    for (std::size_t i = root_parts.size() + 1; i < parts.size(); ++i) rel += "/" + parts[i];
    path = std::move(rel);
  }
  // Normalizing has moved any surplus ".." to the front, so "src/../../x" shows up here as "../x"
  // and is refused; a name like "..x" passes.
  if (path == ".." || path.rfind("../", 0) == 0 || path.front() == '/') return std::nullopt;
  if (path.empty() || path == ".") return std::nullopt;
  return path;
}

// `whole` tells whether all of `text` was taken, so empty text is whole even with no budget left.
// A two-byte character with one byte remaining yields an empty prefix that is not whole.
Utf8Prefix append_utf8_prefix(std::string_view text, std::int64_t remaining) {
  if (text.empty() || remaining <= 0) return Utf8Prefix{std::string(), text.empty()};
  if (static_cast<std::uint64_t>(remaining) >= text.size()) return Utf8Prefix{std::string(text), true};
  // Decoded text is well-formed UTF-8: back off to the start of the code point the
  // budget ends in, so a cut never falls inside a multi-byte sequence.
  std::size_t cut = static_cast<std::size_t>(remaining);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return Utf8Prefix{std::string(text.substr(0, cut)), false};
}

// Each newline between lines is paid from the same byte budget. With 4 bytes, the lines "ab" and
// "cd" would give "ab", a newline and "c".
TextSnapshot decoded_lines_prefix(const Lines& lines) {
  std::int64_t remaining = DESC_READ_BYTES;
  std::string text;
  bool first = true;
  for (const auto& line : lines) {
    if (!first) {
      if (remaining < 1) break;
      text += '\n';
      remaining -= 1;
    }
    first = false;
    Utf8Prefix kept = append_utf8_prefix(line, remaining);
    remaining -= static_cast<std::int64_t>(kept.text.size());
    text += kept.text;
    // Stopping on a cut line matters even with budget left: backing off a multi-byte character can
    // leave a few bytes, and the next line would otherwise follow a truncated one.
    if (!kept.whole || remaining <= 0) break;
  }
  TextSnapshot out;
  // The digest and size must be taken before `text` is moved out below.
  out.sha256 = rt::digest::sha256_hex(text);
  out.utf8_bytes = static_cast<std::int64_t>(text.size());
  out.text = std::move(text);
  return out;
}

// Equal content in different dedup scopes gets different keys; without a scope the key is the bare
// content hash.
std::string candidate_content_key(const models::CandidateChunk& candidate) {
  const std::string content = fusion::content_hash(candidate.content);
  if (!candidate.dedup_scope) return content;
  return fusion::content_hash(*candidate.dedup_scope) + ":" + content;
}

// Picks the smallest key: highest lexical score (hence the minus), then earliest lines, then path
// and content. The index comes last to break full ties, so the order of `indices` does not affect
// the result. `indices` must not be empty, or at(0) throws.
std::size_t representative_index(const std::vector<std::size_t>& indices,
                                 const std::vector<models::CandidateChunk>& candidates) {
  auto key = [&](std::size_t i) {
    const auto& c = candidates.at(i);
    return std::make_tuple(-c.lexical_score, c.start_line, c.end_line, c.file_path, candidate_content_key(c), i);
  };
  std::size_t best = indices.at(0);
  auto best_key = key(best);
  for (std::size_t n = 1; n < indices.size(); ++n) {
    auto k = key(indices[n]);
    if (k < best_key) {
      best = indices[n];
      best_key = std::move(k);
    }
  }
  return best;
}

// Sorting by file_id makes the digest independent of record order as long as ids are distinct;
// equal ids keep their input order. The pointers refer into `records`, which is neither copied nor
// reordered.
std::string description_set_hash(const std::vector<FileDescriptionRecord>& records) {
  std::vector<const FileDescriptionRecord*> ordered;
  ordered.reserve(records.size());
  for (const auto& r : records) ordered.push_back(&r);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->file_id < b->file_id; });
  rt::digest::Sha256Hasher hasher;
  hasher.update(FILE_DESC_REPRESENTATION_VERSION);
  for (const auto* r : ordered) {
    // A record lacking either value is left out entirely, so the digest is the same as if it were
    // not in the set.
    if (!r->description || !r->prefix_sha256) continue;
    feed_sized(hasher, r->file_id);
    feed_sized(hasher, *r->prefix_sha256);
    feed_sized(hasher, *r->description);
  }
  return hasher.hexdigest();
}

}  // namespace kavri::local_search::file_desc
