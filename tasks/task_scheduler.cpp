#include "tasks/task_scheduler.h"

#include <windows.h>

#include <chrono>
#include <utility>

namespace Nv {

namespace {

constexpr int64_t kUnitsPerMillisecond = 10'000;
constexpr int64_t kUnitsPerSecond = 10'000'000;

using QueueDuration = std::chrono::duration<int64_t, std::ratio<1, kUnitsPerSecond>>;

// Fixed at boot and never 0 on Windows XP and later.
int64_t CounterFrequency() {
    static const int64_t frequency = [] {
        LARGE_INTEGER value;
        ::QueryPerformanceFrequency(&value);
        return static_cast<int64_t>(value.QuadPart);
    }();
    return frequency;
}

}  // namespace

Task::Task(std::string name, bool unique) : name_(std::move(name)), unique_(unique) {}
Task::~Task() = default;
void Task::OnDiscarded() {}

UniqueFuncTask::UniqueFuncTask(std::string name, bool unique, std::function<void()> func)
    : Task(std::move(name), unique), func_(std::move(func)) {}
UniqueFuncTask::~UniqueFuncTask() = default;
void UniqueFuncTask::Execute() { func_(); }

TaskScheduler::TaskScheduler() : generator_(std::random_device{}()) {}

TaskScheduler::~TaskScheduler() = default;

// The performance counter rather than the system clock: a clock corrected
// by hours after boot must not hold back the first upload or a retry. Unlike
// the interrupt-time counts it also has the resolution of the queue's units.
int64_t TaskScheduler::Now() {
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    const int64_t ticks = counter.QuadPart;
    const int64_t frequency = CounterFrequency();
    // Split so that ticks * kUnitsPerSecond cannot overflow after a long uptime.
    return ticks / frequency * kUnitsPerSecond + ticks % frequency * kUnitsPerSecond / frequency;
}

int64_t TaskScheduler::Schedule(std::unique_ptr<Task> task, int64_t delayMs, const int64_t& maxJitterMs) {
    if (maxJitterMs != 0) {
        std::lock_guard<std::mutex> guard(generatorLock_);
        delayMs += std::uniform_int_distribution<int64_t>(0, maxJitterMs)(generator_);
    }
    int64_t result = Now() + delayMs * kUnitsPerMillisecond;
    const int64_t due = result;

    std::unique_ptr<Task> refused;    // destroyed after the lock is released
    std::unique_ptr<Task> displaced;  // likewise
    {
        std::lock_guard<std::mutex> guard(lock_);
        bool queue = true;
        if (task->unique()) {
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (it->task->name() != task->name()) continue;
                if (it->due <= due) {
                    result = it->due;
                    queue = false;
                } else {
                    displaced = std::move(it->task);
                    queue_.erase(it);
                }
                break;
            }
        }
        if (queue) {
            auto position = queue_.begin();
            while (position != queue_.end() && position->due <= due) ++position;
            queue_.insert(position, Entry{due, std::move(task)});
        } else {
            refused = std::move(task);
        }
        changed_ = true;
    }
    wakeUp_.notify_one();
    return result;
}

uint32_t TaskScheduler::Cancel(const std::string& name, uint32_t maxCount) {
    std::list<Entry> removed;  // destroyed after the lock is released
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (maxCount != 0 && count >= maxCount) break;
            if (it->task->name() == name) {
                auto next = std::next(it);
                removed.splice(removed.end(), queue_, it);
                it = next;
                ++count;
            } else {
                ++it;
            }
        }
        if (count == 0) return 0;
        changed_ = true;
    }
    wakeUp_.notify_one();
    return count;
}

void TaskScheduler::Postpone(const int64_t& minDelayMs) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        const int64_t now = Now();
        const int64_t limit = minDelayMs * kUnitsPerMillisecond;
        for (auto& entry : queue_) {
            if (entry.due - now < limit) entry.due = now + limit;
        }
        changed_ = true;
    }
    wakeUp_.notify_one();
}

void TaskScheduler::Stop(bool discardPending) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopRequested_ = true;
        discardOnStop_ = discardPending;
    }
    wakeUp_.notify_one();
}

std::unique_ptr<Task> TaskScheduler::WaitForNextTask() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        changed_ = false;
        const auto woken = [this] { return stopRequested_ || changed_; };
        if (queue_.empty()) {
            wakeUp_.wait(guard, woken);
        } else {
            const int64_t remaining = queue_.front().due - Now();
            if (stopRequested_) return nullptr;  // a stop wins over a due task
            if (remaining <= 0) {
                std::unique_ptr<Task> task = std::move(queue_.front().task);
                queue_.pop_front();
                return task;
            }
            // A relative wait, then Now() is read again: the wait's own clock
            // may round differently, and only Now() decides what is due.
            wakeUp_.wait_for(guard, QueueDuration(remaining), woken);
        }
        if (stopRequested_) return nullptr;
    }
}

void TaskScheduler::Run() {
    while (std::unique_ptr<Task> task = WaitForNextTask()) {
        task->Execute();
    }

    std::list<Entry> discarded;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (discardOnStop_) discarded.swap(queue_);
    }
    for (auto& entry : discarded) entry.task->OnDiscarded();
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopRequested_ = false;
        discardOnStop_ = false;
        changed_ = true;
    }
}

}  // namespace Nv
