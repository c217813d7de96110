#include "kavri/rt/dotenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::rt::dotenv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

bool ends_name(char c) {
  return is_blank(c) || c == '\n' || c == '=' || c == '#';
}


std::optional<std::string> environment_lookup(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

class Expander {
 public:
  Expander(const ParseOptions& options, const std::vector<Assignment>& earlier)
      : lookup_(options.lookup ? options.lookup : Lookup(environment_lookup)), earlier_(earlier) {}

  std::string operator()(std::string_view v) const {
    std::string out;
    std::size_t i = 0;
    while (i < v.size()) {
      if (v[i] == '$' && i + 1 < v.size() && v[i + 1] == '{') {
        if (auto end = expand_reference(v, i, out)) {
          i = *end;
          continue;
        }
      }
      out += v[i++];
    }
    return out;
  }

 private:
  // Replaces the reference that starts at v[start] (`${`); returns the offset past
  // it, or no value when the text there is not a reference and stays as written.
  std::optional<std::size_t> expand_reference(std::string_view v, std::size_t start, std::string& out) const {
    const std::size_t name_begin = start + 2;
    const std::size_t stop = v.find_first_of("}:", name_begin);
    if (stop == std::string_view::npos) return std::nullopt;
    const std::string name(v.substr(name_begin, stop - name_begin));
    std::string fallback;
    std::size_t close = stop;
    if (v[stop] == ':') {
      if (stop + 1 >= v.size() || v[stop + 1] != '-') return std::nullopt;
      close = v.find('}', stop + 2);
      if (close == std::string_view::npos) return std::nullopt;
      fallback = std::string(v.substr(stop + 2, close - stop - 2));
    }
    out += resolve(name).value_or(fallback);
    return close + 1;
  }

  std::optional<std::string> resolve(const std::string& name) const {
    if (auto v = lookup_(name)) return v;
    for (auto it = earlier_.rbegin(); it != earlier_.rend(); ++it) {
      if (it->name == name && it->value) return it->value;
    }
    return std::nullopt;
  }

  Lookup lookup_;
  const std::vector<Assignment>& earlier_;
};

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : text_(text::universal_newlines(text)), options_(options), expand_(options, out_) {
    // A byte order mark written by some editors would otherwise join the first name.
    if (text_.rfind("\xEF\xBB\xBF", 0) == 0) pos_ = 3;
  }

  std::vector<Assignment> run() {
    while (pos_ < text_.size()) {
      const std::size_t line_start = pos_;
      if (!parse_line()) {
        pos_ = line_start;
        skip_rest_of_line();
      }
    }
    return std::move(out_);
  }

 private:
  bool at_eol(std::size_t p) const { return p >= text_.size() || text_[p] == '\n'; }

  void skip_blanks(std::size_t& p) const {
    while (p < text_.size() && is_blank(text_[p])) ++p;
  }

  void skip_rest_of_line() {
    const std::size_t nl = text_.find('\n', pos_);
    pos_ = nl == std::string::npos ? text_.size() : nl + 1;
  }

  // Reads one line (or one assignment whose quoted value spans lines); false when
  // the line is malformed and has to be skipped.
  bool parse_line() {
    skip_blanks(pos_);
    if (at_eol(pos_) || text_[pos_] == '#') {
      skip_rest_of_line();
      return true;
    }
    // `export` is a prefix only when a name follows it; "export=1" and a lone
    // "export" are assignments of the name export.
    if (text_.compare(pos_, 6, "export") == 0 && pos_ + 6 < text_.size() && is_blank(text_[pos_ + 6])) {
      std::size_t q = pos_ + 6;
      skip_blanks(q);
      if (!at_eol(q) && !ends_name(text_[q])) pos_ = q;
    }
    const std::size_t name_begin = pos_;
    while (pos_ < text_.size() && !ends_name(text_[pos_])) ++pos_;
    if (pos_ == name_begin) return false;
    std::string name = text_.substr(name_begin, pos_ - name_begin);

    skip_blanks(pos_);
    if (at_eol(pos_) || text_[pos_] == '#') {
      out_.push_back({std::move(name), std::nullopt});
      skip_rest_of_line();
      return true;
    }
    if (text_[pos_] != '=') return false;
    ++pos_;

    std::optional<std::string> value = parse_value();
    if (!value) return false;
    out_.push_back({std::move(name), std::move(value)});
    return true;
  }

  std::optional<std::string> parse_value() {
    std::size_t q = pos_;
    while (q < text_.size() && (text_[q] == ' ' || text_[q] == '\t')) ++q;
    if (q < text_.size() && (text_[q] == '\'' || text_[q] == '"')) {
      const bool dbl = text_[q] == '"';
      std::optional<std::string> v = dbl ? parse_double_quoted(q) : parse_single_quoted(q);
      if (!v) return std::nullopt;
      // Only blanks and a comment may follow the closing quote.
      skip_blanks(pos_);
      if (pos_ < text_.size() && text_[pos_] == '#') {
        skip_rest_of_line();
      } else if (!at_eol(pos_)) {
        return std::nullopt;
      } else {
        skip_rest_of_line();
      }
      if (dbl && options_.expand) return expand_(*v);
      return v;
    }
    return parse_bare();
  }

  std::optional<std::string> parse_single_quoted(std::size_t open) {
    const std::size_t close = text_.find('\'', open + 1);
    if (close == std::string::npos) return std::nullopt;
    pos_ = close + 1;
    return text_.substr(open + 1, close - open - 1);
  }

  std::optional<std::string> parse_double_quoted(std::size_t open) {
    std::string v;
    std::size_t i = open + 1;
    while (true) {
      if (i >= text_.size()) return std::nullopt;
      const char c = text_[i];
      if (c == '"') break;
      if (c != '\\') {
        v += c;
        ++i;
        continue;
      }
      if (i + 1 >= text_.size()) return std::nullopt;
      const char d = text_[i + 1];
      switch (d) {
        case '\\': v += '\\'; break;
        case '"': v += '"'; break;
        case '\'': v += '\''; break;
        case 'n': v += '\n'; break;
        case 'r': v += '\r'; break;
        case 't': v += '\t'; break;
        default:
          v += '\\';
          v += d;
      }
      i += 2;
    }
    pos_ = i + 1;
    return v;
  }

  // A bare value keeps everything up to the line end except leading and trailing
  // spaces and an inline comment. Tabs stay unless they precede a comment: the
  // store writes values holding tabs bare, and they must come back unchanged.
  std::string parse_bare() {
    const std::size_t nl = text_.find('\n', pos_);
    const std::size_t end = nl == std::string::npos ? text_.size() : nl;
    std::string_view raw(text_.data() + pos_, end - pos_);
    pos_ = nl == std::string::npos ? text_.size() : nl + 1;

    bool cut = false;
    for (std::size_t i = 1; i < raw.size(); ++i) {
      if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
        raw = raw.substr(0, i);
        cut = true;
        break;
      }
    }
    while (!raw.empty() && (raw.back() == ' ' || (cut && raw.back() == '\t'))) raw.remove_suffix(1);
    while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    return options_.expand ? expand_(raw) : std::string(raw);
  }

  std::string text_;
  const ParseOptions& options_;
  std::vector<Assignment> out_;
  Expander expand_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<Assignment> parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

std::vector<Assignment> read_file(const std::filesystem::path& path, const ParseOptions& options) {
  // O_NONBLOCK so that a FIFO in the file's place is seen as "not a file", not waited on.
  fsio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {};
    raise_os_error(err, path.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) raise_errno(path.string());
  if (!S_ISREG(st.st_mode)) return {};

  std::string data = fsio::read_fd(fd.get(), path);
  return parse(data, options);
}

}  // namespace kavri::rt::dotenv
