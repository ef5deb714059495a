/*
 * Counts the jobs one owner hands to the global QThreadPool in a State that the owner and every
 * Job share. start counts the job and lists it as queued before the pool sees it. run unlists
 * itself, runs the body, then uncounts itself and wakes waiters under the mutex. waitForAll takes
 * back and deletes the jobs still queued, uncounting them, then waits for the count to reach zero.
 */
#include "pooljobs.h"

#include <QList>
#include <QRunnable>
#include <QThreadPool>

#include <condition_variable>
#include <mutex>

struct PoolJobs::State
{
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    QList<QRunnable *> queued; // handed to the pool, not yet started
};

// Deleted by the pool after run().
class PoolJobs::Job : public QRunnable
{
public:
    Job(std::shared_ptr<State> state, std::function<void()> body)
        : state(std::move(state)), body(std::move(body))
    {
    }

    void run() override
    {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->queued.removeOne(this);
        }
        body();
        // The count drops only after body has returned, so waitForAll cannot wake while any body
        // still runs.
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->running;
        state->idle.notify_all();
    }

private:
    std::shared_ptr<State> state;
    std::function<void()> body;
};

PoolJobs::PoolJobs() : state(std::make_shared<State>())
{
}

PoolJobs::~PoolJobs()
{
    waitForAll();
}

void PoolJobs::start(std::function<void()> body)
{
    auto *job = new Job(state, std::move(body));
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        ++state->running;
        state->queued.append(job);
    }
    QThreadPool::globalInstance()->start(job, 0);
}

void PoolJobs::waitForAll()
{
    std::unique_lock<std::mutex> lock(state->mutex);
    // The global pool is gone only after static destruction has begun.
    QThreadPool *pool = QThreadPool::globalInstance();
    for (QRunnable *job : std::as_const(state->queued)) {
        if (pool && pool->tryTake(job)) {
            // A job the pool hands back is no longer the pool's to delete, and it never reaches
            // its own sign-off.
            delete job;
            --state->running;
        }
    }
    state->queued.clear();
    state->idle.wait(lock, [this] { return state->running == 0; });
}
