#pragma once

#include <mutex>

namespace demo {

// The program reports each failure in one line of its own; the video and
// image libraries would add lines of theirs (decoder complaints, OpenCV's
// [ERROR] lines). Unless verbose, they are silenced. Call before the first
// capture or writer is opened: the decoder library reads its level then.
void quietLibraryLogging(bool verbose);

// Some library lines bypass every logging switch (libpng's warnings, the
// video backends' complaints while probing a file). While an object of this
// class lives, and quietLibraryLogging silenced the libraries, the standard
// error stream goes nowhere, for every thread: such scopes of different
// threads take turns (see lockStandardError), so each gives back the stream
// it found. The program's own lines are written outside such a scope.
class QuietStandardError {
public:
    QuietStandardError();
    ~QuietStandardError();
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    std::unique_lock<std::recursive_mutex> turn;
    int saved = -1;
};

// Held while the program writes a line of its own on the standard error
// stream: no QuietStandardError scope of another thread is then open to
// swallow it.
std::unique_lock<std::recursive_mutex> lockStandardError();

}  // namespace demo
