// Group commit: its turns and groups through its own queue seam; against
// real files, the groups of one hold end up in the files exactly as the same
// lines written one by one, and threads of one process logging at once leave
// whole lines in each thread's order.
#include "logging/group_commit.h"
#include "logging/logger.h"
#include "logging/nv_zel_log.h"
#include "logging/rooted_file_context_test_fixtures.h"
#include "testsupport/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace NvZelLogging {
namespace {

using ::testing::ElementsAre;
using testsupport::ReadFileBytes;
using testsupport::TempFolder;
using testsupport::WriteFileBytes;

std::vector<std::string> SplitLines(const std::string& text) {
    bool endsWhole = true;
    std::vector<std::string> lines = SplitLogLines(text, endsWhole);
    EXPECT_TRUE(endsWhole) << "the file ends inside a line";
    return lines;
}

// Hands out the lines as consecutive groups of the given sizes.
class SplitGroups : public LineGroups {
public:
    SplitGroups(const std::vector<std::string_view>& lines, const std::vector<size_t>& sizes)
        : lines_(lines), sizes_(sizes) {}
    LineGroup Next() override {
        if (next_ == sizes_.size()) return {};
        const LineGroup group{lines_.data() + at_, sizes_[next_++]};
        at_ += group.count;
        return group;
    }

private:
    const std::vector<std::string_view>& lines_;
    const std::vector<size_t>& sizes_;
    size_t next_ = 0, at_ = 0;
};

TEST(GroupCommitTest, GroupsOfOneHoldRotateAtTheSameLinesAsOneWritePerLine) {
    struct Case {
        const char* name;
        uint32_t limit;
        size_t existing;  // bytes already in the current file
        std::vector<size_t> lineSizes;
        std::vector<size_t> groups;  // sizes of the consecutive groups under one hold; empty: one group
    };
    const std::vector<Case> cases = {
        {"no rotation", 1000, 0, {30, 30, 30}, {}},
        {"rotation inside the group", 100, 0, {30, 30, 30, 30, 30, 30, 30}, {}},
        {"rotation inside the second group", 100, 0, {30, 30, 30, 30, 30, 30, 30}, {2, 5}},
        {"rotation between two groups", 100, 0, {30, 30, 30, 30, 30, 30}, {3, 1, 2}},
        {"lines that fill the file exactly to the limit", 100, 0, {25, 25, 25, 25, 25}, {}},
        {"groups that fill the file exactly to the limit", 100, 0, {25, 25, 25, 25, 25}, {2, 2, 1}},
        {"lines that fill a file holding records already", 100, 90, {5, 5, 5}, {}},
        {"a file of limit - 1 takes the next line whatever its length", 100, 99, {250, 10, 10}, {}},
        {"a file at the limit rotates before the first line", 100, 100, {10, 10}, {}},
        {"every line above the limit", 20, 0, {40, 40, 40, 40}, {1, 1, 2}},
        {"limit 0 rotates before every line", 0, 0, {5, 6, 7}, {}},
        {"limit 0, one line per group", 0, 0, {5, 6, 7}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        for (size_t i = 0; i < c.lineSizes.size(); ++i) {
            std::string line = "line " + std::to_string(i) + " ";
            line.resize(c.lineSizes[i] - 2, static_cast<char>('a' + i));
            lines.push_back(line + "\r\n");
        }
        std::vector<std::string_view> views(lines.begin(), lines.end());
        TempFolder oneByOne, grouped;
        RootedFileContext single(oneByOne.path(), c.limit, L"comp", L"");
        RootedFileContext group(grouped.path(), c.limit, L"comp", L"");
        if (c.existing) {
            WriteFileBytes(single.Log(), std::string(c.existing, 'x'));
            WriteFileBytes(group.Log(), std::string(c.existing, 'x'));
        }
        for (const std::string_view line : views) single.Write(line);
        if (c.groups.empty()) {
            group.WriteLines(views.data(), views.size());
        } else {
            SplitGroups split(views, c.groups);
            group.WriteGroups(split);
        }
        for (uint32_t index = 0; index <= 2; ++index)
            EXPECT_EQ(ReadFileBytes(group.Log(index)), ReadFileBytes(single.Log(index))) << "file " << index;
    }
}

// Records each turn's group sizes; the first group of the first turn waits
// at a gate, so that other threads queue behind it.
class GatedSink : public GroupSink {
public:
    void WriteGroups(LineGroups& groups) override {
        std::vector<size_t> turn;
        for (LineGroup group; !(group = groups.Next()).empty();) {
            for (size_t i = 0; i < group.count; ++i) written[group.lines[i][0] - '0'] = true;
            turn.push_back(group.count);
            if (turns.empty() && turn.size() == 1) {
                ::SetEvent(inside.get());
                EXPECT_EQ(::WaitForSingleObject(gate.get(), 10000), WAIT_OBJECT_0) << "the gate was not opened";
            }
        }
        turns.push_back(turn);
    }
    Nv::UniqueEvent inside{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Nv::UniqueEvent gate{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::vector<std::vector<size_t>> turns;
    std::atomic<bool> written[10] = {};
};

// Signals once `target` lines wait for a writer.
class WatchedCommit : public GroupCommit {
public:
    WatchedCommit(GroupSink& sink, size_t target) : GroupCommit(sink), target_(target) {}
    Nv::UniqueEvent queued{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};

protected:
    void LineQueued(size_t waiting) override {
        if (waiting == target_) ::SetEvent(queued.get());
    }

private:
    size_t target_;
};

// Lines queued while the writer writes go out as the next group of the same
// turn (one hold of the locks), and no call returns before its own line is
// written.
TEST(GroupCommitTest, LinesQueuedDuringAWriteGoOutAsTheNextGroupOfTheSameTurn) {
    constexpr int kThreads = 4;
    GatedSink sink;
    WatchedCommit commit(sink, kThreads - 1);
    const std::string lines[kThreads] = {"0\r\n", "1\r\n", "2\r\n", "3\r\n"};
    std::atomic<int> returnedEarly{0};
    const auto commitOne = [&](int id) {
        commit.Commit(lines[id]);
        if (!sink.written[id]) ++returnedEarly;
    };
    std::vector<std::thread> threads;
    threads.emplace_back(commitOne, 0);
    ASSERT_EQ(::WaitForSingleObject(sink.inside.get(), 10000), WAIT_OBJECT_0)
        << "the first line never reached the sink";
    for (int id = 1; id < kThreads; ++id) threads.emplace_back(commitOne, id);
    const bool queued = ::WaitForSingleObject(commit.queued.get(), 10000) == WAIT_OBJECT_0;
    ::SetEvent(sink.gate.get());
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(queued) << "the other lines were not queued behind the writer";
    EXPECT_THAT(sink.turns, ElementsAre(ElementsAre(1u, 3u)));
    EXPECT_EQ(returnedEarly, 0);
}

// Holds the first turn after its last group, as a writer still letting its
// locks go; records what each later turn wrote.
class SlowReleaseSink : public GroupSink {
public:
    void WriteGroups(LineGroups& groups) override {
        const bool first = !started.exchange(true);
        std::vector<std::string> turn;
        for (LineGroup group; !(group = groups.Next()).empty();)
            for (size_t i = 0; i < group.count; ++i) turn.emplace_back(group.lines[i]);
        if (!first) {
            later = turn;
            return;
        }
        ::SetEvent(releasing.get());
        EXPECT_EQ(::WaitForSingleObject(released.get(), 10000), WAIT_OBJECT_0) << "the release was not let go";
    }
    std::atomic<bool> started{false};
    Nv::UniqueEvent releasing{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Nv::UniqueEvent released{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::vector<std::string> later;
};

// Once the sink has asked for a group past the last, the turn is handed on:
// the next line is written while the first writer is still inside the sink,
// so that its release and the next writer's wait for the lock overlap.
TEST(GroupCommitTest, TheNextTurnBeginsWhileTheLastWriterStillReleasesItsLocks) {
    SlowReleaseSink sink;
    GroupCommit commit(sink);
    std::thread first([&] { commit.Commit("first\r\n"); });
    ASSERT_EQ(::WaitForSingleObject(sink.releasing.get(), 10000), WAIT_OBJECT_0) << "the first turn never ended";
    Nv::UniqueEvent secondDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread second([&] {
        commit.Commit("second\r\n");
        ::SetEvent(secondDone.get());
    });
    const bool secondWrote = ::WaitForSingleObject(secondDone.get(), 10000) == WAIT_OBJECT_0;
    ::SetEvent(sink.released.get());
    first.join();
    second.join();
    EXPECT_TRUE(secondWrote) << "the second line waited for the first writer to leave the sink";
    EXPECT_THAT(sink.later, ElementsAre("second\r\n"));
}

class FileLogger : public LoggerWin {
public:
    explicit FileLogger(std::wstring root) : root_(std::move(root)) {}
    std::unique_ptr<FileContext> CreateFileContext(const std::wstring&, const std::wstring&, const std::wstring&,
                                                   int32_t, uint32_t) override {
        return std::make_unique<RootedFileContext>(root_, 0xFFFFFFFF, L"comp", L"");
    }
    void Record(const char* format, ...) {
        va_list args;
        va_start(args, format);
        WriteA(Info, "Group::Record", format, args);
        va_end(args);
    }

private:
    std::wstring root_;
};

TEST(GroupCommitTest, ThreadsLoggingAtOnceLeaveWholeLinesInEachThreadsOrder) {
    TempFolder root;
    constexpr int kThreads = 8;
    constexpr int kRecords = 300;
    {
        FileLogger logger(root.path());
        logger.InitializeW(nullptr, L"Prod", L"comp", Verbose, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&logger, t] {
                // Lines of different lengths, so that a torn or merged line shows.
                const std::string padding(50 + 97 * t, static_cast<char>('a' + t));
                for (int i = 0; i < kRecords; ++i) logger.Record("thread %d seq %d %s", t, i, padding.c_str());
            });
        for (std::thread& thread : threads) thread.join();
        logger.Uninitialize();
    }
    RootedFileContext context(root.path(), 0xFFFFFFFF, L"comp", L"");
    const std::regex record(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[0-9a-f]{4,}\.[0-9a-f]{4,}\]  I: Group::Record: thread (\d) seq (\d+) ([a-z]+))");
    std::map<int, int> next;
    int records = 0;
    for (const std::string& line : SplitLines(ReadFileBytes(context.Log()))) {
        if (line.empty() || line.find("***  LOGGING") != std::string::npos) continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, record)) << line.substr(0, 200);
        const int thread = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2]), next[thread]++) << "thread " << thread;
        EXPECT_EQ(match[3].length(), 50 + 97 * thread);
        ++records;
    }
    EXPECT_EQ(records, kThreads * kRecords);
}

}  // namespace
}  // namespace NvZelLogging
