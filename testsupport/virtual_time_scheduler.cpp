/*
 * Wraps each scheduled task so that a set of queued wrappers yields the earliest due time.
 * Schedule records the request and hands the wrapper to the base class; RunNext moves the clock to
 * that due time, then takes a task from the base class and executes it. One mutex guards the
 * clock, the requests and the set.
 */
#include "testsupport/virtual_time_scheduler.h"

#include <algorithm>

namespace testsupport {
namespace {

constexpr int64_t kUnitsPerMs = 10'000;

}  // namespace

class VirtualTimeScheduler::TrackedTask : public Nv::Task {
public:
    TrackedTask(std::shared_ptr<Tracking> tracking, std::unique_ptr<Nv::Task> inner, int64_t due)
        : Nv::Task(inner->name(), inner->unique()),
          tracking_(std::move(tracking)),
          inner_(std::move(inner)),
          due_(due) {
        std::lock_guard<std::mutex> guard(tracking_->lock);
        tracking_->queued.insert(this);
    }
    ~TrackedTask() override { Untrack(); }
    void Execute() override {
        // Leaves the set before the inner task runs, so that task is not counted as queued; the
        // destructor's later erase then finds nothing.
        Untrack();
        inner_->Execute();
    }
    int64_t due() const { return due_; }
    void Untrack() {
        std::lock_guard<std::mutex> guard(tracking_->lock);
        tracking_->queued.erase(this);
    }

private:
    std::shared_ptr<Tracking> tracking_;
    std::unique_ptr<Nv::Task> inner_;
    int64_t due_;
};

int64_t VirtualTimeScheduler::Now() {
    std::lock_guard<std::mutex> guard(tracking_->lock);
    return now_;
}

int64_t VirtualTimeScheduler::NowMs() { return Now() / kUnitsPerMs; }

void VirtualTimeScheduler::Advance(int64_t ms) {
    std::lock_guard<std::mutex> guard(tracking_->lock);
    now_ += ms * kUnitsPerMs;
}

int64_t VirtualTimeScheduler::Schedule(std::unique_ptr<Nv::Task> task, int64_t delayMs, const int64_t& maxJitterMs) {
    int64_t now = 0;
    {
        // The lock ends with this block because the wrapper's constructor takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> guard(tracking_->lock);
        now = now_;
        requests_.push_back({task->name(), delayMs, now_ / kUnitsPerMs});
    }
    // With the clock at 10,000, a 5 ms delay is due at 60,000.
    auto tracked = std::make_unique<TrackedTask>(tracking_, std::move(task), now + delayMs * kUnitsPerMs);
    return Nv::TaskScheduler::Schedule(std::move(tracked), delayMs, maxJitterMs);
}

bool VirtualTimeScheduler::RunNext() {
    {
        std::lock_guard<std::mutex> guard(tracking_->lock);
        const int64_t due = EarliestDue();
        if (due < 0) return false;
        // Keeps the clock from running back after Advance: at 50,000, a task due at 30,000 leaves
        // it at 50,000.
        now_ = std::max(now_, due);
    }
    std::unique_ptr<Nv::Task> task = WaitForNextTask();
    if (!task) return false;
    task->Execute();
    return true;
}

size_t VirtualTimeScheduler::QueuedCount() {
    std::lock_guard<std::mutex> guard(tracking_->lock);
    return tracking_->queued.size();
}

int64_t VirtualTimeScheduler::EarliestDue() const {
    int64_t best = -1;
    for (TrackedTask* task : tracking_->queued) {
        if (best < 0 || task->due() < best) best = task->due();
    }
    return best;
}

int64_t VirtualTimeScheduler::NextDueMs() {
    std::lock_guard<std::mutex> guard(tracking_->lock);
    const int64_t best = EarliestDue();
    // -1 is returned undivided, since -1 / 10,000 is 0 and would read as a due time.
    return best < 0 ? -1 : best / kUnitsPerMs;
}

std::vector<VirtualTimeScheduler::Request> VirtualTimeScheduler::Requests() {
    std::lock_guard<std::mutex> guard(tracking_->lock);
    return requests_;
}

}  // namespace testsupport
