#pragma once
// Deferred work run one task at a time on the thread that calls Run().
//
// Contract:
// - Tasks run in order of due time; tasks with equal due times run in the
//   order in which they were queued.
// - A unique task meets the first queued task of the same name (whatever that
//   one's own flag): a twin due no later absorbs the new task (the new one is
//   destroyed and Schedule returns the twin's due time); a twin due later is
//   destroyed and replaced.
// - Schedule, Cancel, Postpone and Stop may be called from any thread, and
//   from inside a running task: the lock is never held while a task's
//   Execute() or OnDiscarded() runs.
// - Run and WaitForNextTask belong to one thread at a time.
// - The scheduler owns every task handed to Schedule, queued or refused.
// - Waiting never polls: the waiting thread sleeps on a condition variable
//   until the front task is due or the queue or the stop request changes.
// - Time points are 100-nanosecond units of Now(), a monotonic clock (the
//   performance counter, counted from an arbitrary start): setting the system
//   clock back or forward moves no due time. Durations passed in are
//   milliseconds. Now() is the only time base: Schedule, Postpone and the
//   wait all read it, so a derived class that overrides it moves every due
//   time with it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace Nv {

class Task {
public:
    Task(std::string name, bool unique);
    virtual ~Task();
    virtual void Execute() = 0;
    // Called, without the scheduler lock, for each queued task that a
    // Stop(true) discards. Tasks removed by Cancel or by a unique twin are
    // destroyed without it.
    virtual void OnDiscarded();

    const std::string& name() const { return name_; }
    bool unique() const { return unique_; }

private:
    std::string name_;
    bool unique_;
};

// A task that runs a callable; an empty callable throws std::bad_function_call.
class UniqueFuncTask : public Task {
public:
    UniqueFuncTask(std::string name, bool unique, std::function<void()> func);
    ~UniqueFuncTask() override;
    void Execute() override;

private:
    std::function<void()> func_;
};

class TaskScheduler {
public:
    TaskScheduler();
    // Destroys queued tasks without OnDiscarded(). Must not run while another
    // thread is inside Run().
    virtual ~TaskScheduler();
    TaskScheduler(const TaskScheduler&) = delete;
    TaskScheduler& operator=(const TaskScheduler&) = delete;

    // Queues task to run delayMs (plus a uniform random 0..maxJitterMs) from
    // now. Returns the due time that applies after the call.
    virtual int64_t Schedule(std::unique_ptr<Task> task, int64_t delayMs, const int64_t& maxJitterMs = 0);
    // Removes queued tasks named name, at most maxCount (0: all), earliest
    // first; returns how many.
    virtual uint32_t Cancel(const std::string& name, uint32_t maxCount);
    // No queued task will run sooner than minDelayMs from now.
    virtual void Postpone(const int64_t& minDelayMs);
    // Runs due tasks until Stop(); then clears the stop request so that Run()
    // may be called again. A Stop() made before Run() makes it return at once.
    // Exceptions from tasks leave Run() and skip the stop handling.
    virtual void Run();
    // Asks Run() to return after its current task; with discardPending the
    // tasks still queued then are discarded (OnDiscarded() each, in order).
    virtual void Stop(bool discardPending);
    // Blocks until Now() reaches the earliest task's due time and hands the
    // task out; null on stop.
    virtual std::unique_ptr<Task> WaitForNextTask();
    // The queue's time base in 100 ns units: monotonic, not comparable with
    // the wall clock. Like the wall clock it goes on counting while the
    // machine sleeps, so a task that came due meanwhile runs on wake-up.
    virtual int64_t Now();

private:
    struct Entry {
        int64_t due;
        std::unique_ptr<Task> task;
    };

    std::mutex lock_;
    std::condition_variable wakeUp_;
    std::list<Entry> queue_;
    bool stopRequested_ = false;
    bool discardOnStop_ = false;
    bool changed_ = false;

    std::mutex generatorLock_;  // keeps concurrent jitter draws apart
    std::mt19937 generator_;
};

}  // namespace Nv
