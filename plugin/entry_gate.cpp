/*
 * Keeps a list of the host calls now inside the plugin, one record per call, guarded by one lock.
 * Enter() appends a record and Leave() takes the calling thread's newest one away, so nested calls
 * on a thread unwind in order. BeginDestroy() closes the gate, then FinishDestroy() sleeps until
 * the list holds no other thread's record. Whether the destroyer or a later Leave() gets true
 * decides who deletes the plugin.
 */
#include "plugin/entry_gate.h"

#include <algorithm>
#include <system_error>

namespace Nv::Plugin {

const wchar_t* EntryName(EntryKind kind) {
    switch (kind) {
        case EntryKind::Initialize: return L"PluginInitialize";
        case EntryKind::Main: return L"PluginMain";
        case EntryKind::Stop: return L"PluginStop";
        case EntryKind::Notify: return L"PluginNotify";
        case EntryKind::Query: return L"PluginQuery";
    }
    return L"";
}

namespace {

// Initialising replaces the agent that a running PluginMain's tasks use, and
// the scheduler serves one Run() at a time.
bool Exclusive(EntryKind kind) { return kind == EntryKind::Initialize || kind == EntryKind::Main; }

}  // namespace

// Auto-reset and unsignalled at first: a SetEvent releases one wait and resets, so a destroyer
// that loops sleeps again.
EntryGate::EntryGate() : otherThreadsLeft_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (!otherThreadsLeft_)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEventW");
    inside_.reserve(8);
}

EntryGate::Admission EntryGate::Enter(EntryKind kind) {
    Admission admission;
    const std::lock_guard<std::mutex> guard(lock_);
    if (destroying_) {
        admission.destroying = true;
    } else if (Exclusive(kind)) {
        // Threads are not compared, so a PluginInitialize called from inside PluginMain on the
        // same thread is refused too. Refused records are passed over, since they do no work that
        // could clash.
        const auto running = std::find_if(inside_.begin(), inside_.end(),
                                          [](const Inside& entry) { return entry.admitted && Exclusive(entry.kind); });
        if (running != inside_.end())
            admission.runningAlready = EntryName(running->kind);
        else
            admission.admitted = true;
    } else {
        admission.admitted = true;
    }
    // Refused calls are recorded too, so that a destroy waits for them. This comes last: if it
    // throws, no record exists and the caller must not call Leave().
    inside_.push_back({::GetCurrentThreadId(), kind, admission.admitted, !destroying_});
    return admission;
}

bool EntryGate::Leave() {
    const DWORD self = ::GetCurrentThreadId();
    HANDLE wake = nullptr;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        const auto innermost = std::find_if(inside_.rbegin(), inside_.rend(),
                                            [self](const Inside& entry) { return entry.thread == self; });
        // A reverse iterator's base() lies one element further on, hence the step by next() before
        // erasing.
        if (innermost != inside_.rend()) inside_.erase(std::next(innermost).base());
        // The destroyer has already returned by now, so nobody needs waking; the call that empties
        // the list deletes the plugin.
        if (deleteOnLastLeave_) return inside_.empty();
        if (destroyerWaits_ && !OtherThreadsInside(destroyer_)) {
            destroyerWaits_ = false;
            wake = otherThreadsLeft_.get();
        }
    }
    if (wake) ::SetEvent(wake);
    return false;
}

bool EntryGate::Running(EntryKind kind) const {
    return std::any_of(inside_.begin(), inside_.end(),
                       [kind](const Inside& entry) { return entry.admitted && entry.kind == kind; });
}

bool EntryGate::DestroyedDuringCall() const {
    const DWORD self = ::GetCurrentThreadId();
    const std::lock_guard<std::mutex> guard(lock_);
    const auto innermost = std::find_if(inside_.rbegin(), inside_.rend(),
                                        [self](const Inside& entry) { return entry.thread == self; });
    return destroying_ && innermost != inside_.rend() && innermost->beforeDestroy;
}

EntryGate::RunningEntries EntryGate::BeginDestroy() {
    const DWORD self = ::GetCurrentThreadId();
    const std::lock_guard<std::mutex> guard(lock_);
    destroying_ = true;
    destroyer_ = self;
    RunningEntries running;
    std::vector<const wchar_t*> others;
    for (const Inside& entry : inside_) {
        const wchar_t* name = EntryName(entry.kind);
        if (entry.thread == self) {
            // Records stand in order of entry, so the first match is the outermost call.
            if (running.ownThread.empty()) running.ownThread = name;
        } else if (std::find(others.begin(), others.end(), name) == others.end()) {
            others.push_back(name);
        }
    }
    for (size_t i = 0; i < others.size(); ++i) {
        // Three names give "PluginMain, PluginStop and PluginNotify": a comma before the second,
        // "and" before the last.
        if (i > 0) running.otherThreads += i + 1 == others.size() ? L" and " : L", ";
        running.otherThreads += others[i];
    }
    running.severalOthers = others.size() > 1;
    return running;
}

bool EntryGate::FinishDestroy() {
    const DWORD self = ::GetCurrentThreadId();
    // Checked afresh after each wake, because another thread may have entered, to be refused,
    // before the lock was retaken.
    for (;;) {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            if (!OtherThreadsInside(self)) {
                if (inside_.empty()) return true;
                deleteOnLastLeave_ = true;
                return false;
            }
            destroyerWaits_ = true;
        }
        // Each wait is answered by exactly one SetEvent: the leaver that
        // clears destroyerWaits_.
        ::WaitForSingleObject(otherThreadsLeft_.get(), INFINITE);
    }
}

bool EntryGate::OtherThreadsInside(DWORD self) const {
    return std::any_of(inside_.begin(), inside_.end(), [self](const Inside& entry) { return entry.thread != self; });
}

}  // namespace Nv::Plugin
