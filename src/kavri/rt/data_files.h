// Finds the packaged data files (data/env.local, ...) that ship beside the program.
//
// An installed or built program keeps them in `data/` next to its `bin/` directory;
// a program run from anywhere else (a test binary, a tool) falls back to the
// source tree's `data/` directory it was built from.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kavri::rt::data_files {

// The directories searched, in order: <dir of the running executable>/../data,
// <dir of the running executable>/data, then the source tree's data/.
std::vector<std::filesystem::path> search_dirs();

// The packaged data directories beside the running executable (the first two of
// search_dirs), for data that is a directory rather than one file.
std::vector<std::filesystem::path> installed_data_dirs();

// The root of the source checkout the program was built from, when known.
std::optional<std::filesystem::path> source_checkout_root();

// The first existing regular file named `relative` in the search directories.
std::optional<std::filesystem::path> find_data_file(std::string_view relative);

}  // namespace kavri::rt::data_files
