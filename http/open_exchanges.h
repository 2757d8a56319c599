#pragma once
// What the session's close waits for: the exchange contexts of each session
// that WinHTTP may still call the status callback with. The engine counts a
// context from its making to its request handle's closing notification; the
// counts are plain data under a slim lock, any thread.

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include "http/platform_locks.h"

#include <cstdint>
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
        SlimGuard guard(lock_);
        if (Counts* counts = Find(session)) {
            ++counts->open;
            return;
        }
        open_.push_back({session, 1, 0});
    }
    void MarkAbandoned(HINTERNET session) {
        SlimGuard guard(lock_);
        if (Counts* counts = Find(session)) ++counts->abandoned;
        WakeAllConditionVariable(&changed_);
    }
    void Remove(HINTERNET session, bool abandoned) {
        SlimGuard guard(lock_);
        for (auto entry = open_.begin(); entry != open_.end(); ++entry) {
            if (entry->session != session) continue;
            if (abandoned) --entry->abandoned;
            if (--entry->open == 0) open_.erase(entry);
            break;
        }
        WakeAllConditionVariable(&changed_);
    }
    // True once session has none open; false after settleMs, or after
    // abandonedMs when only abandoned ones are left.
    bool WaitUntilNone(HINTERNET session, DWORD settleMs, DWORD abandonedMs) {
        const ULONGLONG start = GetTickCount64();
        SlimGuard guard(lock_);
        for (const Counts* counts = Find(session); counts; counts = Find(session)) {
            const DWORD limit = counts->open == counts->abandoned ? abandonedMs : settleMs;
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= limit) return false;
            SleepConditionVariableSRW(&changed_, &lock_, static_cast<DWORD>(limit - spent), 0);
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

    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    std::vector<Counts> open_;  // one entry per session with contexts
};

// The process's counts.
OpenExchangeCounts& OpenExchanges();

}  // namespace Nv::Http
