// The blocking forms of NvHttpRequest's exchange: Send with a cancel event
// or a stop token, each bounded by the exchange deadline, and the pool of the
// events they wait on.

#include "http/http_request.h"

#include <mutex>
#include <utility>
#include <vector>

using Nv::RecursiveLock;
using Nv::SlimCondition;
using Nv::SlimLock;

namespace {

// A flag that the completion sets and the sending thread waits for.
class DoneFlag {
public:
    void Set() {
        const std::lock_guard<SlimLock> guard(lock_);
        done_ = true;
        changed_.WakeAll();
    }
    // Wakes Wait as Set does, but leaves the flag unset.
    void Wake() {
        const std::lock_guard<SlimLock> guard(lock_);
        woken_ = true;
        changed_.WakeAll();
    }
    // Until Set, or (when untilWoken) until Wake, or until timeoutMs have
    // passed; returns whether it is set.
    bool Wait(bool untilWoken, DWORD timeoutMs = INFINITE) {
        const ULONGLONG start = GetTickCount64();
        const std::lock_guard<SlimLock> guard(lock_);
        while (!done_ && !(untilWoken && woken_)) {
            DWORD wait = INFINITE;
            if (timeoutMs != INFINITE) {
                const ULONGLONG spent = GetTickCount64() - start;
                if (spent >= timeoutMs) break;
                wait = static_cast<DWORD>(timeoutMs - spent);
            }
            changed_.Wait(lock_, wait);
        }
        return done_;
    }

private:
    SlimLock lock_;
    SlimCondition changed_;
    bool done_ = false;
    bool woken_ = false;
};

void SignalEvent(void* context, NvHttpRequest*) { SetEvent(static_cast<HANDLE>(context)); }

// Set under its lock: the waiter cannot return and destroy the flag before
// this thread has let go of it.
void SetDoneFlag(void* context, NvHttpRequest*) { static_cast<DoneFlag*>(context)->Set(); }

// Events for Send to wait on beside a cancel event. Creating one costs a
// trip to the kernel (to wineserver under Wine) per send, so they are kept:
// a Send borrows one and gives it back once its wait has consumed the
// completion's signal (they reset themselves as a wait ends), after which
// nothing signals it again. As many exist as sends ever ran at once; they are
// closed when the module is unloaded.
class WaitEventPool {
public:
    ~WaitEventPool() {
        for (HANDLE event : free_) CloseHandle(event);
    }
    HANDLE Borrow() {
        {
            std::lock_guard<SlimLock> guard(lock_);
            if (!free_.empty()) {
                HANDLE event = free_.back();
                free_.pop_back();
                return event;
            }
        }
        return CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void GiveBack(HANDLE event) {
        std::lock_guard<SlimLock> guard(lock_);
        free_.push_back(event);
    }

private:
    SlimLock lock_;
    std::vector<HANDLE> free_;
};

WaitEventPool& WaitEvents() {
    static WaitEventPool pool;
    return pool;
}

}  // namespace

HttpResult NvHttpRequest::Send(HANDLE cancelEvent) {
    RequestState& s = *state_;
    const DWORD deadlineMs = s.exchangeDeadlineMs;
    if (!cancelEvent) {
        DoneFlag done;
        SendAsync(&SetDoneFlag, &done);
        if (!done.Wait(false, deadlineMs)) {
            ExpireDeadline();
            done.Wait(false);
        }
        return GetResult();
    }
    // A stop that came first: the service must not see a request it would
    // only have cancelled (after PluginStop the agent's event stays set).
    if (WaitForSingleObject(cancelEvent, 0) == WAIT_OBJECT_0) {
        std::lock_guard<RecursiveLock> guard(s.lock->mutex);
        ResetResponseState();
        RecordError(ERROR_WINHTTP_OPERATION_CANCELLED, L"AsyncGeneric");
        return GetResult();
    }
    HANDLE done = WaitEvents().Borrow();
    if (!done) {
        // Nothing to wait on: fail the exchange the way a refused start does.
        const DWORD error = GetLastError();
        std::lock_guard<RecursiveLock> guard(s.lock->mutex);
        ResetResponseState();
        RecordError(error, L"CreateEventW");
        return GetResult();
    }
    SendAsync(&SignalEvent, done);
    // When both are signalled the wait reports the cancel event and leaves
    // done signalled; the Cancel below then finds the exchange over and does
    // nothing, and the last wait takes the signal.
    HANDLE handles[2] = {cancelEvent, done};
    DWORD waited = WaitForMultipleObjects(2, handles, FALSE, deadlineMs);
    if (waited == WAIT_FAILED) {
        // An unusable cancel event (the wait fails at once) cannot end the
        // exchange; the deadline still does, and Send returns only after the
        // exchange has ended.
        waited = WaitForSingleObject(done, deadlineMs) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 + 1 : WAIT_TIMEOUT;
    }
    if (waited != WAIT_OBJECT_0 + 1) {
        if (waited == WAIT_TIMEOUT)
            ExpireDeadline();
        else
            Cancel();  // the cancel event, or an abandoned mutex passed as one
        WaitForSingleObject(done, INFINITE);
    }
    WaitEvents().GiveBack(done);
    return GetResult();
}

HttpResult NvHttpRequest::Send(std::stop_token stopToken) {
    if (stopToken.stop_requested()) return HttpResult::Cancelled;
    DoneFlag done;
    SendAsync(&SetDoneFlag, &done);
    {
        // Its destructor waits for a wake-up in progress, so the flag outlives it.
        std::stop_callback onStop(stopToken, [&] { done.Wake(); });
        // Cancel may deliver the completion on this thread: no lock is held.
        if (!done.Wait(true, state_->exchangeDeadlineMs)) {
            if (stopToken.stop_requested())
                Cancel();
            else
                ExpireDeadline();
        }
    }
    done.Wait(false);
    return GetResult();
}

void NvHttpRequest::ExpireDeadline() { EndWithError(ERROR_WINHTTP_TIMEOUT, L"ExchangeDeadline"); }
