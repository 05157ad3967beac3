#include "utils/files/file_identity.hpp"

#include "utils/files/atomic_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <tuple>

namespace velk::utils::files {
namespace {

// Device and inode of the file itself, or of its directory plus its last
// name when the file does not exist yet.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // empty for an existing file
    bool characterDevice = false;
    bool known = false;

    bool operator==(const Identity& other) const {
        // An unknown identity equals nothing, not even itself, so unresolved paths never count as
        // a clash. The name keeps a folder apart from a new file inside it, as both carry the
        // folder's device and inode.
        return known && other.known && std::tie(device, inode, name) == std::tie(other.device, other.inode, other.name);
    }
};

Identity identityOf(const std::string& path) {
    Identity identity;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        identity.device = status.st_dev;
        identity.inode = status.st_ino;
        identity.characterDevice = S_ISCHR(status.st_mode);
        identity.known = true;
        return identity;
    }
    // A dangling symlink (a chain of them) is followed to the name it would
    // create: writing through it creates that name.
    std::string created;
    try {
        created = placeOutput(path).target;
    } catch (const std::runtime_error&) {
        return identity;  // a loop, a folder that cannot be reached
    }
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(created), error);
    if (error || !resolved.has_filename()) {
        return identity;
    }
    const std::string directory = resolved.parent_path().string();
    if (::stat(directory.c_str(), &status) != 0) {
        return identity;
    }
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.name = resolved.filename().string();
    identity.known = true;
    return identity;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) { return identityOf(a) == identityOf(b); }

std::optional<FileClash> findClash(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs) {
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        if (outputs[o].path.empty()) {
            continue;
        }
        const Identity output = identityOf(outputs[o].path);
        // Inputs and earlier outputs need no such test: a character device could only equal
        // another one.
        if (output.characterDevice) {
            continue;
        }
        for (const NamedFile& input : inputs) {
            if (!input.path.empty() && identityOf(input.path) == output) {
                return FileClash{outputs[o], input};
            }
        }
        // Looking only at earlier outputs compares each pair once and reports the later one as the
        // output.
        for (std::size_t earlier = 0; earlier < o; ++earlier) {
            if (!outputs[earlier].path.empty() && identityOf(outputs[earlier].path) == output) {
                return FileClash{outputs[o], outputs[earlier]};
            }
        }
    }
    return std::nullopt;
}

std::string describeClash(const FileClash& clash) {
    std::string text = clash.output.option + " and " + clash.other.option + " name the same file (" + clash.output.path;
    // Two spellings, such as "out.json" and "./out.json", are both shown; a shared one is printed
    // once.
    if (clash.other.path != clash.output.path) {
        text += ", " + clash.other.path;
    }
    return text + ")";
}

}  // namespace velk::utils::files
