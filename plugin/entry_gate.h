#pragma once
// Admits the host's calls into one plugin object and lets its destroy wait
// for them.
//
// Every entry passes the gate for as long as it runs, a refused one too while
// it writes its refusal: Enter() on the way in, Leave() on the way out, on
// the calling thread. PluginInitialize and PluginMain exclude each other and
// themselves; the other entries run beside them. Once a destroy has begun,
// nothing more is admitted.
//
// A host that destroys early frees the library next, so the destroy waits
// until the entries of every other thread have left (the plugin is asked to
// stop first, so that a PluginMain returns). An entry on the destroying
// thread itself (a host that destroys from inside a host function the entry
// called, such as subscribeEvent) cannot be waited for: the object then goes
// when the last entry leaves, and Leave() says so.
//
// The gate's lock is the plugin's lifecycle lock; concrete plugins guard
// their own lifecycle state with it. It is never held while an entry's work,
// a host function or a handler runs.

#include "common/unique_handle.h"

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

namespace Nv::Plugin {

enum class EntryKind { Initialize, Main, Stop, Notify, Query };

// The entry's name as the host knows it: "PluginMain".
const wchar_t* EntryName(EntryKind kind);

class EntryGate {
public:
    // Throws std::system_error when the destroy's wake-up event cannot be made.
    EntryGate();
    EntryGate(const EntryGate&) = delete;
    EntryGate& operator=(const EntryGate&) = delete;

    std::mutex& lock() { return lock_; }

    // What Enter() answers: admitted, or the reason for a refusal.
    struct Admission {
        bool admitted = false;
        bool destroying = false;                  // refused: a destroy has begun
        const wchar_t* runningAlready = nullptr;  // refused: the entry that excludes this one
    };
    Admission Enter(EntryKind kind);
    // True when the caller is to delete the plugin now: a destroy left the
    // object to the entries still running, and this was the last of them.
    [[nodiscard]] bool Leave();

    // True while an entry of this kind runs (on any thread). Called with lock() held.
    bool Running(EntryKind kind) const;
    // True when a destroy began after the calling thread's innermost entry
    // was admitted: its plugin is gone, or goes when the entry leaves.
    bool DestroyedDuringCall() const;

    // The destroy, on the host's destroying thread: BeginDestroy() refuses
    // every later entry and answers what runs now; FinishDestroy() waits for
    // the entries of other threads and answers true when the caller deletes
    // the plugin now, false when an entry of its own thread will.
    struct RunningEntries {
        std::wstring otherThreads;  // "PluginMain", "PluginMain and PluginStop"; empty for none
        std::wstring ownThread;     // the outermost entry of the destroying thread; empty for none
        bool severalOthers = false;
    };
    RunningEntries BeginDestroy();
    [[nodiscard]] bool FinishDestroy();

private:
    struct Inside {
        DWORD thread;
        EntryKind kind;
        bool admitted;
        bool beforeDestroy;  // entered before the destroy began
    };
    bool OtherThreadsInside(DWORD self) const;

    mutable std::mutex lock_;
    std::vector<Inside> inside_;  // in order of entry
    bool destroying_ = false;
    DWORD destroyer_ = 0;
    bool destroyerWaits_ = false;  // the destroyer sleeps on otherThreadsLeft_
    bool deleteOnLastLeave_ = false;
    // Set by the entry whose leaving lets a waiting destroyer go on, once it
    // has let go of the lock and touches nothing else of the gate: the
    // destroyer wakes only from that call and then frees the gate, lock and
    // event included.
    UniqueEvent otherThreadsLeft_;
};

}  // namespace Nv::Plugin
