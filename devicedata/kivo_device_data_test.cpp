/*
 * Starts the built kivo-device-data.exe as a child process and checks its exit code, output and
 * error text. RunCommand puts both streams on pipes, drains them together and then waits for the
 * exit code. The expected text comes from a DeviceData built in the test process after the child
 * has ended, so the comparisons need a machine whose state stays the same between the two builds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/unique_handle.h"
#include "devicedata/device_data.h"
#include "testsupport/child_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Nv::Devices::SerializeDocument;

struct CommandResult {
    // Stays at this value when the process could not be started, so the tests' checks for 0 or 2
    // fail as well.
    DWORD exitCode = STILL_ACTIVE;
    std::string out;
    std::string err;
};

// Reads until ReadFile fails, which happens once the last write handle of the pipe is closed.
// While one stays open, even in this process, the loop blocks.
std::string ReadAll(HANDLE pipe) {
    std::string text;
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, chunk, sizeof(chunk), &got, nullptr) && got > 0) text.append(chunk, got);
    return text;
}

// Runs the command with its output and error streams on pipes.
CommandResult RunCommand(const std::wstring& arguments) {
    // TRUE makes all four pipe ends inheritable. The read ends are taken out again below, so the
    // child gets just the write ends.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    Nv::UniqueKernelHandle outRead, outWrite, errRead, errWrite;
    if (!::CreatePipe(outRead.put(), outWrite.put(), &inherit, 0) ||
        !::CreatePipe(errRead.put(), errWrite.put(), &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe " << ::GetLastError();
        return {};
    }
    ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = outWrite.get();
    startup.hStdError = errWrite.get();
    // The quotes keep a path with spaces together as argv[0]. CreateProcessW may write into the
    // command line, hence a mutable string.
    std::wstring commandLine = L"\"" + testsupport::BinPath(L"kivo-device-data.exe") + L"\" " + arguments;
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &process)) {
        ADD_FAILURE() << "CreateProcessW " << ::GetLastError();
        return {};
    }
    Nv::UniqueKernelHandle processHandle(process.hProcess), threadHandle(process.hThread);
    // The child holds its own copies by now. Without closing these two, ReadAll would never see
    // the end of either pipe.
    outWrite.reset();
    errWrite.reset();
    CommandResult result;
    // Both pipes are drained at once: a child blocked on a full error pipe would never finish its
    // output, and reading one after the other would hang.
    std::thread errReader([&] { result.err = ReadAll(errRead.get()); });
    result.out = ReadAll(outRead.get());
    errReader.join();
    ::WaitForSingleObject(processHandle.get(), INFINITE);
    ::GetExitCodeProcess(processHandle.get(), &result.exitCode);
    return result;
}

TEST(DeviceDataCommand, PrintsTheUploadedTextOfThisMachine) {
    const CommandResult result = RunCommand(L"");
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.err, "");
    DeviceData data;
    EXPECT_EQ(result.out, SerializeDocument(data.BuildDocument()) + "\n");
}

TEST(DeviceDataCommand, PrettyIsTheSameDocumentIndented) {
    const CommandResult result = RunCommand(L"--pretty");
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_THAT(result.out, StartsWith("{\n    \"capabilities\": ["));
    DeviceData data;
    // Parsing drops the white space, so this compares values, while the check above covers the
    // indentation by four.
    EXPECT_EQ(nlohmann::json::parse(result.out), data.BuildDocument());
}

TEST(DeviceDataCommand, HelpAndUnknownOptions) {
    const CommandResult help = RunCommand(L"--help");
    EXPECT_EQ(help.exitCode, 0u);
    EXPECT_THAT(help.out, StartsWith("Usage: kivo-device-data [--pretty]"));

    const CommandResult unknown = RunCommand(L"--prety");
    // 2 marks a bad option; the command returns 1 when writing its text fails.
    EXPECT_EQ(unknown.exitCode, 2u);
    EXPECT_EQ(unknown.out, "");
    EXPECT_THAT(unknown.err, HasSubstr("unknown option '--prety'"));
}

}  // namespace
