#include "registration/kivo.h"

#include "tasks/task_scheduler.h"

// Placeholder until the agent's attempts land; keeps the plugin linkable.
class DeviceData {};
class ProxyResolver {};

Kivo::Kivo(const std::wstring& namespaceName, std::shared_ptr<Nv::TaskScheduler> scheduler)
    : namespaceName_(namespaceName), systemSid_(L"S-1-5-18"), scheduler_(std::move(scheduler)),
      stopEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
Kivo::~Kivo() = default;
int64_t Kivo::GetTokenPendingDelay() { return 10'000; }
int64_t Kivo::GetServiceErrorDelay() { return 3'600'000; }
int64_t Kivo::GetSendRetryDelay() { return 1'000; }
void Kivo::SetNetworkConnected(bool connected) { networkConnected_.exchange(connected); }
void Kivo::ScheduleSendData(const int64_t&) {}
void Kivo::GetKivoServiceInfo() {}
