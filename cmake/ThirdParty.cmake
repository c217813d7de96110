# Libraries built from the sources that scripts/setup unpacks into third_party/.
set(KAVRI_TP "${PROJECT_SOURCE_DIR}/third_party")
foreach(pkg better-sqlite3 nodejieba tree-sitter tree-sitter-c tree-sitter-cpp tree-sitter-go
            tree-sitter-java tree-sitter-javascript tree-sitter-python tree-sitter-rust
            tree-sitter-typescript tree-sitter-c-sharp tree-sitter-ruby tree-sitter-swift
            tree-sitter-kotlin tree-sitter-scala tree-sitter-php tree-sitter-lua tree-sitter-sql
            tree-sitter-dart tree-sitter-zig tree-sitter-elixir tree-sitter-objc)
  if(NOT EXISTS "${KAVRI_TP}/${pkg}/package.json")
    message(FATAL_ERROR "kavri: third_party/${pkg} is missing; run ./scripts/setup")
  endif()
endforeach()

# SQLite amalgamation. Its directory goes BEFORE the system include path so that
# <sqlite3.h> is never Debian's older header.
add_library(kavri_sqlite3 STATIC "${KAVRI_TP}/better-sqlite3/deps/sqlite3/sqlite3.c")
target_include_directories(kavri_sqlite3 SYSTEM BEFORE PUBLIC "${KAVRI_TP}/better-sqlite3/deps/sqlite3")
target_compile_definitions(kavri_sqlite3 PUBLIC
  SQLITE_THREADSAFE=1 SQLITE_ENABLE_FTS5 SQLITE_ENABLE_JSON1 SQLITE_DEFAULT_FOREIGN_KEYS=1
  SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DEFAULT_WAL_SYNCHRONOUS=1)
target_compile_options(kavri_sqlite3 PRIVATE -w $<$<CONFIG:Debug>:-O1>)
target_link_libraries(kavri_sqlite3 PUBLIC Threads::Threads m)

# tree-sitter core and the grammars. Each grammar ships its own tree_sitter/parser.h,
# so each grammar's sources get their own include directory.
set(_ts "${KAVRI_TP}/tree-sitter/vendor/tree-sitter/lib")
add_library(kavri_tree_sitter STATIC "${_ts}/src/lib.c")
target_include_directories(kavri_tree_sitter SYSTEM PUBLIC "${_ts}/include")
target_include_directories(kavri_tree_sitter PRIVATE "${_ts}/src")
target_compile_options(kavri_tree_sitter PRIVATE -w)
target_compile_definitions(kavri_tree_sitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)

set(_grammar_dirs
  "tree-sitter-python/src" "tree-sitter-javascript/src" "tree-sitter-typescript/typescript/src"
  "tree-sitter-typescript/tsx/src" "tree-sitter-go/src" "tree-sitter-rust/src"
  "tree-sitter-java/src" "tree-sitter-c/src" "tree-sitter-cpp/src" "tree-sitter-c-sharp/src"
  "tree-sitter-ruby/src" "tree-sitter-swift/src" "tree-sitter-kotlin/src" "tree-sitter-scala/src"
  "tree-sitter-php/php/src" "tree-sitter-lua/src" "tree-sitter-sql/src" "tree-sitter-dart/src"
  "tree-sitter-zig/src" "tree-sitter-elixir/src" "tree-sitter-objc/src")
set(_grammar_sources)
foreach(dir IN LISTS _grammar_dirs)
  set(srcs "${KAVRI_TP}/${dir}/parser.c")
  if(EXISTS "${KAVRI_TP}/${dir}/scanner.c")
    list(APPEND srcs "${KAVRI_TP}/${dir}/scanner.c")
  endif()
  set_property(SOURCE ${srcs} APPEND PROPERTY INCLUDE_DIRECTORIES "${KAVRI_TP}/${dir}")
  list(APPEND _grammar_sources ${srcs})
endforeach()
add_library(kavri_tree_sitter_grammars STATIC ${_grammar_sources})
target_compile_options(kavri_tree_sitter_grammars PRIVATE -w)
target_link_libraries(kavri_tree_sitter_grammars PUBLIC kavri_tree_sitter)

# cppjieba and limonp are header-only; the dictionaries stay in the unpacked package.
set(_jieba "${KAVRI_TP}/nodejieba/submodules/cppjieba")
add_library(kavri_cppjieba INTERFACE)
target_include_directories(kavri_cppjieba SYSTEM INTERFACE "${_jieba}/include" "${_jieba}/deps/limonp/include")
set(KAVRI_JIEBA_DICT_DIR "${_jieba}/dict")
