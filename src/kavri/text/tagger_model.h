// The English tagger's model in its compact form: one flat byte image holding the
// classes, the feature weights and the tag dictionary, with open-addressing hash
// tables for the two lookups, so a tagger is ready as soon as the bytes are in
// memory. The same image serves a tagger built from the JSON data and one read
// back from the cache file pos_tagger keeps in the user cache directory.
//
// TaggerModelBuilder takes the data as the JSON files state it (a repeated key
// keeps its last value, as the JSON reader does) and lays the image out;
// TaggerModel::open takes bytes read from disk and accepts them only when they
// verify: the format version, a checksum of the whole image, the bounds of every
// table and reference, and the size and digest of each data file the image was
// derived from. Weights of tags outside the classes are left out: scoring never
// reads them. Part of pos_tagger; nothing else uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavri/rt/digest.h"

namespace kavri::pos_tagger {

// Raised by a change of the layout, the hash function or the stamp, so an image
// written by another version is never read as this one.
inline constexpr std::uint32_t MODEL_FORMAT_VERSION = 1;

// What a model was derived from: the size and XXH3-128 digest of each data file,
// in TAGGER_FILES order.
struct SourceStamp {
  struct File {
    std::uint64_t size = 0;
    rt::digest::XXH128 digest;
    friend bool operator==(const File&, const File&) = default;
  };
  std::array<File, 3> files;
  friend bool operator==(const SourceStamp&, const SourceStamp&) = default;
};

SourceStamp stamp_of(const std::array<std::string_view, 3>& contents);

// Bytes in memory: a buffer of our own, left uninitialised when allocated (files
// of several megabytes are read into them whole), or a file mapped read-only.
class Bytes {
 public:
  Bytes() = default;
  // size writable bytes, uninitialised.
  explicit Bytes(std::size_t size);
  // The first size bytes of an open regular file, mapped read-only; none when the
  // system refuses the mapping.
  static std::optional<Bytes> map(int fd, std::size_t size);
  ~Bytes();
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  // Writable only for a buffer of our own.
  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_, size_}; }
  // Drops the bytes past n (n <= size()); they stay allocated.
  void truncate(std::size_t n) noexcept { size_ = n < size_ ? n : size_; }

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // the mapping's length, 0 for a buffer of our own
};

class TaggerModel {
 public:
  // The weights of one feature: entry i adds weight(i) to the class class_index(i).
  class Row {
   public:
    std::size_t size() const noexcept { return count_; }
    std::uint32_t class_index(std::size_t i) const noexcept {
      std::uint32_t v;
      std::memcpy(&v, classes_ + i * 4, 4);
      return v;
    }
    double weight(std::size_t i) const noexcept {
      double v;
      std::memcpy(&v, weights_ + i * 8, 8);
      return v;
    }

   private:
    friend class TaggerModel;
    const char* classes_ = nullptr;
    const char* weights_ = nullptr;
    std::size_t count_ = 0;
  };

  // The model in `bytes` when they are a sound image derived from data files with
  // `expected` as their stamp; none otherwise. Never reads outside the bytes.
  static std::optional<TaggerModel> open(Bytes bytes, const SourceStamp& expected);

  TaggerModel(TaggerModel&&) noexcept = default;
  TaggerModel& operator=(TaggerModel&&) noexcept = default;

  // The image, as the cache file holds it.
  std::string_view image() const noexcept { return bytes_.view(); }

  // The classes in ascending byte order, each once.
  std::size_t class_count() const noexcept { return class_count_; }
  std::string_view class_name(std::size_t i) const noexcept;
  // An empty row when the feature has no weights.
  Row weights_of(std::string_view feature) const noexcept;
  // The dictionary's tag of a word (possibly empty), or none.
  std::optional<std::string_view> dictionary_tag(std::string_view word) const noexcept;

 private:
  friend class TaggerModelBuilder;
  TaggerModel() = default;
  // Points the section views into bytes_, whose layout has been checked.
  void attach();
  std::optional<std::uint32_t> find(const char* entries, std::size_t entry_size, const char* slots,
                                    std::size_t mask, std::string_view key) const noexcept;

  Bytes bytes_;
  const char* strings_ = nullptr;
  const char* classes_ = nullptr;
  const char* features_ = nullptr;
  const char* feature_slots_ = nullptr;
  const char* row_classes_ = nullptr;
  const char* row_weights_ = nullptr;
  const char* words_ = nullptr;
  const char* word_slots_ = nullptr;
  std::size_t class_count_ = 0;
  std::size_t feature_mask_ = 0;
  std::size_t word_mask_ = 0;
};

// Collects the data of one model and lays out its image.
class TaggerModelBuilder {
 public:
  // The classes in any order; repeats collapse. The hints size the tables.
  explicit TaggerModelBuilder(const std::vector<std::string_view>& classes, std::size_t features_hint = 0,
                              std::size_t words_hint = 0);

  // Starts the weights of a feature, replacing any it had; add_weight then adds to
  // it. A tag given twice keeps its last weight; a tag outside the classes is dropped.
  void begin_feature(std::string_view feature);
  void add_weight(std::string_view tag, double weight);
  // The dictionary's tag of a word, replacing any it had.
  void set_tag(std::string_view word, std::string_view tag);

  TaggerModel finish(const SourceStamp& stamp);

 private:
  struct Entry {
    std::uint32_t key_offset = 0;
    std::uint32_t key_size = 0;
    std::uint32_t value_offset = 0;  // first row entry, or the tag's offset in the strings
    std::uint32_t value_size = 0;    // row entries, or the tag's size
  };
  struct Table {
    std::vector<Entry> entries;
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint32_t> slots;  // entry index + 1; 0 is an empty slot
  };

  std::uint32_t add_string(std::string_view s);
  // The entry of key in table, added when missing.
  Entry& entry_for(Table& table, std::string_view key);

  std::vector<std::string> classes_;
  std::unordered_map<std::string_view, std::uint32_t> class_index_;
  std::string strings_;
  Table features_;
  Table words_;
  std::vector<std::uint32_t> row_classes_;
  std::vector<double> row_weights_;
  // The feature whose weights add_weight adds to.
  std::optional<std::uint32_t> open_row_;
  // Which row last gave each class a weight (row_serial_), and at which row entry.
  std::vector<std::uint32_t> class_row_;
  std::vector<std::uint32_t> class_position_;
  std::uint32_t row_serial_ = 0;
};

}  // namespace kavri::pos_tagger
