// Reader of `.env` syntax: the assignments of an env file, in file order.
//
// The environment layers read the project and user files through it, the user
// environment injection reads the user file with expansion on, and the env file
// store reads what it wrote with expansion off. It accepts what people write by
// hand (the `export` prefix, comments, blank lines, single- and double-quoted
// values, inline comments after bare values, whitespace around the name and `=`)
// and decodes every value the store's quoting produces back to the exact original.
//
// Grammar, one assignment per line unless a quoted value spans lines:
//   [export <ws>] NAME [<ws>] = [value] [<ws> # comment]
//   NAME                      a name without `=`: reported with no value
// - NAME is a run of characters other than whitespace, `=` and `#`.
// - Bare values run to the end of the line. A `#` preceded by a space or a tab
//   starts an inline comment; leading and trailing spaces are dropped, and so are
//   tabs before an inline comment. Every other tab or character is kept, so every
//   bare value the store writes comes back literally.
// - 'single-quoted' values are literal: no escapes, no expansion.
// - "double-quoted" values decode \\ \" \' \n \r \t; any other backslash pair is
//   kept as written. Both quote forms may span lines.
// - A malformed line (an unterminated quote, text after a closing quote, a name
//   followed by something other than `=`) is skipped; the rest of the file is read.
// - Line ends are LF, CR LF or a lone CR; a leading UTF-8 byte order mark is ignored.
// - The reader is byte-transparent: it does not validate UTF-8, and bytes that are
//   not valid UTF-8 pass through unchanged in names and values, so nothing a file
//   holds is lost or altered by reading it. Callers that must refuse such text
//   (the store's key updates) check it themselves.
//
// Expansion (off unless asked for): `${NAME}` and `${NAME:-default}` in bare and
// double-quoted values are replaced by the lookup's value of NAME; when the lookup
// has none, by the value of an earlier assignment of NAME in the same text; when
// neither has one, by the default (empty without `:-`). A NAME that is set to the
// empty text counts as set. `$NAME` without braces is left as written.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::rt::dotenv {

struct Assignment {
  std::string name;
  std::optional<std::string> value;  // no value: the name was written without `=`

  bool operator==(const Assignment&) const = default;
};

// The value of a variable for expansion, or no value when it is not set.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

struct ParseOptions {
  bool expand = false;
  Lookup lookup;  // empty: the process environment
};

// Every assignment of `text`, in file order; a name assigned twice is reported twice.
std::vector<Assignment> parse(std::string_view text, const ParseOptions& options = {});

// The assignments of the file at `path`. A path that does not exist, or that is
// not a regular file (a directory, a dangling link, a FIFO), gives no assignments
// and no error; a regular file that cannot be read raises the OSError of the failure.
std::vector<Assignment> read_file(const std::filesystem::path& path, const ParseOptions& options = {});

}  // namespace kavri::rt::dotenv
