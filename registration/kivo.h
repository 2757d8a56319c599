#pragma once
// Kivo: the registration agent. Keeps the device registered with the Kivo
// service: reacts to the host's network reports, queues upload attempts on the
// plugin's task scheduler and runs them there.
//
// Threads:
// - SetNetworkConnected and ScheduleSendData may be called from any thread
//   (the network flag is atomic; scheduling relies on the scheduler's lock).
// - GetKivoServiceInfo and everything it calls run on the scheduler thread
//   only, one attempt at a time; the failure count, the last document sent,
//   the collector, the HTTP session and the proxy resolver are touched there
//   only.
// - Stop() may be called from any thread (PluginStop does); it cancels an
//   upload in progress and every later one, for good.
// - CancelAttempts() may be called from any thread; an attempt already
//   running goes on to its end.
//
// Lifetime: queued attempts refer to the agent by plain reference. Destroy the
// agent only while the scheduler runs none of its attempts (after Run() has
// returned, or after CancelAttempts() outside an attempt).
//
// Secrets: the headers and query parameters of the service information are
// handed to the request and never written to the log; a response body is
// logged only as a ResponseExcerpt, and the error details (which may name a
// peer's redirect target) only through MaskedText, with their values masked
// in every form a peer may echo them in. They go only to an https service URL.

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include "http/winhttp_handles.h"
#include "registration/backoff.h"
#include "registration/kivo_service_info.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_handle.h"

namespace Nv {
class TaskScheduler;
}
class DeviceData;
class ProxyResolver;

namespace Nv::Registration {

// "Tessaline", then "-" + Config and "/" + Version when those values of the
// product key (HKLM, 32-bit view) were read. A value with control
// characters (U+2028, U+2029 and the bidirectional controls included) or of
// more than 256 characters is left out (with a Warning record): it would end
// the header or make it too long.
std::wstring GetProductVersionString(const std::wstring& namespaceName);

// Creates the agent's stop event: manual reset, not signalled, unnamed; null
// (with the thread's last error) when the system cannot. A test passes a
// failing one to the constructor.
using StopEventFactory = HANDLE (*)();
HANDLE CreateStopEvent();

}  // namespace Nv::Registration

class Kivo {
public:
    // Opens the proxy-resolver session, the collector and the HTTP session,
    // creates the stop event and queues the first attempt at 0 ms. Failures
    // here are not errors: they show up as an upload without proxy, a shorter
    // User-Agent or a failed upload. Only a stop event that could not be
    // created shows as stopEvent() == null: its owner must not run the agent
    // then, since nothing could cancel a hanging upload.
    Kivo(const std::wstring& namespaceName, std::shared_ptr<Nv::TaskScheduler> scheduler,
         Nv::Registration::StopEventFactory createStopEvent = &Nv::Registration::CreateStopEvent);
    virtual ~Kivo();
    Kivo(const Kivo&) = delete;
    Kivo& operator=(const Kivo&) = delete;

    // Milliseconds before the next attempt after a pending token (10 s), after
    // service error 3 or 4 (1 h), and after the failureCount-th failed upload
    // in a row (randomised backoff).
    virtual int64_t GetTokenPendingDelay();
    virtual int64_t GetServiceErrorDelay();
    virtual int64_t GetSendRetryDelay();

    // Any thread. A change from disconnected to connected queues an attempt
    // 10 s later; anything else only records the state.
    void SetNetworkConnected(bool connected);
    // Any thread, also from inside an attempt: at most one attempt waits in the
    // queue (the task "GetKivoServiceInfo" is unique).
    void ScheduleSendData(const int64_t& delayMs);
    // One upload attempt; scheduler thread only.
    void GetKivoServiceInfo();

    // Any thread: cancels an upload in progress and every later one; the stop
    // event stays set.
    void Stop();
    // Any thread: removes the attempt waiting in the scheduler's queue.
    void CancelAttempts();
    // False when the stop event could not be created: Stop() could not end a
    // hanging upload then.
    bool CanStop() const { return stopEvent_.valid(); }

    // Manual-reset, unnamed; owned by the agent; null if its creation failed.
    HANDLE stopEvent() const { return stopEvent_.get(); }

protected:
    int32_t failureCount() const { return failureCount_; }
    const nlohmann::json& lastSentData() const { return lastSentData_; }

private:
    bool HasDataChanged(const nlohmann::json& document);
    // Refuses (Error record, nothing sent) a service URL that is not https.
    void SendDeviceData(const Nv::Registration::KivoServiceInfo& info, const nlohmann::json& document);
    // failureCount + 1, the proxy told when it failed, the retry after the backoff.
    void RecordFailedUpload(bool proxyFailed);

    Nv::UniqueHttpSession httpSession_;
    std::wstring namespaceName_;
    std::unique_ptr<ProxyResolver> proxyResolver_;
    std::shared_ptr<Nv::TaskScheduler> scheduler_;
    std::unique_ptr<DeviceData> deviceData_;
    Nv::UniqueEvent stopEvent_;
    std::atomic<bool> networkConnected_{true};
    nlohmann::json lastSentData_;
    int32_t failureCount_ = 0;
};
