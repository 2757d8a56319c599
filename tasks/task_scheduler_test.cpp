#include "tasks/task_scheduler.h"

#include "testsupport/wait_until.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Nv::Task;
using Nv::TaskScheduler;
using Nv::UniqueFuncTask;

constexpr int64_t kUnitsPerMs = 10'000;

// A scheduler whose time base stands still: every task scheduled with a
// delay of 0 or less is due at once, later ones never, and due times are
// exact numbers. Tests declare what its tasks write into before it, because
// tasks still queued are destroyed with it.
class FixedClockScheduler : public TaskScheduler {
public:
    int64_t Now() override { return now; }
    int64_t now = TaskScheduler().Now();
};

// A time base that runs at the pace of the real one but stands hours apart
// from the system clock, as the queue's monotonic clock does once the system
// clock has been set back or forward.
class OffsetClockScheduler : public TaskScheduler {
public:
    explicit OffsetClockScheduler(std::chrono::hours offset)
        : base_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch() + offset) -
                std::chrono::steady_clock::now().time_since_epoch()) {}
    int64_t Now() override { return (std::chrono::steady_clock::now().time_since_epoch() + base_).count() / 100; }

private:
    std::chrono::nanoseconds base_;
};

// Records what happens to it in a shared log.
class RecordingTask : public Task {
public:
    RecordingTask(std::string name, bool unique, std::vector<std::string>& log, std::string id)
        : Task(std::move(name), unique), log_(log), id_(std::move(id)) {}
    ~RecordingTask() override { log_.push_back("destroyed " + id_); }
    void Execute() override { log_.push_back("run " + id_); }
    void OnDiscarded() override { log_.push_back("discarded " + id_); }

private:
    std::vector<std::string>& log_;
    std::string id_;
};

std::unique_ptr<Task> Func(std::string name, std::function<void()> f, bool unique = false) {
    return std::make_unique<UniqueFuncTask>(std::move(name), unique, std::move(f));
}

std::vector<std::string> Runs(const std::vector<std::string>& log) {
    std::vector<std::string> runs;
    for (const auto& line : log)
        if (line.rfind("run ", 0) == 0) runs.push_back(line.substr(4));
    return runs;
}

TEST(TaskScheduler, EqualDueTimesRunInQueueOrderAndEarlierDueFirst) {
    std::vector<std::string> log;
    FixedClockScheduler scheduler;
    scheduler.Schedule(std::make_unique<RecordingTask>("t", false, log, "a"), 0);
    scheduler.Schedule(std::make_unique<RecordingTask>("t", false, log, "b"), 0);
    scheduler.Schedule(std::make_unique<RecordingTask>("t", false, log, "early"), -10);
    scheduler.Schedule(std::make_unique<RecordingTask>("t", false, log, "c"), 0);
    scheduler.Schedule(Func("stop", [&] { scheduler.Stop(false); }), 0);
    scheduler.Run();
    EXPECT_EQ(Runs(log), (std::vector<std::string>{"early", "a", "b", "c"}));
}

TEST(TaskScheduler, UniqueTaskIsAbsorbedByTwinDueNoLaterAndReplacesTwinDueLater) {
    std::vector<std::string> log;
    FixedClockScheduler scheduler;
    const int64_t first = scheduler.Schedule(std::make_unique<RecordingTask>("x", true, log, "1"), 1000);
    EXPECT_EQ(first, scheduler.now + 1000 * kUnitsPerMs);

    // Same due time and a later one: absorbed, the twin's due time comes back.
    EXPECT_EQ(scheduler.Schedule(std::make_unique<RecordingTask>("x", true, log, "2"), 1000), first);
    EXPECT_EQ(scheduler.Schedule(std::make_unique<RecordingTask>("x", true, log, "3"), 5000), first);
    EXPECT_EQ(log, (std::vector<std::string>{"destroyed 2", "destroyed 3"}));

    // Earlier: the queued twin goes without OnDiscarded, the new one stays.
    const int64_t earlier = scheduler.Schedule(std::make_unique<RecordingTask>("x", true, log, "4"), 10);
    EXPECT_EQ(earlier, scheduler.now + 10 * kUnitsPerMs);
    EXPECT_EQ(log.back(), "destroyed 1");
    EXPECT_EQ(scheduler.Cancel("x", 0), 1u);
    EXPECT_EQ(log.back(), "destroyed 4");
}

TEST(TaskScheduler, UniqueTaskMeetsANonUniqueTwinButNonUniqueTasksAlwaysQueue) {
    std::vector<std::string> log;
    FixedClockScheduler scheduler;
    scheduler.Schedule(std::make_unique<RecordingTask>("x", false, log, "1"), 100);
    scheduler.Schedule(std::make_unique<RecordingTask>("x", false, log, "2"), 100);
    EXPECT_EQ(scheduler.Schedule(std::make_unique<RecordingTask>("x", true, log, "3"), 200),
              scheduler.now + 100 * kUnitsPerMs);
    EXPECT_EQ(scheduler.Cancel("x", 0), 2u);
}

TEST(TaskScheduler, CancelCountsAndHonoursMaxCount) {
    std::vector<std::string> log;
    FixedClockScheduler scheduler;
    for (const char* id : {"1", "2", "3"}) scheduler.Schedule(std::make_unique<RecordingTask>("a", false, log, id), 0);
    scheduler.Schedule(std::make_unique<RecordingTask>("b", false, log, "b"), 0);

    EXPECT_EQ(scheduler.Cancel("absent", 0), 0u);
    EXPECT_EQ(scheduler.Cancel("a", 1), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"destroyed 1"}));  // earliest only, no OnDiscarded
    EXPECT_EQ(scheduler.Cancel("a", 0), 2u);

    scheduler.Schedule(Func("stop", [&] { scheduler.Stop(false); }), 0);
    scheduler.Run();
    EXPECT_EQ(Runs(log), (std::vector<std::string>{"b"}));
}

TEST(TaskScheduler, PostponeMovesOnlyTheTasksDueTooSoon) {
    std::vector<std::string> log;
    FixedClockScheduler scheduler;
    scheduler.Schedule(std::make_unique<RecordingTask>("soon", false, log, "soon"), 1000);
    scheduler.Schedule(std::make_unique<RecordingTask>("late", false, log, "late"), 10000);
    scheduler.Schedule(std::make_unique<RecordingTask>("overdue", false, log, "overdue"), -3000);
    scheduler.Postpone(5000);

    // A unique probe with a far delay reports the due time of its queued twin.
    auto dueOf = [&](const char* name) {
        return scheduler.Schedule(std::make_unique<RecordingTask>(name, true, log, "probe"), 1'000'000);
    };
    EXPECT_EQ(dueOf("overdue"), scheduler.now + 5000 * kUnitsPerMs);
    EXPECT_EQ(dueOf("soon"), scheduler.now + 5000 * kUnitsPerMs);
    EXPECT_EQ(dueOf("late"), scheduler.now + 10000 * kUnitsPerMs);
}

TEST(TaskScheduler, JitterStaysWithinItsBounds) {
    FixedClockScheduler scheduler;
    for (int i = 0; i < 200; ++i) {
        const int64_t due = scheduler.Schedule(Func("j", [] {}), 100, 50);
        EXPECT_GE(due, scheduler.now + 100 * kUnitsPerMs);
        EXPECT_LE(due, scheduler.now + 150 * kUnitsPerMs);
    }
    EXPECT_EQ(scheduler.Cancel("j", 0), 200u);
}

TEST(TaskScheduler, StopTrueDuringARunningTaskLetsItFinishAndDiscardsTheRest) {
    std::vector<std::string> log;
    FixedClockScheduler scheduler;
    std::promise<void> started;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    scheduler.Schedule(Func("long",
                            [&] {
                                started.set_value();
                                releaseFuture.wait();
                                log.push_back("run long");
                            }),
                       0);
    scheduler.Schedule(std::make_unique<RecordingTask>("t", false, log, "a"), 0);
    scheduler.Schedule(std::make_unique<RecordingTask>("t", false, log, "b"), 100000);

    std::thread runner([&] { scheduler.Run(); });
    started.get_future().wait();
    scheduler.Stop(true);
    release.set_value();
    runner.join();

    EXPECT_EQ(log, (std::vector<std::string>{"run long", "discarded a", "discarded b", "destroyed a", "destroyed b"}));
    EXPECT_EQ(scheduler.Cancel("t", 0), 0u);
}

TEST(TaskScheduler, StopFalseKeepsTheQueueForTheNextRun) {
    std::vector<std::string> log;
    FixedClockScheduler scheduler;
    scheduler.Stop(false);  // before Run: the first Run returns at once
    scheduler.Schedule(std::make_unique<RecordingTask>("t", false, log, "a"), 0);
    scheduler.Run();
    EXPECT_TRUE(log.empty());

    scheduler.Schedule(Func("stop", [&] { scheduler.Stop(false); }), 0);
    scheduler.Run();
    EXPECT_EQ(Runs(log), (std::vector<std::string>{"a"}));
}

TEST(TaskScheduler, StopTrueBeforeRunDiscardsAtOnce) {
    std::vector<std::string> log;
    FixedClockScheduler scheduler;
    scheduler.Schedule(std::make_unique<RecordingTask>("t", false, log, "a"), 0);
    scheduler.Stop(true);
    scheduler.Run();
    EXPECT_EQ(log, (std::vector<std::string>{"discarded a", "destroyed a"}));
}

TEST(TaskScheduler, ATaskQueuesItsOwnSuccessor) {
    TaskScheduler scheduler;
    int runs = 0;
    std::function<void()> step = [&] {
        if (++runs < 5)
            scheduler.Schedule(Func("step", step, true), 1);
        else
            scheduler.Stop(false);
    };
    scheduler.Schedule(Func("step", step, true), 0);
    scheduler.Run();
    EXPECT_EQ(runs, 5);
}

TEST(TaskScheduler, TasksQueuedFromAnotherThreadWakeTheWaitingRun) {
    TaskScheduler scheduler;
    std::atomic<int> ran{0};
    std::atomic<bool> running{false};
    scheduler.Schedule(Func("running", [&] { running = true; }), 0);
    scheduler.Schedule(Func("far", [] {}), 3'600'000);  // due in an hour: must not hold up the rest
    std::thread producer([&] {
        // Once Run has taken its first task it goes on to wait for the far one.
        EXPECT_TRUE(
            testsupport::WaitUntil([&] { return running.load(); }, testsupport::kHangBound, "the run's first task"));
        for (int i = 0; i < 10; ++i) scheduler.Schedule(Func("near", [&] { ++ran; }), 0);
        scheduler.Schedule(Func("stop", [&] { scheduler.Stop(true); }), 20);
    });
    scheduler.Run();
    producer.join();
    EXPECT_EQ(ran.load(), 10);
}

// The first attempt is due at once and a retry a second later, whatever the
// system clock says: due times and waits both follow the scheduler's clock.
TEST(TaskScheduler, DueTimesFollowItsOwnClockWhereverTheSystemClockStands) {
    constexpr int64_t kRetryDelayMs = 1000;
    constexpr int64_t kNotRun = -1;
    const struct {
        const char* what;
        std::chrono::hours schedulerClockAhead;  // of the system clock
    } cases[] = {
        {"system clock set back by 5 hours", std::chrono::hours(5)},
        {"system clock set forward by 5 hours", std::chrono::hours(-5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t firstAt = kNotRun, retryAt = kNotRun;
        std::promise<void> finished;
        OffsetClockScheduler scheduler(c.schedulerClockAhead);
        const int64_t start = scheduler.Now();
        scheduler.Schedule(Func("first", [&] { firstAt = scheduler.Now() - start; }), 0);
        scheduler.Schedule(Func("retry",
                                [&] {
                                    retryAt = scheduler.Now() - start;
                                    scheduler.Stop(true);
                                }),
                           kRetryDelayMs);

        // Only a bound for a scheduler that waits for the wrong clock: it
        // would otherwise hold the test for hours.
        auto finishedFuture = finished.get_future();
        std::thread watchdog([&] {
            if (finishedFuture.wait_for(std::chrono::seconds(60)) != std::future_status::ready) scheduler.Stop(true);
        });
        scheduler.Run();
        finished.set_value();
        watchdog.join();

        ASSERT_NE(firstAt, kNotRun) << "the first task waited for the system clock";
        ASSERT_NE(retryAt, kNotRun) << "the retry waited for the system clock";
        EXPECT_LT(firstAt, kRetryDelayMs * kUnitsPerMs) << "the first task did not run at once";
        EXPECT_GE(retryAt, kRetryDelayMs * kUnitsPerMs) << "the retry ran before its delay";
    }
}

// The tests above run on clocks of their own; this is the production time
// base. It must be the performance counter in 100 ns units, as the header
// promises: that is what keeps due times where they are when the system clock
// is set, which Wine does not let a program do. Each reading falls between
// readings of the counter taken around it.
TEST(TaskScheduler, ItsOwnClockIsThePerformanceCounterIn100NsUnits) {
    LARGE_INTEGER frequency;
    ASSERT_TRUE(::QueryPerformanceFrequency(&frequency));
    const auto counterUnits = [&](const LARGE_INTEGER& counter) {
        return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart) * 1e7;
    };
    TaskScheduler scheduler;
    for (int reading = 0; reading < 1000; ++reading) {
        LARGE_INTEGER before, after;
        ::QueryPerformanceCounter(&before);
        const int64_t now = scheduler.Now();
        ::QueryPerformanceCounter(&after);
        ASSERT_GE(static_cast<double>(now), counterUnits(before) - 1) << "reading " << reading;
        ASSERT_LE(static_cast<double>(now), counterUnits(after) + 1) << "reading " << reading;
    }
}

TEST(TaskScheduler, ExceptionsFromTasksLeaveRunAndAnEmptyCallableThrows) {
    FixedClockScheduler scheduler;
    scheduler.Schedule(Func("throws", [] { throw std::runtime_error("boom"); }), 0);
    EXPECT_THROW(scheduler.Run(), std::runtime_error);

    scheduler.Schedule(std::make_unique<UniqueFuncTask>("empty", false, std::function<void()>()), 0);
    EXPECT_THROW(scheduler.Run(), std::bad_function_call);
}

}  // namespace
