// Lexical recognition of every artifact the tool or its older versions wrote, the
// mapping of entry members back to their owners, the legacy forms of one source and
// the ripgrep arguments that keep all of them out of plain-text search. Nothing here
// touches the file system.
#include <algorithm>

#include "kavri/config/file_types.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/text.h"

namespace kavri::conversion_cache {

namespace {

// One glob character class, repeated per token character in the globs. It must accept the same
// characters as is_mkstemp_char, or search exclusion and classification drift apart.
constexpr std::string_view MKSTEMP_ALPHABET = "[a-z0-9_]";
constexpr std::size_t MKSTEMP_TOKEN_LEN = 8;
constexpr std::size_t BACKUP_TOKEN_LEN = 16;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Leading dots are stripped because detail::extension returns extensions without one, and lookups
// in these sets compare the two directly.
NameSet build_extensions_for(const NameSet& types) {
  NameSet out;
  for (const auto& [ext, type] : config::FILE_TYPE_MAP) {
    if (types.count(type) == 0) continue;
    std::string_view e = ext;
    while (!e.empty() && e.front() == '.') e.remove_prefix(1);
    out.emplace(e);
  }
  return out;
}

const NameSet& lock_owners() {
  static const NameSet set = [] {
    NameSet s = CONVERTIBLE_EXTENSIONS();
    s.emplace("md");
    return s;
  }();
  return set;
}

const NameSet& vision_owners() {
  static const NameSet set{"md"};
  return set;
}

// One kind of legacy name: the suffix that marks it and the extensions its owner may have. The set
// is held as a function so that it is built only when first needed.
struct OwnerFormRow {
  std::string_view kind;
  std::string_view suffix;
  const NameSet& (*owners)();
};

// Order matters, because owner_form settles on the first row whose suffix matches. A suffix that
// itself ends in another row's suffix has to stand before that row.
const std::vector<OwnerFormRow>& owner_forms() {
  static const std::vector<OwnerFormRow> rows{
      {"backup", CACHE_BACKUP_SUFFIX, &CONVERTIBLE_EXTENSIONS},
      {"vision_sidecar", VISION_SUFFIX, &vision_owners},
      {"meta", CACHE_META_SUFFIX, &CONVERTIBLE_EXTENSIONS},
      {"text_cache", CACHE_SUFFIX, &CONVERTIBLE_EXTENSIONS},
      {"images", IMAGE_DIR_SUFFIX, &CONVERTIBLE_EXTENSIONS},
      {"lock", CACHE_LOCK_SUFFIX, &lock_owners},
  };
  return rows;
}

bool is_mkstemp_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Full match of "tmp[a-z0-9_]{8}(?:\.kavri\.tmp|\.kavri\.vision\.tmp)".
bool mkstemp_tmp_name(std::string_view name) {
  // The shortest name that passes this check has 3 + 8 = 11 characters, which keeps the indexing
  // below in range. "tmpab12_x9z" followed by either temporary suffix matches.
  if (name.substr(0, 3) != "tmp" || name.size() < 3 + MKSTEMP_TOKEN_LEN) return false;
  for (std::size_t i = 3; i < 3 + MKSTEMP_TOKEN_LEN; ++i)
    if (!is_mkstemp_char(name[i])) return false;
  const std::string_view rest = name.substr(3 + MKSTEMP_TOKEN_LEN);
  return rest == CACHE_TMP_SUFFIX || rest == VISION_TMP_SUFFIX;
}

// Full match of "(?P<stem>.*)\.kavri\.(?:md|meta\.json)\.[0-9a-f]{16}" (the "."
// of the stem stops at a line feed, as the pattern language has it); the stem.
std::optional<std::string> backup_stem(std::string_view s) {
  // Works from the end: 16 hex digits, a dot, then one of two cache endings.
  // ".a.pdf.kavri.md.0123456789abcdef" loses the token and dot first, then the ending, which
  // leaves ".a.pdf".
  if (s.size() < BACKUP_TOKEN_LEN + 1) return std::nullopt;
  const std::string_view token = s.substr(s.size() - BACKUP_TOKEN_LEN);
  if (token.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  std::string_view head = s.substr(0, s.size() - BACKUP_TOKEN_LEN);
  if (!ends_with(head, ".")) return std::nullopt;
  head.remove_suffix(1);
  std::string_view stem;
  // The numbers removed are the lengths of the endings: 9 characters for ".kavri.md" and 16 for
  // ".kavri.meta.json". Changing an ending means changing its number too.
  if (ends_with(head, ".kavri.md")) {
    stem = head.substr(0, head.size() - 9);
  } else if (ends_with(head, ".kavri.meta.json")) {
    stem = head.substr(0, head.size() - 16);
  } else {
    return std::nullopt;
  }
  if (stem.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(stem);
}

// A path that ends in a slash gives an empty string, so callers strip trailing slashes first when
// they want the directory's name.
std::string last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The legacy test of a path given without trailing "/".
bool legacy_test(std::string_view path) {
  // Only the name is lowered, so artifact names match in any letter case while the container
  // directory below must match exactly.
  const std::string name = rt::text::lower(last_component(path));
  if (mkstemp_tmp_name(name)) return true;
  const auto form = detail::owner_form(name);
  if (!form) return false;
  std::string parent;
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    std::string_view dir = path.substr(0, slash);
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    parent = last_component(dir);
  }
  // Inside the container every form except a lock counts. Elsewhere the stem must start with a
  // dot, unless the form is a text cache, which also existed under a visible name. A visible
  // metadata or image name beside its source is therefore not claimed as an artifact.
  if (parent == LEGACY_CONTAINER) return form->first != "lock";
  return (!form->second.empty() && form->second.front() == '.') || form->first == "text_cache";
}

// The last return covers every remaining name, which is right only because entry_owner lets no
// name through that is not in ENTRY_FILE_NAMES. A new entry file name needs its own case here.
std::string entry_kind(std::string_view member) {
  if (member == derived_store::TEXT_NAME) return "text_cache";
  if (member == derived_store::VISION_NAME) return "vision_sidecar";
  if (member == derived_store::META_NAME) return "meta";
  return "orphaned";
}

// Directory and NAME of a source path, as the legacy listings split it.
std::pair<std::string, std::string> split_dir_name(const std::string& path) {
  // "/a.pdf" splits into "/" and "a.pdf", and "x//a.pdf" into "x" and "a.pdf". A directory made
  // only of slashes is kept whole, since stripping it would turn an absolute path into a relative
  // one.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  std::string dir = path.substr(0, slash + 1);
  if (dir.find_first_not_of('/') != std::string::npos)
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return {dir, path.substr(slash + 1)};
}

// An empty directory adds no slash, so a bare file name stays relative and does not move to the
// root.
std::string join_name(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

// ---- type and extension sets ----------------------------------------------------------

const NameSet& BINARY_CONVERTIBLE_TYPES() {
  static const NameSet set{"document", "pdf", "presentation", "html", "spreadsheet"};
  return set;
}

const NameSet& NATIVE_READABLE_CONVERTIBLE_TYPES() {
  static const NameSet set{"csv"};
  return set;
}

const NameSet& CONVERTIBLE_TYPES() {
  static const NameSet set = [] {
    NameSet s = BINARY_CONVERTIBLE_TYPES();
    s.insert(NATIVE_READABLE_CONVERTIBLE_TYPES().begin(), NATIVE_READABLE_CONVERTIBLE_TYPES().end());
    return s;
  }();
  return set;
}

// Built once from the file type map and shared by reference for the rest of the process, as are
// the two narrower sets below.
const NameSet& CONVERTIBLE_EXTENSIONS() {
  static const NameSet set = build_extensions_for(CONVERTIBLE_TYPES());
  return set;
}

const NameSet& BINARY_CONVERTIBLE_EXTENSIONS() {
  static const NameSet set = build_extensions_for(BINARY_CONVERTIBLE_TYPES());
  return set;
}

const NameSet& NATIVE_READABLE_CONVERTIBLE_EXTENSIONS() {
  static const NameSet set = build_extensions_for(NATIVE_READABLE_CONVERTIBLE_TYPES());
  return set;
}

// These globs restate for ripgrep what owner_form and legacy_test decide in code, so a changed
// suffix, token length or owner set has to reach both. Files inside the legacy container need no
// glob here, because main_universe_exclude_args excludes that directory as a whole.
const std::vector<std::string>& LEGACY_ARTIFACT_GLOBS() {
  static const std::vector<std::string> globs = [] {
    const std::string d = detail::alternation(CONVERTIBLE_EXTENSIONS());
    const std::string l = detail::alternation(lock_owners());
    std::string token;
    // The token is spelled out as 16 classes in a row because a glob has no repeat count.
    for (std::size_t i = 0; i < BACKUP_TOKEN_LEN; ++i) token += "[0-9a-f]";
    std::string rand;
    for (std::size_t i = 0; i < MKSTEMP_TOKEN_LEN; ++i) rand += MKSTEMP_ALPHABET;
    return std::vector<std::string>{
        ".*." + d + std::string(CACHE_SUFFIX),
        ".*.md" + std::string(VISION_SUFFIX),
        ".*." + d + std::string(CACHE_META_SUFFIX),
        ".*." + d + std::string(IMAGE_DIR_SUFFIX),
        ".*." + l + std::string(CACHE_LOCK_SUFFIX),
        ".*." + d + ".kavri.{md,meta.json}." + token + std::string(CACHE_BACKUP_SUFFIX),
        "tmp" + rand + std::string(CACHE_TMP_SUFFIX),
        "tmp" + rand + std::string(VISION_TMP_SUFFIX),
        "[!.]*." + d + std::string(CACHE_SUFFIX),
    };
  }();
  return globs;
}

// ---- classification ---------------------------------------------------------------------

namespace detail {

// Cutting to the last component first keeps a dot in a directory name from counting: "v1.2/README"
// gives "". "a.tar.GZ" gives "gz", and ".bashrc" gives "bashrc".
std::string extension(std::string_view path) {
  const std::string name = last_component(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  return rt::text::lower(std::string_view(name).substr(dot + 1));
}

// Compares letters exactly, so legacy_test passes a lowered name. The stem returned keeps its
// leading dot, which is how the caller tells a hidden artifact from a visible one.
std::optional<std::pair<std::string, std::string>> owner_form(std::string_view name) {
  for (const OwnerFormRow& row : owner_forms()) {
    if (!ends_with(name, row.suffix)) continue;
    // Only the first row whose suffix ends the name is tried.
    std::string stem(name.substr(0, name.size() - row.suffix.size()));
    // A backup carries the name of the cache file it was made from, so its token and cache ending
    // must come off before the owner's extension is visible.
    if (row.kind == "backup") {
      std::optional<std::string> s = backup_stem(stem);
      if (!s) return std::nullopt;
      stem = std::move(*s);
    }
    const std::size_t dot = stem.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    if (row.owners().count(std::string_view(stem).substr(dot + 1)) == 0) return std::nullopt;
    return std::make_pair(std::string(row.kind), std::move(stem));
  }
  return std::nullopt;
}

// Sorting makes the text independent of the set's own order. The extensions pdf and csv give
// "{csv,pdf}", and a single one still gets its braces.
std::string alternation(const NameSet& exts) {
  std::vector<std::string> sorted(exts.begin(), exts.end());
  std::sort(sorted.begin(), sorted.end());  // UTF-8 byte order is code-point order
  std::string out = "{";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ',';
    out += sorted[i];
  }
  return out + "}";
}

}  // namespace detail

bool needs_conversion(std::string_view file_type) { return CONVERTIBLE_TYPES().count(file_type) > 0; }

// Tries the path as an entry member first and as a legacy name second. Trailing slashes are
// dropped so that an image directory is recognized whether or not it is written with one.
std::optional<std::string> derived_artifact_kind(std::string_view path) {
  std::string_view text = path;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) text = path;
  // Once the path has the shape of an entry member the decision is final: a wrong owner extension
  // gives none and never falls through to the legacy test. Thus text.md below "notes.md" is not a
  // text cache, while vision.md there is a sidecar.
  if (const auto owner = derived_store::entry_owner(text)) {
    const std::string kind = entry_kind(owner->second);
    if (kind == "text_cache" || kind == "meta") {
      if (CONVERTIBLE_EXTENSIONS().count(detail::extension(owner->first)) > 0) return kind;
      return std::nullopt;
    }
    if (kind == "vision_sidecar") {
      if (detail::extension(owner->first) == "md") return kind;
      return std::nullopt;
    }
    // An orphaned marker counts whatever extension its owner has.
    return kind;
  }
  if (legacy_test(text)) return "legacy";
  return std::nullopt;
}

// Comparing an optional with a string is false when it is empty, so a path that is no artifact
// needs no separate test here or in the two functions below.
bool is_legacy_artifact(std::string_view path) { return derived_artifact_kind(path) == "legacy"; }

bool is_vision_sidecar(std::string_view path) { return derived_artifact_kind(path) == "vision_sidecar"; }

bool is_derived_markdown(std::string_view path) { return derived_artifact_kind(path) == "text_cache"; }

// Takes the components of a relative path and answers true if any level is an artifact, so a
// picture inside a legacy image directory counts although its own name is ordinary. Each component
// is tested alone, without its parent, which is why the container and the store pair have loops of
// their own.
bool is_artifact_path(const std::vector<std::string>& rel_parts) {
  for (const std::string& part : rel_parts)
    if (part == LEGACY_CONTAINER) return true;
  for (std::size_t i = 0; i + 1 < rel_parts.size(); ++i)
    if (rel_parts[i] == derived_store::STATE_DIR && rel_parts[i + 1] == derived_store::DERIVED_DIR) return true;
  for (const std::string& part : rel_parts)
    if (derived_artifact_kind(part) == "legacy") return true;
  return false;
}

// Looks only at the shape of the path and the member name, not at the owner's extension as
// derived_artifact_kind does. Anything else is returned unchanged, so a result equal to the input
// means no mapping took place.
std::string original_path_from_cache(const std::string& cache_file_path) {
  const auto owner = derived_store::entry_owner(cache_file_path);
  if (owner && owner->second == derived_store::TEXT_NAME) return owner->first;
  return cache_file_path;
}

std::string vision_original_path(const std::string& sidecar_path) {
  const auto owner = derived_store::entry_owner(sidecar_path);
  if (owner && owner->second == derived_store::VISION_NAME) return owner->first;
  return sidecar_path;
}

std::vector<std::string> main_universe_exclude_args() {
  std::vector<std::string> args{
      "--glob", "!**/" + std::string(derived_store::STATE_DIR) + "/" + std::string(derived_store::DERIVED_DIR),
      "--glob", "!**/" + std::string(LEGACY_CONTAINER),
  };
  // Legacy names use the case-insensitive flag because legacy_test lowers a name before matching;
  // the directory names above are compared exactly in code, hence the plain flag there.
  for (const std::string& glob : LEGACY_ARTIFACT_GLOBS()) {
    args.emplace_back("--iglob");
    args.push_back("!**/" + glob);
  }
  return args;
}

// ---- legacy listings ---------------------------------------------------------------

std::vector<std::string> legacy_artifact_paths(const std::string& original_path) {
  // For "d/a.pdf" this lists three paths in the container, three hidden ones in "d" and the
  // visible text cache, seven in all. A Markdown source has two vision sidecar paths, and other
  // extensions have none. The paths are candidates only; whether they exist is for the caller to
  // find out.
  const auto [dir, name] = split_dir_name(original_path);
  const std::size_t dot = name.rfind('.');
  // The extension is lowered only to choose the list. The paths are built from the name as given,
  // so "A.PDF" keeps its capitals.
  const std::string ext = dot == std::string::npos ? "" : rt::text::lower(std::string_view(name).substr(dot + 1));
  const std::string container = join_name(dir, std::string(LEGACY_CONTAINER));
  auto in_container = [&](std::string_view suffix) { return join_name(container, name + std::string(suffix)); };
  auto hidden = [&](std::string_view suffix) { return join_name(dir, "." + name + std::string(suffix)); };
  if (ext == "md") return {in_container(VISION_SUFFIX), hidden(VISION_SUFFIX)};
  if (CONVERTIBLE_EXTENSIONS().count(ext) == 0) return {};
  return {in_container(CACHE_SUFFIX), in_container(CACHE_META_SUFFIX), in_container(IMAGE_DIR_SUFFIX),
          hidden(CACHE_SUFFIX),       hidden(CACHE_META_SUFFIX),       hidden(IMAGE_DIR_SUFFIX),
          join_name(dir, name + std::string(CACHE_SUFFIX))};
}

std::tuple<std::string, std::string, std::string, std::string> legacy_container_paths(
    const std::string& original_path) {
  // The order is text, metadata, images, vision, and callers unpack it by position. All four are
  // built for any source, without the extension check that legacy_artifact_paths makes.
  const auto [dir, name] = split_dir_name(original_path);
  const std::string container = join_name(dir, std::string(LEGACY_CONTAINER));
  return {join_name(container, name + std::string(CACHE_SUFFIX)),
          join_name(container, name + std::string(CACHE_META_SUFFIX)),
          join_name(container, name + std::string(IMAGE_DIR_SUFFIX)),
          join_name(container, name + std::string(VISION_SUFFIX))};
}

}  // namespace kavri::conversion_cache
