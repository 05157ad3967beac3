#pragma once

#include <string>
#include <string_view>

namespace velk::utils::files {

enum class ExistingFile { Replace, Keep };

// Writes bytes as the whole new content of path so that path never holds a
// partial file: the bytes go to a temporary file in the same directory, are
// flushed to the disk, and the temporary file is renamed into place (with
// ExistingFile::Keep it is linked into place, so an existing file is never
// replaced). On any failure the temporary file is removed and
// std::runtime_error("Fail. Can't write <path>: <reason>") is thrown
// ("Fail. <path> exists; not overwriting it" for Keep).
//
// mode is the new file's permission bits before the umask; the file has them
// before its first byte. A symlink is followed to the file it names. A path
// that names something other than a regular file (/dev/null, a pipe) is
// written straight through, as there is nothing to replace.
void writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode,
                         ExistingFile existing = ExistingFile::Replace);

}  // namespace velk::utils::files
