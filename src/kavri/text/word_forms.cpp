/*
 * Finds the forms related to a word in the WordNet files: its base lemmas, the lemmas linked to
 * them, and the plurals and verb forms built from those. Database maps the index and data files
 * and builds lookup tables when constructed; forms() then goes from base_forms through synsets_of
 * to read_synset, follows links breadth first, and adds inflections last. The tables hold views
 * into the mapped files, so both live in the same object. database() loads one shared instance on
 * first use, under a mutex, and remembers a failed attempt too. Index records and synsets are
 * parsed only when looked up, so a malformed one throws during a lookup rather than at load.
 */
#include "kavri/text/word_forms.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/rt/errors.h"

namespace kavri::word_forms {
namespace {

namespace fs = std::filesystem;

// The four parts of speech of the database, in file-name order.
constexpr std::array<std::string_view, 4> POS_KEYS = {"n", "v", "a", "r"};
// Parallel to POS_KEYS: the same index selects a part of speech here, in the suffix rules and in
// each per-part array of Database.
constexpr std::array<std::string_view, 4> POS_FILES = {"noun", "verb", "adj", "adv"};

// Derivational links ("+") connect word senses of related words across parts of
// speech; pertainyms ("\") link adjectives and adverbs to the words they pertain to.
bool is_form_link(std::string_view symbol) { return symbol == "+" || symbol == "\\"; }

// A bound on the related lemmas gathered for one word, so that a chain of links
// never turns one lookup into a walk over the database.
constexpr std::size_t MAX_RELATED_LEMMAS = 64;

// Gives the index into POS_KEYS, or -1 for an unknown key, which callers must check before using
// it as a subscript.
int pos_index(std::string_view key) {
  if (key == "s") return 2;  // adjective satellites are adjectives
  for (std::size_t i = 0; i < POS_KEYS.size(); ++i) {
    if (POS_KEYS[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// A read-only memory map of one file.
class MappedFile {
 public:
  // A destructor does not run for an object whose constructor throws, so each failure path closes
  // the descriptor itself.
  explicit MappedFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) rt::raise_errno(path.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      rt::raise_os_error(err, path.string());
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is left unmapped with data_ null, and view()
    // gives an empty view.
    if (size_ > 0) {
      // The mapping stays valid after the descriptor is closed, so no descriptor is kept open.
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        rt::raise_os_error(err, path.string());
      }
      data_ = static_cast<const char*>(p);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  // A copy would unmap the same pages a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Runs of spaces count as one separator, so no field is empty. The fields are views into line and
// last only as long as its text.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    const std::size_t end = line.find(' ', pos);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    out.push_back(line.substr(pos, stop - pos));
    pos = stop;
  }
  return out;
}

// The whole field must be a number in the given base: an empty field, trailing characters or a
// value beyond 64 bits throws. Leading zeros are accepted, as in the zero-padded offsets.
std::uint64_t parse_number(std::string_view field, int base) {
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value, base);
  if (ec != std::errc() || ptr != field.data() + field.size()) {
    throw rt::ValueError("malformed WordNet field '" + std::string(field) + "'");
  }
  return value;
}

// A database word as a form: lower case, underscores as spaces, no adjective
// position marker such as "(a)".
std::string form_of(std::string_view word) {
  // The marker is cut before the copy: "main(a)" becomes "main", and "New_York" becomes "new
  // york".
  if (const std::size_t paren = word.find('('); paren != std::string_view::npos) word = word.substr(0, paren);
  std::string out;
  out.reserve(word.size());
  for (char c : word) {
    if (c == '_') {
      out += ' ';
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// One word sense: the synset (by offset) in a part of speech, and the word's
// 1-based number in it (0 when not known yet).
struct Sense {
  // An index into POS_KEYS.
  int pos = 0;
  // The byte position of the synset's line in the data file of that part of speech.
  std::uint64_t offset = 0;
  std::string lemma;
  // The lemma takes part in the comparison, so two words of one synset are separate senses and
  // each has its own links followed.
  bool operator==(const Sense&) const = default;
};

struct Synset {
  std::vector<std::string> words;
  // source and target are 1-based word numbers in the two synsets, with 0 standing for the synset
  // as a whole. symbol is a view into the mapped data file.
  struct Link {
    std::string_view symbol;
    std::uint64_t offset;
    int pos;
    unsigned source;
    unsigned target;
  };
  std::vector<Link> links;
};

class Database {
 public:
  // The files are mapped before load_index reads them. An exception from any of them abandons the
  // whole database, so there is never one with only some parts of speech.
  explicit Database(const fs::path& dir) {
    for (std::size_t p = 0; p < POS_FILES.size(); ++p) {
      const std::string name(POS_FILES[p]);
      index_files_[p] = std::make_unique<MappedFile>(dir / ("index." + name));
      data_files_[p] = std::make_unique<MappedFile>(dir / ("data." + name));
      load_index(p);
      load_exceptions(p, dir / (name + ".exc"));
    }
  }

  // The word is looked up as given, without lower-casing. For "children" the exception list leads
  // to "child", whose senses start the queue, and the plural step then adds "children" back.
  WordForms forms(std::string_view word) const {
    WordForms out;
    // Subscripting creates the entry, so all four keys are present even when nothing is found.
    for (std::string_view key : POS_KEYS) out[std::string(key)];
    std::vector<Sense> queue;
    for (std::size_t p = 0; p < POS_KEYS.size(); ++p) {
      for (const std::string& base : base_forms(p, word)) {
        for (std::uint64_t offset : synsets_of(p, base)) queue.push_back({static_cast<int>(p), offset, base});
      }
    }
    std::vector<Sense> seen;
    // The queue grows while it is read, which makes the walk breadth first: direct senses come
    // before linked ones when the bound cuts it off. Repeated senses are skipped and do not count
    // towards the bound.
    for (std::size_t i = 0; i < queue.size() && seen.size() < MAX_RELATED_LEMMAS; ++i) {
      // A copy, because the push_back below may reallocate the queue and leave a reference
      // dangling.
      const Sense sense = queue[i];
      bool known = false;
      for (const Sense& s : seen) known = known || s == sense;
      if (known) continue;
      seen.push_back(sense);
      out[std::string(POS_KEYS[sense.pos])].insert(sense.lemma);
      const Synset synset = read_synset(sense.pos, sense.offset);
      // The lemma's 1-based number in the synset, in the numbering that link.source uses. It stays
      // 0 if the lemma is not among the words.
      unsigned number = 0;
      for (std::size_t w = 0; w < synset.words.size(); ++w) {
        if (synset.words[w] == sense.lemma) number = static_cast<unsigned>(w + 1);
      }
      for (const Synset::Link& link : synset.links) {
        // A link with a source number belongs to that word alone, so links of the lemma's synonyms
        // are passed over; source 0 applies to every word of the synset.
        if (!is_form_link(link.symbol) || (link.source != 0 && link.source != number)) continue;
        const Synset target = read_synset(link.pos, link.offset);
        // Target 0 names no single word, and a number past the end has no word to take, so neither
        // adds a lemma.
        if (link.target == 0 || link.target > target.words.size()) continue;
        queue.push_back({link.pos, link.offset, target.words[link.target - 1]});
      }
    }
    auto& nouns = out["n"];
    // Iterates over a copy, since a set being extended would also visit the new plurals: "bus"
    // would give "buses" and then "buseses".
    for (const std::string& noun : std::set<std::string>(nouns)) {
      for (const std::string& plural : noun_plurals(noun)) nouns.insert(plural);
    }
    auto& verbs = out["v"];
    for (const std::string& verb : std::set<std::string>(verbs)) {
      for (const std::string& form : verb_forms(verb)) verbs.insert(form);
    }
    return out;
  }

 private:
  void load_index(std::size_t p) {
    const std::string_view text = index_files_[p]->view();
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(pos, end - pos);
      // Steps over the newline; on a last line without one this passes the end of the text and
      // stops the loop.
      pos = end + 1;
      // License lines open with a space.
      if (line.empty() || line.front() == ' ') continue;
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) continue;
      // Key and value are both views into the mapping, so no text is copied. The value is the
      // whole line, which synsets_of parses on demand.
      index_[p].emplace(line.substr(0, space), line);
    }
  }

  void load_exceptions(std::size_t p, const fs::path& path) {
    // This mapping ends with the function, so the tables filled from it own their strings, unlike
    // index_.
    const MappedFile file(path);
    const std::string_view text = file.view();
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      const auto fields = split_fields(text.substr(pos, end - pos));
      pos = end + 1;
      if (fields.size() < 2) continue;
      const std::string inflected = form_of(fields[0]);
      for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::string base = form_of(fields[i]);
        // Each pair is stored both ways: to_base_ serves base_forms, while from_base_ serves
        // noun_plurals and verb_forms. A line with several bases files the inflected form under
        // each.
        to_base_[p][inflected].push_back(base);
        from_base_[p][base].push_back(inflected);
      }
    }
  }

  // The lemmas of the database that the word may be a form of, in one part of
  // speech: the word itself, its exception-list bases and WordNet's suffix rules.
  std::vector<std::string> base_forms(std::size_t p, std::string_view word) const {
    // Pairs of suffix and replacement, indexed by part of speech; adverbs have none. Every
    // matching rule is tried: "boxes" as a noun offers "boxe" and "box", and the index decides
    // which are words.
    static const std::array<std::vector<std::pair<std::string_view, std::string_view>>, 4> rules = {{
        {{"s", ""}, {"ses", "s"}, {"xes", "x"}, {"zes", "z"}, {"ches", "ch"}, {"shes", "sh"}, {"men", "man"},
         {"ies", "y"}},
        {{"s", ""}, {"ies", "y"}, {"es", "e"}, {"es", ""}, {"ed", "e"}, {"ed", ""}, {"ing", "e"}, {"ing", ""}},
        {{"er", ""}, {"est", ""}, {"er", "e"}, {"est", "e"}},
        {},
    }};
    std::vector<std::string> out;
    auto add = [&](std::string candidate) {
      // The rules overproduce, so a candidate counts only if the index has it. Duplicates are
      // dropped and the order of discovery is kept.
      if (candidate.empty() || !index_[p].count(key_of(candidate))) return;
      for (const auto& existing : out) {
        if (existing == candidate) return;
      }
      out.push_back(std::move(candidate));
    };
    const std::string w(word);
    add(w);
    if (auto it = to_base_[p].find(w); it != to_base_[p].end()) {
      for (const auto& base : it->second) add(base);
    }
    for (const auto& [suffix, ending] : rules[p]) {
      // The strict comparison leaves at least one character of stem, so "s" alone is not stripped
      // to nothing.
      if (w.size() > suffix.size() && std::string_view(w).ends_with(suffix)) {
        add(w.substr(0, w.size() - suffix.size()) + std::string(ending));
      }
    }
    return out;
  }

  // Index keys write spaces as underscores, the reverse of what form_of does.
  static std::string key_of(std::string_view form) {
    std::string key(form);
    for (char& c : key) {
      if (c == ' ') c = '_';
    }
    return key;
  }

  std::vector<std::uint64_t> synsets_of(std::size_t p, std::string_view lemma) const {
    const auto it = index_[p].find(key_of(lemma));
    if (it == index_[p].end()) return {};
    const auto fields = split_fields(it->second);
    // lemma pos synset_cnt p_cnt [ptr_symbol...] sense_cnt tagsense_cnt offsets...
    if (fields.size() < 4) throw rt::ValueError("malformed WordNet index line");
    const std::size_t synset_cnt = parse_number(fields[2], 10);
    const std::size_t p_cnt = parse_number(fields[3], 10);
    // Skips the four leading fields, the pointer symbols and the two counts. With p_cnt 2 the
    // symbols are fields 4 and 5, the counts 6 and 7, and the offsets start at 8.
    const std::size_t first = 4 + p_cnt + 2;
    if (fields.size() < first + synset_cnt) throw rt::ValueError("malformed WordNet index line");
    std::vector<std::uint64_t> offsets;
    for (std::size_t i = 0; i < synset_cnt; ++i) offsets.push_back(parse_number(fields[first + i], 10));
    return offsets;
  }

  // Reads one line of the data file straight from its byte offset, without a search. The links
  // returned hold views into the mapping, so they must not outlive the Database.
  Synset read_synset(int p, std::uint64_t offset) const {
    const std::string_view text = data_files_[static_cast<std::size_t>(p)]->view();
    if (offset >= text.size()) throw rt::ValueError("WordNet synset offset out of range");
    std::size_t end = text.find('\n', offset);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(offset, end - offset);
    // The gloss after the bar is free text and is cut off so that its words are not split into
    // fields.
    if (const std::size_t bar = line.find(" | "); bar != std::string_view::npos) line = line.substr(0, bar);
    const auto fields = split_fields(line);
    // offset lex_filenum ss_type w_cnt [word lex_id]... p_cnt [symbol offset pos source/target]...
    if (fields.size() < 4 || parse_number(fields[0], 10) != offset) {
      throw rt::ValueError("malformed WordNet synset at offset " + std::to_string(offset));
    }
    Synset synset;
    // The word count is hexadecimal, unlike the pointer count below: "0a" means ten words.
    const std::size_t w_cnt = parse_number(fields[3], 16);
    std::size_t i = 4;
    // Each word takes two fields, itself and its lex_id, and one more is needed for the pointer
    // count. The check comes before the loops because they index without bounds checks.
    if (fields.size() < i + 2 * w_cnt + 1) throw rt::ValueError("malformed WordNet synset");
    for (std::size_t w = 0; w < w_cnt; ++w, i += 2) synset.words.push_back(form_of(fields[i]));
    const std::size_t p_cnt = parse_number(fields[i++], 10);
    // Only a minimum is required; fields after the pointers, such as verb frames, are ignored.
    if (fields.size() < i + 4 * p_cnt) throw rt::ValueError("malformed WordNet synset");
    for (std::size_t k = 0; k < p_cnt; ++k, i += 4) {
      const std::string_view st = fields[i + 3];
      // Two hexadecimal digits of source followed by two of target: "0102" links word 1 here to
      // word 2 there, and "0000" links whole synsets.
      if (st.size() != 4) throw rt::ValueError("malformed WordNet pointer");
      const int target_pos = pos_index(fields[i + 2]);
      if (target_pos < 0) throw rt::ValueError("malformed WordNet pointer");
      synset.links.push_back({fields[i], parse_number(fields[i + 1], 10), target_pos,
                              static_cast<unsigned>(parse_number(st.substr(0, 2), 16)),
                              static_cast<unsigned>(parse_number(st.substr(2, 2), 16))});
    }
    return synset;
  }

  static bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

  // The "s" form of a noun or verb by the regular spelling rules.
  static std::string regular_s_form(const std::string& w) {
    // Hissing endings take "es", as in "boxes" and "churches".
    if (w.ends_with("s") || w.ends_with("x") || w.ends_with("z") || w.ends_with("ch") || w.ends_with("sh")) {
      return w + "es";
    }
    // Only a y after a consonant changes: "city" gives "cities" but "day" gives "days". The size
    // test guards the look at the letter before it.
    if (w.size() > 1 && w.back() == 'y' && !is_vowel(w[w.size() - 2])) return w.substr(0, w.size() - 1) + "ies";
    return w + "s";
  }

  std::vector<std::string> noun_plurals(const std::string& noun) const {
    // Phrases get no generated forms, since the spelling rules work on the end of a single word.
    if (noun.find(' ') != std::string::npos) return {};
    // Listed plurals replace the regular one, so "child" gives "children" and not "childs".
    if (auto it = from_base_[0].find(noun); it != from_base_[0].end()) return it->second;
    return {regular_s_form(noun)};
  }

  // Irregular forms from the exception list; the regular "s" form always, and the
  // regular past and present participle unless the list already spells them.
  std::vector<std::string> verb_forms(const std::string& verb) const {
    if (verb.find(' ') != std::string::npos) return {};
    std::vector<std::string> out;
    bool irregular_ing = false;
    bool irregular_past = false;
    if (auto it = from_base_[1].find(verb); it != from_base_[1].end()) {
      for (const std::string& form : it->second) {
        out.push_back(form);
        // The list does not label its forms, so the ending sorts them: "ing" marks a present
        // participle, a final "s" marks neither, and anything else counts as a past form. For
        // "run", "running" and "ran" switch off both regular forms below.
        if (form.ends_with("ing")) {
          irregular_ing = true;
        } else if (!form.ends_with("s")) {
          irregular_past = true;
        }
      }
    }
    out.push_back(regular_s_form(verb));
    if (!irregular_past) {
      if (verb.ends_with("e")) {
        out.push_back(verb + "d");
      } else if (verb.size() > 1 && verb.back() == 'y' && !is_vowel(verb[verb.size() - 2])) {
        // "carry" gives "carried", while "play", with a vowel before the y, takes the plain "ed".
        out.push_back(verb.substr(0, verb.size() - 1) + "ied");
      } else {
        out.push_back(verb + "ed");
      }
    }
    if (!irregular_ing) {
      // Has to come before the silent-e case, which would also match: "die" gives "dying", not
      // "diing".
      if (verb.ends_with("ie")) {
        // The next case drops a silent e, as in "making", but keeps it in "seeing", "dyeing" and
        // "hoeing". The size test keeps "be" whole for "being".
        out.push_back(verb.substr(0, verb.size() - 2) + "ying");
      } else if (verb.size() > 2 && verb.back() == 'e' && !verb.ends_with("ee") && !verb.ends_with("ye") &&
                 !verb.ends_with("oe")) {
        out.push_back(verb.substr(0, verb.size() - 1) + "ing");
      } else {
        out.push_back(verb + "ing");
      }
    }
    return out;
  }

  // Declared before index_, whose views point into these mappings, so they are destroyed after it.
  // MappedFile cannot be copied or moved, hence the pointers.
  std::array<std::unique_ptr<MappedFile>, 4> index_files_;
  std::array<std::unique_ptr<MappedFile>, 4> data_files_;
  std::array<std::unordered_map<std::string_view, std::string_view>, 4> index_;
  std::array<std::unordered_map<std::string, std::vector<std::string>>, 4> to_base_;
  std::array<std::unordered_map<std::string, std::vector<std::string>>, 4> from_base_;
};

// The process-wide load state. The other three members are read and written only with mu held.
struct State {
  std::mutex mu;
  std::optional<fs::path> dir_override;
  bool attempted = false;
  std::shared_ptr<const Database> db;
};

State& state() {
  static State s;
  return s;
}

// The caller gets its own shared reference, so the database it holds stays alive even if the state
// is reset meanwhile. The lock is held during the load, so concurrent first callers wait for one
// load instead of starting several.
std::shared_ptr<const Database> database() {
  State& s = state();
  const std::lock_guard lock(s.mu);
  if (!s.attempted) {
    // Set before the attempt, so a failed load is remembered as a null db and the files are not
    // tried again on each call.
    s.attempted = true;
    try {
      s.db = std::make_shared<const Database>(s.dir_override.value_or(fs::path(DEFAULT_WORDNET_DIR)));
    } catch (const rt::Error&) {
      s.db = nullptr;
    }
  }
  return s.db;
}

}  // namespace

// The first call loads the database, so it can take far longer than later ones.
bool available() { return database() != nullptr; }

WordForms get_word_forms(std::string_view word) {
  // Holding the pointer here keeps the database mapped for the whole lookup, which runs without
  // the lock.
  const auto db = database();
  if (!db) throw rt::RuntimeError("WordNet database is not installed");
  return db->forms(word);
}

namespace detail {
// Only drops the loaded state; the next call to database() loads from the new directory, or from
// the default one when dir is empty. Lookups already running finish on the database they hold.
void set_wordnet_dir_for_testing(std::optional<std::filesystem::path> dir) {
  State& s = state();
  const std::lock_guard lock(s.mu);
  s.dir_override = std::move(dir);
  s.attempted = false;
  s.db = nullptr;
}
}  // namespace detail

}  // namespace kavri::word_forms
