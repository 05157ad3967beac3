#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velk::utils::files {

// What a path names, following symlinks.
enum class FileKind { Missing, Regular, Directory, Fifo, Other };
FileKind kindOf(const std::string& path);
// "a directory", "a pipe (FIFO)", ... for messages; "" for a regular file.
std::string describeKind(FileKind kind);

// The permission bits a regular file grants to its group or to others
// (mode & 077), 0 when it grants none or is no regular file.
unsigned permissionsForOthers(const std::string& path);

// The file's permission bits (mode & 07777) as four octal digits, "0644".
std::string octalMode(const std::string& path);

// The errno that opening path for writing (creating it when missing) would
// fail with, found without creating, opening or truncating anything; 0 when
// it would succeed. A symlink counts as the name it leads to; a directory
// gives EISDIR.
int writeAccessError(const std::string& path);

enum class BoundedRead { Ok, CannotOpen, Directory, TooLarge, ReadError };

// Reads the whole of path, a regular file or a pipe, to its end, but at most
// limit bytes. bytes is sized once, before the first byte arrives, so no
// reallocation leaves stray copies of what was read (the caller wipes it);
// on success it holds exactly the bytes read. errorNumber is the errno of a
// failure.
BoundedRead readBounded(const std::string& path, std::size_t limit, std::vector<char>& bytes, int& errorNumber);

}  // namespace velk::utils::files
