#pragma once

#include <functional>
#include <memory>

// Jobs that one object hands to the global thread pool, counted so that its
// destructor can wait for them. A job signs off as its very last step, in a
// state shared with the jobs, so that step never touches the object that
// started it.
class PoolJobs
{
public:
    PoolJobs();
    // Waits as waitForAll() does.
    ~PoolJobs();
    PoolJobs(const PoolJobs &) = delete;
    PoolJobs &operator=(const PoolJobs &) = delete;

    // Runs body once on the global thread pool.
    void start(std::function<void()> body);
    // Takes back the jobs the pool has not started yet (they never run) and
    // waits until the running ones have signed off.
    void waitForAll();

private:
    struct State;
    class Job;
    std::shared_ptr<State> state;
};
