/*
 * Turns a failed open into a short reason for the user. For a file the checks go from existence
 * through read permission and kind to size, and the first that applies gives the answer; the
 * decoder is blamed only when none does.
 */
#include "demo/input/source_failure.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/files/file_checks.hpp"

namespace demo {

std::string fileErrorReason(int errorNumber) {
    switch (errorNumber) {
        case ENOENT:
        // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist
        // there either.
        case ENOTDIR: return "no such file";
        case EACCES:
        case EPERM: return "permission denied";
        default: return std::strerror(errorNumber);
    }
}

std::string whySourceDidNotOpen(const FrameSource& source) {
    if (source.kind == FrameSource::Kind::Camera) {
        return "no such camera, or another program is using it (--camera N picks another)";
    }
    // Handled before stat, which would take the URL for a file path.
    if (isStream(source)) {
        return "the stream did not answer, or sent nothing the video library can decode";
    }
    const bool picture = source.kind == FrameSource::Kind::StillImage;
    struct stat status {};
    if (::stat(source.path.c_str(), &status) != 0) {
        return fileErrorReason(errno);
    }
    if (::access(source.path.c_str(), R_OK) != 0) {
        return fileErrorReason(errno);
    }
    namespace files = velk::utils::files;
    const files::FileKind kind = files::kindOf(source.path);
    if (kind == files::FileKind::Directory) {
        return std::string("a directory, not ") + (picture ? "a picture" : "a video file") +
               " (--output-dir DIR runs every picture and video in it)";
    }
    // Size counts only for a regular file: a pipe can report 0 with data still to come.
    if (kind == files::FileKind::Regular && status.st_size == 0) {
        return "an empty file";
    }
    return picture ? "not a picture format the image library can decode" : "not a format the video library can decode";
}

}  // namespace demo
