#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velk::utils::files {

// A file named on a command line, with the option that named it ("--json",
// "the video file"), for messages.
struct NamedFile {
    std::string option;
    std::string path;
};

// True when a and b lead to the same file, whatever the spelling: a symlink,
// a hard link, "./" or ".." count. A name that does not exist yet is
// compared by its directory's identity and its last component, so two
// outputs still to be created are caught as well.
bool sameFile(const std::string& a, const std::string& b);

// The first output that is the same file as an input or as an earlier
// output; empty paths are skipped. Character devices (/dev/null, a terminal)
// may be shared: writing there destroys nothing.
struct FileClash {
    NamedFile output;
    NamedFile other;
};
std::optional<FileClash> findClash(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs);

// "<output option> and <other option> name the same file (<path>)".
std::string describeClash(const FileClash& clash);

}  // namespace velk::utils::files
