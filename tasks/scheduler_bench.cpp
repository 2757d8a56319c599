// Shows that a waiting Run() costs no CPU: the process's CPU time over a few
// seconds of Run() with an empty queue, and with its only task due in an hour.

#include "tasks/task_scheduler.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

double ProcessCpuMs() {
    FILETIME creation, exit, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &creation, &exit, &kernel, &user);
    auto toMs = [](FILETIME t) {
        return ((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
    };
    return toMs(kernel) + toMs(user);
}

double CpuWhileWaiting(bool withFarTask, int seconds) {
    Nv::TaskScheduler scheduler;
    if (withFarTask) scheduler.Schedule(std::make_unique<Nv::UniqueFuncTask>("far", true, [] {}), 3'600'000);
    std::thread runner([&] { scheduler.Run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let Run() settle into its wait
    const double before = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = ProcessCpuMs() - before;
    scheduler.Stop(true);
    runner.join();
    return used;
}

}  // namespace

int main() {
    const int seconds = 5;
    const double empty = CpuWhileWaiting(false, seconds);
    const double distant = CpuWhileWaiting(true, seconds);
    // The process clock ticks in 15.6 ms steps on Windows; one tick is noise.
    std::printf("BENCH|scheduler idle CPU, empty queue, %d s|%.1f|ms|clock resolution|15.6|%.2f|0 within one tick\n",
                seconds, empty, empty / 15.6);
    std::printf(
        "BENCH|scheduler idle CPU, task due in 1 h, %d s|%.1f|ms|clock resolution|15.6|%.2f|0 within one tick\n",
        seconds, distant, distant / 15.6);
    return 0;
}
