// Speed of the logger against what it cannot avoid, side by side in one run:
// a record against the bare cross-process write of the same bytes (the named
// mutex, the seek to the end, one WriteFile, the release), with 1 to 8
// threads and 1 to 8 processes on one file; with threads also against the
// batching limit (the same bare write with group commit's turns); and the
// filtered call against one tick-count read and against spdlog's inline
// level check. Every figure is the median of kRounds rounds that alternate
// which side goes first, printed with its min and max; ratios are ours / peer
// per round (below 1 is better than the peer).
//
//   logging_bench                       prints the BENCH lines
//   logging_bench roundtrip             prints the cost of one Wine server round trip
//   logging_bench child ours|bare ROOT RECORDS START DONE MUTEX
//                                       one writer process of the rows between processes
#include "common/platform_locks.h"
#include "logging/group_commit.h"
#include "logging/logger.h"
#include "logging/message_format.h"
#include "logging/nv_zel_log.h"
#include "logging/rooted_file_context_test_fixtures.h"
#include "testsupport/child_process.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_folder.h"

#define FMT_HEADER_ONLY
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace NvZelLogging;
using Nv::SlimCondition;
using Nv::SlimLock;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;
constexpr char kTag[] = "Kivo::SendDeviceData";
// A record line as the logger writes it, with 4-digit process and thread ids.
constexpr char kPrefixSample[] = "2026-12-23 11:52:00.123 [01a4.01b8]  I: ";

template <typename Work>
double Seconds(Work&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for `perThread` calls of work(i) on each of `threads` threads,
// counted from the moment all of them are started.
template <typename Work>
double RunThreads(int threads, int perThread, Work& work) {
    Nv::UniqueEvent go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            ::WaitForSingleObject(go.get(), INFINITE);
            for (int i = 0; i < perThread; ++i) work(i);
        });
    const auto start = Clock::now();
    ::SetEvent(go.get());
    for (std::thread& thread : pool) thread.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Series {
    std::vector<double> values;
    double Median() const {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    std::string Text(const char* format = "%.2f") const {
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        char text[128];
        const std::string f = std::string(format) + " (" + format + "-" + format + ")";
        snprintf(text, sizeof text, f.c_str(), Median(), *low, *high);
        return text;
    }
};

// kRounds rounds of ours() and peer(), alternating which goes first; each
// returns the time of one unit of work.
template <typename Ours, typename Peer>
void Rounds(Ours&& ours, Peer&& peer, Series& oursTimes, Series& peerTimes, Series& ratios) {
    for (int round = 0; round < kRounds; ++round) {
        double a, b;
        if (round % 2 == 0) {
            a = ours();
            b = peer();
        } else {
            b = peer();
            a = ours();
        }
        oursTimes.values.push_back(a);
        peerTimes.values.push_back(b);
        ratios.values.push_back(a / b);
    }
}

void Print(const std::string& figure, const Series& ours, const char* unit, const std::string& peer,
           const Series& theirs, const Series& ratios, const char* target) {
    printf("BENCH|%s|%s|%s|%s|%s|%s|%s\n", figure.c_str(), ours.Text().c_str(), unit, peer.c_str(),
           theirs.Text().c_str(), ratios.Text().c_str(), target);
    fflush(stdout);
}

void Truncate(const std::wstring& path) {
    Nv::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// No rotation during the run, threshold Info as the plugin runs.
class BenchContext : public RootedFileContext {
public:
    explicit BenchContext(const std::wstring& root) : RootedFileContext(root, 0xFFFFFFFF, L"bench") {}
    int32_t GetLogLevel() override { return Info; }
    // One call is one hold of the file lock.
    bool WriteGroupsKeepingLock(LineGroups& groups) override {
        struct Counted : LineGroups {
            explicit Counted(LineGroups& inner) : inner(inner) {}
            LineGroup Next() override {
                const LineGroup group = inner.Next();
                lines += group.count;
                return group;
            }
            LineGroups& inner;
            uint64_t lines = 0;
        } counted(groups);
        const auto start = Clock::now();
        const bool held = RootedFileContext::WriteGroupsKeepingLock(counted);
        busyNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        ++holds;
        linesInHolds += counted.lines;
        return held;
    }
    static inline std::atomic<uint64_t> holds{0};
    static inline std::atomic<uint64_t> linesInHolds{0};
    static inline std::atomic<uint64_t> busyNs{0};
};

class BenchLogger : public LoggerWin {
public:
    explicit BenchLogger(std::wstring root) : root_(std::move(root)) {}
    std::unique_ptr<FileContext> CreateFileContext(const std::wstring&, const std::wstring&, const std::wstring&,
                                                   int32_t, uint32_t) override {
        return std::make_unique<BenchContext>(root_);
    }
    void Tagged(int32_t level, const char* tag, const wchar_t* format, ...) {
        va_list args;
        va_start(args, format);
        WriteW(level, tag, format, args);
        va_end(args);
    }
    std::wstring LogFile() { return BenchContext(root_).Log(); }

private:
    std::wstring root_;
};

// What every record costs at least: the cross-process lock, the seek to the
// end and one WriteFile of an already formatted line, then the release.
struct BareWriter {
    BareWriter(const std::wstring& path, const std::wstring& mutexName)
        : mutex(::CreateMutexW(nullptr, FALSE, mutexName.c_str())),
          file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr)) {}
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

// The batching limit: the bare write of already formatted lines with the
// turns of group commit. A thread queues its line; one thread at a time is
// the writer, takes the named mutex once for its turn and writes the queued
// lines as groups (one seek and one WriteFile each) while lines keep
// arriving, up to GroupCommit::kGroupsPerTurn groups; each call returns once
// its own line is written.
class BatchingBareWriter {
public:
    explicit BatchingBareWriter(BareWriter& bare, bool handOverFirst = false)
        : bare_(bare), handOverFirst_(handOverFirst) {}
    void Write(const std::string& line) {
        Waiting mine;
        mine.line = &line;
        std::unique_lock<SlimLock> queue(lock_);
        queued_.push_back(&mine);
        while (!mine.done) {
            if (writer_) {
                mine.wake.Wait(lock_);
                continue;
            }
            writer_ = true;
            queue.unlock();
            const bool held = ::WaitForSingleObject(bare_.mutex.get(), 500) == WAIT_OBJECT_0;
            queue.lock();
            uint64_t lines = 0;
            for (int group = 0; group < GroupCommit::kGroupsPerTurn && !queued_.empty(); ++group) {
                group_.swap(queued_);
                queue.unlock();
                joined_.clear();
                for (const Waiting* waiting : group_) joined_ += *waiting->line;
                LARGE_INTEGER end = {};
                ::SetFilePointerEx(bare_.file.get(), LARGE_INTEGER{}, &end, FILE_END);
                DWORD written = 0;
                ::WriteFile(bare_.file.get(), joined_.data(), static_cast<DWORD>(joined_.size()), &written, nullptr);
                queue.lock();
                lines += group_.size();
                for (Waiting* waiting : group_) {
                    waiting->done = true;
                    waiting->wake.WakeOne();
                }
                group_.clear();
            }
            ++holds;
            linesInHolds += lines;
            if (handOverFirst_) {
                // The next writer may start its wait for the named mutex while
                // this one's release is still on its way.
                writer_ = false;
                if (!queued_.empty()) queued_.front()->wake.WakeOne();
                queue.unlock();
                if (held) ::ReleaseMutex(bare_.mutex.get());
                queue.lock();
                continue;
            }
            queue.unlock();
            if (held) ::ReleaseMutex(bare_.mutex.get());
            queue.lock();
            writer_ = false;
            if (!queued_.empty()) queued_.front()->wake.WakeOne();
        }
    }
    uint64_t holds = 0, linesInHolds = 0;  // under the queue lock

private:
    struct Waiting {
        const std::string* line = nullptr;
        bool done = false;
        SlimCondition wake;
    };
    BareWriter& bare_;
    const bool handOverFirst_;
    SlimLock lock_;
    std::vector<Waiting*> queued_, group_;
    std::string joined_;
    bool writer_ = false;
};

std::wstring BareMutexName(DWORD parent) { return L"Global\\KivoBenchLimit_" + std::to_wstring(parent); }

// The bytes of a record whose message is "Sending device data <i>".
std::string ShortLine() { return std::string(kPrefixSample) + kTag + ": Sending device data 1234\r\n"; }

// A UTF-8 body of about `bytes` bytes, as the device document is: mostly
// ASCII with some other characters.
std::string Body(size_t bytes) {
    std::string body;
    while (body.size() < bytes)
        body +=
            "{\"manufacturer\":\"Pr\xc3\xbc"
            "f\",\"model\":\"X1\",\"ip\":[\"10.0.0.1\"]},";
    body.resize(bytes);
    while (!body.empty() && (static_cast<unsigned char>(body.back()) & 0xC0) == 0x80) body.pop_back();
    if (!body.empty() && static_cast<unsigned char>(body.back()) >= 0xC0) body.pop_back();
    return body;
}

void FilteredRows() {
    testsupport::LogCapture capture;
    capture.Start(NvZelLogging::Info);  // the process logger as the plugin starts it
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        "kivo_logging_bench_" + std::to_string(::GetCurrentProcessId()) + "_spdlog.log", true);
    spdlog::logger spd("bench", sink);
    spd.set_level(spdlog::level::info);
    constexpr int kCalls = 20'000'000;
    // All in the same loop shape; ours and spdlog's with the level check inline.
    const auto ours = [&] {
        return Seconds([&] {
                   for (int i = 0; i < kCalls; ++i) NvZelLog_WriteTaggedW(NvZelLogging::Debug, kTag, L"dropped %d", i);
               }) *
               1e9 / kCalls;
    };
    const auto peer = [&] {
        return Seconds([&] {
                   for (int i = 0; i < kCalls; ++i)
                       if (spd.should_log(spdlog::level::debug)) spd.debug("Kivo::SendDeviceData: dropped {}", i);
               }) *
               1e9 / kCalls;
    };
    const auto empty = [&] {
        return Seconds([&] {
                   for (int i = 0; i < kCalls; ++i) asm volatile("" ::: "memory");
               }) *
               1e9 / kCalls;
    };
    // What the check cannot avoid: one tick-count read and a compare.
    const auto tick = [&] {
        volatile int due = 0;
        const uint32_t last = ::GetTickCount();
        return Seconds([&] {
                   for (int i = 0; i < kCalls; ++i)
                       if (::GetTickCount() - last > LevelGate::kRefreshIntervalMs) due = i;
               }) *
               1e9 / kCalls;
    };
    Series a, b, r, a2, e, r2, a3, t, r3;
    Rounds(ours, tick, a3, t, r3);
    Rounds(ours, peer, a, b, r);
    Rounds(ours, empty, a2, e, r2);
    Print("logging_filtered_debug_vs_tick", a3, "ns/call", "one GetTickCount read and a compare, inline", t, r3,
          "<= 1.3x");
    Print("logging_filtered_debug_vs_spdlog", a, "ns/call", "spdlog filtered call, should_log inline", b, r, "<= 5x");
    Print("logging_filtered_debug_vs_empty", a2, "ns/call", "empty loop", e, r2, "for information");
    spdlog::drop_all();
    sink.reset();
    ::DeleteFileA(("kivo_logging_bench_" + std::to_string(::GetCurrentProcessId()) + "_spdlog.log").c_str());
}

// Where a large record's time goes besides the write: rendering the message
// (finding the argument's length, checking its UTF-8, copying it into the
// line) against one allocation and copy of the same bytes.
size_t Render(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    size_t size = 0;
    {
        const MessageFormat<wchar_t> message(format, args);
        LineBuffer line;
        if (line.Reserve(message.ByteBound() + 1) && message.RenderTo(line) == MessageFormat<wchar_t>::Result::Ok)
            size = line.size();
    }
    va_end(args);
    return size;
}

void RenderRows() {
    for (const size_t bytes : {size_t(1024), size_t(65536)}) {
        const std::string body = Body(bytes);
        const int calls = bytes > 4096 ? 2000 : 100000;
        volatile size_t sink = 0;
        const auto ours = [&] {
            return Seconds([&] {
                       for (int i = 0; i < calls; ++i) sink = Render(L"Json data:%hs", body.c_str());
                   }) *
                   1e6 / calls;
        };
        const auto peer = [&] {
            return Seconds([&] {
                       for (int i = 0; i < calls; ++i) {
                           std::unique_ptr<char[]> copy(new char[body.size() + 11]);
                           memcpy(copy.get(), "Json data:", 10);
                           memcpy(copy.get() + 10, body.data(), body.size());
                           sink = copy[body.size() / 2];
                       }
                   }) *
                   1e6 / calls;
        };
        Series a, b, r;
        Rounds(ours, peer, a, b, r);
        Print(std::string("logging_render_") + (bytes > 4096 ? "64KB" : "1KB") + "_vs_copy", a, "us/record",
              "one allocation and copy of the same bytes", b, r, "for information: the message's rendering");
    }
}

void RecordSizeRows(const std::wstring& root) {
    BenchLogger logger(root);
    logger.InitializeW(nullptr, L"Prod", L"bench", Info, 0);
    BareWriter bare(root + L"\\bare.log", BareMutexName(::GetCurrentProcessId()));
    struct Size {
        const char* name;
        size_t bytes;
        int records;
        const char* target;
    };
    for (const Size& size :
         {Size{"10B", 10, 3000, "<= 1.2x the bare write"}, Size{"1KB", 1024, 2000, "<= 1.2x the bare write"},
          Size{"64KB", 65536, 150, "<= 1.2x the bare write"}}) {
        const std::string body = Body(size.bytes);
        const std::string line = std::string(kPrefixSample) + kTag + ": Json data:" + body + "\r\n";
        const auto ours = [&] {
            Truncate(logger.LogFile());
            return Seconds([&] {
                       for (int i = 0; i < size.records; ++i) logger.Tagged(Info, kTag, L"Json data:%hs", body.c_str());
                   }) *
                   1e6 / size.records;
        };
        const auto peer = [&] {
            Truncate(root + L"\\bare.log");
            return Seconds([&] {
                       for (int i = 0; i < size.records; ++i) bare.Write(line);
                   }) *
                   1e6 / size.records;
        };
        Series a, b, r;
        Rounds(ours, peer, a, b, r);
        Print(std::string("logging_record_") + size.name + "_vs_bare", a, "us/record",
              "mutex wait+seek+WriteFile+release of the same bytes", b, r, size.target);
        if (size.bytes < 65536) continue;
        // The bare write with the message's rendering added: what is left of
        // the gap once the rendering is counted.
        volatile size_t rendered = 0;
        const auto renderedPeer = [&] {
            Truncate(root + L"\\bare.log");
            return Seconds([&] {
                       for (int i = 0; i < size.records; ++i) {
                           rendered = Render(L"Json data:%hs", body.c_str());
                           bare.Write(line);
                       }
                   }) *
                   1e6 / size.records;
        };
        Series a2, b2, r2;
        Rounds(ours, renderedPeer, a2, b2, r2);
        Print(std::string("logging_record_") + size.name + "_vs_bare_and_render", a2, "us/record",
              "the bare write after rendering the same message", b2, r2, "for information");
    }
    // Where a bare record's time goes: the named mutex's wait and release
    // (wineserver calls under Wine) against the seek and the write.
    const std::string line = ShortLine();
    constexpr int kRecords = 3000;
    const auto lockOnly = [&] {
        return Seconds([&] {
                   for (int i = 0; i < kRecords; ++i) {
                       ::WaitForSingleObject(bare.mutex.get(), 500);
                       ::ReleaseMutex(bare.mutex.get());
                   }
               }) *
               1e6 / kRecords;
    };
    const auto writeOnly = [&] {
        Truncate(root + L"\\bare.log");
        return Seconds([&] {
                   for (int i = 0; i < kRecords; ++i) {
                       LARGE_INTEGER end = {};
                       ::SetFilePointerEx(bare.file.get(), LARGE_INTEGER{}, &end, FILE_END);
                       DWORD written = 0;
                       ::WriteFile(bare.file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
                   }
               }) *
               1e6 / kRecords;
    };
    Series l, w, r;
    Rounds(lockOnly, writeOnly, l, w, r);
    Print("logging_bare_mutex_wait_release_vs_seek_write", l, "us/record", "seek to the end and WriteFile alone", w, r,
          "for information: what one hold of the file lock costs");
    logger.Uninitialize();
}

void ThreadRows(const std::wstring& root) {
    BenchLogger logger(root);
    logger.InitializeW(nullptr, L"Prod", L"bench", Info, 0);
    BareWriter bare(root + L"\\bare.log", BareMutexName(::GetCurrentProcessId()));
    SlimLock nesting;
    const std::string line = ShortLine();
    constexpr int kRecords = 4000;
    for (const int threads : {1, 2, 4, 8}) {
        const int perThread = kRecords / threads;
        BatchingBareWriter batching(bare);
        BatchingBareWriter handingOver(bare, true);
        auto oursWork = [&](int i) { logger.Tagged(Info, kTag, L"Sending device data %d", i); };
        auto bareWork = [&](int) { bare.Write(line); };
        auto batchingWork = [&](int) { batching.Write(line); };
        auto handingOverWork = [&](int) { handingOver.Write(line); };
        auto nestedWork = [&](int) {
            const std::lock_guard<SlimLock> held(nesting);
            bare.Write(line);
        };
        const auto ours = [&] {
            Truncate(logger.LogFile());
            return RunThreads(threads, perThread, oursWork) * 1e6 / kRecords;
        };
        const auto peer = [&] {
            Truncate(root + L"\\bare.log");
            return RunThreads(threads, perThread, bareWork) * 1e6 / kRecords;
        };
        const auto limit = [&] {
            Truncate(root + L"\\bare.log");
            return RunThreads(threads, perThread, batchingWork) * 1e6 / kRecords;
        };
        const auto handOver = [&] {
            Truncate(root + L"\\bare.log");
            return RunThreads(threads, perThread, handingOverWork) * 1e6 / kRecords;
        };
        const auto nested = [&] {
            Truncate(root + L"\\bare.log");
            return RunThreads(threads, perThread, nestedWork) * 1e6 / kRecords;
        };
        BenchContext::holds = 0;
        BenchContext::linesInHolds = 0;
        BenchContext::busyNs = 0;
        Series oursOnly;
        const auto timedOurs = [&] {
            const double t = ours();
            oursOnly.values.push_back(t);
            return t;
        };
        Series a, l, rl, a2, b, rb;
        Rounds(timedOurs, limit, a, l, rl);
        Rounds(timedOurs, peer, a2, b, rb);
        double wallUs = 0;
        for (double v : oursOnly.values) wallUs += v * kRecords;
        // Not a figure with a peer: what explains the thread rows.
        printf(
            "GROUPS|%d threads|%.2f lines per hold (batching limit %.2f)|%.1f us per hold of the file lock|file "
            "context busy %.0f%% of the time\n",
            threads, double(BenchContext::linesInHolds) / double(BenchContext::holds),
            double(batching.linesInHolds) / double(batching.holds),
            BenchContext::busyNs / 1000.0 / double(BenchContext::holds),
            100.0 * BenchContext::busyNs / 1000.0 / wallUs);
        Print("logging_record_" + std::to_string(threads) + "thread_vs_batching_limit", a, "us/record",
              "the bare write with the file lock kept across a turn's groups", l, rl, "<= 1.15x");
        Print("logging_record_" + std::to_string(threads) + "thread_vs_bare", a2, "us/record",
              "mutex wait+seek+WriteFile+release per line, threads queued on the named mutex", b, rb,
              threads >= 2 ? "<= 1.0x" : "for information");
        {
            Series h, b3, r3;
            Rounds(handOver, peer, h, b3, r3);
            Print("logging_bare_handover_" + std::to_string(threads) + "thread_vs_bare", h, "us/record",
                  "mutex wait+seek+WriteFile+release per line, threads queued on the named mutex", b3, r3,
                  "for information: the batching limit with the next writer woken before the release");
        }
        if (threads >= 4) {
            Series n, b2, r2;
            Rounds(nested, peer, n, b2, r2);
            Print("logging_bare_nested_" + std::to_string(threads) + "thread_vs_bare", n, "us/record",
                  "the same bare write without the in-process lock around it", b2, r2,
                  "for information: one line per hold of both locks");
        }
    }
    logger.Uninitialize();
}

// One Wine server round trip: a wait with time-out 0 on an event that is not
// set, which Wine answers in the server.
void RoundTrip() {
    Nv::UniqueEvent event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    constexpr int kCalls = 20000;
    Series calls;
    for (int round = 0; round < kRounds; ++round)
        calls.values.push_back(Seconds([&] {
                                   for (int i = 0; i < kCalls; ++i) ::WaitForSingleObject(event.get(), 0);
                               }) *
                               1e6 / kCalls);
    printf("ROUNDTRIP|%s us\n", calls.Text().c_str());
}

void ProcessRows(const std::wstring& root) {
    constexpr int kRecordsPerProcess = 400;
    const std::wstring self = testsupport::BinPath(L"logging_bench.exe");
    const std::wstring tag = std::to_wstring(::GetCurrentProcessId());
    const std::wstring bareMutex = BareMutexName(::GetCurrentProcessId());
    const std::wstring oursFile = BenchContext(root).Log();
    for (const int processes : {1, 2, 4, 8}) {
        const auto run = [&](const wchar_t* side) {
            Truncate(std::wstring(side) == L"ours" ? oursFile : root + L"\\bare.log");
            const std::wstring startName = L"Local\\KivoBenchStart_" + tag;
            const std::wstring doneName = L"Local\\KivoBenchDone_" + tag;
            Nv::UniqueEvent start(::CreateEventW(nullptr, TRUE, FALSE, startName.c_str()));
            Nv::UniqueKernelHandle done(::CreateSemaphoreW(nullptr, 0, 64, doneName.c_str()));
            Nv::UniqueKernelHandle ready(::CreateSemaphoreW(nullptr, 0, 64, (doneName + L"_ready").c_str()));
            std::vector<std::unique_ptr<testsupport::ChildProcess>> children;
            for (int p = 0; p < processes; ++p)
                children.push_back(std::make_unique<testsupport::ChildProcess>(
                    L"\"" + self + L"\" child " + side + L" \"" + root + L"\" " + std::to_wstring(kRecordsPerProcess) +
                    L" " + startName + L" " + doneName + L" " + bareMutex));
            // Every child has set up its logger or file before the clock starts.
            for (int p = 0; p < processes; ++p) ::WaitForSingleObject(ready.get(), 60000);
            const auto begin = Clock::now();
            ::SetEvent(start.get());
            for (int p = 0; p < processes; ++p) ::WaitForSingleObject(done.get(), 60000);
            const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
            for (auto& child : children) child->Wait(60000);
            return seconds * 1e6 / (processes * kRecordsPerProcess);
        };
        Series a, b, r;
        Rounds([&] { return run(L"ours"); }, [&] { return run(L"bare"); }, a, b, r);
        Print("logging_record_" + std::to_string(processes) + "process_vs_bare", a, "us/record",
              "the same processes doing mutex wait+seek+WriteFile+release", b, r, "<= 1.2x the bare write");
    }
}

int Child(const std::wstring& side, const std::wstring& root, int records, const std::wstring& startName,
          const std::wstring& doneName, const std::wstring& bareMutex) {
    Nv::UniqueEvent start(::OpenEventW(SYNCHRONIZE, FALSE, startName.c_str()));
    Nv::UniqueKernelHandle done(::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, doneName.c_str()));
    Nv::UniqueKernelHandle ready(::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, (doneName + L"_ready").c_str()));
    if (!start || !done || !ready) return 2;
    if (side == L"ours") {
        BenchLogger logger(root);
        logger.InitializeW(nullptr, L"Prod", L"bench", Info, 0);
        ::ReleaseSemaphore(ready.get(), 1, nullptr);
        ::WaitForSingleObject(start.get(), INFINITE);
        for (int i = 0; i < records; ++i) logger.Tagged(Info, kTag, L"Sending device data %d", i);
        ::ReleaseSemaphore(done.get(), 1, nullptr);
        logger.Uninitialize();
    } else {
        BareWriter bare(root + L"\\bare.log", bareMutex);
        const std::string line = ShortLine();
        ::ReleaseSemaphore(ready.get(), 1, nullptr);
        ::WaitForSingleObject(start.get(), INFINITE);
        for (int i = 0; i < records; ++i) bare.Write(line);
        ::ReleaseSemaphore(done.get(), 1, nullptr);
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wstring(argv[1]) == L"roundtrip") {
        RoundTrip();
        return 0;
    }
    if (argc == 8 && std::wstring(argv[1]) == L"child")
        return Child(argv[2], argv[3], _wtoi(argv[4]), argv[5], argv[6], argv[7]);
    if (argc == 2 && std::wstring(argv[1]) == L"threads") {
        const testsupport::TempFolder folder;
        ThreadRows(folder.path());
        return 0;
    }
    if (argc == 2 && std::wstring(argv[1]) == L"render") {
        RenderRows();
        return 0;
    }
    const testsupport::TempFolder folder;
    FilteredRows();
    RecordSizeRows(folder.path());
    ThreadRows(folder.path());
    ProcessRows(folder.path());
    return 0;
}
