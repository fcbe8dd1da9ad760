/*
 * Runs added jobs one at a time, in the order added, on a worker thread started by the
 * constructor. add and the worker share the deque under one mutex and condition variable; stop,
 * also run by the destructor, discards unstarted jobs and joins.
 */
#include "JobQueue.h"

namespace vexora::cloud
{

JobQueue::JobQueue()
    : thread ([this]
              { run(); })
{
}

JobQueue::~JobQueue()
{
    stop();
}

void JobQueue::add (std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        if (stopping)
            return;
        jobs.push_back (std::move (job));
    }
    wake.notify_one();
}

void JobQueue::stop()
{
    {
        std::lock_guard<std::mutex> guard (lock);
        stopping = true;
        jobs.clear();
    }
    wake.notify_one();
    if (thread.joinable())
        thread.join();
}

void JobQueue::run()
{
    for (;;)
    {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> guard (lock);
            wake.wait (guard, [this]
                       { return stopping || ! jobs.empty(); });
            if (stopping)
                return;
            job = std::move (jobs.front());
            jobs.pop_front();
        }
        job();
    }
}

} // namespace vexora::cloud
