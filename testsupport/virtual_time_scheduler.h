#pragma once
// A task scheduler on a virtual clock, for tests of code that schedules its
// work: no test waits for a delay to pass.

#include "tasks/task_scheduler.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// Runs tasks one at a time on the calling thread on a virtual clock: the
// clock jumps to the earliest task's due time, so the base class hands that
// task out at once. Every Schedule call is recorded.
class VirtualTimeScheduler : public Nv::TaskScheduler {
public:
    struct Request {
        std::string name;
        int64_t delayMs;
        int64_t atMs;  // virtual time of the call
    };

    int64_t Now() override;
    int64_t Schedule(std::unique_ptr<Nv::Task> task, int64_t delayMs, const int64_t& maxJitterMs = 0) override;

    // Runs the earliest queued task; false when nothing is queued.
    bool RunNext();
    size_t QueuedCount();
    // Virtual due time (ms) of the earliest queued task; -1 when none.
    int64_t NextDueMs();
    int64_t NowMs();
    void Advance(int64_t ms);
    std::vector<Request> Requests();

private:
    class TrackedTask;
    // Shared with the tasks: the base destructor destroys queued tasks after
    // this class's own members are gone.
    struct Tracking {
        std::mutex lock;
        std::set<TrackedTask*> queued;
    };
    // Due time (100 ns units) of the earliest tracked task, -1 when none;
    // called with tracking_->lock held.
    int64_t EarliestDue() const;
    std::shared_ptr<Tracking> tracking_ = std::make_shared<Tracking>();
    std::vector<Request> requests_;  // guarded by tracking_->lock
    int64_t now_ = 10'000;           // 100 ns units, guarded by tracking_->lock
};

}  // namespace testsupport
