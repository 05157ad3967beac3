/*
 * Guards an output written in place with a non-blocking exclusive flock. The lock belongs to the
 * open descriptor, so a writer keeps it for as long as that stays open.
 */
#include "utils/files/output_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velk::utils::files {

const char* const lockedOutputReason = "another run is writing it";

int lockOutput(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return errno;
    }
    if (!S_ISREG(status.st_mode)) {
        return 0;
    }
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
        }
    }
    return 0;
}

bool lockedByAnother(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    // If the path became a pipe since stat, a plain open for reading would wait for a writer;
    // O_NONBLOCK returns at once, and lockOutput checks the type again.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        return false;  // the opening for writing reports it
    }
    const bool locked = lockOutput(descriptor) == EWOULDBLOCK;
    ::close(descriptor);  // releases the lock taken to look
    return locked;
}

}  // namespace velk::utils::files
