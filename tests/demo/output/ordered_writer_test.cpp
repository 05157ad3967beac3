#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "demo/output/ordered_writer.hpp"

namespace {

TEST(OrderedWriter, WritesEverythingInTheOrderGiven) {
    std::vector<int> written;  // only the writer thread touches it until finish()
    demo::OrderedWriter writer(2);
    for (int i = 0; i < 200; ++i) {
        writer.add([&written, i] {
            if (i % 7 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slow frame must not be overtaken
            }
            written.push_back(i);
        });
    }
    writer.finish();
    ASSERT_EQ(written.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(written[i], i);
    }
}

// A stuck disk holds the caller back after `capacity` waiting writes, not after the whole video.
TEST(OrderedWriter, HoldsTheCallerBackWhenTheQueueIsFull) {
    std::atomic<bool> release{false};
    std::atomic<int> given{0};
    demo::OrderedWriter writer(2);
    std::thread caller([&] {
        for (int i = 0; i < 10; ++i) {
            writer.add([&release] {
                while (!release) {
                    std::this_thread::yield();
                }
            });
            ++given;
        }
    });
    // One write in progress plus two waiting: the fourth add cannot return.
    while (given < 3) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(given, 3);
    release = true;
    caller.join();
    writer.finish();
    EXPECT_EQ(given, 10);
}

// A failed write (a full disk) reaches the loop at its next frame or at the end, and nothing after it is written.
TEST(OrderedWriter, TheFirstFailureReachesTheCallerAndStopsLaterWrites) {
    std::vector<int> written;
    demo::OrderedWriter writer(1);
    writer.add([&written] { written.push_back(1); });
    writer.add([] { throw std::runtime_error("cannot write out.mp4"); });
    try {
        writer.add([] { throw std::runtime_error("a later failure"); });
        for (int i = 0; i < 1000; ++i) {
            writer.add([&written] { written.push_back(2); });
        }
        writer.finish();
        ADD_FAILURE() << "the failure was lost";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "cannot write out.mp4");
    }
    EXPECT_THROW(writer.finish(), std::runtime_error);
    EXPECT_EQ(written, std::vector<int>{1});
}

TEST(OrderedWriter, DestructionFinishesTheWritesGiven) {
    std::vector<int> written;
    {
        demo::OrderedWriter writer(2);
        for (int i = 0; i < 5; ++i) {
            writer.add([&written, i] { written.push_back(i); });
        }
    }
    EXPECT_EQ(written, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
