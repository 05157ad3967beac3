#pragma once

#include <string>

namespace velk::utils::files {

// Two runs writing one output in place (a live JSON Lines, a video) would
// interleave their bytes. Each run holds an exclusive advisory lock (flock)
// on a regular output while it writes; a second one is refused before it
// truncates anything. Pipes and devices are not locked: there is no content
// to protect.

// The reason a second writer gives: "another run is writing it".
extern const char* const lockedOutputReason;

// True when path is a regular file another process holds such a lock on.
// Opens it for reading only, creates and truncates nothing.
bool lockedByAnother(const std::string& path);

// Takes the lock on an open descriptor of a regular file, at once or not
// at all; returns 0, or EWOULDBLOCK when another process holds it (any other
// failure is the system's errno). A descriptor of anything else gets 0.
int lockOutput(int descriptor);

}  // namespace velk::utils::files
