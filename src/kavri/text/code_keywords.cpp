/*
 * Builds, at the first request, lookup tables of reserved words for a fixed list of languages plus
 * one language-independent noise list, and answers queries about them. The tables live in a single
 * function-local static that the accessors here read, so initialization happens once and the
 * references they return stay usable afterwards. A language name given by a caller first passes
 * through normalization, which reduces spellings such as ".py" or "C#" to one key, and is then
 * searched for in the ordered list. A name that leads to no list yields an empty set rather than
 * an error. identifier_noise is the exception to returning references: it merges two sets into a
 * fresh copy.
 */
#include "kavri/text/code_keywords.h"

#include <map>

#include "kavri/rt/text.h"

namespace kavri::code_keywords {
namespace {

// Owns all the word sets. The pointers in ordered refer to elements of sets in the same object, so
// a copied Tables would still point into the original's map; the object may be moved but should
// not be copied.
struct Tables {
  // One set per canonical key and the owner of the words. A std::map keeps each element at a fixed
  // address while others are added, which the pointers in ordered depend on. std::less<> permits
  // lookup by string_view without building a string.
  std::map<std::string, WordSet, std::less<>> sets;
  // Non-owning view of sets in the published order. It has one entry more than sets, because "tsx"
  // and "typescript" point to the same set.
  std::vector<std::pair<std::string, const WordSet*>> ordered;
  // Union of the sets, with a word shared by several languages, such as "else", held once.
  WordSet all;
  // Words treated as noise whatever the language; some of them, such as "false" and "self", are
  // reserved words as well.
  WordSet noise;
  // Stays without elements, so that language_keywords can return a reference even when a name
  // matches nothing.
  WordSet empty;
};

// Gives access to the one shared instance. It is const after construction, so concurrent readers
// need no lock.
const Tables& tables() {
  // The language guarantees that a function-local static is initialized exactly once even when
  // several threads arrive together; latecomers wait until the lambda has returned. The cost of
  // building the sets therefore falls on the first caller.
  static const Tables t = [] {
    Tables out;
    // To add a language, put an entry here and its key in ORDER below. With an entry here alone,
    // its words would reach the union, but language_keywords would not find the language. Words
    // are written in lowercase even where the language spells them otherwise, for example "none"
    // for Python's None, because lookups are case-sensitive and expect lowercased tokens.
    const std::vector<std::pair<std::string, std::vector<std::string>>> raw = {
    {"python", {
        "and", "as", "assert", "async", "await", "break", "case", "class", "continue", "def", "del",
        "elif", "else", "except", "false", "finally", "for", "from", "global", "if", "import", "in",
        "is", "lambda", "match", "none", "nonlocal", "not", "or", "pass", "raise", "return", "true",
        "try", "type", "while", "with", "yield",
    }},
    {"javascript", {
        "async", "await", "break", "case", "catch", "class", "const", "continue", "debugger",
        "default", "delete", "do", "else", "enum", "export", "extends", "false", "finally", "for",
        "function", "if", "implements", "import", "in", "instanceof", "interface", "let", "new",
        "null", "of", "package", "private", "protected", "public", "return", "static", "super",
        "switch", "this", "throw", "true", "try", "typeof", "undefined", "var", "void", "while",
        "with", "yield",
    }},
    {"typescript", {
        "abstract", "any", "as", "asserts", "async", "await", "bigint", "boolean", "break", "case",
        "catch", "class", "const", "constructor", "continue", "debugger", "declare", "default",
        "delete", "do", "else", "enum", "export", "extends", "false", "finally", "for", "from",
        "function", "get", "global", "if", "implements", "import", "in", "infer", "instanceof",
        "interface", "is", "keyof", "let", "module", "namespace", "never", "new", "null", "number",
        "object", "of", "override", "package", "private", "protected", "public", "readonly",
        "require", "return", "set", "static", "string", "super", "switch", "symbol", "this", "throw",
        "true", "try", "type", "typeof", "undefined", "unique", "unknown", "var", "void", "while",
        "with", "yield",
    }},
    {"go", {
        "break", "case", "chan", "const", "continue", "default", "defer", "else", "fallthrough",
        "false", "for", "func", "go", "goto", "if", "import", "interface", "iota", "map", "nil",
        "package", "range", "return", "select", "struct", "switch", "true", "type", "var",
    }},
    {"rust", {
        "abstract", "as", "async", "await", "become", "box", "break", "const", "continue", "crate",
        "do", "dyn", "else", "enum", "extern", "false", "final", "fn", "for", "if", "impl", "in",
        "let", "loop", "macro", "match", "mod", "move", "mut", "override", "priv", "pub", "ref",
        "return", "self", "static", "struct", "super", "trait", "true", "try", "type", "typeof",
        "union", "unsafe", "unsized", "use", "virtual", "where", "while", "yield",
    }},
    {"java", {
        "abstract", "assert", "boolean", "break", "byte", "case", "catch", "char", "class", "const",
        "continue", "default", "do", "double", "else", "enum", "exports", "extends", "false",
        "final", "finally", "float", "for", "goto", "if", "implements", "import", "instanceof",
        "int", "interface", "long", "module", "native", "new", "null", "open", "opens", "package",
        "permits", "private", "protected", "provides", "public", "record", "requires", "return",
        "sealed", "short", "static", "strictfp", "super", "switch", "synchronized", "this", "throw",
        "throws", "to", "transient", "transitive", "true", "try", "uses", "var", "void", "volatile",
        "while", "with", "yield",
    }},
    {"c", {
        "_alignas", "_alignof", "_atomic", "_bool", "_complex", "_decimal128", "_decimal32",
        "_decimal64", "_generic", "_imaginary", "_noreturn", "_static_assert", "_thread_local",
        "alignas", "alignof", "auto", "bool", "break", "case", "char", "const", "constexpr",
        "continue", "default", "do", "double", "else", "enum", "extern", "false", "float", "for",
        "goto", "if", "inline", "int", "long", "nullptr", "register", "restrict", "return", "short",
        "signed", "sizeof", "static", "static_assert", "struct", "switch", "thread_local", "true",
        "typedef", "typeof", "typeof_unqual", "union", "unsigned", "void", "volatile", "while",
    }},
    {"cpp", {
        "alignas", "alignof", "and", "and_eq", "asm", "atomic_cancel", "atomic_commit",
        "atomic_noexcept", "auto", "bitand", "bitor", "bool", "break", "case", "catch", "char",
        "char16_t", "char32_t", "char8_t", "class", "co_await", "co_return", "co_yield", "compl",
        "concept", "const", "const_cast", "consteval", "constexpr", "constinit", "continue",
        "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit",
        "export", "extern", "false", "float", "for", "friend", "goto", "if", "import", "inline",
        "int", "long", "module", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
        "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "reflexpr",
        "register", "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
        "static_assert", "static_cast", "struct", "switch", "synchronized", "template", "this",
        "thread_local", "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned",
        "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
    }},
    {"c_sharp", {
        "abstract", "add", "alias", "as", "ascending", "async", "await", "base", "bool", "break",
        "by", "byte", "case", "catch", "char", "checked", "class", "const", "continue", "decimal",
        "default", "delegate", "descending", "do", "double", "dynamic", "else", "enum", "equals",
        "event", "explicit", "extern", "false", "field", "file", "finally", "fixed", "float", "for",
        "foreach", "from", "get", "global", "goto", "group", "if", "implicit", "in", "init", "int",
        "interface", "internal", "into", "is", "join", "let", "lock", "long", "managed", "nameof",
        "namespace", "new", "nint", "not", "notnull", "nuint", "null", "object", "on", "operator",
        "or", "orderby", "out", "override", "params", "partial", "private", "protected", "public",
        "readonly", "record", "ref", "remove", "required", "return", "sbyte", "scoped", "sealed",
        "select", "set", "short", "sizeof", "stackalloc", "static", "string", "struct", "switch",
        "this", "throw", "true", "try", "typeof", "uint", "ulong", "unchecked", "unmanaged",
        "unsafe", "ushort", "using", "value", "var", "virtual", "void", "volatile", "when", "where",
        "while", "with", "yield",
    }},
    {"ruby", {
        "__encoding__", "__file__", "__line__", "alias", "and", "begin", "break", "case", "class",
        "def", "defined", "do", "else", "elsif", "end", "ensure", "false", "for", "if", "in",
        "module", "next", "nil", "not", "or", "redo", "rescue", "retry", "return", "self", "super",
        "then", "true", "undef", "unless", "until", "when", "while", "yield",
    }},
    {"swift", {
        "any", "as", "associatedtype", "break", "case", "catch", "class", "continue", "default",
        "defer", "deinit", "do", "else", "enum", "extension", "fallthrough", "false", "fileprivate",
        "for", "func", "guard", "if", "import", "in", "indirect", "infix", "init", "inout",
        "internal", "is", "let", "nil", "open", "operator", "optional", "override", "postfix",
        "precedencegroup", "prefix", "private", "protocol", "public", "repeat", "required",
        "rethrows", "return", "self", "some", "static", "struct", "subscript", "super", "switch",
        "throw", "throws", "true", "try", "typealias", "var", "where", "while",
    }},
    {"kotlin", {
        "abstract", "actual", "annotation", "as", "break", "by", "catch", "class", "companion",
        "const", "constructor", "continue", "crossinline", "data", "delegate", "do", "dynamic",
        "else", "enum", "expect", "external", "false", "field", "file", "final", "finally", "for",
        "fun", "get", "if", "import", "in", "infix", "init", "inline", "inner", "interface",
        "internal", "is", "it", "lateinit", "noinline", "null", "object", "open", "operator", "out",
        "override", "package", "param", "private", "property", "protected", "public", "receiver",
        "reified", "return", "sealed", "set", "setparam", "super", "suspend", "tailrec", "this",
        "throw", "true", "try", "typealias", "typeof", "val", "var", "vararg", "when", "where",
        "while",
    }},
    {"scala", {
        "abstract", "case", "catch", "class", "def", "derives", "do", "else", "end", "enum",
        "export", "extends", "extension", "false", "final", "finally", "for", "forsome", "given",
        "if", "implicit", "import", "inline", "lazy", "match", "new", "null", "object", "opaque",
        "override", "package", "private", "protected", "return", "sealed", "super", "then", "this",
        "throw", "trait", "transparent", "true", "try", "type", "using", "val", "var", "while",
        "with", "yield",
    }},
    {"php", {
        "abstract", "and", "array", "as", "break", "callable", "case", "catch", "class", "clone",
        "const", "continue", "declare", "default", "die", "do", "echo", "else", "elseif", "empty",
        "enddeclare", "endfor", "endforeach", "endif", "endswitch", "endwhile", "enum", "eval",
        "exit", "extends", "false", "final", "finally", "fn", "for", "foreach", "from", "function",
        "global", "goto", "if", "implements", "include", "include_once", "instanceof", "insteadof",
        "interface", "isset", "list", "match", "namespace", "new", "null", "or", "print", "private",
        "protected", "public", "readonly", "require", "require_once", "return", "static", "switch",
        "throw", "trait", "true", "try", "unset", "use", "var", "while", "xor", "yield",
    }},
    {"lua", {
        "and", "break", "do", "else", "elseif", "end", "false", "for", "function", "goto", "if",
        "in", "local", "nil", "not", "or", "repeat", "return", "then", "true", "until", "while",
    }},
    {"sql", {
        "add", "all", "alter", "and", "any", "as", "asc", "avg", "begin", "between", "by", "cascade",
        "case", "cast", "check", "column", "commit", "constraint", "count", "create", "cross",
        "database", "default", "delete", "desc", "distinct", "drop", "else", "end", "except",
        "exists", "false", "foreign", "from", "full", "grant", "group", "having", "if", "in",
        "index", "inner", "insert", "intersect", "into", "is", "join", "key", "left", "like",
        "limit", "max", "min", "not", "null", "offset", "on", "or", "order", "outer", "primary",
        "procedure", "references", "replace", "returning", "revoke", "right", "rollback", "schema",
        "select", "set", "sum", "table", "then", "transaction", "trigger", "true", "union", "unique",
        "update", "using", "values", "view", "when", "where", "with",
    }},
    {"proto", {
        "bool", "bytes", "double", "enum", "extend", "extensions", "false", "fixed32", "fixed64",
        "float", "import", "int32", "int64", "map", "max", "message", "oneof", "option", "optional",
        "package", "public", "repeated", "required", "reserved", "returns", "rpc", "service",
        "sfixed32", "sfixed64", "sint32", "sint64", "stream", "string", "syntax", "to", "true",
        "uint32", "uint64", "weak",
    }},
    {"r", {
        "break", "else", "false", "for", "function", "if", "in", "inf", "na", "nan", "next", "null",
        "repeat", "true", "while",
    }},
    {"dart", {
        "abstract", "as", "assert", "async", "await", "base", "break", "case", "catch", "class",
        "const", "continue", "covariant", "default", "deferred", "do", "dynamic", "else", "enum",
        "export", "extends", "extension", "external", "factory", "false", "final", "finally", "for",
        "function", "get", "hide", "if", "implements", "import", "in", "interface", "is", "late",
        "library", "mixin", "new", "null", "on", "operator", "part", "required", "rethrow", "return",
        "sealed", "set", "show", "static", "super", "switch", "sync", "this", "throw", "true", "try",
        "typedef", "var", "void", "when", "while", "with", "yield",
    }},
    {"zig", {
        "addrspace", "align", "allowzero", "and", "anyframe", "anytype", "asm", "async", "await",
        "break", "callconv", "catch", "comptime", "const", "continue", "defer", "else", "enum",
        "errdefer", "error", "export", "extern", "fn", "for", "if", "inline", "linksection",
        "noalias", "noinline", "nosuspend", "opaque", "or", "orelse", "packed", "pub", "resume",
        "return", "struct", "suspend", "switch", "test", "threadlocal", "try", "union",
        "unreachable", "usingnamespace", "var", "volatile", "while",
    }},
    {"elixir", {
        "after", "alias", "and", "case", "catch", "cond", "def", "defdelegate", "defexception",
        "defguard", "defguardp", "defimpl", "defmacro", "defmacrop", "defmodule", "defp",
        "defprotocol", "defstruct", "do", "else", "end", "false", "fn", "for", "if", "import", "in",
        "nil", "not", "or", "quote", "raise", "receive", "require", "rescue", "super", "throw",
        "true", "try", "unless", "unquote", "use", "when", "with",
    }},
    };
    // Turns each list into a hash set, which would also absorb a word listed twice. The position
    // of an entry in raw has no effect, since the map sorts by key; the published order comes from
    // ORDER alone.
    for (const auto& [name, words] : raw) out.sets.emplace(name, WordSet(words.begin(), words.end()));
    // The order in which LANGUAGE_KEYWORDS lists the languages. Each name except "tsx" must also
    // be a key in raw, because the lookup below dereferences the result of find without comparing
    // it to end().
    static constexpr std::string_view ORDER[] = {
        "python", "javascript", "typescript", "tsx", "go",  "rust",  "java", "c",     "cpp",  "c_sharp", "ruby",
        "swift",  "kotlin",     "scala",      "php", "lua", "sql",   "proto", "r",    "dart", "zig",     "elixir"};
    for (std::string_view name : ORDER) {
      // "tsx" has no list of its own and borrows the one of "typescript", yet keeps its own name
      // in ordered. Asking for either key therefore returns the very same set object.
      const std::string_view owner = name == "tsx" ? std::string_view("typescript") : name;
      // Takes the address of the set inside the map, not of a copy. This has to run after sets is
      // filled, or find would have nothing to return.
      out.ordered.emplace_back(std::string(name), &out.sets.find(owner)->second);
    }
    // Walks sets rather than ordered, so the set shared by "typescript" and "tsx" is merged once.
    for (const auto& [name, set] : out.sets) out.all.insert(set.begin(), set.end());
    // Overlap with the language lists is harmless, as identifier_noise joins the two in a set and
    // duplicates vanish.
    out.noise = {
        "args",  "bool",  "call",    "close",    "cls",   "console", "dict",     "err",   "extend",
        "false", "filter", "float",  "fmt",      "get",   "init",    "int",      "isinstance", "kwargs",
        "len",   "list",  "log",     "main",     "map",   "nil",     "none",     "null",  "open",
        "print", "range", "read",    "require",  "reversed", "run",  "self",     "set",   "sorted",
        "start", "stop",  "str",     "super",    "true",  "tuple",   "undefined", "write", "zip"};
    // The addresses stored in ordered survive this return: either out is constructed directly in
    // its final place, or its map is moved, and moving a std::map hands over its nodes without
    // relocating them.
    return out;
  }();
  return t;
}

}  // namespace

// The set pointers are never null and belong to the shared tables, so callers must not delete
// them.
const std::vector<std::pair<std::string, const WordSet*>>& LANGUAGE_KEYWORDS() { return tables().ordered; }

// Works in a fixed sequence: trim, lowercase, drop leading dots, then look up the alias. For
// example, " .PY " becomes ".py", then "py", and finally "python". The result is not checked
// against the known languages, so a value being present does not mean that a keyword set exists
// for it.
std::optional<std::string> normalize_code_language(std::optional<std::string_view> language) {
  if (!language || language->empty()) return std::nullopt;
  // Trimming comes before the dot removal because a leading blank would otherwise hide the dot of
  // a name such as " .rs". Lowercasing has to precede the alias lookup, whose keys are all
  // lowercase.
  std::string name = rt::text::lower(rt::text::strip(*language));
  // Lets a file extension serve as a language name. All leading dots go, while later ones stay:
  // "..ts" becomes "ts".
  const std::size_t dots = name.find_first_not_of('.');
  // npos means the name consists of dots alone; the whole string is then erased and the next check
  // reports no language.
  name.erase(0, dots == std::string::npos ? name.size() : dots);
  if (name.empty()) return std::nullopt;
  // Each target must be a canonical key, since the mapping is applied once and its result is not
  // looked up again. Names that already are keys, "tsx" among them, need no entry.
  static const std::map<std::string, std::string, std::less<>> ALIASES = {
      {"cs", "c_sharp"}, {"c#", "c_sharp"}, {"csharp", "c_sharp"}, {"js", "javascript"},
      {"jsx", "javascript"}, {"py", "python"}, {"rb", "ruby"}, {"rs", "rust"},
      {"ts", "typescript"}, {"ex", "elixir"}, {"exs", "elixir"}};
  if (auto it = ALIASES.find(name); it != ALIASES.end()) return it->second;
  // Canonical keys and unknown names both end up here and are returned in their cleaned form.
  return name;
}

// Normalizes the name first, so "ts", ".ts" and "TypeScript" all give the same set. Callers get a
// reference to shared data and copy nothing.
const WordSet& language_keywords(std::optional<std::string_view> language) {
  const Tables& t = tables();
  const auto key = normalize_code_language(language);
  if (!key) return t.empty;
  // Searches ordered instead of sets because "tsx" exists only there. A linear scan over 22 short
  // names is enough here, though a caller with many tokens should fetch the set once and probe it
  // repeatedly.
  for (const auto& [name, set] : t.ordered) {
    if (name == *key) return *set;
  }
  // An unknown language is handled exactly like a missing one, so callers can probe the result
  // without a special case.
  return t.empty;
}

// Use this when the language is unknown. It is broader than any single set: "elsif" is in it
// through Ruby alone and so counts as reserved for text in other languages too.
const WordSet& ALL_LANGUAGE_KEYWORDS() { return tables().all; }

const WordSet& CODE_IDENTIFIER_NOISE() { return tables().noise; }

// Without a usable language the result is just the common noise words. For "lua" it has 64 words:
// 45 common ones plus 22 reserved ones, less "false", "nil" and "true", which are in both.
WordSet identifier_noise(std::optional<std::string_view> language) {
  // A deliberate copy: the shared set is const and must stay the same for other callers, so the
  // language's words go into this one.
  WordSet out = tables().noise;
  const WordSet& reserved = language_keywords(language);
  out.insert(reserved.begin(), reserved.end());
  return out;
}

}  // namespace kavri::code_keywords
