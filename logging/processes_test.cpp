// Writers in several real processes sharing one log file.
#include "logging/rooted_file_context.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace NvZelLogging {
namespace {

using testsupport::BinPath;
using testsupport::ChildProcess;
using testsupport::ReadFileBytes;
using testsupport::TempFolder;

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::vector<std::string> SplitLines(const std::string& text) {
    bool endsWhole = true;
    std::vector<std::string> lines = SplitLogLines(text, endsWhole);
    EXPECT_TRUE(endsWhole) << "the file ends inside a line";
    return lines;
}

TEST(ProcessesTest, ConcurrentWritersLeaveWholeLinesInLockOrder) {
    TempFolder root;
    const std::wstring ticketName = L"KivoLogTicket_" + std::to_wstring(::GetCurrentProcessId());
    Nv::UniqueKernelHandle tickets(
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), ticketName.c_str()));
    constexpr int kWriters = 4;
    constexpr int kCount = 40;
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(std::make_unique<ChildProcess>(Quoted(BinPath(L"logging_writer.exe")) + L" write " +
                                                         Quoted(root.path()) + L" shared " + std::to_wstring(w) +
                                                         L" " + std::to_wstring(kCount) + L" " + ticketName));
    for (auto& writer : writers) ASSERT_EQ(writer->Wait(60000), 0u);

    RootedFileContext names(root.path(), 0, L"shared");
    const std::vector<std::string> lines = SplitLines(ReadFileBytes(names.Log()));
    const std::regex record(R"(.{23} \[[0-9a-f]{4,}\.[0-9a-f]{4,}\]  I: Writer::Record: ticket (\d{8}) writer (\d) seq (\d+) ([a-z])+)");
    long lastTicket = 0;
    std::map<int, int> nextSeq;
    int records = 0;
    for (const std::string& line : lines) {
        if (line.empty() || line.find("***  LOGGING") != std::string::npos) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, record)) << line.substr(0, 120);
        const long ticket = std::stol(m[1]);
        const int writer = std::stoi(m[2]);
        EXPECT_GT(ticket, lastTicket) << "a line was appended out of lock order";
        lastTicket = ticket;
        EXPECT_EQ(std::stoi(m[3]), nextSeq[writer]++);
        EXPECT_EQ(line.size(), line.find(" seq ") + 5 + m[3].length() + 1 + 3000);
        ++records;
    }
    EXPECT_EQ(records, kWriters * kCount);
}

TEST(ProcessesTest, WriterKilledHoldingTheLockDoesNotStopTheNext) {
    TempFolder root;
    const std::wstring readyName = L"KivoLogHolderReady_" + std::to_wstring(::GetCurrentProcessId());
    Nv::UniqueEvent ready(::CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
    RootedFileContext context(root.path(), 50000, L"held");
    ChildProcess holder(Quoted(BinPath(L"logging_writer.exe")) + L" hold " + Quoted(root.path()) + L" held " +
                        readyName);
    ASSERT_EQ(::WaitForSingleObject(ready.get(), 30000), WAIT_OBJECT_0);

    // The other component's lock is a different mutex and stays free.
    RootedFileContext other(root.path(), 50000, L"other");
    EXPECT_NE(other.GetMutexName(false), context.GetMutexName(false));
    other.Write("other component\r\n");
    EXPECT_EQ(ReadFileBytes(other.Log()), "other component\r\n");

    context.Write("dropped: the lock is held elsewhere\r\n");
    holder.Kill();
    context.Write("after the holder died\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log()), "after the holder died\r\n");
}

}  // namespace
}  // namespace NvZelLogging
