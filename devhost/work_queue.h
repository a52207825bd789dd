// One thread that runs posted jobs in order: the host's system thread for work
// that must not run where it arises (a handle's close requested from deferred
// work, where waiting is not allowed).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "devhost/mutex.h"

namespace vexa::host {

class WorkQueue {
public:
    WorkQueue();
    ~WorkQueue();  // runs what is queued, then joins
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Any thread. After the queue is stopped the job runs in the caller.
    void post(std::function<void()> job);
    // Returns once every job posted before the call has run.
    void drain();
    // Runs what is queued and joins the thread.
    void stop();

private:
    void run();
    // Guards jobs_, busy_ and stopped_. Leaf lock; no job runs while it is held.
    Mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
    bool busy_ GUARDED_BY(mu_) = false;
    bool stopped_ GUARDED_BY(mu_) = false;
    std::thread thread_;
};

}  // namespace vexa::host
