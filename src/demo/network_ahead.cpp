/*
 * Each frame becomes one job held in two queues: workers claim it from waiting, while order
 * remembers the sequence in which take() hands results back. Runs may end in a different sequence,
 * since take() waits for the oldest job alone. One mutex guards the queues and flags, and one
 * condition variable carries the wake-ups, so each waiter tests its own condition again.
 */
#include "demo/network_ahead.hpp"

#include <utility>

#include "vurko/model/context_keys.hpp"

namespace demo {

NetworkAhead::NetworkAhead(int workers, Stage stage) : stage(std::move(stage)) {
    for (int i = 0; i < workers; ++i) {
        threads.emplace_back([this] { work(); });
    }
}

NetworkAhead::~NetworkAhead() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        waiting.clear();
    }
    changed.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void NetworkAhead::start(const cv::Mat& frame) {
    auto job = std::make_shared<Job>();
    job->frame = frame;
    velk::processing::put(job->context, velk::vurko::context_key::image, frame);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        order.push_back(job);
        waiting.push_back(std::move(job));
    }
    changed.notify_all();
}

bool NetworkAhead::take(const cv::Mat& frame, velk::processing::Context& context) {
    std::unique_lock<std::mutex> lock(mutex);
    // A frame is recognised by the address of its pixels, so a clone with equal content gives
    // false.
    if (order.empty() || order.front()->frame.data != frame.data) {
        return false;
    }
    const std::shared_ptr<Job> job = order.front();
    changed.wait(lock, [&job] { return job->done; });
    // Removed before the error is thrown, so a failed frame doesn't block those behind it.
    order.pop_front();
    lock.unlock();
    if (job->error) {
        std::rethrow_exception(job->error);
    }
    context = std::move(job->context);
    return true;
}

void NetworkAhead::clear() {
    std::unique_lock<std::mutex> lock(mutex);
    waiting.clear();
    order.clear();
    // A running job outlives the cleared queues, because its worker holds a shared pointer to it.
    changed.wait(lock, [this] { return running == 0; });
}

void NetworkAhead::work() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        changed.wait(lock, [this] { return stopping || !waiting.empty(); });
        if (stopping) {
            return;
        }
        const std::shared_ptr<Job> job = std::move(waiting.front());
        waiting.pop_front();
        ++running;
        lock.unlock();
        try {
            // Runs unlocked, or the workers would take turns.
            stage(job->context);
        } catch (...) {
            job->error = std::current_exception();
        }
        lock.lock();
        --running;
        job->done = true;
        changed.notify_all();
    }
}

}  // namespace demo
