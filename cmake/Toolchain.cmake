# Compiler launcher, linker and the flags every target of ours shares.
find_program(KAVRI_CCACHE ccache)
if(KAVRI_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${KAVRI_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${KAVRI_CCACHE}")
endif()
# Precompiled headers are used with or without ccache: a machine with an empty cache
# (a fresh CI machine) is the one that needs them. ccache reuses them within a build
# tree (its sloppiness settings are in scripts/env.sh).
option(KAVRI_PCH "Precompile the heavy headers of the library and the test programs" ON)
if(NOT KAVRI_PCH)
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
endif()

find_program(KAVRI_MOLD mold)
if(KAVRI_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
add_link_options(-Wl,--as-needed)
# Debug sections compressed: the test tree takes a fraction of the disk, and
# debuggers and sanitizers still read them.
add_link_options(-Wl,--compress-debug-sections=zlib)

# kavri_flags carries warnings and sanitizers for our own code only; third-party
# sources are compiled as their authors ship them.
add_library(kavri_flags INTERFACE)
target_compile_options(kavri_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>)
if(KAVRI_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(kavri_flags INTERFACE ${_san})
  target_link_options(kavri_flags INTERFACE ${_san})
endif()
if(KAVRI_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KAVRI_FUZZ needs clang (CC=clang-16 CXX=clang++-16)")
  endif()
  set(_fuzz -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(kavri_flags INTERFACE ${_fuzz})
  target_link_options(kavri_flags INTERFACE -fsanitize=address,undefined)
endif()

# Returns in OUT the files of LIST whose path relative to BASE matches KAVRI_DEV_ONLY.
function(kavri_dev_filter OUT BASE)
  set(kept)
  foreach(f IN LISTS ARGN)
    file(RELATIVE_PATH rel "${BASE}" "${f}")
    if(KAVRI_DEV_ONLY STREQUAL "" OR rel MATCHES "${KAVRI_DEV_ONLY}")
      list(APPEND kept "${f}")
    endif()
  endforeach()
  set(${OUT} "${kept}" PARENT_SCOPE)
endfunction()
