// Helper program of the logging tests: a second process that logs.
//   logging_writer write <root> <component> <writer> <count> <ticketName>
//       writes <count> long records through a logger whose file context sits
//       below <root>; every write stamps a ticket taken from the shared
//       counter <ticketName> while the file lock is held.
//   logging_writer hold <root> <component> <readyEvent>
//       takes the file's lock, signals <readyEvent> and waits to be killed.
//   logging_writer autoclose <namespace>
//       starts the process's logging and exits without ending it.
//   logging_writer race <root> <component> <writer> <readySemaphore> <gateEvent>
//       releases <readySemaphore>, waits for <gateEvent>, then sets up a file
//       context below <root> (making its folders) and writes one record.
//   logging_writer lock <path> <readyEvent>
//       opens <path> for reading, sharing read only (as a scanner or viewer
//       might), signals <readyEvent> and waits to be killed.
#include "common/product.h"
#include "logging/logger.h"
#include "logging/nv_zel_log.h"
#include "logging/rooted_file_context_test_fixtures.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

namespace {

using namespace NvZelLogging;

constexpr char kTicketPlaceholder[] = "########";

// Replaces the placeholder of each line with the next ticket. It runs inside
// the file context's write, under the file lock, so tickets follow the lock
// order; one write may carry a group of lines.
class TicketFile : public FileSystem::File {
public:
    explicit TicketFile(volatile LONG* counter) : counter_(counter) {}
    void Write(const void* bytes, uint32_t length) override {
        std::string lines(static_cast<const char*>(bytes), length);
        for (size_t at = 0; (at = lines.find(kTicketPlaceholder, at)) != std::string::npos; at += 8) {
            char ticket[16];
            snprintf(ticket, sizeof ticket, "%08ld", ::InterlockedIncrement(counter_));
            lines.replace(at, 8, ticket);
        }
        File::Write(lines.data(), static_cast<uint32_t>(lines.size()));
    }

private:
    volatile LONG* counter_;
};

class TicketPath : public FileSystem::Path {
public:
    explicit TicketPath(volatile LONG* counter) : counter_(counter) {}
    std::unique_ptr<FileSystem::File> NewFile() override { return std::make_unique<TicketFile>(counter_); }

private:
    volatile LONG* counter_;
};

class RootedLogger : public LoggerWin {
public:
    RootedLogger(std::wstring root, std::wstring component, volatile LONG* counter)
        : root_(std::move(root)), component_(std::move(component)), counter_(counter) {}
    std::unique_ptr<FileContext> CreateFileContext(const std::wstring&, const std::wstring&, const std::wstring&,
                                                   int32_t, uint32_t) override {
        return std::make_unique<RootedFileContext>(root_, 0xFFFFFFFF, component_, L"",
                                                   std::make_unique<TicketPath>(counter_));
    }
    void Record(const char* format, ...) {
        va_list args;
        va_start(args, format);
        WriteA(Info, "Writer::Record", format, args);
        va_end(args);
    }

private:
    std::wstring root_;
    std::wstring component_;
    volatile LONG* counter_;
};

int Write(const std::wstring& root, const std::wstring& component, int writer, int count,
          const std::wstring& ticketName) {
    Nv::UniqueKernelHandle mapping(
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), ticketName.c_str()));
    auto* counter = static_cast<volatile LONG*>(::MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, sizeof(LONG)));
    if (!counter) return 2;
    {
        RootedLogger logger(root, component, counter);
        logger.InitializeW(nullptr, L"Prod", component.c_str(), Verbose, 0);
        // Long lines: an unserialised append would interleave visibly.
        const std::string padding(3000, static_cast<char>('a' + writer % 26));
        for (int i = 0; i < count; ++i)
            logger.Record("ticket %s writer %d seq %d %s", kTicketPlaceholder, writer, i, padding.c_str());
        logger.Uninitialize();
    }
    ::UnmapViewOfFile(const_cast<LONG*>(counter));
    return 0;
}

int Hold(const std::wstring& root, const std::wstring& component, const std::wstring& readyName) {
    RootedFileContext context(root, 0xFFFFFFFF, component);
    Nv::UniqueMutex lock(::OpenMutexW(SYNCHRONIZE, FALSE, context.GetMutexName(false).c_str()));
    if (!lock || ::WaitForSingleObject(lock.get(), INFINITE) != WAIT_OBJECT_0) return 3;
    Nv::UniqueEvent ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName.c_str()));
    ::SetEvent(ready.get());
    ::Sleep(INFINITE);
    return 0;
}

int Race(const std::wstring& root, const std::wstring& component, const std::wstring& writer,
         const std::wstring& readyName, const std::wstring& gateName) {
    Nv::UniqueKernelHandle ready(::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, readyName.c_str()));
    Nv::UniqueEvent gate(::OpenEventW(SYNCHRONIZE, FALSE, gateName.c_str()));
    if (!ready || !gate) return 2;
    ::ReleaseSemaphore(ready.get(), 1, nullptr);
    if (::WaitForSingleObject(gate.get(), 60000) != WAIT_OBJECT_0) return 3;
    RootedFileContext context(root, 0xFFFFFFFF, component);
    if (context.GetBasePath().empty()) return 4;
    const std::string line = "racer " + std::string(writer.begin(), writer.end()) + "\r\n";
    context.Write(line);
    return 0;
}

int Lock(const std::wstring& path, const std::wstring& readyName) {
    Nv::UniqueFile held(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!held) return 3;
    Nv::UniqueEvent ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName.c_str()));
    ::SetEvent(ready.get());
    ::Sleep(INFINITE);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"write" && argc == 7) return Write(argv[2], argv[3], _wtoi(argv[4]), _wtoi(argv[5]), argv[6]);
    if (mode == L"hold" && argc == 5) return Hold(argv[2], argv[3], argv[4]);
    if (mode == L"race" && argc == 7) return Race(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (mode == L"lock" && argc == 4) return Lock(argv[2], argv[3]);
    if (mode == L"autoclose" && argc == 3) {
        NvZelLog_InitializeW(argv[2], Nv::kProductName, Nv::kLogComponentName, Info, 0);
        NvZelLog_WriteTaggedW(Info, "Writer::Main", L"exiting without %s", L"Uninitialize");
        return 0;
    }
    return 1;
}
