// Nothing is lost: whole-program runs of pose_demo and pose_model_tool that are
// interrupted by real signals, name an input as an output, hit a full disk or
// read sources and key files that are not what they seem. Each case checks the
// exit status, the one message line and every file afterwards.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/process.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_lines.hpp"
#include "program_runner.hpp"
#include "scratch_dir.hpp"
#include "shared_paths.hpp"
#include "stream_server.hpp"
#include "test_files.hpp"
#include "video_frames.hpp"

namespace {

namespace fs = boost::filesystem;
namespace bp = boost::process;
using pose_test::ScratchDir;

// Objects at namespace scope are initialised from top to bottom within one source file, and the
// strings below are built from one another. kWork has to stay above kModel and kKeys, and those
// above the command strings further down.
const std::string kWork = E2E_WORK;
const std::string kModel = kWork + "/model.bin";
const std::string kKeys = kWork + "/model.keys";
const std::string kStill = pose_test::mediaPath("img_astronaut_1p.png");
const std::string kClip = pose_test::mediaPath("clip_store_aisle_3p.mp4");
// Number of frames in kClip. Tests use it as the exact count of a whole run and as the upper bound
// of a run cut short, and the warning expected for the cut clip spells out the same 67. Another
// clip means changing all of these together.
constexpr int kClipFrames = 67;

// A shell line run in dir; stderr goes to dir/err.txt. Returns the exit status.
int shell(const ScratchDir& dir, const std::string& line) {
    // Bash is asked for by name because some command lines use PIPESTATUS and process
    // substitution, which a plain sh need not have. The start folder makes relative names in a
    // line refer to the scratch folder, so a test finds its files again through dir.file. The call
    // returns only when the whole line has ended, so the files can be read straight afterwards.
    return bp::system(bp::exe = bp::search_path("bash"), bp::args = {"-c", line}, bp::start_dir = dir.path().string(),
                      bp::std_out > pose_test::emptied(dir.file("out.txt")),
                      bp::std_err > pose_test::emptied(dir.file("err.txt")));
}

// The paths stand in single quotes so that spaces in them survive the shell. The arguments are
// appended as they are, which lets a caller add pipes, redirections and further commands, but also
// means that a caller has to quote its own paths.
std::string demoLine(const std::string& arguments) {
    return std::string("'") + POSE_DEMO_BIN + "' --model '" + kModel + "' --keys '" + kKeys + "' " + arguments;
}

// No model or key option is added here, unlike demoLine, because the sub-commands of the tool take
// different ones.
std::string toolLine(const std::string& arguments) { return std::string("'") + POSE_MODEL_TOOL + "' " + arguments; }

// A text without lines gives an empty string. Comparing the result with "" is how a case states
// that the run printed nothing at all.
std::string lastLine(const std::string& text) {
    const auto lines = pose_test::linesOf(text);
    return lines.empty() ? "" : lines.back();
}

// Also used for videos, models and keys, where two results are compared to show that a file did
// not change.
std::string bytesOf(const std::string& path) { return pose_test::readFileText(path); }

// Every line of a JSON output is a complete record; returns how many.
std::size_t completeJsonLines(const std::string& path) {
    // The raw text is examined before it is parsed, because the missing newline of a last record
    // cut short is no longer visible in a list of parsed records. An empty file passes and counts
    // as zero, so a caller that needs records has to check the number too. The callers use it
    // after the writing run has ended; polls of a file still being written call readJsonLines with
    // true instead.
    const std::string text = bytesOf(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "an unfinished last line in " << path;
    return pose_test::readJsonLines(path).size();
}

// ---------------------------------------------------------------- signals

struct SignalCase {
    // Becomes the last part of the test's name, so it has to be unique within the suite and may
    // hold only letters, digits and underscores. The same holds for the name field of the other
    // case structs.
    const char* name;
    int signal;
};

class InterruptedRun : public ::testing::TestWithParam<SignalCase> {};

// The still is repeated up to a million times, so the run has no end of its own within the test's
// time and what ends it must be the signal. The order is fixed: wait for records, send the signal,
// wait for the exit, and only then read the outputs.
TEST_P(InterruptedRun, FinalisesEveryOutputAndExitsWith128PlusSignal) {
    const SignalCase& c = GetParam();
    ::setenv("POSE_DEMO_BIN", POSE_DEMO_BIN, 0);  // the runner's program
    ScratchDir dir;
    pose_test::DemoProcess demo(dir.path(),
                                {"--no-window", "--model", kModel, "--keys", kKeys, "--image", kStill, "--max-frames",
                                 "1000000", "--output-video", "o.mp4", "--json", "o.jsonl"},
                                false);
    // The wait also ends when the program does. A run that fails at its start is then reported at
    // once by the next assertion, with its stderr, and not after two minutes of polling.
    ASSERT_TRUE(pose_test::waitUntil(
        [&] { return pose_test::readJsonLines(dir.file("o.jsonl"), true).size() >= 3 || demo.finished(); },
        std::chrono::seconds(120)));
    ASSERT_FALSE(demo.finished()) << demo.standardError();
    ASSERT_EQ(::kill(demo.pid(), c.signal), 0);
    ASSERT_TRUE(demo.waitFor(std::chrono::seconds(60)));
    // The program ends by an ordinary exit with the number a shell would show for a death by that
    // signal: 129 for SIGHUP, 130 for SIGINT and 143 for SIGTERM.
    EXPECT_EQ(demo.exitCode(), 128 + c.signal);
    EXPECT_EQ(lastLine(demo.standardError()), "pose_demo: interrupted");
    const std::size_t lines = completeJsonLines(dir.file("o.jsonl"));
    EXPECT_GE(lines, 3u);
    // Equal counts mean that the signal took effect between two frames. A run that stopped between
    // writing a record and its picture would leave the two outputs one apart.
    EXPECT_EQ(pose_test::countFrames(dir.file("o.mp4")), static_cast<int>(lines)) << "the video must be finalised";
}

// The last argument builds the test name from the case, which gives names such as
// Signals/InterruptedRun ending in SIGINT in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRun,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can carry the name of the parameterised fixture because the fixture's tests are
// registered under Signals/InterruptedRun, which is a different suite.
TEST(InterruptedRun, BrokenJsonPipeFinalisesTheVideo) {
    ScratchDir dir;
    // After 200 bytes head exits and closes the only reading end, so a later write of the program
    // hits a pipe without a reader. A pipeline reports the status of its last command, here head;
    // PIPESTATUS[0] passes on the program's own, expected to be 128 + 13 = 141.
    const int status = shell(dir, demoLine("--no-window --output-video o.mp4 --json /dev/stdout '" + kClip +
                                           "' | head -c 200 >/dev/null; exit ${PIPESTATUS[0]}"));
    EXPECT_EQ(status, 128 + SIGPIPE);
    EXPECT_EQ(lastLine(bytesOf(dir.file("err.txt"))), "pose_demo: interrupted");
    const int frames = pose_test::countFrames(dir.file("o.mp4"));
    EXPECT_GE(frames, 1);
    // Fewer frames than the clip has show that the run stopped at the broken pipe and did not go
    // on to the end with its JSON output lost.
    EXPECT_LT(frames, kClipFrames);
}

// ---------------------------------------------------------------- signals while blocked

// What a run is blocked on when the one signal comes.
enum class Blocked {
    // The server process is frozen after some frames have been handled, so the connection stays
    // open but carries nothing more.
    StalledStream,
    // The test holds the reading end open without taking anything, so the pipe fills up and the
    // next write blocks.
    UnreadJsonPipe,
    // The FIFO named as the video has no process at its writing end, so neither data nor an end of
    // file arrives.
    SourcePipeWithoutWriter,
    SourcePipeWriterSendsNothing,  // while the decoder opens it
    StreamStalledWhileOpening,     // a server that takes the connection and never answers
    UnreadVideoPipe,               // --output-video names a FIFO nobody opens
    UnreadPipeAfterLastFrame,      // the frames are done; the output still waits for a reader
};

struct BlockedCase {
    const char* name;
    Blocked blocked;
    // Arguments placed after the model and keys and before whatever the switch adds. In the cases
    // with an output pipe, the word FIFO as a whole argument stands for the path of the pipe,
    // which is not known until the scratch folder exists.
    std::vector<std::string> options;
};

class BlockedRun : public ::testing::TestWithParam<BlockedCase> {};

// Each entry of /proc/PID/fd is a symlink to what the descriptor refers to, so comparing the link
// targets with the path shows whether the process has it open. The overloads with an error code
// are needed because descriptors can close, and the process can end, during the scan; the others
// would throw. The comparison is by text, so path has to be given in the form the kernel reports.
bool holdsOpen(int pid, const std::string& path) {
    boost::system::error_code error;
    for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        if (fs::read_symlink(entry->path(), error) == fs::path(path)) {
            return true;
        }
    }
    return false;
}

int pipeBytes(int descriptor) {
    // Asks how many bytes wait in the pipe without reading any of them. A failed call gives -1,
    // which the comparison with the threshold in blockedNow treats as not yet full.
    int bytes = 0;
    return ::ioctl(descriptor, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// One signal ends the run without a second one, whatever the source or the
// output is blocked on: 128 + N, "interrupted" last, the video finalised,
// no reconnect attempt after the signal. Before, a stalled stream held the
// signal for the decoder's 30 s time-out (and then ended with status 0
// under --reconnect 0), a pipe nobody read or wrote held it for ever.
TEST_P(BlockedRun, OneSignalEndsItWithFinalisedOutputs) {
    const BlockedCase& c = GetParam();
    // Only this kind needs a server that sends real video. The others are built from sockets and
    // pipes and run without ffmpeg.
    if (c.blocked == Blocked::StalledStream && bp::search_path("ffmpeg").empty()) {
        GTEST_SKIP() << "ffmpeg is needed to serve the stream";
    }
    ::setenv("POSE_DEMO_BIN", POSE_DEMO_BIN, 0);
    ScratchDir dir;
    std::vector<std::string> arguments = {"--no-window", "--quiet", "--model", kModel, "--keys", kKeys};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    std::unique_ptr<pose_test::StreamServer> server;
    // True for the kinds where the FIFO is an output. One of their cases uses it for JSON, where
    // the extension plays no part.
    const bool namedPipe = c.blocked == Blocked::UnreadVideoPipe || c.blocked == Blocked::UnreadPipeAfterLastFrame;
    const std::string fifo = dir.file(namedPipe ? "pipe.avi" : "pipe");  // the extension picks the container
    // A value of -1 means that the case opened nothing; the loop after the run closes only the
    // descriptors that were set.
    int pipeReader = -1;
    int silentEnd = -1;  // the writer side of the pipe, or the listening socket, held by the test
    // Everything the run will block on is put in place here, before the program starts, so that no
    // case depends on which of the two is quicker. Each branch adds the source and outputs it
    // needs, except the output pipe kinds, whose options already name them.
    switch (c.blocked) {
        case Blocked::StalledStream: {
            const std::string url = "http://127.0.0.1:" + std::to_string(pose_test::freePort()) + "/live.ts";
            // Owned by the test function, so the server outlives the program's whole run and is
            // still there to be frozen later.
            server = std::make_unique<pose_test::StreamServer>(url);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // listening
            arguments.insert(arguments.end(), {"--json", "o.jsonl", "--output-video", "o.mp4", url});
            break;
        }
        case Blocked::UnreadJsonPipe:
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            // With O_NONBLOCK, opening the reading end returns although no writer exists yet.
            // Without it the call would wait for the program, which is started further down, and
            // the test would hang. Having a reader also lets the program's own open for writing go
            // through, so the run blocks on a full pipe and not on opening it.
            pipeReader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // open, never read
            // A headless still is one frame unless more are asked for.
            arguments.insert(arguments.end(),
                             {"--json", fifo, "--output-video", "o.mp4", "--max-frames", "1000000", "--image", kStill});
            break;
        case Blocked::SourcePipeWithoutWriter:
            // The test opens neither end. This differs from the next case, where a writer is
            // present but silent.
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            arguments.insert(arguments.end(), {"--json", "o.jsonl", "--output-video", "o.mp4", fifo});
            break;
        case Blocked::SourcePipeWriterSendsNothing:
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            // On Linux a FIFO opened for reading and writing does not wait for another process,
            // and the descriptor counts as a writer. The program's reads therefore find neither
            // data nor an end of file for as long as the test keeps it.
            silentEnd = ::open(fifo.c_str(), O_RDWR);  // a writer that never writes
            ASSERT_GE(silentEnd, 0);
            arguments.insert(arguments.end(), {"--json", "o.jsonl", "--output-video", "o.mp4", fifo});
            break;
        case Blocked::UnreadVideoPipe:
        case Blocked::UnreadPipeAfterLastFrame:
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            // Replaces whole elements equal to FIFO and nothing else, so an option value that
            // merely contains those letters stays as it is.
            std::replace(arguments.begin(), arguments.end(), std::string("FIFO"), fifo);
            break;
        case Blocked::StreamStalledWhileOpening: {
            silentEnd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            // The port was left at zero by the initialiser, which asks the kernel for a free one.
            // It is known only after bind, which is why getsockname has to come before the URL is
            // put together.
            ASSERT_EQ(::bind(silentEnd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(silentEnd, 4), 0);  // the kernel takes the connection; nobody answers
            // Overwrites the address with the one really bound. The port comes back in network
            // byte order, hence ntohs in the next step.
            ASSERT_EQ(::getsockname(silentEnd, reinterpret_cast<sockaddr*>(&address), &length), 0);
            const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/live.ts";
            arguments.insert(arguments.end(), {"--json", "o.jsonl", "--output-video", "o.mp4", url});
            break;
        }
    }
    pose_test::DemoProcess demo(dir.path(), arguments, false);
    // Tells whether the run has reached the place where it blocks. Each kind needs its own
    // evidence: records written for the stream, a pipe that has stopped filling, an open
    // descriptor, or, where nothing shows from outside, a fixed pause. Some branches sleep, so one
    // call can take several seconds.
    const auto blockedNow = [&] {
        switch (c.blocked) {
            // Three records show that the stream was opened, decoded and processed, so freezing
            // the server afterwards catches the run in the middle of reading.
            case Blocked::StalledStream: return pose_test::readJsonLines(dir.file("o.jsonl"), true).size() >= 3;
            case Blocked::UnreadJsonPipe: {
                // Full: the bytes waiting stop growing near the pipe's capacity.
                const int before = pipeBytes(pipeReader);
                std::this_thread::sleep_for(std::chrono::seconds(1));
                // Two equal readings one second apart are not enough, since an empty pipe gives 0
                // and 0 while the network still loads. The threshold, half of the usual 64 KiB
                // capacity on Linux, rules that out. A reading of 40000 followed by 52000 is above
                // it but still growing, so the poll goes on.
                return before > 32768 && pipeBytes(pipeReader) == before;
            }
            // A process still waiting inside open has no such entry yet. A match therefore means
            // that the program got past opening the FIFO although nobody writes to it.
            case Blocked::SourcePipeWithoutWriter: return holdsOpen(demo.pid(), fifo);
            case Blocked::SourcePipeWriterSendsNothing:
            case Blocked::StreamStalledWhileOpening:
            case Blocked::UnreadVideoPipe:
            case Blocked::UnreadPipeAfterLastFrame:
                // Inside the decoder's opening once the network is loaded; it would wait there for its time-out.
                std::this_thread::sleep_for(std::chrono::seconds(4));
                return true;
        }
        return false;
    };
    // The check for an early end comes first, so that a run that has already failed is not
    // followed by the sleeps inside blockedNow.
    ASSERT_TRUE(pose_test::waitUntil([&] { return demo.finished() || blockedNow(); }, std::chrono::seconds(180)));
    ASSERT_FALSE(demo.finished()) << demo.standardError();
    if (server) {
        // Freezing the process keeps its connection open. Ending it would close the connection,
        // and the program would see the end of the stream in place of a stall.
        ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the reader is now inside a read that never returns
    }
    ASSERT_EQ(::kill(demo.pid(), SIGINT), 0);
    // Well below the decoder's 30 s time-out; a second signal is never sent.
    ASSERT_TRUE(demo.waitFor(std::chrono::seconds(10))) << "one signal did not end the run";
    // The descriptors may be closed only now that the program has ended. Closing one earlier would
    // give it an end of file, a reset connection or a broken pipe, and the run could end for that
    // reason and not because of the signal.
    for (const int descriptor : {pipeReader, silentEnd}) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
    const std::string errors = demo.standardError();
    EXPECT_EQ(demo.exitCode(), 128 + SIGINT) << errors;
    EXPECT_EQ(lastLine(errors), "pose_demo: interrupted");
    // A frozen source looks like a lost one, so a run that handled the signal too late would first
    // try to connect again and say so.
    EXPECT_EQ(errors.find("reconnect attempt"), std::string::npos) << errors;
    if (c.blocked == Blocked::UnreadVideoPipe || c.blocked == Blocked::UnreadPipeAfterLastFrame) {
        // The check uses lstat so that the name itself is examined. The function returns
        // afterwards because there is no file to count frames in: opening the FIFO for reading
        // would wait for a writer that no longer exists.
        struct stat status {};
        EXPECT_TRUE(::lstat(fifo.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) << "the FIFO must stay";
        return;
    }
    // These sources never delivered a frame, and the outputs are expected to be created only once
    // there is one. Their absence shows that the signal left no empty files behind.
    if (c.blocked == Blocked::SourcePipeWithoutWriter || c.blocked == Blocked::SourcePipeWriterSendsNothing ||
        c.blocked == Blocked::StreamStalledWhileOpening) {
        EXPECT_FALSE(fs::exists(dir.file("o.mp4")));
        EXPECT_FALSE(fs::exists(dir.file("o.jsonl")));
        return;
    }
    // Only the stalled stream and the unread JSON pipe get this far. Both had frames before they
    // blocked, so a finished video must hold at least one.
    const int frames = pose_test::countFrames(dir.file("o.mp4"));
    EXPECT_GE(frames, 1) << "the video must be finalised";
    // In the other kind the records went into the FIFO, so there is no JSON file to compare with
    // the video.
    if (c.blocked == Blocked::StalledStream) {
        EXPECT_EQ(static_cast<int>(completeJsonLines(dir.file("o.jsonl"))), frames);
    }
}

// The stalled stream runs twice, with reconnecting switched off and with the default, because a
// source that stops is handled differently in the two. The cases named after the last frame limit
// the run to one picture or three frames, so what remains is an output waiting for somebody to
// open it.
INSTANTIATE_TEST_SUITE_P(
    Signals, BlockedRun,
    ::testing::Values(BlockedCase{"StalledStreamWithoutReconnect", Blocked::StalledStream, {"--reconnect", "0"}},
                      BlockedCase{"StalledStreamWithReconnect", Blocked::StalledStream, {}},
                      BlockedCase{"JsonPipeNobodyReads", Blocked::UnreadJsonPipe, {}},
                      BlockedCase{"SourcePipeWithoutWriter", Blocked::SourcePipeWithoutWriter, {}},
                      BlockedCase{"SourcePipeWhoseWriterSendsNothing", Blocked::SourcePipeWriterSendsNothing, {}},
                      BlockedCase{"StreamStalledWhileOpening", Blocked::StreamStalledWhileOpening, {}},
                      BlockedCase{"VideoPipeNobodyOpens",
                                  Blocked::UnreadVideoPipe,
                                  {"--json", "o.jsonl", "--output-video", "FIFO", kClip}},
                      BlockedCase{"JsonPipeNobodyOpensAfterTheOnlyPicture",
                                  Blocked::UnreadPipeAfterLastFrame,
                                  {"--json", "FIFO", "--image", kStill}},
                      BlockedCase{"VideoPipeNobodyOpensAfterTheLastFrame",
                                  Blocked::UnreadPipeAfterLastFrame,
                                  {"--output-video", "FIFO", "--max-frames", "3", kClip}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- overwrites

struct OverwriteCase {
    const char* name;
    std::string command;  // run in a folder holding k.keys (a copy of the keys), m.bin and a link to it
    std::string message;  // the one line, after the program name
    std::string guarded;  // the file that must come through unchanged
};

class OverwriteRefused : public ::testing::TestWithParam<OverwriteCase> {};

// The folder offers one file under several names: through a symlink, a hard link, a "./" prefix
// and an entry of a folder. Each command names the same file twice by different spellings. The run
// has to be refused as a usage error, with status 2, and the guarded file has to hold the same
// bytes as before.
TEST_P(OverwriteRefused, IsAUsageErrorNamingBothOptionsAndTouchesNothing) {
    const OverwriteCase& c = GetParam();
    ScratchDir dir;
    // Copies are used so that a run which did overwrite its input would damage the scratch folder
    // only, and not the model and keys the other tests share.
    fs::copy_file(kKeys, dir.file("k.keys"));
    fs::copy_file(kModel, dir.file("m.bin"));
    fs::create_symlink("k.keys", dir.file("link.keys"));
    // A hard link is a second name for the same inode. No resolving of paths reveals it, so the
    // case that dumps to hard.bin passes only if the files themselves are compared.
    fs::create_hard_link(dir.file("m.bin"), dir.file("hard.bin"));
    fs::copy_file(kClip, dir.file("c.mp4"));
    fs::create_symlink("c.mp4", dir.file("v.mp4"));
    // An input folder and an output folder holding the finished outputs of its one clip.
    fs::create_directory(dir.file("FI"));
    fs::copy_file(kClip, dir.file("FI/w.mp4"));
    fs::create_directory(dir.file("CO"));
    // Outputs in a folder take the stem of the input: FI/w.mp4 gives CO/w.jsonl and CO/w.mp4.
    // Creating both beforehand makes the input look finished, which is the state the COCO cases
    // need.
    std::ofstream(dir.file("CO/w.jsonl")) << "{\"frame\":0}\n";
    fs::copy_file(kClip, dir.file("CO/w.mp4"));
    const std::string before = bytesOf(dir.file(c.guarded));
    const int status = shell(dir, c.command);
    EXPECT_EQ(status, 2) << bytesOf(dir.file("err.txt"));
    // The text is searched for anywhere in stderr, because a usage error can be followed by
    // another line, such as the hint to try --help.
    EXPECT_NE(bytesOf(dir.file("err.txt")).find(c.message), std::string::npos) << bytesOf(dir.file("err.txt"));
    EXPECT_EQ(bytesOf(dir.file(c.guarded)), before);
}

// Uses the short names of the copies in the scratch folder, unlike demoLine with its full paths,
// so that an output option can name the same model or key file in another spelling.
const std::string kDemo = std::string("'") + POSE_DEMO_BIN + "' --no-window --model m.bin --keys k.keys ";
const std::string kTool = std::string("'") + POSE_MODEL_TOOL + "' ";
// Starts with a space so that it can follow a sub-command directly; kPack and the tool's cases
// rely on this.
const std::string kIr = " --xml '" + pose_test::irXml() + "' --bin '" + pose_test::irBin() + "'";

// For the chain of links, L1.mp4 points to FI/../L2 and L2 points to j.jsonl, which does not
// exist. A video written through L1.mp4 would create j.jsonl, the JSON output, so the clash shows
// only when each link is followed by hand to its missing end. Where neither of the clashing names
// is an existing file, k.keys serves as the guarded file, since the check needs one to compare.
INSTANTIATE_TEST_SUITE_P(
    Outputs, OverwriteRefused,
    ::testing::Values(
        OverwriteCase{"JsonOverKeysThroughSymlink", kDemo + "--json link.keys '" + kClip + "'",
                      "--json and --keys name the same file", "k.keys"},
        OverwriteCase{"VideoOverSourceThroughSymlink", kDemo + "--output-video v.mp4 c.mp4",
                      "--output-video and the video file name the same file", "c.mp4"},
        OverwriteCase{"JsonOverModelWithDotSlash", kDemo + "--json ./m.bin '" + kClip + "'",
                      "--json and --model name the same file", "m.bin"},
        OverwriteCase{"JsonEqualsVideo", kDemo + "--json o.mp4 --output-video ./o.mp4 '" + kClip + "'",
                      "--json and --output-video name the same file", "k.keys"},
        // The dangling link names the file writing through it creates: the video's.
        OverwriteCase{"JsonThroughADanglingSymlinkToTheVideo",
                      "ln -s o.mp4 L && " + kDemo + "--json L --output-video o.mp4 '" + kClip + "'",
                      "--json and --output-video name the same file", "k.keys"},
        OverwriteCase{"VideoThroughADanglingSymlinkChainToTheJson",
                      "ln -s FI/../L2 L1.mp4 && ln -s j.jsonl L2 && " + kDemo +
                          "--json j.jsonl --output-video L1.mp4 '" + kClip + "'",
                      "name the same file", "k.keys"},
        OverwriteCase{"PackOverKeys", kTool + "pack --keys k.keys" + kIr + " --out ./link.keys",
                      "--out and --keys name the same file", "k.keys"},
        OverwriteCase{"PackSeparateSameOutputs",
                      kTool + "pack-separate --keys k.keys" + kIr + " --out-xml a.enc --out-bin ./a.enc",
                      "--out-bin and --out-xml name the same file", "k.keys"},
        OverwriteCase{"CheckDumpOverModel", kTool + "check --keys k.keys --model m.bin --dump hard.bin",
                      "--dump and --model name the same file", "m.bin"},
        OverwriteCase{"CocoJsonOverAFileOfAnInputFolder", kDemo + "--output-dir FO --coco-json FI/w.mp4 FI",
                      "--coco-json and the input name the same file (FI/w.mp4)", "FI/w.mp4"},
        OverwriteCase{"CocoJsonOverAFinishedJsonLines", kDemo + "--output-dir CO --coco-json CO/w.jsonl FI",
                      "--coco-json and the output of FI/w.mp4 name the same file (CO/w.jsonl)", "CO/w.jsonl"},
        OverwriteCase{"CocoJsonOverAFinishedVideo", kDemo + "--output-dir CO --output-video --coco-json ./CO/w.mp4 FI",
                      "--coco-json and the output of FI/w.mp4 name the same file", "CO/w.mp4"},
        OverwriteCase{"OutputFolderIsAnInputFolder", kDemo + "--output-dir ./CO --output-video CO FI",
                      "--output-dir ./CO is also an input folder (CO)", "CO/w.mp4"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- write failures

// A 300 KB file system that a few frames fill up; skipped where none can be mounted.
class FullDisk : public ::testing::Test {
protected:
    // A skip inside SetUp also keeps the test body from running, so nothing writes to a folder
    // that has no size limit.
    void SetUp() override {
        if (::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=300k") != 0) {
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
        }
        mounted = true;
    }
    // Runs even when SetUp skipped the test, hence the flag. The file system has to be unmounted
    // here, before the members are destroyed, while the mount point still belongs to the test.
    void TearDown() override {
        if (mounted) {
            ::umount(small.path().c_str());
        }
    }
    // Lies on the ordinary disk and is the working folder of the commands, so stderr and the
    // outputs that must succeed have room while those in small run out of it.
    ScratchDir dir;
    ScratchDir small;
    bool mounted = false;
};

TEST_F(FullDisk, IncompleteVideoIsAFailureAndTheJsonIsStillComplete) {
    // The two containers are written in different ways, so a full disk can show itself at
    // different moments. Both have to end in the same kind of failure.
    for (const char* name : {"o.mp4", "o.avi"}) {
        const std::string video = small.file(name);
        const int status = shell(dir, demoLine("--no-window --quiet --max-frames 40 --json o.jsonl --output-video '" +
                                               video + "' '" + kClip + "'"));
        EXPECT_EQ(status, 1) << name;
        // Only the beginning is compared, up to the colon after the file name, so the reason that
        // follows may differ between the containers.
        EXPECT_EQ(lastLine(bytesOf(dir.file("err.txt"))).rfind("pose_demo: cannot write " + video + ": ", 0), 0u)
            << bytesOf(dir.file("err.txt"));
        // The failing video does not shorten the run: all 40 records asked for are there.
        EXPECT_EQ(completeJsonLines(dir.file("o.jsonl")), 40u);
        // Frees the file system for the next container, which would otherwise start on a full
        // disk.
        fs::remove(video);
    }
}

TEST_F(FullDisk, ToolLeavesNoPartialFile) {
    fs::copy_file(kKeys, dir.file("k.keys"));
    // Both ways of packing are tried, one file and two, since each has to clean up after itself.
    const std::vector<std::string> commands = {
        toolLine("pack --keys k.keys" + kIr + " --out '" + small.file("model.bin") + "'"),
        toolLine("pack-separate --keys k.keys" + kIr + " --out-xml '" + small.file("a") + "' --out-bin '" +
                 small.file("b") + "'"),
    };
    for (const std::string& command : commands) {
        EXPECT_EQ(shell(dir, command), 1) << command;
        // This is the system's own text for the error, so finding it shows that the reason was
        // passed on and not replaced by a general message.
        EXPECT_NE(bytesOf(dir.file("err.txt")).find("No space left on device"), std::string::npos)
            << bytesOf(dir.file("err.txt"));
        EXPECT_FALSE(fs::exists(small.file("model.bin")));
        EXPECT_FALSE(fs::exists(small.file("b")));
        // Goes through what is really in the folder and not a list of expected names, so a working
        // file with a random ending is found as well.
        for (const auto& entry : fs::directory_iterator(small.path().string())) {
            EXPECT_EQ(entry.path().filename().string().find("partial"), std::string::npos) << entry.path();
        }
    }
}

TEST_F(FullDisk, JsonLinesKeepOnlyWholeRecordsAndSayWhy) {
    // Leave room for a few records only.
    std::ofstream(small.file("filler"), std::ios::binary) << std::string(280 * 1024, 'x');
    const std::string json = small.file("j.jsonl");
    EXPECT_EQ(shell(dir, demoLine("--no-window --json '" + json + "' '" + kClip + "'")), 1);
    EXPECT_EQ(lastLine(bytesOf(dir.file("err.txt"))), "pose_demo: cannot write " + json + ": No space left on device");
    const std::size_t lines = completeJsonLines(json);
    // The two bounds together say that the records which fitted were kept and that the disk did
    // fill up. Without the upper one, a file system with too much room would go unnoticed.
    EXPECT_GT(lines, 0u);
    EXPECT_LT(lines, static_cast<std::size_t>(kClipFrames));
}

// The failure lines of outputs that are written under temporary names give
// the outputs' own names and the system's reason; before, a many-inputs run
// named ".c.partial-XXXXXX.mp4" and the COCO results gave no reason.
TEST_F(FullDisk, FailureLinesNameTheOutputAndTheReason) {
    fs::copy_file(kClip, dir.file("c.mp4"));
    const std::string out = small.file("out");
    const struct {
        const char* what;
        std::string options;
        // Compared as a prefix. The line for many inputs stops at "/c.", so it holds whether the
        // video or the JSON file is the first to find the disk full.
        std::string line;
    } cases[] = {
        {"many inputs", "--output-dir '" + out + "' --output-video --max-frames 40 c.mp4",
         "pose_demo: c.mp4: cannot write " + out + "/c."},
        {"COCO results", "--max-frames 40 --coco-json '" + small.file("r.json") + "' c.mp4",
         "pose_demo: cannot write " + small.file("r.json") + ": No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The COCO results are small, so 290 of the 300 KiB are filled first and about 10 remain.
        // The other case gets an empty filler, because its video fills the disk by itself.
        std::ofstream(small.file("filler"), std::ios::binary) << std::string(c.what[0] == 'C' ? 290 * 1024 : 0, 'x');
        EXPECT_EQ(shell(dir, demoLine("--no-window --quiet " + c.options)), 1);
        const std::string errors = bytesOf(dir.file("err.txt"));
        EXPECT_EQ(lastLine(errors).rfind(c.line, 0), 0u) << errors;
        EXPECT_EQ(errors.find("partial"), std::string::npos) << errors;
        // Each case has to start on an empty file system, so both the outputs and the filler go.
        fs::remove_all(out);
        fs::remove(small.file("filler"));
        fs::remove(dir.file("err.txt"));  // the next run's redirection does not truncate it
    }
}

TEST(WriteFailure, JsonToAFullDeviceIsReported) {
    ScratchDir dir;
    // Every write to this device fails as if the disk were full. It shows the same failure as the
    // tests above without mounting anything, so it also runs without root.
    EXPECT_EQ(shell(dir, demoLine("--no-window --max-frames 2 --json /dev/full '" + kClip + "'")), 1);
    EXPECT_EQ(lastLine(bytesOf(dir.file("err.txt"))), "pose_demo: cannot write /dev/full: No space left on device");
}

// ---------------------------------------------------------------- sources and displays

struct SourceCase {
    const char* name;
    std::size_t bytesKept;  // of the clip; 0 = whole
    // Placed in front of the program on the shell line, so it can be an env command that removes
    // variables. An empty value leaves only a space.
    std::string environment;
    std::string options;
    int status;
    // An empty string demands that the run printed nothing to stderr.
    std::string line;  // the last stderr line
    int videoFrames;   // -1: no video file may exist
};

class SourceEnd : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceEnd, EndsWithTheRightStatusLineAndOutputs) {
    const SourceCase& c = GetParam();
    ScratchDir dir;
    const std::string clip = dir.file("clip.mp4");
    std::string bytes = bytesOf(kClip);
    // Zero stands for the whole clip, so it must not reach resize, which would empty the data.
    if (c.bytesKept != 0) {
        bytes.resize(c.bytesKept);
    }
    // The temporary stream closes the file at the end of the statement, before the shell line
    // reads it.
    std::ofstream(clip, std::ios::binary) << bytes;
    // --quiet: on a slow machine the plain progress line would come last.
    const int status =
        shell(dir, c.environment + " " + demoLine(c.options + " --quiet --output-video o.mp4 --json o.jsonl clip.mp4"));
    EXPECT_EQ(status, c.status) << bytesOf(dir.file("err.txt"));
    EXPECT_EQ(lastLine(bytesOf(dir.file("err.txt"))), c.line);
    // A run that never had a frame must not leave empty outputs that could be taken for results.
    // Both names are checked because the two outputs are created separately.
    if (c.videoFrames < 0) {
        EXPECT_FALSE(fs::exists(dir.file("o.mp4")));
        EXPECT_FALSE(fs::exists(dir.file("o.jsonl")));
    } else {
        EXPECT_EQ(pose_test::countFrames(dir.file("o.mp4")), c.videoFrames);
        EXPECT_EQ(completeJsonLines(dir.file("o.jsonl")), static_cast<std::size_t>(c.videoFrames));
    }
}

// The first 4000 bytes of the clip hold no frame that can be decoded, which is a failure. The
// first 215000 hold 25 of the 67, which counts as a success with a warning, and the outputs then
// hold exactly those 25. The case without a display unsets all three variables that could lead to
// a window system.
INSTANTIATE_TEST_SUITE_P(
    Sources, SourceEnd,
    ::testing::Values(
        SourceCase{"NoDisplay", 0, "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", "", 1,
                   "pose_demo: no display available; use --no-window for a headless run", -1},
        SourceCase{"NoFrameAtAll", 4000, "", "--no-window", 1, "pose_demo: no frame could be read from clip.mp4", -1},
        SourceCase{"CutInHalf", 215000, "", "--no-window", 0,
                   "pose_demo: warning: clip.mp4 ended after 25 of the 67 frames its header announces (a cut or "
                   "damaged file?)",
                   25},
        SourceCase{"Whole", 0, "", "--no-window", 0, "", kClipFrames}),
    [](const auto& info) { return std::string(info.param.name); });

// Clips of two picture sizes joined without re-encoding: the video library
// keeps the first size and returns the last picture it could convert for the
// rest of the file. The run ends there with a warning, the outputs finalised,
// instead of reporting the people of a stale picture.
TEST(SourceEnd, PictureSizeChangeMidStreamEndsWithAWarning) {
    ScratchDir dir;
    std::ofstream(dir.file("list.txt")) << "file '" << kClip << "'\nfile '"
                                        << pose_test::mediaPath("neg_clip_parking_cars.mp4") << "'\n";
    // Copying the streams keeps each clip's own picture size, which is the point of the test;
    // encoding them again would bring both to one size. The option -safe 0 lets the list name
    // files by paths ffmpeg would otherwise reject.
    ASSERT_EQ(shell(dir, "ffmpeg -v error -y -safe 0 -f concat -i list.txt -c copy joined.mp4"), 0)
        << bytesOf(dir.file("err.txt"));
    // Checks the precondition. If the library stopped at the change by itself, the file would look
    // like an ordinary shorter clip and the rest of the test would prove nothing.
    ASSERT_GT(pose_test::countFrames(dir.file("joined.mp4")), kClipFrames) << "the library reads on past the change";

    // --quiet: on a slow machine the plain progress line would come last.
    const int status = shell(dir, demoLine("--no-window --quiet --output-video o.mp4 --json o.jsonl joined.mp4"));
    const std::string errors = bytesOf(dir.file("err.txt"));
    EXPECT_EQ(status, 0) << errors;
    const std::size_t lines = completeJsonLines(dir.file("o.jsonl"));
    // The frame number in the warning is built from the number of JSON records, so the message and
    // the output have to agree wherever exactly the run stopped.
    EXPECT_EQ(lastLine(errors), "pose_demo: warning: joined.mp4 could not be decoded after frame " +
                                    std::to_string(lines) +
                                    " (its picture size changes mid-stream?); the rest of the file is left out");
    EXPECT_LE(lines, static_cast<std::size_t>(kClipFrames)) << "no frame of the second clip may be reported";
    // A few frames may be lost around the change, so 63 to 67 records are accepted.
    EXPECT_GE(lines, static_cast<std::size_t>(kClipFrames - 4));
    EXPECT_EQ(pose_test::countFrames(dir.file("o.mp4")), static_cast<int>(lines));
}

// ---------------------------------------------------------------- key and model files

struct KeyCase {
    const char* name;
    std::string command;  // run in a folder holding open.keys (mode 0644), a FIFO and a directory
    int status;
    std::string line;
};

class KeyAndModelFiles : public ::testing::TestWithParam<KeyCase> {};

// Covers key and model files given as pipes, folders, missing names and wrong contents. Each run
// needs the expected status and last line, and in no case may the message quote anything from the
// key file.
TEST_P(KeyAndModelFiles, GiveOneClearLineAndNeverHang) {
    const KeyCase& c = GetParam();
    ScratchDir dir;
    fs::copy_file(kKeys, dir.file("open.keys"));
    ::chmod(dir.file("open.keys").c_str(), 0644);
    // Nobody writes to this FIFO, so a program that simply opened it for reading would wait
    // without end. The type has to be found out before the file is opened in the ordinary way.
    ASSERT_EQ(::mkfifo(dir.file("fifo.bin").c_str(), 0600), 0);
    fs::create_directory(dir.file("folder.bin"));
    // A description with no weights file beside it, for the case where the network cannot be
    // completed.
    std::ofstream(dir.file("weightless.xml")) << "<?xml version=\"1.0\"?>\n<net name=\"x\" version=\"7\">";
    // The time limit covers the first command of the line. If it has to end that command, the
    // status is 124, which no case expects, so a hang shows up as a failure.
    const int status = shell(dir, "timeout 60 " + c.command);
    EXPECT_EQ(status, c.status) << bytesOf(dir.file("err.txt"));
    const std::string errors = bytesOf(dir.file("err.txt"));
    EXPECT_EQ(lastLine(errors).rfind(c.line, 0), 0u) << errors;
    // No key material, not even its first digits, in any message.
    const std::string keys = bytesOf(kKeys);
    // In the key file a value follows the word "zip" and a space. Four characters are skipped to
    // get past them, and the next 16 serve as a sample that must not appear in any message.
    const std::string firstKey = keys.substr(keys.find("zip ") + 4, 16);
    EXPECT_EQ(errors.find(firstKey), std::string::npos);
}

// Starts with a space so that it can be appended to any command, and limits the run to one frame,
// as most cases care only about what happens around loading.
const std::string kOneFrame = " --no-window --max-frames 1 --image '" + kStill + "'";

// The cases that should succeed print "done" to stderr after the program, joined by &&. The last
// line is then known for a success too, and the same check serves both outcomes. Keys arriving
// through standard input or process substitution cannot be read twice or measured beforehand,
// unlike a file on disk.
INSTANTIATE_TEST_SUITE_P(
    Files, KeyAndModelFiles,
    ::testing::Values(
        KeyCase{"KeysThroughStdin",
                std::string("'") + POSE_DEMO_BIN + "' --model '" + kModel + "' --keys /dev/stdin" + kOneFrame + " < '" +
                    kKeys + "' && echo done >&2",
                0, "done"},
        KeyCase{"KeysThroughProcessSubstitution",
                std::string("'") + POSE_DEMO_BIN + "' --model '" + kModel + "' --keys <(cat '" + kKeys + "')" +
                    kOneFrame + " && echo done >&2",
                0, "done"},
        KeyCase{"ModelIsAFifo", std::string("'") + POSE_DEMO_BIN + "' --model fifo.bin --keys open.keys" + kOneFrame, 1,
                "pose_demo: Model file \"fifo.bin\" is a pipe (FIFO), not a model file"},
        KeyCase{"ModelIsADirectory",
                std::string("'") + POSE_DEMO_BIN + "' --model folder.bin --keys open.keys" + kOneFrame, 1,
                "pose_demo: Model file \"folder.bin\" is a directory, not a model file"},
        KeyCase{"WeightsAreAFifo",
                std::string("'") + POSE_DEMO_BIN + "' --model '" + kModel + "' --weights fifo.bin --keys open.keys" +
                    kOneFrame,
                1, "pose_demo: Weights file \"fifo.bin\" is a pipe (FIFO), not a model file"},
        KeyCase{"ModelMissing", std::string("'") + POSE_DEMO_BIN + "' --model absent.bin --keys open.keys" + kOneFrame,
                1, "pose_demo: Model file \"absent.bin\" does not exist"},
        KeyCase{"WrongKeys",
                std::string("'") + POSE_MODEL_TOOL + "' keygen other.keys >/dev/null && '" + POSE_DEMO_BIN +
                    "' --model '" + kModel + "' --keys other.keys" + kOneFrame,
                1, "pose_demo: Can't read model. The container " + kModel + " could not be deciphered with these keys"},
        KeyCase{"RandomBytesAsModel",
                "head -c 4096 /dev/urandom >random.bin && '" + std::string(POSE_DEMO_BIN) +
                    "' --model random.bin --keys open.keys" + kOneFrame,
                1,
                "pose_demo: Can't read model. The container random.bin could not be deciphered "
                "with these keys"},
        KeyCase{
            "CheckWithWrongKeys",
            std::string("'") + POSE_MODEL_TOOL + "' keygen other.keys >/dev/null && '" + POSE_MODEL_TOOL +
                "' check --model '" + kModel + "' --keys other.keys",
            1,
            "pose_model_tool: Can't read model. The container " + kModel + " could not be deciphered with these keys"},
        // --weights beside a plain description is the file read, never ignored.
        KeyCase{"PlainNetworkWithAMissingWeightsFile",
                std::string("'") + POSE_DEMO_BIN + "' --model '" + pose_test::irXml() + "' --weights absent.bin" +
                    kOneFrame,
                1, "pose_demo: Can't read the plain network: ie_core_read_network: cannot open"},
        KeyCase{"PlainNetworkWithItsWeightsElsewhere",
                "cp '" + pose_test::irXml() + "' net.xml && '" + std::string(POSE_DEMO_BIN) +
                    "' --model net.xml --weights '" + pose_test::irBin() + "'" + kOneFrame + " && echo done >&2",
                0, "done"},
        KeyCase{"PlainNetworkWithoutWeights", std::string("'") + POSE_DEMO_BIN + "' --model weightless.xml" + kOneFrame,
                1, "pose_demo: Can't read the plain network: ie_core_read_network: cannot open"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyFileMode, WarningNamesTheFileAndItsMode) {
    ScratchDir dir;
    fs::copy_file(kKeys, dir.file("open.keys"));
    ::chmod(dir.file("open.keys").c_str(), 0644);
    EXPECT_EQ(shell(dir, std::string("'") + POSE_DEMO_BIN + "' --model '" + kModel + "' --keys open.keys" + kOneFrame),
              0);
    // Compares all of stderr and not its last line, so the warning has to appear exactly once and
    // alone.
    EXPECT_EQ(pose_test::linesOf(bytesOf(dir.file("err.txt"))),
              std::vector<std::string>{
                  "pose_demo: warning: key file open.keys is accessible to group or others (mode 0644); chmod 600 it"});
}

// ---------------------------------------------------------------- the whole of stderr

struct MessageCase {
    const char* name;
    std::string command;
    int status;
    std::vector<std::string> lines;  // every line on stderr
};

class Messages : public ::testing::TestWithParam<MessageCase> {};

// Stricter than the checks of the last line above: an extra warning, a repeated line or a
// library's own output makes the case fail.
TEST_P(Messages, AreTheOnlyLinesOnStderr) {
    const MessageCase& c = GetParam();
    ScratchDir dir;
    EXPECT_EQ(shell(dir, "timeout 120 " + c.command), c.status);
    EXPECT_EQ(pose_test::linesOf(bytesOf(dir.file("err.txt"))), c.lines);
}

// Follows the error in the usage errors of pose_demo expected below, so each of those cases lists
// two lines.
const std::string kTryHelp = "Try 'pose_demo --help'.";
// A shell line that runs command and keeps the first `lines` lines of its stderr and its status. The lines
// are read from a file, not a pipe: a reader that stopped early would end the program by SIGPIPE.
std::string firstLinesOfStderr(const std::string& command, int lines) {
    // The status has to be saved directly after the command, because head sets a new one. It is
    // handed back at the end, so the caller sees the program's status and not that of head. For
    // example, with lines = 1 only the error stays and the usage text after it is dropped.
    return command + " 2>all-err.txt >/dev/null; status=$?; head -n " + std::to_string(lines) +
           " all-err.txt >&2; exit $status";
}

// The folder of these runs is empty, so a.png and b.png do not exist. That status 2 and the usage
// message come back all the same shows that the command line is judged before any input is opened.
// The two abbreviated options must be refused and not completed to --json and --output-dir.
INSTANTIATE_TEST_SUITE_P(
    Demo, Messages,
    ::testing::Values(
        // OpenMP would print its own line about the value before the program starts.
        MessageCase{"UnknownWaitPolicy",
                    "env OMP_WAIT_POLICY=bogus " + demoLine(kOneFrame),
                    0,
                    {"pose_demo: warning: OMP_WAIT_POLICY is neither active nor passive; the engine's threads wait "
                     "passively"}},
        MessageCase{"ReconnectOnAPicture",
                    demoLine("--reconnect 2" + kOneFrame),
                    0,
                    {"pose_demo: warning: --reconnect has no effect on files, pictures and cameras"}},
        MessageCase{"TrackMemoryWithoutItsTracker",
                    demoLine("--track-memory 4" + kOneFrame),
                    0,
                    {"pose_demo: warning: --track-memory has no effect without --tracker memory"}},
        MessageCase{"AbbreviatedOption",
                    demoLine("--js o.jsonl" + kOneFrame),
                    2,
                    {"pose_demo: unrecognised option '--js'", kTryHelp}},
        MessageCase{"AbbreviatedOutputDir",
                    demoLine("--no-window --output-d out a.png b.png"),
                    2,
                    {"pose_demo: unrecognised option '--output-d'", kTryHelp}},
        MessageCase{
            "ExtraInputsWithoutOutputDir",
            demoLine("--no-window a.png b.png"),
            2,
            {"pose_demo: one input without --output-dir, got 2 (give --output-dir DIR for many inputs)", kTryHelp}},
        // Unfinished outputs are made beside their final names: the temporary folder is never needed.
        MessageCase{"UnusableTemporaryFolderIsNotNeeded",
                    "env TMPDIR=/nonexistent " +
                        demoLine("--no-window --quiet --output-dir out --output-video '" + kStill + "'"),
                    0,
                    {}},
        MessageCase{"ScaleTooSmall",
                    demoLine("--scale 1e-9" + kOneFrame),
                    2,
                    {"pose_demo: --scale must be from 0.05 to 5", kTryHelp}},
        MessageCase{"ScaleTheEngineCannotTake",
                    demoLine("--scale 6" + kOneFrame),
                    2,
                    {"pose_demo: --scale must be from 0.05 to 5", kTryHelp}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every failure line: the program, what failed, why, and what to do where that is plain.
const std::string kModelAdvice =
    "name the packed model with --model PATH and its key file with --keys PATH or POSE_MODEL_KEYS "
    "(scripts/demo.sh makes build/model.bin and build/model.keys)";
// Removes a key file setting inherited from the caller's environment, which would otherwise change
// the outcome of the cases that give no --keys.
const std::string kNoKeys = "env -u POSE_MODEL_KEYS ";
// Creates a file that exists, is not empty and has a video's extension but no usable content, so
// the decoder has to be the one that rejects it.
const std::string kGarbage = "head -c 3000 /dev/urandom >garbage.mp4 && ";

// The first case names no model, so the message shows the default model.bin, looked up in the
// empty scratch folder. The paths that cannot be opened differ in kind, whether missing, empty, a
// folder, undecodable or below something that is not a folder, and each has to name its own
// reason. With many inputs every failing one gets a line, in the order given.
INSTANTIATE_TEST_SUITE_P(
    FailureLines, Messages,
    ::testing::Values(
        MessageCase{"ModelMissing",
                    kNoKeys + "'" + POSE_DEMO_BIN + "' --no-window clip.mp4",
                    1,
                    {"pose_demo: Model file \"model.bin\" does not exist; " + kModelAdvice}},
        MessageCase{"ModelMissingOnCheck",
                    kNoKeys + toolLine("check --model absent.bin"),
                    1,
                    {"pose_model_tool: Model file \"absent.bin\" does not exist; " + kModelAdvice}},
        MessageCase{"NoKeyFile",
                    kNoKeys + "'" + POSE_DEMO_BIN + "' --model '" + kModel + "'" + kOneFrame,
                    1,
                    {"pose_demo: The model is enciphered and no key file is given: pass --keys PATH or set "
                     "POSE_MODEL_KEYS"}},
        MessageCase{"WrongKeys",
                    toolLine("keygen other.keys") + " >/dev/null && '" + POSE_DEMO_BIN + "' --model '" + kModel +
                        "' --keys other.keys" + kOneFrame,
                    1,
                    {"pose_demo: Can't read model. The container " + kModel +
                     " could not be deciphered with these keys; give the key file the model was packed with "
                     "(--keys PATH or POSE_MODEL_KEYS)"}},
        MessageCase{
            "VideoMissing", demoLine("--no-window nosuch.mp4"), 1, {"pose_demo: cannot open nosuch.mp4: no such file"}},
        MessageCase{"VideoInAFolderThatIsAFile",
                    kGarbage + demoLine("--no-window garbage.mp4/clip.mp4"),
                    1,
                    {"pose_demo: cannot open garbage.mp4/clip.mp4: no such file"}},
        MessageCase{"VideoNotDecodable",
                    kGarbage + demoLine("--no-window garbage.mp4"),
                    1,
                    {"pose_demo: cannot open garbage.mp4: not a format the video library can decode"}},
        MessageCase{"VideoEmpty",
                    "touch empty.mp4 && " + demoLine("--no-window empty.mp4"),
                    1,
                    {"pose_demo: cannot open empty.mp4: an empty file"}},
        MessageCase{"VideoIsAFolder",
                    "mkdir clips && " + demoLine("--no-window clips"),
                    1,
                    {"pose_demo: cannot open clips: a directory, not a video file (--output-dir DIR runs every "
                     "picture and video in it)"}},
        MessageCase{"PictureMissing",
                    demoLine("--no-window --image nosuch.png"),
                    1,
                    {"pose_demo: cannot open nosuch.png: no such file"}},
        MessageCase{"PictureNotDecodable",
                    kGarbage + demoLine("--no-window --image garbage.mp4"),
                    1,
                    {"pose_demo: cannot open garbage.mp4: not a picture format the image library can decode"}},
        MessageCase{"CameraMissing",
                    demoLine("--no-window --camera 63"),
                    1,
                    {"pose_demo: cannot open camera 63: no such camera, or another program is using it (--camera N "
                     "picks another)"}},
        MessageCase{"ManyInputsEachWithItsReason",
                    kGarbage + demoLine("--no-window --quiet --output-dir out garbage.mp4 nosuch.png"),
                    1,
                    {"pose_demo: garbage.mp4: cannot open the video: not a format the video library can decode",
                     "pose_demo: nosuch.png: cannot read the picture: no such file"}},
        MessageCase{"ToolUnknownCommand",
                    firstLinesOfStderr(toolLine("frob"), 1),
                    2,
                    {"pose_model_tool: unknown command frob"}},
        MessageCase{"ToolUnknownOption",
                    firstLinesOfStderr(toolLine("check --mod x"), 2),
                    2,
                    {"pose_model_tool: unknown option --mod",
                     "usage: pose_model_tool check [--keys KEYFILE] --model PATH [--weights PATH] [--image PICTURE] "
                     "[--dump FILE]"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The commands run in a scratch folder, so the scripts are named through the source folder and not
// relative to the current one.
const std::string kScripts = std::string(POSE_SOURCE_DIR) + "/scripts/";

// Every command and sub-command answers --help with its own usage on stdout and status 0.
struct HelpCase {
    const char* name;
    std::string command;
    std::string firstLine;
};

class Help : public ::testing::TestWithParam<HelpCase> {};

// Help is a requested answer and not an error, so it has to go to standard output with status 0
// and leave stderr empty. Only the first line is compared, which lets the list of options below it
// change freely.
TEST_P(Help, PrintsItsOwnUsageAndSucceeds) {
    const HelpCase& c = GetParam();
    ScratchDir dir;
    EXPECT_EQ(shell(dir, c.command), 0) << bytesOf(dir.file("err.txt"));
    const auto lines = pose_test::linesOf(bytesOf(dir.file("out.txt")));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.firstLine);
    EXPECT_EQ(bytesOf(dir.file("err.txt")), "");
}

// The check case names a model that does not exist and still has to succeed, which shows that
// --help is answered before the other options are acted on.
INSTANTIATE_TEST_SUITE_P(
    Commands, Help,
    ::testing::Values(
        HelpCase{"Demo", std::string("'") + POSE_DEMO_BIN + "' --help", "Usage: pose_demo [options] [--] [VIDEO]"},
        HelpCase{"Tool", toolLine("--help"), "usage:"},
        HelpCase{"Keygen", toolLine("keygen --help"), "usage: pose_model_tool keygen KEYFILE"},
        HelpCase{"Pack", toolLine("pack -h"),
                 "usage: pose_model_tool pack --keys KEYFILE --xml NET.xml --bin NET.bin --out model.bin "
                 "[--reverse-input-channels]"},
        HelpCase{"PackSeparate", toolLine("pack-separate --help"),
                 "usage: pose_model_tool pack-separate --keys KEYFILE --xml NET.xml --bin NET.bin --out-xml A "
                 "--out-bin B"},
        HelpCase{"CheckAmongOtherOptions", toolLine("check --model nosuch.bin --help"),
                 "usage: pose_model_tool check [--keys KEYFILE] --model PATH [--weights PATH] [--image PICTURE] "
                 "[--dump FILE]"},
        // The scripts answer before they install or build anything.
        HelpCase{"DemoScript", kScripts + "demo.sh --help", "usage: scripts/demo.sh [VIDEO] [pose_demo options...]"},
        HelpCase{"TestScript", kScripts + "test.sh -h", "usage: scripts/test.sh [--cluster]"},
        HelpCase{"InstallScript", kScripts + "install-deps.sh --help", "usage: scripts/install-deps.sh [--cluster]"},
        HelpCase{"BenchScript", kScripts + "bench.sh --help", "usage: scripts/bench.sh [Google Benchmark options...]"},
        HelpCase{"MemoryTableScript", kScripts + "memory-table.sh --help",
                 "usage: scripts/memory-table.sh [POSE_DEMO]"},
        HelpCase{"SubmitScript", kScripts + "slurm/submit.sh --help",
                 "usage: scripts/slurm/submit.sh LIST OUTDIR [--tasks N] [--cpus N] [--wait] [-- pose_demo "
                 "options]"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- pose_model_tool input checks

struct ToolCase {
    const char* name;
    std::string command;  // in a folder with k.keys, notes.txt, short.bin and cut.xml (half of each)
    std::string message;
};

class ToolRefuses : public ::testing::TestWithParam<ToolCase> {};

// Packing has to stop before an unusable network becomes a container that fails only when it is
// loaded. Each case gives one bad part beside a good one, so the message can be traced to that
// part.
TEST_P(ToolRefuses, WhatTheEngineRefusesAndLeavesNoOutput) {
    const ToolCase& c = GetParam();
    ScratchDir dir;
    fs::copy_file(kKeys, dir.file("k.keys"));
    const std::string weights = bytesOf(pose_test::irBin());
    // Half of the real weights, so the bytes themselves are right and only the amount does not
    // match the description.
    std::ofstream(dir.file("short.bin"), std::ios::binary) << weights.substr(0, weights.size() / 2);
    const std::string xml = bytesOf(pose_test::irXml());
    // Breaks off in the middle, so the XML is never closed, while its beginning still looks like a
    // proper description.
    std::ofstream(dir.file("cut.xml"), std::ios::binary) << xml.substr(0, xml.size() / 2);
    std::ofstream(dir.file("notes.txt")) << "a network description, honestly\n";
    EXPECT_EQ(shell(dir, c.command), 1);
    EXPECT_NE(bytesOf(dir.file("err.txt")).find(c.message), std::string::npos) << bytesOf(dir.file("err.txt"));
    // The refused command must not leave anything under the output name, where a later step could
    // take it for a packed model.
    EXPECT_FALSE(fs::exists(dir.file("out.bin")));
}

// /dev/zero never ends and the pipe has no writer, so reading the first or opening the second
// would not return. Both have to be recognised by their type, before any content is asked for. The
// folder is refused by the same kind of check.
INSTANTIATE_TEST_SUITE_P(
    Pack, ToolRefuses,
    ::testing::Values(
        ToolCase{"ShortWeights",
                 kTool + "pack --keys k.keys --xml '" + pose_test::irXml() + "' --bin short.bin --out out.bin",
                 "The engine cannot read this network, so it is not packed"},
        ToolCase{"CutDescription",
                 kTool + "pack --keys k.keys --xml cut.xml --bin '" + pose_test::irBin() + "' --out out.bin",
                 "The engine cannot read this network, so it is not packed"},
        ToolCase{"WeightsFromADevice",
                 kTool + "pack --keys k.keys --xml '" + pose_test::irXml() + "' --bin /dev/zero --out out.bin",
                 "/dev/zero is a device or socket, not a regular file"},
        ToolCase{"WeightsAFolder",
                 kTool + "pack --keys k.keys --xml '" + pose_test::irXml() + "' --bin . --out out.bin",
                 ". is a directory, not a regular file"},
        ToolCase{"DescriptionFromAPipe",
                 "mkfifo p.xml && " + kTool + "pack --keys k.keys --xml p.xml --bin '" + pose_test::irBin() +
                     "' --out out.bin",
                 "p.xml is a pipe (FIFO), not a regular file"},
        ToolCase{"NotXml",
                 kTool + "pack --keys k.keys --xml notes.txt --bin '" + pose_test::irBin() + "' --out out.bin",
                 "The engine cannot read this network, so it is not packed"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- special files and symlinks

// What a name of the scratch folder must be after a run.
enum class Kind { CharDevice, Fifo, Symlink, Regular, Directory, Missing };

Kind kindOf(const std::string& path) {
    struct stat status {};
    // The name itself is examined and not what it leads to, otherwise a symlink replaced by a
    // regular file would look unchanged. Any failure of the call counts as missing.
    if (::lstat(path.c_str(), &status) != 0) return Kind::Missing;
    if (S_ISCHR(status.st_mode)) return Kind::CharDevice;
    if (S_ISFIFO(status.st_mode)) return Kind::Fifo;
    if (S_ISLNK(status.st_mode)) return Kind::Symlink;
    if (S_ISDIR(status.st_mode)) return Kind::Directory;
    // Whatever is left counts as regular, including kinds the cases do not create, such as
    // sockets.
    return Kind::Regular;
}

struct SpecialCase {
    const char* name;
    // Run in a folder holding a.png, k.keys, a character device nul (the null
    // device's numbers), a FIFO fifo, so -> /proc/self/fd/1 (stdout goes to
    // out.txt), dangling links dl.bin -> sub/target.bin and kl.keys ->
    // sub/new.keys, and an empty folder sub.
    std::string command;
    int status;
    std::string line;  // the last stderr line starts with it
    // Names in the scratch folder with the kind each must have after the run. Missing is used for
    // files that must not have been created, such as the image list beside a device.
    std::vector<std::pair<std::string, Kind>> after;
    // Empty when there is nothing to check, for instance when the output went to the null device.
    std::string nonEmpty;  // a file that must have received the output
};

class SpecialFileOutput : public ::testing::TestWithParam<SpecialCase> {};

// Replacing an output by renaming a finished file over it is right for a regular file but would
// destroy a device, a pipe or a link. The cases check that such names keep their kind and that the
// data arrives where they lead.
TEST_P(SpecialFileOutput, IsWrittenThroughAndNeverReplaced) {
    const SpecialCase& c = GetParam();
    ScratchDir dir;
    fs::copy_file(kStill, dir.file("a.png"));
    // The copy is given owner-only access, so the warning about key files open to others does not
    // mix with the messages under test.
    fs::copy_file(kKeys, dir.file("k.keys"));
    ::chmod(dir.file("k.keys").c_str(), 0600);
    ASSERT_EQ(::mknod(dir.file("nul").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << "mknod needs root";
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Each process that follows this link reaches its own standard output, which the shell helper
    // sends to out.txt.
    fs::create_symlink("/proc/self/fd/1", dir.file("so"));
    fs::create_directory(dir.file("sub"));
    // The target does not exist yet. Writing through the link has to create it inside sub and
    // leave the link in place.
    fs::create_symlink("sub/target.bin", dir.file("dl.bin"));
    fs::create_symlink("sub/new.keys", dir.file("kl.keys"));
    const int status = shell(dir, c.command);
    const std::string errors = bytesOf(dir.file("err.txt"));
    EXPECT_EQ(status, c.status) << errors;
    // Every text starts with the empty string, so a case with an empty line accepts whatever was
    // printed last.
    EXPECT_EQ(lastLine(errors).rfind(c.line, 0), 0u) << errors;
    for (const auto& [name, kind] : c.after) {
        EXPECT_EQ(kindOf(dir.file(name)), kind) << name;
    }
    if (!c.nonEmpty.empty()) {
        EXPECT_FALSE(bytesOf(dir.file(c.nonEmpty)).empty()) << c.nonEmpty;
    }
    // Looks at the top level of the folder, where the outputs named directly in the commands would
    // leave their unfinished files.
    for (const auto& entry : fs::directory_iterator(dir.path().string())) {
        EXPECT_EQ(entry.path().filename().string().find("partial"), std::string::npos) << entry.path();
    }
}

// Lacks the output option, which each case adds with the special file it tests.
const std::string kPack = "pack --keys k.keys" + kIr;
const std::string kDemoIn =
    "'" + std::string(POSE_DEMO_BIN) + "' --no-window --quiet --model \"" + kModel + "\" --keys k.keys";
const std::string kOneStill = " --no-window --model \"" + kModel + "\" --keys k.keys --image a.png --max-frames 1";

INSTANTIATE_TEST_SUITE_P(
    Outputs, SpecialFileOutput,
    ::testing::Values(SpecialCase{"CocoJsonToACharacterDevice",
                                  std::string(POSE_DEMO_BIN) + kOneStill + " --coco-json nul",
                                  0,
                                  "pose_demo: warning: nul is not a regular file: the image list of its ids is not "
                                  "written",
                                  {{"nul", Kind::CharDevice}, {"nul.images.json", Kind::Missing}},
                                  ""},
                      SpecialCase{"CocoJsonIntoAFifo",
                                  "timeout 60 cat fifo > got & " + std::string(POSE_DEMO_BIN) + kOneStill +
                                      " --coco-json fifo && wait",
                                  0,
                                  "pose_demo: warning: fifo is not a regular file",
                                  {{"fifo", Kind::Fifo}, {"fifo.images.json", Kind::Missing}},
                                  "got"},
                      SpecialCase{"CocoJsonThroughASymlinkToStdout",
                                  std::string(POSE_DEMO_BIN) + kOneStill + " --coco-json so",
                                  0,
                                  "",
                                  {{"so", Kind::Symlink},
                                   {"out.txt", Kind::Regular},
                                   {"so.images.json", Kind::Missing},
                                   {"out.txt.images.json", Kind::Regular}},
                                  "out.txt"},
                      SpecialCase{"CocoJsonNamingAFolder",
                                  std::string(POSE_DEMO_BIN) + kOneStill + " --coco-json sub",
                                  1,
                                  "pose_demo: Can't write sub: Is a directory",
                                  {{"sub", Kind::Directory}},
                                  ""},
                      SpecialCase{"PackToACharacterDevice",
                                  std::string(POSE_MODEL_TOOL) + " " + kPack + " --out nul",
                                  0,
                                  "",
                                  {{"nul", Kind::CharDevice}},
                                  ""},
                      SpecialCase{"PackThroughADanglingSymlink",
                                  std::string(POSE_MODEL_TOOL) + " " + kPack + " --out dl.bin",
                                  0,
                                  "",
                                  {{"dl.bin", Kind::Symlink}, {"sub/target.bin", Kind::Regular}},
                                  "sub/target.bin"},
                      SpecialCase{"PackSeparateIntoAFifo",
                                  "timeout 60 cat fifo > got & " + std::string(POSE_MODEL_TOOL) +
                                      " pack-separate --keys k.keys" + kIr + " --out-xml fifo --out-bin b.bin && wait",
                                  0,
                                  "",
                                  {{"fifo", Kind::Fifo}, {"b.bin", Kind::Regular}},
                                  "got"},
                      SpecialCase{"KeygenThroughADanglingSymlink",
                                  std::string(POSE_MODEL_TOOL) + " keygen kl.keys",
                                  0,
                                  "",
                                  {{"kl.keys", Kind::Symlink}, {"sub/new.keys", Kind::Regular}},
                                  "sub/new.keys"},
                      SpecialCase{"KeygenNeverReplacesADevice",
                                  std::string(POSE_MODEL_TOOL) + " keygen nul",
                                  1,
                                  "pose_model_tool: nul exists; not overwriting it",
                                  {{"nul", Kind::CharDevice}},
                                  ""},
                      SpecialCase{"CheckDumpIntoAFifo",
                                  "timeout 60 cat fifo > got & " + std::string(POSE_MODEL_TOOL) +
                                      " check --keys k.keys --model \"" + kModel + "\" --dump fifo && wait",
                                  0,
                                  "",
                                  {{"fifo", Kind::Fifo}},
                                  "got"},
                      // A video into a pipe: written through once it has a reader, never read back
                      // (that waited for ever), never removed; an .mp4, which must seek, is refused at once.
                      SpecialCase{"AviVideoIntoAFifoWithAReader",
                                  "mkfifo v.avi && { timeout 60 cat v.avi > got.avi & } && timeout 120 " + kDemoIn +
                                      " --output-video v.avi --max-frames 3 '" + kClip + "' && wait",
                                  0,
                                  "",
                                  {{"v.avi", Kind::Fifo}},
                                  "got.avi"},
                      SpecialCase{"Mp4VideoIntoAFifoWithAReader",
                                  "mkfifo v.mp4 && { timeout 60 cat v.mp4 > got & } && timeout 120 " + kDemoIn +
                                      " --output-video v.mp4 --max-frames 3 '" + kClip +
                                      "'; s=$?; timeout 5 sh -c ': > v.mp4'; wait; exit $s",
                                  1,
                                  "pose_demo: cannot write v.mp4: an .mp4 video cannot go to a pipe",
                                  {{"v.mp4", Kind::Fifo}},
                                  ""},
                      SpecialCase{"Mp4VideoThroughASymlinkToAFifo",
                                  "ln -s fifo l.mp4 && timeout 120 " + kDemoIn + " --output-video l.mp4 --image a.png",
                                  1,
                                  "pose_demo: cannot write l.mp4: an .mp4 video cannot go to a pipe",
                                  {{"l.mp4", Kind::Symlink}, {"fifo", Kind::Fifo}},
                                  ""},
                      SpecialCase{"ManyInputsVideoIsAFifo",
                                  "mkdir out && mkfifo out/a.mp4 && timeout 120 " + kDemoIn +
                                      " --output-dir out --output-video a.png",
                                  1,
                                  "pose_demo: a.png: cannot write out/a.mp4: an .mp4 video cannot go to a pipe",
                                  {{"out/a.mp4", Kind::Fifo}, {"out/a.jsonl", Kind::Missing}},
                                  ""},
                      SpecialCase{"ManyInputsVideoIsAFifoWithTwoJobs",
                                  "mkdir out && mkfifo out/a.mp4 && cp a.png b.png && timeout 120 " + kDemoIn +
                                      " --output-dir out --output-video --jobs 2 a.png b.png",
                                  1,
                                  "pose_demo: a.png: cannot write out/a.mp4: an .mp4 video cannot go to a pipe",
                                  {{"out/a.mp4", Kind::Fifo},
                                   {"out/a.jsonl", Kind::Missing},
                                   {"out/b.mp4", Kind::Regular},
                                   {"out/b.jsonl", Kind::Regular}},
                                  ""},
                      SpecialCase{"ManyInputsFinalNameIsAFifo",
                                  "mkdir out && mkfifo out/a.jsonl && { timeout 60 cat out/a.jsonl > got & } && " +
                                      std::string(POSE_DEMO_BIN) + " --no-window --quiet --model \"" + kModel +
                                      "\" --keys k.keys --output-dir out a.png && wait",
                                  0,
                                  "",
                                  {{"out/a.jsonl", Kind::Fifo}},
                                  "got"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- memory and descriptors run out

struct ResourceCase {
    const char* name;
    std::string limit;    // the ulimit line of the subshell
    std::string options;  // after the model and keys; the run's folder holds a.png, b.png and c.mp4
    // Used only when the run ends with status 1, since under some limits a machine may still get
    // through.
    std::string line;     // the last line when the run fails; any failure says this
};

class ResourcesRunOut : public ::testing::TestWithParam<ResourceCase> {};

// Wherever memory or descriptors run out (network loading, a decoder, an
// encoder, a thread, a library's destructor), the run ends with status 1 and
// one true line, never a crash and never the keys or the encoder blamed;
// finished inputs stay whole and no unfinished name is left. How far a run
// gets under a limit depends on the machine: a run that does finish is whole.
TEST_P(ResourcesRunOut, EndWithOneTrueLineAndNoPartialNames) {
    const ResourceCase& c = GetParam();
    ScratchDir dir;
    fs::copy_file(kStill, dir.file("a.png"));
    fs::copy_file(pose_test::mediaPath("neg_img_cat.png"), dir.file("b.png"));
    fs::copy_file(kClip, dir.file("c.mp4"));
    // The limit is set inside a subshell, so it does not bind the shell around it. With exec the
    // program takes the place of the subshell, and the limit and the exit status are the program's
    // own.
    const int status = shell(dir, "(" + c.limit + " && exec " + demoLine("--no-window --quiet " + c.options) + ")");
    const std::string errors = bytesOf(dir.file("err.txt"));
    // Two outcomes are allowed, complete success or an orderly failure. A crash gives neither 0
    // nor 1, so it stops the test here with the collected stderr.
    ASSERT_TRUE(status == 0 || status == 1) << "status " << status << ": " << errors;
    // Nor a library's own line (GStreamer-CRITICAL when descriptors ran out).
    for (const char* blame : {"deciphered", "encoder refuses", "can decode", "read back", "bad_alloc", "CRITICAL"}) {
        // Each word belongs to a message that names another cause, such as wrong keys or an
        // undecodable file, or comes from a library. Finding one means that the lack of memory or
        // descriptors was reported as something else.
        EXPECT_EQ(errors.find(blame), std::string::npos) << errors;
    }
    if (status == 1) {
        EXPECT_EQ(lastLine(errors), c.line) << errors;
    }
    // The search goes into subfolders because the runs with four inputs place their outputs in
    // out.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path().string())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find("partial"), std::string::npos) << entry.path();
        if (entry.path().extension() == ".jsonl") {
            // A JSON file that has its final name must hold whole records and at least one of
            // them, also when other inputs of the same run failed.
            EXPECT_GE(completeJsonLines(entry.path().string()), 1u) << entry.path();
        }
    }
}

// The stems of the four inputs differ, so their outputs in one folder do not collide. With four
// jobs all inputs are open together, which needs the most memory and descriptors at once.
const std::string kFourInputs = "--output-dir out --output-video --max-frames 5 --jobs 4 a.png b.png c.mp4 '" +
                                pose_test::mediaPath("clip_corridor_walk_2p.mp4") + "'";

// The shell counts ulimit -v in units of 1024 bytes, so 800000 allows about 781 MiB of address
// space. The same four inputs run under three such limits, because the amount available decides
// which step is the first to fail, and every one of them has to end with the same line.
INSTANTIATE_TEST_SUITE_P(
    Limits, ResourcesRunOut,
    ::testing::Values(
        // Before: "could not be deciphered with these keys".
        ResourceCase{"MemoryWhileLoadingOneInput", "ulimit -v 800000", "--json o.jsonl --max-frames 5 c.mp4",
                     "pose_demo: out of memory"},
        // Before: SIGSEGV in the engine's kernel generator, SIGABRT in the media
        // library's start-up, std::bad_alloc from a destructor, partial names left.
        ResourceCase{"MemoryForFourJobsAt700MB", "ulimit -v 700000", kFourInputs, "pose_demo: out of memory"},
        ResourceCase{"MemoryForFourJobsAt1300MB", "ulimit -v 1300000", kFourInputs, "pose_demo: out of memory"},
        ResourceCase{"MemoryForFourJobsAt2000MB", "ulimit -v 2000000", kFourInputs, "pose_demo: out of memory"},
        // Before: "the encoder refuses frames", "not a format the video library can decode".
        // 12 leaves the loader room for the descriptors a test runner passes down (at 6 it could not even
        // load the program's libraries under CTest).
        ResourceCase{"DescriptorsForFourJobs", "ulimit -n 12", kFourInputs,
                     "pose_demo: too few file descriptors: the limit is 12 (ulimit -n), 4 inputs at once need 32"},
        ResourceCase{"DescriptorsForOneInput", "ulimit -n 12", "--output-video o.mp4 --max-frames 5 c.mp4",
                     "pose_demo: too few file descriptors: the limit is 12 (ulimit -n), a run needs 20"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- read-only outputs

// A file its owner made read-only is refused as an output that is replaced
// by renaming (which the folder's permissions alone would allow), as an
// output written in place is: the file stays as it was, and no temporary
// name is left. Run as an unprivileged user: the superuser may write anything.
TEST(ReadOnlyOutput, IsRefusedAndKept) {
    // Only root may switch to another user, and without the switch the test would show nothing,
    // because root passes the permission checks.
    if (::geteuid() != 0 || bp::search_path("setpriv").empty()) {
        GTEST_SKIP() << "needs root and setpriv to run as an unprivileged user";
    }
    const struct {
        const char* what;
        std::string command;  // run as nobody in a folder holding a.png, k.keys and the read-only r.out
        std::string line;
    } cases[] = {
        {"--coco-json",
         "'" + std::string(POSE_DEMO_BIN) +
             "' --no-window --quiet --model m.bin --keys k.keys --image a.png --coco-json r.out",
         "pose_demo: Can't write r.out: Permission denied"},
        {"check --dump", "'" + std::string(POSE_MODEL_TOOL) + "' check --model m.bin --keys k.keys --dump r.out",
         "pose_model_tool: Can't write r.out: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a folder of its own, opened to everybody. The unprivileged user could
        // therefore create and rename files in it, which leaves the mode of r.out as the only
        // reason to refuse.
        ScratchDir dir;
        ::chmod(dir.path().c_str(), 0777);
        fs::copy_file(kStill, dir.file("a.png"));
        fs::copy_file(kModel, dir.file("m.bin"));
        fs::copy_file(kKeys, dir.file("k.keys"));
        std::ofstream(dir.file("r.out")) << "kept";
        // All four are readable by everyone and writable by no one. The inputs need the reading
        // right for the other user, and r.out needs the missing writing right.
        for (const char* name : {"a.png", "m.bin", "k.keys", "r.out"}) {
            ::chmod(dir.file(name).c_str(), 0444);
        }
        // The supplementary groups of root are dropped too, as they could still grant access. The
        // files for stdout and stderr are opened by the test beforehand, so the other user needs
        // no right to them.
        const int status = shell(dir, "setpriv --reuid=nobody --regid=nogroup --clear-groups " + c.command);
        const std::string errors = bytesOf(dir.file("err.txt"));
        EXPECT_EQ(status, 1) << errors;
        // The readable key file can bring a warning of its own earlier in stderr, so only the last
        // line is compared.
        EXPECT_EQ(lastLine(errors), c.line) << errors;
        EXPECT_EQ(bytesOf(dir.file("r.out")), "kept");
        for (const auto& entry : fs::directory_iterator(dir.path().string())) {
            EXPECT_EQ(entry.path().filename().string().find("partial"), std::string::npos) << entry.path();
        }
    }
}

// ---------------------------------------------------------------- runs that fail before their first frame

struct EarlyFailureCase {
    const char* name;
    std::string options;  // run in a folder holding prev.mp4, prev.jsonl, prev.json, cut.mp4, a folder sub
    std::string line;
    std::string setup;  // a shell line run before, in the folder
};

class FailsBeforeTheFirstFrame : public ::testing::TestWithParam<EarlyFailureCase> {};

// The files named prev stand for the results of an earlier run, and the options name them as
// outputs again. A run that fails before it has a frame must not empty or remove them, so no
// output may be opened for writing until everything that can fail early has been tried.
TEST_P(FailsBeforeTheFirstFrame, LeavesEveryFileAsItWasAndCreatesNone) {
    const EarlyFailureCase& c = GetParam();
    ScratchDir dir;
    std::ofstream(dir.file("prev.mp4")) << "an earlier video";
    std::ofstream(dir.file("prev.jsonl")) << "{\"frame\":0}\n";
    std::ofstream(dir.file("prev.json")) << "[]\n";
    // The same cut as in the SourceEnd case without a frame: the file can be opened but gives no
    // picture.
    std::ofstream(dir.file("cut.mp4"), std::ios::binary) << bytesOf(kClip).substr(0, 4000);
    fs::create_directory(dir.file("sub"));
    // Only the oversized picture needs preparing. The setup runs before the snapshot, so what it
    // creates counts as part of the folder's earlier state.
    if (!c.setup.empty()) {
        ASSERT_EQ(shell(dir, c.setup), 0) << bytesOf(dir.file("err.txt"));
    }
    // Collects the names and contents of the folder. A subfolder adds its name with empty
    // contents. The two files of the shell helper are left out because each command rewrites them.
    const auto snapshot = [&dir] {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& entry : fs::directory_iterator(dir.path().string())) {
            const std::string name = entry.path().filename().string();
            if (name != "err.txt" && name != "out.txt") {
                files.emplace_back(name, fs::is_regular_file(entry.path()) ? bytesOf(entry.path().string()) : "");
            }
        }
        // A directory is listed in no particular order, so the entries are sorted to make two
        // snapshots comparable.
        std::sort(files.begin(), files.end());
        return files;
    };
    const auto before = snapshot();
    EXPECT_EQ(shell(dir, demoLine("--no-window --quiet " + c.options)), 1);
    EXPECT_EQ(lastLine(bytesOf(dir.file("err.txt"))), c.line);
    // One comparison covers all changes: a file that was altered, one that disappeared and one
    // that was added, whatever its name.
    EXPECT_EQ(snapshot(), before);
}

// In each case at least one of the outputs is in order and only another one, or the source, fails.
// That is where a run which opens its outputs one after the other would already have emptied the
// first.
INSTANTIATE_TEST_SUITE_P(
    Outputs, FailsBeforeTheFirstFrame,
    ::testing::Values(
        EarlyFailureCase{"JsonFolderMissing",
                         "--output-video prev.mp4 --coco-json prev.json --json /nonexistent/x.jsonl '" + kClip + "'",
                         "pose_demo: cannot write /nonexistent/x.jsonl: No such file or directory", ""},
        EarlyFailureCase{"NoFrameCouldBeRead",
                         "--output-video prev.mp4 --json prev.jsonl --coco-json prev.json cut.mp4",
                         "pose_demo: no frame could be read from cut.mp4", ""},
        EarlyFailureCase{"EncoderRefusesTheSize",
                         "--output-video prev.mp4 --json prev.jsonl --coco-json prev.json --image big.png",
                         "pose_demo: cannot write prev.mp4: the encoder refuses frames of 9000x9000 pixels",
                         // The encoder takes no picture this large.
                         "ffmpeg -v error -f lavfi -i color=c=gray:s=9000x9000 -frames:v 1 big.png"},
        EarlyFailureCase{"CocoJsonNamesAFolder",
                         "--output-video prev.mp4 --json prev.jsonl --coco-json sub '" + kClip + "'",
                         "pose_demo: Can't write sub: Is a directory", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- overlapping many-inputs runs

std::vector<std::string> demoArguments(const std::vector<std::string>& more) {
    // The same options as demoLine, but as separate arguments for a process started without a
    // shell. The tests below send signals to that process, so its number has to be the program's
    // own.
    std::vector<std::string> all = {"--no-window", "--quiet", "--model", kModel, "--keys", kKeys};
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// Unfinished outputs in folder, by the hidden names the runs give them.
long unfinishedIn(const std::string& folder) {
    // A folder that does not exist sets the error code and counts as zero, so the function can be
    // polled before the folder has been made.
    boost::system::error_code missing;
    long count = 0;
    for (fs::directory_iterator entry(folder, missing), end; !missing && entry != end; entry.increment(missing)) {
        // The comparison gives 0 or 1, which is added to the count.
        count += entry->path().filename().string().find(".partial-") != std::string::npos;
    }
    return count;
}

// Two runs of one input into one folder, as a job list resubmitted while the
// first still runs: each writes under names of its own.
class OverlappingRuns : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("POSE_DEMO_BIN", POSE_DEMO_BIN, 0);
        // Two working folders keep the files of the two processes apart; CC is the output folder
        // they share.
        for (const char* folder : {"first", "second", "CC"}) {
            fs::create_directory(dir.file(folder));
        }
        // Five times the clip: long enough for the runs to overlap.
        ASSERT_EQ(shell(dir, "ffmpeg -v error -stream_loop 4 -i '" + kClip + "' -c copy w.mp4"), 0)
            << bytesOf(dir.file("err.txt"));
        // Counted from the joined file and not computed as five times the clip, so the expectation
        // follows what the program will really read.
        frames = static_cast<std::size_t>(pose_test::countFrames(dir.file("w.mp4")));
    }
    ScratchDir dir;
    // Members are initialised in the order of their declaration, so dir has to stand above the two
    // paths made from it.
    const std::string out = dir.file("CC");
    const std::string json = dir.file("CC/w.jsonl");
    std::size_t frames = 0;
};

// A killed run takes nothing of the other's with it.
TEST_F(OverlappingRuns, KillingTheSecondLeavesTheFirstComplete) {
    // Both processes get the same input and output folder and so aim at the same final name,
    // CC/w.jsonl. Without a video option each has one unfinished file at a time, which is what the
    // count in the wait relies on.
    pose_test::DemoProcess first(dir.file("first"), demoArguments({"--output-dir", out, dir.file("w.mp4")}), false);
    pose_test::DemoProcess second(dir.file("second"), demoArguments({"--output-dir", out, dir.file("w.mp4")}), false);
    // Two unfinished files mean that both runs have begun to write. A signal sent earlier could
    // hit the second before it had anything to clean up.
    ASSERT_TRUE(pose_test::waitUntil([&] { return unfinishedIn(out) == 2 || first.finished() || second.finished(); },
                                     std::chrono::seconds(120)));
    ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
    ASSERT_TRUE(second.waitFor(std::chrono::seconds(60)));
    EXPECT_EQ(second.exitCode(), 128 + SIGTERM);
    // The first run is still at work and the second was stopped, so nothing may carry the final
    // name yet. It appears only when a run has finished its file.
    EXPECT_FALSE(fs::exists(json)) << "the killed run placed nothing";
    ASSERT_TRUE(first.waitFor(std::chrono::seconds(280)));
    EXPECT_EQ(first.exitCode(), 0) << first.standardError();
    // All frames of the long clip are there, so cleaning up after the second run did not touch the
    // first one's unfinished file.
    EXPECT_EQ(completeJsonLines(json), frames);
    EXPECT_EQ(unfinishedIn(out), 0);
}

// When both finish, the later one does not replace what the other placed
// meanwhile, and says so.
TEST_F(OverlappingRuns, TheLaterOfTwoFinishedRunsReplacesNothingAndSaysSo) {
    // The order of the two starts decides the test. The slow run must have its unfinished output
    // before the quick one begins, and the quick one, limited to three frames, is done long before
    // it.
    pose_test::DemoProcess slow(dir.file("first"), demoArguments({"--output-dir", out, dir.file("w.mp4")}), false);
    ASSERT_TRUE(
        pose_test::waitUntil([&] { return unfinishedIn(out) == 1 || slow.finished(); }, std::chrono::seconds(120)));
    pose_test::DemoProcess quick(dir.file("second"),
                                 demoArguments({"--output-dir", out, "--max-frames", "3", dir.file("w.mp4")}), false);
    ASSERT_TRUE(quick.waitFor(std::chrono::seconds(120)));
    EXPECT_EQ(quick.exitCode(), 0) << quick.standardError();
    ASSERT_TRUE(slow.waitFor(std::chrono::seconds(280)));
    // Leaving the other file in place means that this run's own result is not delivered, so it has
    // to end as a failure.
    EXPECT_EQ(slow.exitCode(), 1);
    EXPECT_EQ(lastLine(slow.standardError()), "pose_demo: " + dir.file("w.mp4") + ": " + json +
                                                  " was written by another run meanwhile; not replacing it");
    // Three records identify the file as the quick run's; the slow one would have put the whole
    // clip there.
    EXPECT_EQ(completeJsonLines(json), 3u);
    EXPECT_EQ(unfinishedIn(out), 0);
}

// Two single-input runs naming one output written in place: the second is
// refused before it truncates anything, the first goes on whole. Before,
// both wrote into it (unparsable JSON lines, a damaged video) and one
// ended with status 0.
TEST_F(OverlappingRuns, ASecondWriterOfAnOutputInPlaceIsRefused) {
    const struct {
        const char* shared;  // the option both runs give the same file
        // In the video case the two runs write different JSON files, so the video is the only
        // thing they share and the only reason for a refusal.
        std::vector<std::string> first, second;
        std::string output;
    } cases[] = {
        {"--json", {"--json", dir.file("s.jsonl")}, {"--json", dir.file("s.jsonl")}, dir.file("s.jsonl")},
        {"--output-video",
         {"--json", dir.file("a.jsonl"), "--output-video", dir.file("s.mp4")},
         {"--json", dir.file("b.jsonl"), "--output-video", dir.file("s.mp4")},
         dir.file("s.mp4")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shared);
        std::vector<std::string> firstArguments = c.first;
        firstArguments.push_back(dir.file("w.mp4"));
        pose_test::DemoProcess first(dir.file("first"), demoArguments(firstArguments), false);
        // Takes the path after the first option, so each case has to begin its first list with
        // --json. These records show how far the first run has come.
        const std::string progress = c.first[1];
        // With two records written, the first run surely has its outputs open when the second one
        // starts.
        ASSERT_TRUE(pose_test::waitUntil(
            [&] { return pose_test::readJsonLines(progress, true).size() >= 2 || first.finished(); },
            std::chrono::seconds(120)));
        ASSERT_FALSE(first.finished()) << first.standardError();
        std::vector<std::string> secondArguments = c.second;
        secondArguments.push_back(dir.file("w.mp4"));
        pose_test::DemoProcess second(dir.file("second"), demoArguments(secondArguments), false);
        ASSERT_TRUE(second.waitFor(std::chrono::seconds(120)));
        EXPECT_EQ(second.exitCode(), 1);
        EXPECT_EQ(lastLine(second.standardError()),
                  "pose_demo: cannot write " + c.output + ": another run is writing it");
        // Confirms that the two runs really overlapped. Had the first already ended, the refusal
        // could not have come from a file in use.
        EXPECT_FALSE(first.finished()) << "the second run was refused while the first still wrote";
        ASSERT_TRUE(first.waitFor(std::chrono::seconds(280)));
        EXPECT_EQ(first.exitCode(), 0) << first.standardError();
        // A second writer that emptied the file before giving up would have destroyed the records
        // written so far, so the full count is checked.
        EXPECT_EQ(completeJsonLines(progress), frames);
        // The length is tested first because subtracting 4 from a shorter name would wrap around.
        // For the JSON case the shared file is the one already counted above.
        if (c.output.size() > 4 && c.output.compare(c.output.size() - 4, 4, ".mp4") == 0) {
            EXPECT_EQ(pose_test::countFrames(c.output), static_cast<int>(frames));
        }
    }
}

// ---------------------------------------------------------------- folder entries

// A symlink loop fails on its own line; a name that is not UTF-8 is carried
// into the JSON output, its bytes in hex beside the replaced text.
TEST(FolderEntries, ALoopFailsAloneAndANameThatIsNotUtf8Works) {
    ScratchDir dir;
    fs::create_directory(dir.file("L"));
    fs::copy_file(kStill, dir.file("L/b.png"));
    // The two links point at each other, so following either one never reaches a file and the
    // system gives up with an error.
    fs::create_symlink("loop2.png", dir.file("L/loop1.png"));
    fs::create_symlink("loop1.png", dir.file("L/loop2.png"));
    // The byte e9 is an accented e in Latin-1. In UTF-8 it would have to be followed by further
    // bytes of the same character, so the name is not valid there.
    const std::string latin1 = "caf\xe9";
    fs::copy_file(kStill, dir.file("L/" + latin1 + ".png"));
    // Status 1 comes from the two links alone. The pictures beside them still have to be
    // processed, which the record counts below confirm.
    EXPECT_EQ(shell(dir, demoLine("--output-dir LO --no-window --quiet --coco-json lo.json L")), 1);
    EXPECT_EQ(pose_test::linesOf(bytesOf(dir.file("err.txt"))),
              (std::vector<std::string>{"pose_demo: L/loop1.png: cannot read: Too many levels of symbolic links",
                                        "pose_demo: L/loop2.png: cannot read: Too many levels of symbolic links"}));
    EXPECT_EQ(completeJsonLines(dir.file("LO/b.jsonl")), 1u);
    EXPECT_EQ(completeJsonLines(dir.file("LO/" + latin1 + ".jsonl")), 1u);
    std::ifstream in(dir.file("lo.images.json"));
    const nlohmann::json images = nlohmann::json::parse(in).at("images");
    // The looping links never became images, so only the two readable pictures are listed, sorted
    // by name with b before caf.
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].at("file_name"), "L/b.png");
    // The hex form appears only where the text could not be kept exactly, so a reader can use its
    // presence to tell the two apart.
    EXPECT_FALSE(images[0].contains("file_name_hex"));
    // The bytes ef bf bd are the UTF-8 form of the replacement character, which takes the place of
    // the single byte e9.
    EXPECT_EQ(images[1].at("file_name"), "L/caf\xef\xbf\xbd.png");
    // The original name byte by byte: 4c 2f is "L/", 63 61 66 is "caf", e9 is the byte that was
    // replaced, and 2e 70 6e 67 is ".png". The real file can be found again from this even though
    // the readable name has lost a byte.
    EXPECT_EQ(images[1].at("file_name_hex"), "4c2f636166e92e706e67");
}

}  // namespace
