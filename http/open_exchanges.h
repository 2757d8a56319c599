#pragma once
// What the session's close waits for: the exchange contexts of each session
// that WinHTTP may still call the status callback with. The engine counts a
// context from its making to its request handle's closing notification; the
// counts are plain data under a slim lock, any thread.

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include "common/platform_locks.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace Nv::Http {

// The exchange contexts of each session that WinHTTP may still call the
// status callback with: what CloseHttpSession waits for. A context closed
// while a WinHTTP operation of its handle was still outstanding (a cancel, a
// deadline) is counted apart: its closing waits for that operation, which
// Wine (8.0 and 10.0) ends only at its time-out.
class OpenExchangeCounts {
public:
    void Add(HINTERNET session) {
        std::lock_guard<SlimLock> guard(lock_);
        if (Counts* counts = Find(session)) {
            ++counts->open;
            return;
        }
        open_.push_back({session, 1, 0});
    }
    void MarkAbandoned(HINTERNET session) {
        std::lock_guard<SlimLock> guard(lock_);
        if (Counts* counts = Find(session)) ++counts->abandoned;
        changed_.WakeAll();
    }
    void Remove(HINTERNET session, bool abandoned) {
        std::lock_guard<SlimLock> guard(lock_);
        for (auto entry = open_.begin(); entry != open_.end(); ++entry) {
            if (entry->session != session) continue;
            if (abandoned) --entry->abandoned;
            if (--entry->open == 0) open_.erase(entry);
            break;
        }
        changed_.WakeAll();
    }
    // True once session has none open; false after settleMs, or after
    // abandonedMs when only abandoned ones are left.
    bool WaitUntilNone(HINTERNET session, DWORD settleMs, DWORD abandonedMs) {
        const ULONGLONG start = GetTickCount64();
        std::lock_guard<SlimLock> guard(lock_);
        for (const Counts* counts = Find(session); counts; counts = Find(session)) {
            const DWORD limit = counts->open == counts->abandoned ? abandonedMs : settleMs;
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= limit) return false;
            changed_.Wait(lock_, static_cast<DWORD>(limit - spent));
        }
        return true;
    }

private:
    struct Counts {
        HINTERNET session;
        uint32_t open;
        uint32_t abandoned;
    };
    Counts* Find(HINTERNET session) {
        for (Counts& counts : open_) {
            if (counts.session == session) return &counts;
        }
        return nullptr;
    }

    SlimLock lock_;
    SlimCondition changed_;
    std::vector<Counts> open_;  // one entry per session with contexts
};

// The process's counts.
OpenExchangeCounts& OpenExchanges();

}  // namespace Nv::Http
