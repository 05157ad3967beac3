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
// error stream goes nowhere, for every thread; scopes of several threads
// overlap, and the stream comes back when the last one ends. A scope holds
// no lock while it lives: the library call inside may block for good (an
// encoder opening a pipe nobody reads) without holding back the program's
// own lines (see lockStandardError).
class QuietStandardError {
public:
    QuietStandardError();
    ~QuietStandardError();
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    bool active = false;
};

// Held while the program writes a line of its own on the standard error
// stream: the stream is then the real one, even inside QuietStandardError
// scopes of other threads, and lines of different threads do not mix.
// Held only for the writing itself, so a signal's line always gets through.
class StandardErrorTurn {
public:
    StandardErrorTurn();
    ~StandardErrorTurn();
    StandardErrorTurn(const StandardErrorTurn&) = delete;
    StandardErrorTurn& operator=(const StandardErrorTurn&) = delete;
};
inline StandardErrorTurn lockStandardError() { return {}; }

// The descriptor of the standard error stream as the program found it, for
// the signal handler's one line (async-signal-safe: an atomic read).
int programStandardError();

}  // namespace demo
