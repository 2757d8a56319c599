// Speed of the logger against the bare file write it cannot avoid and against
// spdlog's file sink in the same process. Prints one BENCH line per figure.
#include "logging/logger.h"
#include "logging/nv_zel_log.h"
#include "logging/rooted_file_context.h"
#include "testsupport/temp_folder.h"

#define FMT_HEADER_ONLY
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace NvZelLogging;
using Clock = std::chrono::steady_clock;

// Seconds for `perThread` calls of work(i) on each of `threads` threads.
double Run(int threads, int perThread, const std::function<void(int)>& work) {
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) work(i);
        });
    for (std::thread& thread : pool) thread.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// No rotation during the run, threshold Info as the plugin runs.
class InfoContext : public RootedFileContext {
public:
    explicit InfoContext(const std::wstring& root) : RootedFileContext(root, 0xFFFFFFFF, L"bench") {}
    int32_t GetLogLevel() override { return Info; }
};

class BenchLogger : public LoggerWin {
public:
    explicit BenchLogger(std::wstring root) : root_(std::move(root)) {}
    std::unique_ptr<FileContext> CreateFileContext(const std::wstring&, const std::wstring&, const std::wstring&,
                                                   int32_t, uint32_t) override {
        return std::make_unique<InfoContext>(root_);
    }
    void Tagged(int32_t level, const char* tag, const wchar_t* format, ...) {
        va_list args;
        va_start(args, format);
        WriteW(level, tag, format, args);
        va_end(args);
    }

private:
    std::wstring root_;
};

// What every record costs at least: the cross-process lock, the seek to the
// end and one WriteFile of an already formatted line.
struct BareWriter {
    explicit BareWriter(const std::wstring& path)
        : mutex(::CreateMutexW(nullptr, FALSE, (L"Global\\KivoBenchLimit_" + std::to_wstring(::GetCurrentProcessId())).c_str())),
          file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    void Write(const std::string& line) {
        if (::WaitForSingleObject(mutex.get(), 500) != WAIT_OBJECT_0) return;
        LARGE_INTEGER end = {};
        ::SetFilePointerEx(file.get(), LARGE_INTEGER{}, &end, FILE_END);
        DWORD written = 0;
        ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        ::ReleaseMutex(mutex.get());
    }
    Nv::UniqueMutex mutex;
    Nv::UniqueFile file;
};

void Print(const char* figure, double value, const char* unit, const char* peer, double peerValue, double ratio,
           const char* target) {
    printf("BENCH|%s|%.1f|%s|%s|%.1f|%.2f|%s\n", figure, value, unit, peer, peerValue, ratio, target);
}

}  // namespace

int main() {
    const testsupport::TempFolder folder;
    const std::wstring& root = folder.path();
    constexpr int kRecords = 8000;
    const std::string line = "2022-03-16 19:11:18.123 [1a2c.0f3c]  I: Kivo::SendDeviceData: Sending device data 12345\r\n";

    BenchLogger logger(root);
    logger.InitializeW(nullptr, L"Prod", L"bench", Info, 0);
    BareWriter bare(root + L"\\bare.log");
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        std::string("kivo_logging_bench_") + std::to_string(::GetCurrentProcessId()) + "_spdlog.log", true);
    spdlog::logger spd("bench", sink);
    spd.set_pattern("%Y-%m-%d %H:%M:%S.%e [%P.%t] %L: %v");
    spd.set_level(spdlog::level::info);

    for (const int threads : {1, 4}) {
        const int perThread = kRecords / threads;
        // Best of three alternating rounds, so that neither side pays the warm-up.
        double ours = 1e9, limit = 1e9, peer = 1e9;
        for (int round = 0; round < 3; ++round) {
            limit = std::min(limit, Run(threads, perThread, [&](int) { bare.Write(line); }));
            ours = std::min(ours, Run(threads, perThread, [&](int i) {
                logger.Tagged(Info, "Kivo::SendDeviceData", L"Sending device data %d", i);
            }));
            peer = std::min(peer, Run(threads, perThread, [&](int i) {
                spd.info("Kivo::SendDeviceData: Sending device data {}", i);
            }));
        }
        const double oursRate = kRecords / ours, limitRate = kRecords / limit, peerRate = kRecords / peer;
        const std::string name = "logging_enabled_info_" + std::to_string(threads) + "thread";
        Print((name + "_vs_limit").c_str(), oursRate, "records/s", "mutex wait+seek+WriteFile+release", limitRate,
              limitRate / oursRate, "time per record <= 1.3x the limit");
        Print((name + "_vs_spdlog").c_str(), oursRate, "records/s",
              "spdlog basic_file_sink_mt (buffered, no cross-process lock)", peerRate, peerRate / oursRate,
              "for information");
    }

    constexpr int kCalls = 20'000'000;
    const double filtered = Run(1, kCalls, [&](int i) { logger.Tagged(Debug, "Kivo::SendDeviceData", L"dropped %d", i); });
    const double empty = Run(1, kCalls, [](int) { asm volatile("" ::: "memory"); });
    const double peerFiltered = Run(1, kCalls, [&](int i) { spd.debug("Kivo::SendDeviceData: dropped {}", i); });
    const double oursNs = filtered * 1e9 / kCalls, emptyNs = empty * 1e9 / kCalls, peerNs = peerFiltered * 1e9 / kCalls;
    Print("logging_filtered_debug_vs_empty", oursNs, "ns/call", "empty loop", emptyNs, oursNs / (emptyNs > 0 ? emptyNs : 1),
          "for information");
    Print("logging_filtered_debug_vs_spdlog", oursNs, "ns/call", "spdlog filtered call", peerNs, oursNs / peerNs,
          "<= 2x spdlog's filtered call");

    logger.Uninitialize();
    spdlog::drop_all();
    sink.reset();
    ::DeleteFileA((std::string("kivo_logging_bench_") + std::to_string(::GetCurrentProcessId()) + "_spdlog.log").c_str());
    return 0;
}
