#pragma once
// Small file helpers with errors as text: whole-file read, atomic replace, exclusive create.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <tl/expected.hpp>

namespace jurix::fileio {

tl::expected<std::string, std::string> read_all(const std::filesystem::path& path);

// Writes a temporary file beside `path`, flushes it and renames it over `path`: readers see the
// old or the new content, never a mix.
tl::expected<void, std::string> replace(const std::filesystem::path& path, std::string_view content,
                                        mode_t mode);

// Creates `path` with `content`; fails when it exists.
tl::expected<void, std::string> create_exclusive(const std::filesystem::path& path,
                                                 std::string_view content, mode_t mode);

// write() until done or failed; answers false on failure.
bool write_fully(int fd, const char* data, size_t size);

std::string errno_text(int err);

}  // namespace jurix::fileio
