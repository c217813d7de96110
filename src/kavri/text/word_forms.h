// English word forms from the WordNet 3.0 database: the lemmas a word belongs to,
// the words derivationally related to them, and their inflections.
//
// Query keyword extraction calls get_word_forms (through expand_keyword_forms) to
// bridge vocabulary gaps such as "child" and "children" or "die" and "death". The
// database is Debian's wordnet-base (/usr/share/wordnet): its index files find a
// word's synsets, its data files hold the derivational and pertainym links between
// word senses, and its exception lists give irregular inflections in both
// directions. Regular plurals and verb forms are built by rule. The database is
// memory-mapped once per process, on first use, and shared read-only by every
// thread; when it is not installed the lookup is unavailable and the caller gets
// no forms.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kavri::word_forms {

inline constexpr std::string_view DEFAULT_WORDNET_DIR = "/usr/share/wordnet";

// Part-of-speech key ("n", "v", "a", "r") to the lower-case forms under it.
using WordForms = std::map<std::string, std::set<std::string>>;

// True when the database could be loaded (loading it on first call).
bool available();

// The forms of a lower-case English word, grouped by part-of-speech key; the word
// itself is among them when WordNet knows it. A word WordNet does not know gives
// empty groups. Throws rt::RuntimeError when the database is not available, and
// rt::ValueError when its data is malformed.
WordForms get_word_forms(std::string_view word);

namespace detail {
// Points the lookup at another database directory (none: the default) and forgets
// the loaded database.
void set_wordnet_dir_for_testing(std::optional<std::filesystem::path> dir);
}  // namespace detail

}  // namespace kavri::word_forms
