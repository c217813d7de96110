/*
 * Lays out, verifies and queries a single flat byte image in which two open-addressing hash tables
 * lead to feature weights and dictionary tags. The builder gathers strings, row entries and table
 * slots in growing vectors, and its last step copies them into one buffer behind a header, stamp
 * and section table. Bytes from elsewhere pass through open, which checks header, checksum, stamp
 * and each reference before a model exists. Both routes end in attach, which turns section offsets
 * into raw pointers, and lookups then follow those pointers with no bounds checks of their own.
 * Builder and lookups must therefore agree on the hash, the masking and the probe order.
 */
#include "kavri/text/tagger_model.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "kavri/rt/errors.h"

namespace kavri::pos_tagger {

static_assert(std::endian::native == std::endian::little, "the model image is read in the host's byte order");

namespace {

// ---- Layout -----------------------------------------------------------------
//
// A fixed header, then eight sections, each starting at a multiple of 8:
//   strings        the bytes of every key, class name and dictionary tag
//   classes        (offset u32, size u32) into strings, ascending by bytes
//   features       (key offset, key size, first row entry, row entries), u32 each
//   feature slots  u32: feature index + 1, 0 for an empty slot; a power of two
//   row classes    u32 class index per row entry
//   row weights    f64 weight per row entry
//   words          (key offset, key size, tag offset, tag size), u32 each
//   word slots     as feature slots, for words
// A key sits in the slot its XXH3-64 hash selects (masked), or in the next free
// one after it. All integers are little-endian.

constexpr char MAGIC[8] = {'K', 'V', 'T', 'A', 'G', 'G', 'E', 'R'};
constexpr std::size_t OFF_VERSION = 8;
constexpr std::size_t OFF_HEADER_SIZE = 12;
constexpr std::size_t OFF_IMAGE_SIZE = 16;
constexpr std::size_t OFF_CHECKSUM = 24;
// The checksum covers everything after itself, stamp and section table included.
constexpr std::size_t CHECKED_FROM = 32;
constexpr std::size_t OFF_STAMP = 32;
// Three files at 24 bytes each, 8 for the size and 16 for the digest, so the section table starts
// at 32 + 72 = 104.
constexpr std::size_t STAMP_SIZE = 3 * 24;
constexpr std::size_t OFF_SECTIONS = OFF_STAMP + STAMP_SIZE;

// The enumerators index the header's section table, ELEMENT_SIZE and the builder's counts and
// offsets alike, so their order is part of the image format and SECTION_COUNT has to stay last.
enum Section : std::size_t {
  STRINGS,
  CLASSES,
  FEATURES,
  FEATURE_SLOTS,
  ROW_CLASSES,
  ROW_WEIGHTS,
  WORDS,
  WORD_SLOTS,
  SECTION_COUNT
};
// Bytes per element in Section order. The section table stores element counts, which these turn
// into byte lengths.
constexpr std::array<std::size_t, SECTION_COUNT> ELEMENT_SIZE = {1, 8, 16, 4, 4, 8, 16, 4};
// 104 + 8 * 16 = 232 bytes, already a multiple of 8, so the builder puts the strings directly
// after the header.
constexpr std::size_t HEADER_SIZE = OFF_SECTIONS + SECTION_COUNT * 16;
constexpr std::size_t ENTRY_SIZE = 16;

// The loads and stores go through memcpy because the image is a plain char buffer; casting the
// pointer would break the aliasing rules.
std::uint32_t load_u32(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t load_u64(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void store_u32(char* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }
void store_u64(char* p, std::uint64_t v) noexcept { std::memcpy(p, &v, 8); }

// Rounds up to a multiple of 8: 232 stays 232, 233 becomes 240.
std::size_t align8(std::size_t n) noexcept { return (n + 7) & ~std::size_t{7}; }

// Decides where a key sits in the stored slots, so the builder and find must share it. An image
// written under another hash would pass its checksum and still miss its keys.
std::uint64_t hash_key(std::string_view key) { return rt::digest::xxh3_64(key); }

// A verified section: offset in bytes from the start of the image, count in elements.
struct SectionRef {
  std::size_t offset = 0;
  std::size_t count = 0;
};

// Writes size, high half and low half for each file; read_stamp takes them back in the same order.
void write_stamp(char* p, const SourceStamp& stamp) noexcept {
  for (const auto& file : stamp.files) {
    store_u64(p, file.size);
    store_u64(p + 8, file.digest.high64);
    store_u64(p + 16, file.digest.low64);
    p += 24;
  }
}

SourceStamp read_stamp(const char* p) noexcept {
  SourceStamp stamp;
  for (auto& file : stamp.files) {
    file.size = load_u64(p);
    file.digest.high64 = load_u64(p + 8);
    file.digest.low64 = load_u64(p + 16);
    p += 24;
  }
  return stamp;
}

// Each of the table's entries refers to strings inside the strings section and the
// slots hold every entry index once at most; a free slot is left so probing ends.
bool table_is_sound(const char* entries, std::size_t count, const char* slots, std::size_t capacity,
                    std::size_t strings_size, bool value_is_string, std::size_t row_count) {
  // The capacity must be a power of two because probing wraps with a mask, and larger than the
  // entry count so that a slot can stay empty.
  if (capacity == 0 || !std::has_single_bit(capacity) || capacity <= count) return false;
  std::size_t used = 0;
  for (std::size_t i = 0; i < capacity; ++i) {
    const std::uint32_t s = load_u32(slots + i * 4);
    // Slots hold index + 1, so count itself is the largest valid value and 0 means empty.
    if (s > count) return false;
    used += s != 0;
  }
  // With as many occupied slots as entries and a larger capacity, at least one slot is empty,
  // which is what stops a probe for an absent key.
  if (used != count) return false;
  // A word's value is a span of string bytes, a feature's is a span of row entries, so the two
  // have different limits.
  const std::size_t value_limit = value_is_string ? strings_size : row_count;
  for (std::size_t i = 0; i < count; ++i) {
    const char* e = entries + i * ENTRY_SIZE;
    // Summed in 64 bits, since two u32 values could wrap around and slip under the limit.
    const std::uint64_t key_end = std::uint64_t{load_u32(e)} + load_u32(e + 4);
    const std::uint64_t value_end = std::uint64_t{load_u32(e + 8)} + load_u32(e + 12);
    if (key_end > strings_size || value_end > value_limit) return false;
  }
  return true;
}

}  // namespace

// ---- Stamp and bytes --------------------------------------------------------

SourceStamp stamp_of(const std::array<std::string_view, 3>& contents) {
  // The digests are stored by position, so callers must pass the contents in the same order each
  // time or equal data gives unequal stamps.
  SourceStamp stamp;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    stamp.files[i].size = contents[i].size();
    stamp.files[i].digest = rt::digest::xxh3_128(contents[i]);
  }
  return stamp;
}

Bytes::Bytes(std::size_t size) : data_(new char[size]), size_(size) {}

std::optional<Bytes> Bytes::map(int fd, std::size_t size) {
  // mmap rejects a length of zero, so an empty file becomes an empty buffer without a mapping.
  if (size == 0) return Bytes();
  // Populated at once: the checksum reads every page anyway, and one call is far
  // cheaper than a fault per page.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) return std::nullopt;
  Bytes bytes;
  bytes.data_ = static_cast<char*>(p);
  bytes.size_ = size;
  // Kept apart from size_, which truncate may lower, because munmap needs the full mapped length.
  bytes.mapped_ = size;
  return bytes;
}

Bytes::~Bytes() { release(); }

// The source is left null with both sizes zero, so its destructor releases nothing and the memory
// keeps one owner.
Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void Bytes::release() noexcept {
  // A nonzero mapped_ marks memory that came from mmap; anything else came from new[] or is null,
  // which delete[] accepts.
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

// ---- Model ------------------------------------------------------------------

std::optional<TaggerModel> TaggerModel::open(Bytes bytes, const SourceStamp& expected) {
  const char* p = bytes.data();
  const std::size_t size = bytes.size();
  // The size test comes first, so that the fixed header offsets read below all lie inside the
  // bytes, even for an empty buffer.
  if (size < HEADER_SIZE || std::memcmp(p, MAGIC, sizeof MAGIC) != 0) return std::nullopt;
  if (load_u32(p + OFF_VERSION) != MODEL_FORMAT_VERSION || load_u32(p + OFF_HEADER_SIZE) != HEADER_SIZE) {
    return std::nullopt;
  }
  // The recorded size must match exactly, so a cut or extended file is refused before the whole
  // image is hashed.
  if (load_u64(p + OFF_IMAGE_SIZE) != size) return std::nullopt;
  if (load_u64(p + OFF_CHECKSUM) != rt::digest::xxh3_64(bytes.view().substr(CHECKED_FROM))) return std::nullopt;
  // An intact image built from different data files ends here, and the caller gets none just as
  // for a damaged one.
  if (!(read_stamp(p + OFF_STAMP) == expected)) return std::nullopt;

  std::array<SectionRef, SECTION_COUNT> sections;
  for (std::size_t s = 0; s < SECTION_COUNT; ++s) {
    const std::uint64_t offset = load_u64(p + OFF_SECTIONS + s * 16);
    const std::uint64_t count = load_u64(p + OFF_SECTIONS + s * 16 + 8);
    // offset > size is refused before size - offset is computed, as the unsigned subtraction would
    // wrap.
    if (offset % 8 != 0 || offset < HEADER_SIZE || offset > size) return std::nullopt;
    // Dividing the remaining bytes avoids the overflow that count * ELEMENT_SIZE could have. The
    // u32 limit matches the width of the indexes stored in slots and entries.
    if (count > (size - offset) / ELEMENT_SIZE[s] || count > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    sections[s] = {static_cast<std::size_t>(offset), static_cast<std::size_t>(count)};
  }
  auto at = [p, &sections](Section s) { return p + sections[s].offset; };
  const std::size_t strings_size = sections[STRINGS].count;
  const std::size_t class_count = sections[CLASSES].count;
  const std::size_t row_count = sections[ROW_CLASSES].count;
  // Weights and classes are parallel arrays addressed by one row index, so their lengths must
  // agree.
  if (sections[ROW_WEIGHTS].count != row_count) return std::nullopt;

  // Classes: in bounds and strictly ascending, which the choice among equal scores needs.
  std::string_view previous;
  for (std::size_t i = 0; i < class_count; ++i) {
    const char* e = at(CLASSES) + i * 8;
    const std::uint32_t offset = load_u32(e);
    const std::uint32_t length = load_u32(e + 4);
    if (std::uint64_t{offset} + length > strings_size) return std::nullopt;
    const std::string_view name(at(STRINGS) + offset, length);
    if (i > 0 && !(previous < name)) return std::nullopt;
    previous = name;
  }
  for (std::size_t i = 0; i < row_count; ++i) {
    // Each row class is checked here once, so class_index always gives a number below class_count.
    if (load_u32(at(ROW_CLASSES) + i * 4) >= class_count) return std::nullopt;
  }
  if (!table_is_sound(at(FEATURES), sections[FEATURES].count, at(FEATURE_SLOTS), sections[FEATURE_SLOTS].count,
                      strings_size, false, row_count) ||
      !table_is_sound(at(WORDS), sections[WORDS].count, at(WORD_SLOTS), sections[WORD_SLOTS].count, strings_size,
                      true, 0)) {
    return std::nullopt;
  }

  TaggerModel model;
  // Moving Bytes hands over the pointer and leaves the buffer where it is, so attach must follow
  // the move but its pointers also survive later moves of the model.
  model.bytes_ = std::move(bytes);
  model.attach();
  return model;
}

// Reads the section table without checking it, so bytes_ must hold an image that open has verified
// or finish has just written.
void TaggerModel::attach() {
  const char* p = bytes_.data();
  auto section = [p](Section s) { return p + load_u64(p + OFF_SECTIONS + s * 16); };
  auto count = [p](Section s) { return static_cast<std::size_t>(load_u64(p + OFF_SECTIONS + s * 16 + 8)); };
  strings_ = section(STRINGS);
  classes_ = section(CLASSES);
  features_ = section(FEATURES);
  feature_slots_ = section(FEATURE_SLOTS);
  row_classes_ = section(ROW_CLASSES);
  row_weights_ = section(ROW_WEIGHTS);
  words_ = section(WORDS);
  word_slots_ = section(WORD_SLOTS);
  class_count_ = count(CLASSES);
  // Slot counts are powers of two, so count - 1 keeps the low hash bits: 16 slots give mask 15.
  feature_mask_ = count(FEATURE_SLOTS) - 1;
  word_mask_ = count(WORD_SLOTS) - 1;
}

// i must be below class_count(). The view points into the image and lasts as long as the model's
// bytes.
std::string_view TaggerModel::class_name(std::size_t i) const noexcept {
  const char* e = classes_ + i * 8;
  return {strings_ + load_u32(e), load_u32(e + 4)};
}

// Linear probing from the masked hash. The image holds no hashes, so each occupied slot on the way
// is compared by length and then by bytes, and the first empty slot proves the key absent. The
// result is the entry index, one less than the slot value.
std::optional<std::uint32_t> TaggerModel::find(const char* entries, std::size_t entry_size, const char* slots,
                                               std::size_t mask, std::string_view key) const noexcept {
  std::size_t i = static_cast<std::size_t>(hash_key(key)) & mask;
  while (true) {
    const std::uint32_t s = load_u32(slots + i * 4);
    if (s == 0) return std::nullopt;
    const char* e = entries + (s - 1) * entry_size;
    const std::uint32_t length = load_u32(e + 4);
    if (length == key.size() && std::memcmp(strings_ + load_u32(e), key.data(), length) == 0) return s - 1;
    i = (i + 1) & mask;
  }
}

TaggerModel::Row TaggerModel::weights_of(std::string_view feature) const noexcept {
  Row row;
  const auto index = find(features_, ENTRY_SIZE, feature_slots_, feature_mask_, feature);
  if (!index) return row;
  const char* e = features_ + *index * ENTRY_SIZE;
  const std::uint32_t first = load_u32(e + 8);
  // The row borrows from the image. The u32 index is widened before scaling, so the byte offset is
  // not computed in 32 bits.
  row.classes_ = row_classes_ + std::size_t{first} * 4;
  row.weights_ = row_weights_ + std::size_t{first} * 8;
  row.count_ = load_u32(e + 12);
  return row;
}

std::optional<std::string_view> TaggerModel::dictionary_tag(std::string_view word) const noexcept {
  const auto index = find(words_, ENTRY_SIZE, word_slots_, word_mask_, word);
  if (!index) return std::nullopt;
  const char* e = words_ + *index * ENTRY_SIZE;
  return std::string_view(strings_ + load_u32(e + 8), load_u32(e + 12));
}

// ---- Builder ----------------------------------------------------------------

namespace {

// Gives a table without keys real empty slots, so its mask is valid and the finished image passes
// the capacity check in open.
constexpr std::size_t MIN_SLOTS = 16;

// Slots for n keys at a load of at most one half.
std::size_t slots_for(std::size_t n) { return std::bit_ceil(std::max(MIN_SLOTS, n * 2 + 1)); }

// Does not compare keys: the caller must know that the key is absent and that a slot is free,
// otherwise the table gets a second slot for it or the loop never ends.
void place(std::vector<std::uint32_t>& slots, std::uint64_t hash, std::uint32_t value) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = static_cast<std::size_t>(hash) & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = value;
}

// Offsets, sizes and indexes are u32 in the image, so data beyond that range stops the build with
// ValueError instead of being cut.
std::uint32_t checked_u32(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw rt::ValueError("POS tagger data too large for its model");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

TaggerModelBuilder::TaggerModelBuilder(const std::vector<std::string_view>& classes, std::size_t features_hint,
                                       std::size_t words_hint) {
  classes_.assign(classes.begin(), classes.end());
  // Sorted and made unique before indexing, so a class's index is its rank in byte order, the
  // order open demands.
  std::sort(classes_.begin(), classes_.end());
  classes_.erase(std::unique(classes_.begin(), classes_.end()), classes_.end());
  // The map's keys are views into the strings of classes_, so that vector must not change from
  // here on.
  for (std::size_t i = 0; i < classes_.size(); ++i) class_index_.emplace(classes_[i], checked_u32(i));
  // 0 means no row has set the class yet; begin_feature raises row_serial_ to 1 for the first row.
  class_row_.assign(classes_.size(), 0);
  class_position_.assign(classes_.size(), 0);
  features_.slots.assign(slots_for(features_hint), 0);
  features_.entries.reserve(features_hint);
  features_.hashes.reserve(features_hint);
  words_.slots.assign(slots_for(words_hint), 0);
  words_.entries.reserve(words_hint);
  words_.hashes.reserve(words_hint);
}

std::uint32_t TaggerModelBuilder::add_string(std::string_view s) {
  const std::uint32_t offset = checked_u32(strings_.size());
  // The end is checked before the append, so a string that does not fit leaves strings_ unchanged.
  checked_u32(strings_.size() + s.size());
  strings_.append(s);
  return offset;
}

TaggerModelBuilder::Entry& TaggerModelBuilder::entry_for(Table& table, std::string_view key) {
  const std::uint64_t hash = hash_key(key);
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const std::uint32_t s = table.slots[i];
    if (s == 0) break;
    Entry& e = table.entries[s - 1];
    // Comparing the stored hashes first spares most string comparisons; the bytes still decide.
    if (table.hashes[s - 1] == hash && std::string_view(strings_).substr(e.key_offset, e.key_size) == key) return e;
  }
  // Doubles the table before the new entry would fill half of it. With 16 slots the seventh key
  // gives 14 and fits, the eighth gives 16 and grows the table to 32.
  if ((table.entries.size() + 1) * 2 >= table.slots.size()) {
    std::vector<std::uint32_t> grown(table.slots.size() * 2, 0);
    for (std::size_t k = 0; k < table.entries.size(); ++k) {
      // Each key's slot depends on the mask, so all are placed anew from the kept hashes. Entry
      // indexes do not change.
      place(grown, table.hashes[k], static_cast<std::uint32_t>(k + 1));
    }
    table.slots = std::move(grown);
  }
  Entry entry;
  entry.key_offset = add_string(key);
  entry.key_size = static_cast<std::uint32_t>(key.size());
  table.entries.push_back(entry);
  table.hashes.push_back(hash);
  place(table.slots, hash, checked_u32(table.entries.size()));
  // The reference is good only until the next key is added to this table, which may reallocate the
  // entries.
  return table.entries.back();
}

void TaggerModelBuilder::begin_feature(std::string_view feature) {
  Entry& entry = entry_for(features_, feature);
  // A repeated feature points to a fresh row at the end. Its earlier row entries stay in the
  // arrays, but no entry refers to them.
  entry.value_offset = checked_u32(row_classes_.size());
  entry.value_size = 0;
  open_row_ = static_cast<std::uint32_t>(&entry - features_.entries.data());
  ++row_serial_;
}

void TaggerModelBuilder::add_weight(std::string_view tag, double weight) {
  // Also raised after finish, which closes the open row.
  if (!open_row_) throw rt::ValueError("add_weight before begin_feature");
  const auto it = class_index_.find(tag);
  if (it == class_index_.end()) return;
  const std::uint32_t cls = it->second;
  // The class already has a weight in this row, so it is overwritten in place. Giving one tag 0.5
  // and then 0.7 leaves a single row entry of 0.7 and value_size at 1.
  if (class_row_[cls] == row_serial_) {
    row_weights_[class_position_[cls]] = weight;
    return;
  }
  class_row_[cls] = row_serial_;
  class_position_[cls] = checked_u32(row_classes_.size());
  row_classes_.push_back(cls);
  row_weights_.push_back(weight);
  // A row's entries are contiguous because only the open row appends, so its start and this count
  // describe it fully.
  ++features_.entries[*open_row_].value_size;
}

void TaggerModelBuilder::set_tag(std::string_view word, std::string_view tag) {
  Entry& entry = entry_for(words_, word);
  entry.value_size = static_cast<std::uint32_t>(tag.size());
  // Appending to strings_ does not move the word entries, so the reference stays valid. A replaced
  // tag's bytes remain in strings_ unreferenced.
  entry.value_offset = add_string(tag);
}

TaggerModel TaggerModelBuilder::finish(const SourceStamp& stamp) {
  open_row_.reset();
  std::vector<std::uint32_t> class_offsets;
  class_offsets.reserve(classes_.size());
  // Class names join strings_ before the counts are taken, since the strings section's size must
  // include them.
  for (const auto& name : classes_) class_offsets.push_back(add_string(name));

  const std::array<std::size_t, SECTION_COUNT> counts = {
      strings_.size(),      classes_.size(),     features_.entries.size(), features_.slots.size(),
      row_classes_.size(),  row_weights_.size(), words_.entries.size(),    words_.slots.size(),
  };
  std::array<std::size_t, SECTION_COUNT> offsets{};
  std::size_t end = HEADER_SIZE;
  for (std::size_t s = 0; s < SECTION_COUNT; ++s) {
    // Each section starts on the next multiple of 8: 13 bytes of strings end at 232 + 13 = 245, so
    // the classes start at 248.
    offsets[s] = align8(end);
    end = offsets[s] + counts[s] * ELEMENT_SIZE[s];
  }
  const std::size_t size = align8(end);

  Bytes bytes(size);
  char* p = bytes.data();
  // The buffer comes uninitialised; zeroing it gives the padding between sections fixed values, so
  // equal input gives an equal image and checksum.
  std::memset(p, 0, size);
  std::memcpy(p, MAGIC, sizeof MAGIC);
  store_u32(p + OFF_VERSION, MODEL_FORMAT_VERSION);
  store_u32(p + OFF_HEADER_SIZE, static_cast<std::uint32_t>(HEADER_SIZE));
  store_u64(p + OFF_IMAGE_SIZE, size);
  write_stamp(p + OFF_STAMP, stamp);
  for (std::size_t s = 0; s < SECTION_COUNT; ++s) {
    store_u64(p + OFF_SECTIONS + s * 16, offsets[s]);
    store_u64(p + OFF_SECTIONS + s * 16 + 8, counts[s]);
  }

  std::memcpy(p + offsets[STRINGS], strings_.data(), strings_.size());
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    store_u32(p + offsets[CLASSES] + i * 8, class_offsets[i]);
    store_u32(p + offsets[CLASSES] + i * 8 + 4, static_cast<std::uint32_t>(classes_[i].size()));
  }
  // Entries keep their index order because the slots, copied as they are, refer to them by index +
  // 1.
  auto write_table = [p, &offsets](const Table& table, Section entries, Section slots) {
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
      const Entry& e = table.entries[i];
      char* q = p + offsets[entries] + i * ENTRY_SIZE;
      store_u32(q, e.key_offset);
      store_u32(q + 4, e.key_size);
      store_u32(q + 8, e.value_offset);
      store_u32(q + 12, e.value_size);
    }
    for (std::size_t i = 0; i < table.slots.size(); ++i) store_u32(p + offsets[slots] + i * 4, table.slots[i]);
  };
  write_table(features_, FEATURES, FEATURE_SLOTS);
  write_table(words_, WORDS, WORD_SLOTS);
  for (std::size_t i = 0; i < row_classes_.size(); ++i) {
    store_u32(p + offsets[ROW_CLASSES] + i * 4, row_classes_[i]);
    std::memcpy(p + offsets[ROW_WEIGHTS] + i * 8, &row_weights_[i], 8);
  }
  // Comes last because it covers the stamp, the section table and all sections; a later write
  // would make open refuse the image.
  store_u64(p + OFF_CHECKSUM, rt::digest::xxh3_64(bytes.view().substr(CHECKED_FROM)));

  TaggerModel model;
  model.bytes_ = std::move(bytes);
  model.attach();
  return model;
}

}  // namespace kavri::pos_tagger
