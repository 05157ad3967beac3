#pragma once

namespace demo {

// The program reports each failure in one line of its own; the video and
// image libraries would add lines of theirs (decoder complaints, OpenCV's
// [ERROR] lines). Unless verbose, they are silenced. Call before the first
// capture or writer is opened: the decoder library reads its level then.
void quietLibraryLogging(bool verbose);

// Some library lines bypass every logging switch (libpng's warnings, the
// video backends' complaints while probing a file). While an object of this
// class lives, and quietLibraryLogging silenced the libraries, the standard
// error stream goes nowhere. Main thread only; the program's own lines are
// written outside such a scope.
class QuietStandardError {
public:
    QuietStandardError();
    ~QuietStandardError();
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    int saved = -1;
};

}  // namespace demo
