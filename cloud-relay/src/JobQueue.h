#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vexora::cloud
{

/** Runs jobs one after another on its own thread. */
class JobQueue
{
public:
    JobQueue();
    ~JobQueue();

    void add (std::function<void()> job);
    void stop();

private:
    void run();

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
};

} // namespace vexora::cloud
