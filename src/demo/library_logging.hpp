#pragma once

namespace demo {

// The program reports each failure in one line of its own; the video and
// image libraries would add lines of theirs (decoder complaints, OpenCV's
// [ERROR] lines). Unless verbose, they are silenced. Call before the first
// capture or writer is opened: the decoder library reads its level then.
void quietLibraryLogging(bool verbose);

}  // namespace demo
