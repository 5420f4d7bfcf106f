#pragma once
// The file layer (SQLite VFS) that every connection of this program opens its
// database through; see files.cpp for what it does differently from the
// system's own.
#include <cstdint>

namespace kelvorn::sqlite {

// The registered name of the layer, registered on first use; null when it could
// not be registered, and then connections use SQLite's default layer.
const char* file_layer();

// How many write-ahead log files were opened without the folder sync of a new
// file, since the program started: for tests and benchmarks.
std::uint64_t folder_syncs_left_out() noexcept;

}  // namespace kelvorn::sqlite
