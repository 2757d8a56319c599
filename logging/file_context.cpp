#include "logging/file_context.h"

#include "common/text_conversion.h"
#include "logging/nv_zel_log.h"

#include <algorithm>
#include <array>
#include <cwctype>
#include <new>
#include <utility>

namespace NvZelLogging {
namespace {

bool IsDefaultNamespace(const std::wstring& name) {
    return name.empty() || name == L"default" || name == L"mq_default" || name == L"vkx_default";
}

bool IsReservedDeviceName(const std::wstring& name) {
    // "NUL", "com1.txt": the part before the first dot names a device.
    std::wstring stem = name.substr(0, name.find(L'.'));
    while (!stem.empty() && stem.back() == L' ') stem.pop_back();
    std::transform(stem.begin(), stem.end(), stem.begin(), [](wchar_t c) { return std::towupper(c); });
    static const std::array<const wchar_t*, 4> plain = {L"CON", L"PRN", L"AUX", L"NUL"};
    for (const wchar_t* device : plain)
        if (stem == device) return true;
    return stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0) &&
           stem[3] >= L'1' && stem[3] <= L'9';
}

}  // namespace

bool IsPlainFolderName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    for (const wchar_t c : name)
        if (c < 0x20 || wcschr(L"<>:\"/\\|?*", c)) return false;
    if (name.back() == L'.' || name.back() == L' ') return false;
    return !IsReservedDeviceName(name);
}

std::wstring LogFolder(const std::wstring& root, const std::wstring& namespaceName, const std::wstring& productName) {
    if (IsDefaultNamespace(namespaceName) || !IsPlainFolderName(namespaceName))
        return root + L"\\Norvesk\\Log\\" + productName;
    return root + L"\\Norvesk\\KR\\" + namespaceName + L"\\Log\\" + productName;
}

std::wstring LogFileNameFor(const std::wstring& namespaceName, const std::wstring& productName,
                            const std::wstring& componentName, uint32_t flags) {
    const bool admin = IsAdministrator();
    std::wstring name = LogFolder(GetRootFolder(CurrentRootKind(admin, !admin && IsLowIntegrity())), namespaceName,
                                  productName) +
                        L"\\" + componentName;
    if (admin && (flags & LogFlag_UserSidInFileName)) name += L"." + GetCurrentUserSid();
    return name + L".log";
}

FileContextBase::FileContextBase(std::unique_ptr<FileSystem::Path> paths, std::wstring logNamespace,
                                 std::wstring product, std::wstring component, uint32_t logFlags)
    : pathOps(std::move(paths)),
      namespaceName(std::move(logNamespace)),
      productName(std::move(product)),
      componentName(std::move(component)),
      flags(logFlags) {}

FileContextBase::~FileContextBase() = default;

bool FileContextBase::Initialize() {
    if (initialised) return false;
    isAdmin = IsAdministrator();
    useLocalNamespace = !isAdmin && IsLowIntegrity();
    const RootKind kind = CurrentRootKind(isAdmin, useLocalNamespace);
    if (isAdmin)
        securityAttributes = MakeSecurityAttributes((flags & LogFlag_RestrictedAccess)
                                                        ? SecurityDescriptorChoice::Restricted
                                                        : SecurityDescriptorChoice::Inheritable);
    initialised = true;
    return BuildBasePath(GetRootFolder(kind), isAdmin);
}

std::vector<FileContextBase::Member> FileContextBase::OpenFamily(uint32_t count) {
    std::vector<Member> family;
    for (uint32_t index = 0; family.size() <= count && index <= count + kMaxLinkedNames; ++index) {
        if (std::find(hiddenLinks.begin(), hiddenLinks.end(), index) != hiddenLinks.end()) continue;
        FileSystem::OpenedEntry entry = pathOps->OpenEntry(GetFileName(index));
        if (entry.kind == FileSystem::Entry::Link || entry.kind == FileSystem::Entry::Redirected) continue;
        family.push_back({index, std::move(entry)});
    }
    if (family.size() <= count) family.clear();
    return family;
}

bool FileContextBase::FoldersAreSafe() {
    if (basePath.empty()) return false;
    return pathOps->CheckFolders(basePath.substr(0, basePath.find_last_of(L'\\')), rootLength + 1, isAdmin);
}

bool FileContextBase::Rotate(uint32_t count) {
    //   name.log -> name.1.log -> name.2.log -> deleted      (count 2)
    // A name that holds a link stays as it is and the family takes the next
    // index instead: with a link at name.1.log the family is name.log,
    // name.2.log and name.3.log. Each name is opened once, as itself, and
    // judged; the deletion and the moves then go through those handles, so a
    // link swapped in meanwhile is never followed. The oldest goes first,
    // renamed to a name of its own before its deletion, so that its name is
    // free even while a reader holds it. The current file is judged before
    // anything is touched: if it cannot leave its name, shifting the others
    // would only lose them. A move that fails stops the rotation, so the file
    // above it is not moved over one that is still there. The folders were
    // checked by the open just before.
    std::vector<Member> family = OpenFamily(count);
    if (family.empty()) return false;
    currentIndex = family[0].index;
    if (family.back().index != count && !std::exchange(linkNoticed, true))
        Notice("FileContext::EnsureOpen: A link holds a name of " + WideToUtf8(GetFileName(0)) +
               " and its older files; left in place, the files take the next names, the current one " +
               WideToUtf8(GetFileName(currentIndex)));
    const FileSystem::Entry current = family[0].entry.kind;
    if (current == FileSystem::Entry::Missing) return true;
    if (current != FileSystem::Entry::File) return false;
    for (uint32_t k = 1; k < count; ++k)
        if (family[k].entry.kind != FileSystem::Entry::File && family[k].entry.kind != FileSystem::Entry::Missing)
            return false;
    Member& oldest = family[count];
    if (oldest.entry.kind == FileSystem::Entry::Locked) {
        pathOps->Delete(GetFileName(oldest.index));  // schedules it for the restart
        return false;
    }
    if (oldest.entry.kind == FileSystem::Entry::Folder) return false;
    if (oldest.entry.kind == FileSystem::Entry::File &&
        !pathOps->Remove(GetFileName(oldest.index), oldest.entry.handle.get()))
        return false;
    for (uint32_t k = count; k-- > 0;) {
        if (family[k].entry.kind == FileSystem::Entry::Missing) continue;
        if (!pathOps->Rename(family[k].entry.handle.get(), GetFileName(family[k + 1].index), false)) return false;
    }
    return true;
}

bool FileContextBase::BuildBasePath(const std::wstring& root, bool administrator) {
    const std::wstring folder = LogFolder(root, namespaceName, productName);
    // Start after the root: the root itself is never examined or created.
    if (!pathOps->CreateDirectories(folder, root.size() + 1, securityAttributes.get())) {
        basePath.clear();
        return false;
    }
    rootLength = root.size();
    basePath = folder + L"\\" + componentName;
    if (administrator && (flags & LogFlag_UserSidInFileName)) basePath += L"." + GetCurrentUserSid();
    return true;
}

void FileContextBase::Notice(std::string text) {
    if (notice.empty()) notice = std::move(text);
}

std::string FileContextBase::TakeNotice() { return std::exchange(notice, std::string()); }

std::wstring FileContextBase::GetFileName(uint32_t index) {
    if (index == 0) return basePath + L".log";
    return basePath + L"." + std::to_wstring(index) + L".log";
}

FileContext::FileContext(std::unique_ptr<FileSystem::Path> paths, std::wstring logNamespace, std::wstring product,
                         std::wstring component, int32_t level, uint32_t logFlags)
    : FileContextBase(std::move(paths), std::move(logNamespace), std::move(product), std::move(component), logFlags),
      defaultLevel(level),
      file(pathOps->NewFile()) {}

FileContext::~FileContext() {
    mutex.reset();
    file.reset();
}

bool FileContext::Initialize() { return SetUp(ReadConfigDword(L"LogMaxSizeKB", productName, componentName, 50)); }

FileContext::Refreshed FileContext::Refresh() {
    ConfigDword settings[] = {{L"LogMaxSizeKB", 50},
                              {L"LogLevel", static_cast<uint32_t>(defaultLevel)},
                              {L"DebugOutputLogging", 0}};
    ReadConfigDwords(settings, std::size(settings), productName, componentName);
    return {SetUp(settings[0].value), static_cast<int32_t>(settings[1].value), settings[2].value != 0};
}

bool FileContext::SetUp(uint32_t maxSizeKB) {
    // Limits of 4 GB and more saturate instead of wrapping to a tiny limit.
    const uint64_t limit = uint64_t{maxSizeKB} * 1024;
    maxSizeBytes = static_cast<uint32_t>(std::min<uint64_t>(limit, 0xFFFFFFFF));
    if (!FileContextBase::Initialize()) return false;
    if (!basePath.empty()) {
        const std::wstring name = GetMutexName(useLocalNamespace);
        mutex = CreateOrOpenMutex((flags & LogFlag_ProcessLocalLock) ? nullptr : name.c_str(), isAdmin);
    }
    return true;
}

bool FileContext::AcquireMutex() {
    if (!mutex) return false;
    const bool backingOff = lockTimedOutAt && TickCount() - *lockTimedOutAt < kBusyLockBackOffMs;
    const DWORD wait = WaitForLock(backingOff ? kBusyLockShortWaitMs : kLockWaitMs);
    // An abandoned mutex is ours now: its last owner died, not the file.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
        lockTimedOutAt.reset();
        return true;
    }
    if (!backingOff && wait == WAIT_TIMEOUT) lockTimedOutAt = TickCount();
    return false;
}

DWORD FileContext::WaitForLock(DWORD timeoutMs) { return ::WaitForSingleObject(mutex.get(), timeoutMs); }

uint64_t FileContext::TickCount() { return ::GetTickCount64(); }

void FileContext::CheckFoldersBeforeOpening() {
    // Outside the file lock: other processes' first records wait for it.
    if (!file->IsOpen() && !basePath.empty() && !RetryPending()) foldersChecked = FoldersAreSafe();
}

void FileContext::Write(std::string_view line) {
    CheckFoldersBeforeOpening();
    if (!AcquireMutex()) return;
    EnsureOpen();
    file->Write(line.data(), static_cast<uint32_t>(line.size()));
    ::ReleaseMutex(mutex.get());
}

void FileContext::WriteLines(const std::string_view* lines, size_t count) {
    struct OneGroup : LineGroups {
        LineGroup group;
        LineGroup Next() override { return std::exchange(group, LineGroup{}); }
    } one;
    one.group = {lines, count};
    WriteGroups(one);
}

bool FileContext::WriteGroupsKeepingLock(LineGroups& groups) {
    LineGroup group = groups.Next();
    if (group.empty()) return false;
    CheckFoldersBeforeOpening();
    if (!AcquireMutex()) return false;
    do AppendHeld(group.lines, group.count);
    while (!(group = groups.Next()).empty());
    return true;
}

void FileContext::ReleaseLock() { ::ReleaseMutex(mutex.get()); }

void FileContext::AppendHeld(const std::string_view* lines, size_t count) {
    // A group of large records leaves no large buffer behind.
    constexpr size_t kJoinedCapacityKept = 256 * 1024;
    if (count == 1) {
        if (EnsureOpen()) file->Write(lines[0].data(), static_cast<uint32_t>(lines[0].size()));
        return;
    }
    for (size_t i = 0; i < count;) {
        // As Write does before each line: a line the file cannot take is dropped.
        if (!EnsureOpen()) {
            ++i;
            continue;
        }
        // Every line that follows one which left the file below the limit
        // would have found it open and below the limit too.
        const uint64_t size = file->SeekToEnd();
        size_t end = i, bytes = 0;
        do bytes += lines[end++].size();
        while (end < count && size + bytes < maxSizeBytes);
        if (end == i + 1) {
            file->Write(lines[i].data(), static_cast<uint32_t>(lines[i].size()));
        } else {
            try {
                joined.clear();
                joined.reserve(bytes);
                for (size_t k = i; k < end; ++k) joined.append(lines[k]);
                file->Write(joined.data(), static_cast<uint32_t>(joined.size()));
            } catch (const std::bad_alloc&) {
                // Without memory to join them, the lines go out one by one.
                for (size_t k = i; k < end; ++k) file->Write(lines[k].data(), static_cast<uint32_t>(lines[k].size()));
            }
            if (joined.capacity() > kJoinedCapacityKept) std::string().swap(joined);
        }
        i = end;
    }
}

void FileContext::Flush() {
    if (!AcquireMutex()) return;
    file->Flush();
    ::ReleaseMutex(mutex.get());
}

int32_t FileContext::GetLogLevel() {
    return static_cast<int32_t>(
        ReadConfigDword(L"LogLevel", productName, componentName, static_cast<uint32_t>(defaultLevel)));
}

bool FileContext::GetDebugOutput() {
    return ReadConfigDword(L"DebugOutputLogging", productName, componentName, 0) != 0;
}

bool FileContext::RetryPending() {
    if (openFailedAt && TickCount() - *openFailedAt < kRetryAfterFailureMs) return true;
    openFailedAt.reset();
    return false;
}

bool FileContext::EnsureOpen() {
    // Writing on past the limit ends at twice the limit or at the retry.
    const uint64_t secondLimit = uint64_t{maxSizeBytes} * 2;
    if (file->IsOpen()) {
        // Also catches a rotation by another process: our handle then refers
        // to the moved, full file.
        const uint64_t size = file->SeekToEnd();
        if (size < maxSizeBytes || (writingOn && size < secondLimit && RetryPending())) return true;
        file->Close();
    }
    writingOn = false;
    const std::optional<bool> checked = std::exchange(foldersChecked, std::nullopt);
    if (basePath.empty() || RetryPending()) return false;
    if (!(checked ? *checked : FoldersAreSafe())) {
        openFailedAt = TickCount();
        if (!std::exchange(folderNoticed, true))
            Notice("FileContext::EnsureOpen: The log folder of " + WideToUtf8(basePath) +
                   " is not a real folder at its name owned and writable only by trusted accounts; no log file is "
                   "written there");
        return false;
    }
    const std::wstring current = GetFileName(currentIndex);
    if (file->Open(current, securityAttributes.get()) && file->IsNarrow() && file->SeekToEnd() < maxSizeBytes)
        return true;
    // A file that is only full may take more records while it cannot move.
    const bool onlyFull = file->IsOpen() && file->IsNarrow() && file->SeekToEnd() < secondLimit;
    file->Close();
    // Full, UTF-16 or refused (a second hard link, a link): move it out of
    // the way. When it cannot move, the next try comes after a period.
    if (!Rotate(2)) {
        openFailedAt = TickCount();
        writingOn = onlyFull && file->Open(current, securityAttributes.get());
        if (writingOn) file->SeekToEnd();
        return writingOn;
    }
    // The rotation may have moved the family past a link; a name that turns
    // out to hold one Wine cannot show is passed over from now on.
    if (!file->Open(GetFileName(currentIndex), securityAttributes.get())) {
        if (!file->MetHiddenEntry() || hiddenLinks.size() >= kMaxLinkedNames) return false;
        hiddenLinks.push_back(currentIndex);
        if (!Rotate(2) || !file->Open(GetFileName(currentIndex), securityAttributes.get())) return false;
    }
    file->SeekToEnd();  // past the two bytes Validate read, should another writer have been first
    return true;
}

void FileContext::RemoveFile(const std::wstring& path) { pathOps->Delete(path); }

std::wstring FileContext::GetMutexName(bool localNamespace) {
    std::wstring suffix = basePath;
    std::replace(suffix.begin(), suffix.end(), L'\\', L'_');
    return (localNamespace ? L"Local\\NvZelLogging_" : L"Global\\NvZelLogging_") + suffix;
}

}  // namespace NvZelLogging
