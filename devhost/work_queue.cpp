/*
 * One worker thread takes jobs from a deque under mu_ and runs each outside the lock, in posting
 * order. drain waits on the same condition variable until the deque is empty and busy_ is clear.
 * stop marks the queue stopped, lets the worker run what remains and then joins it.
 */
#include "devhost/work_queue.h"

namespace vexa::host {

WorkQueue::WorkQueue() : thread_([this] { run(); }) {}

WorkQueue::~WorkQueue() {
    stop();
}

void WorkQueue::post(std::function<void()> job) {
    {
        Lock lock(mu_);
        if (!stopped_) {
            jobs_.push_back(std::move(job));
            cv_.notify_all();
            return;
        }
    }
    // Once stopped, the job runs right away in the caller, so it is not left in a queue that no
    // thread empties.
    job();
}

void WorkQueue::drain() {
    Lock lock(mu_);
    lock.wait(cv_, [this]() NO_THREAD_SAFETY_ANALYSIS { return jobs_.empty() && !busy_; });
}

void WorkQueue::stop() {
    {
        Lock lock(mu_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void WorkQueue::run() {
    for (;;) {
        std::function<void()> job;
        {
            Lock lock(mu_);
            lock.wait(cv_,
                      [this]() NO_THREAD_SAFETY_ANALYSIS { return stopped_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;  // stopped and nothing left
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // busy_ is set under the same lock as the pop, so drain never sees an empty deque
            // while a taken job is still running.
            busy_ = true;
        }
        job();
        // The job's captures are destroyed before busy_ clears, so drain returns only after they
        // are gone.
        job = nullptr;
        Lock lock(mu_);
        busy_ = false;
        cv_.notify_all();
    }
}

}  // namespace vexa::host
