#pragma once

// The frame pipeline: a job (see FrameJob) is made when a frame is read and
// passes the stages in order, read -> network -> the loop -> writing, each
// stage with its own threads and an explicit limit of jobs inside it. Every
// wait of every stage gives way to a signal by one rule: the loop asking for
// its next frame stops at once; any other wait gives the stage's threads
// kInterruptedGrace from the signal or from the last job they ended,
// whichever is later, then leaves them behind (noteAbandonedWork).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "demo/pipeline/frame_job.hpp"

namespace demo {

class StageRunner {
public:
    using Job = std::shared_ptr<FrameJob>;
    // Fills a fresh job (its sequence set) with the next frame; false when the
    // source gave none. What it throws ends the source like a failed read.
    using Produce = std::function<bool(FrameJob&)>;
    // The stage's work on a job holding a frame (jobs without one, or with an
    // error, pass untouched). What it throws is that job's error.
    using Work = std::function<void(FrameJob&)>;

    enum class Keep {
        // Every job in order; a source waits while `limit` are inside, and its
        // first failed read (or throw) is its last job.
        Every,
        // A live source that delivers whether or not anyone keeps up: a frame
        // not yet taken is replaced by the next (counted as dropped); a failed
        // read is never replaced, the source waits until it was taken.
        Newest,
    };

    struct Settings {
        int threads = 1;
        std::size_t limit = 1;    // jobs inside at once: waiting, in work, or done and not yet taken
        Keep keep = Keep::Every;  // sources only
        // False for the last stage: its jobs leave it once done; the first
        // failure is thrown at the next give or at finish, and every later
        // job's work is skipped. Stopping it finishes the jobs given.
        bool taken = true;
        // A source hands its jobs on to next (to be stopped first, so that a
        // source waiting to hand on a job ends) instead of keeping them for take.
        StageRunner* next = nullptr;
    };

    // A source: one thread reads jobs numbered from 0, until stopped or (Keep::Every) its last job.
    static std::unique_ptr<StageRunner> source(Produce produce, Settings settings);
    // A stage that runs work on the jobs given, on settings.threads threads.
    static std::unique_ptr<StageRunner> stage(Work work, Settings settings);
    // Stops (see stop).
    ~StageRunner();
    StageRunner(const StageRunner&) = delete;
    StageRunner& operator=(const StageRunner&) = delete;

    // Hands job to the stage behind those given before; waits while the stage
    // is full. False when the job was dropped: the stage is stopping or was
    // left behind after a signal. Throws the failure of a stage not taken.
    bool give(Job job);
    // The oldest job once the stage is done with it, in the order the jobs
    // came, and rethrows its error when it has one; nullptr at once when a
    // signal came, and once the last job was taken. A thread of the stage
    // that failed outside any job's work (no memory for a job) ends the
    // stage: its failure is thrown once the jobs before it were taken. Throws std::logic_error
    // when the job is not the one due (its sequence out of turn): no result
    // may be joined with another frame.
    Job take();
    // Waits until every job given is done; throws the first failure (a stage not taken).
    void finish();
    // Ends the threads: a source after its read in progress, a stage taken
    // after its work in progress (jobs not started are dropped), a stage not
    // taken after every job given. After a signal, see the rule above: the
    // threads left behind own what they still use.
    void stop();
    // Threads were left behind: what their work writes into must outlive the program.
    bool abandoned() const;
    // Frames a Keep::Newest source replaced before anyone took them.
    std::int64_t dropped() const;

private:
    struct Slot {
        Job job;
        bool started = false;
        bool done = false;
    };
    // Shared with the threads, which may outlive the runner (see stop).
    struct State {
        Produce produce;
        Work work;
        Settings settings;
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::deque<Slot> slots;  // the jobs inside, oldest first
        int threadsLeft = 0;     // threads not yet past their last use of the state
        bool stopping = false;
        bool ended = false;          // the last job came in: no more will
        bool abandoned = false;      // threads were left behind after a signal
        std::uint64_t progress = 0;  // jobs read or worked so far: the sign that threads are not stuck
        std::int64_t nextSequence = 0;
        std::int64_t lastTaken = -1;
        std::int64_t droppedFrames = 0;
        std::exception_ptr failure;  // the first of a stage not taken, or of a thread outside any job
        // Settings::next's state: a source's thread left behind may outlive the runner of next.
        std::shared_ptr<State> next;
    };

    StageRunner() = default;
    void startThreads(int count, void (*body)(State&));
    static void readJobs(State& state);
    static void workJobs(State& state);
    // Waits under lock until done(); false when a signal came and, unless
    // atOnce, the threads then made no progress for the grace (the stage is
    // then abandoned).
    template <class Done>
    static bool waitFor(State& state, std::unique_lock<std::mutex>& lock, Done done, bool atOnce);
    static void abandon(State& state);
    static bool giveTo(State& state, Job job);

    std::shared_ptr<State> state;
    std::vector<std::thread> threads;
};

}  // namespace demo
