#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "demo/report/program_messages.hpp"

namespace {

// Every failure line reads "pose_demo: what failed: why": the layers' "Fail. "
// marker opening the message or one of its ": " parts is not shown, line
// breaks from library texts become spaces, and nothing else changes.
TEST(FailureLine, OneStyleWhateverTheLayer) {
    const struct {
        const char* message;
        const char* line;
    } cases[] = {
        {"cannot open clip.mp4: no such file", "pose_demo: cannot open clip.mp4: no such file\n"},
        {"Fail. Can't read model. The container m.bin could not be deciphered with these keys",
         "pose_demo: Can't read model. The container m.bin could not be deciphered with these keys\n"},
        {"w.mp4: Fail. Can't write w.jsonl: Is a directory", "pose_demo: w.mp4: Can't write w.jsonl: Is a directory\n"},
        {"a.png: cannot read the picture: Fail. nested", "pose_demo: a.png: cannot read the picture: nested\n"},
        // Only a marker that opens a part goes; the same words inside a sentence stay.
        {"the word Fail. stays here", "pose_demo: the word Fail. stays here\n"},
        {"Fail.without a space", "pose_demo: Fail.without a space\n"},
        {"library text\nover two lines \n", "pose_demo: library text over two lines\n"},
        {"", "pose_demo: \n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        demo::reportError(c.message, out);
        EXPECT_EQ(out.str(), c.line) << c.message;
    }
}

TEST(FailureLine, WarningsKeepTheirText) {
    std::ostringstream out;
    demo::reportWarning("key file k is accessible to group or others (mode 0644); chmod 600 it", out);
    EXPECT_EQ(out.str(), "pose_demo: warning: key file k is accessible to group or others (mode 0644); chmod 600 it\n");
}

}  // namespace
