// The end of a host process that has the real plugin DLL loaded. When the
// process is terminating, the loader calls the DLL after every other thread
// was killed wherever it was, inside the logger's locks included: nothing may
// wait then. A FreeLibrary still closes the log with its auto-close line.
#include "common/product.h"
#include "logging/file_context.h"
#include "testsupport/child_process.h"
#include "testsupport/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

using testing::Contains;
using testing::HasSubstr;

// The cross-process lock of the plugin's log file in a namespace, held by
// this process as another writer that never lets go would hold it.
class FileLockHolder : private NvZelLogging::FileContext {
public:
    explicit FileLockHolder(const std::wstring& namespaceName)
        : FileContext(std::make_unique<NvZelLogging::FileSystem::Path>(), namespaceName, Nv::kProductName,
                      Nv::kLogComponentName, NvZelLogging::Info, 0) {
        const testsupport::LogRootGuard guard;
        Initialize();
        held_ = mutex && ::WaitForSingleObject(mutex.get(), 0) == WAIT_OBJECT_0;
    }
    ~FileLockHolder() override {
        if (held_) ::ReleaseMutex(mutex.get());
    }
    bool held() const { return held_; }

private:
    bool held_ = false;
};

std::wstring ExitHost(const std::wstring& arguments) {
    return L"\"" + testsupport::BinPath(L"plugin_exit_host.exe") + L"\" " + arguments;
}

TEST(ProcessExit, EndsWhilePluginThreadsWaitInsideTheLoggerForAFileLockHeldElsewhere) {
    testsupport::LogCapture log;
    const FileLockHolder holder(log.namespaceName());
    ASSERT_TRUE(holder.held());
    // One thread waits for the file lock under the logger's lock; the others
    // have queued their lines behind it.
    testsupport::ChildProcess host(ExitHost(L"exit " + log.namespaceName() + L" 4"));
    EXPECT_EQ(host.Wait(10000), 0u) << "the host did not end within 10 s of its ExitProcess";
}

TEST(ProcessExit, FreeLibraryStillWritesTheAutoCloseLine) {
    testsupport::LogCapture log;
    testsupport::ChildProcess host(ExitHost(L"unload " + log.namespaceName()));
    ASSERT_EQ(host.Wait(30000), 0u);
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("]  I: ***  LOG AUTO-CLOSED ***")));
}

}  // namespace
