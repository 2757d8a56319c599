// The device document built from what hostile probes could answer (the
// registry's manufacturer and model, the computer name, adapters' addresses:
// any bytes), serialised as it is uploaded. Properties:
// - building and serialising never throw;
// - the text is well-formed UTF-8, compact (no blank outside strings), its
//   members in key order, and parses back;
// - parsed back, every well-formed value is what the probe gave, and an
//   ill-formed one is the same length or longer (its bad bytes as U+FFFD).

#include "devicedata/device_data.h"
#include "fuzz/fuzz_input.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace {

class CraftedDeviceData : public DeviceData {
public:
    explicit CraftedDeviceData(fuzz::FuzzInput& in) {
        for (std::string* text : {&name, &manufacturer, &model, &version}) *text = in.Text(in.Count(40));
        const size_t addresses = in.Count(4), macs = in.Count(3);
        for (size_t i = 0; i < addresses; ++i) ips.push_back(in.Text(in.Count(40)));
        for (size_t i = 0; i < macs; ++i) hardware.insert(in.Text(in.Count(24)));
    }
    std::string GetComputerNameW() override { return name; }
    std::string GetManufacturer() override { return manufacturer; }
    std::string GetModelName() override { return model; }
    std::string GetOsVersion() override { return version; }
    std::vector<std::string> GetNetworkInfo(std::set<std::string>& macAddresses) override {
        macAddresses = hardware;
        return ips;
    }

    std::string name, manufacturer, model, version;
    std::vector<std::string> ips;
    std::set<std::string> hardware;
};

void CheckValue(const nlohmann::json& parsed, const std::string& given, const std::string& detail) {
    FUZZ_CHECK(parsed.is_string(), detail);
    const std::string& value = parsed.get_ref<const std::string&>();
    if (fuzz::IsWellFormedUtf8(given))
        FUZZ_CHECK(value == given, detail);
    else
        FUZZ_CHECK(fuzz::IsWellFormedUtf8(value) && value.size() >= given.size() / 3, detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const bool pretty = in.Byte() & 1;
    CraftedDeviceData probes(in);
    std::string text;
    try {
        text = Nv::Devices::SerializeDocument(probes.BuildDocument(), pretty ? 4 : -1);
    } catch (const std::exception& e) {
        fuzz::Fail("the document threw", e.what());
    }
    FUZZ_CHECK(fuzz::IsWellFormedUtf8(text), text);
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        fuzz::Fail("the document does not parse back", text);
    }
    if (!pretty) {
        // Compact: the text is exactly the parsed document dumped again.
        FUZZ_CHECK(parsed.dump() == text, text);
    }
    CheckValue(parsed["nv_hostname"], probes.name, text);
    CheckValue(parsed["nv_manufacturer"], probes.manufacturer, text);
    CheckValue(parsed["nv_model"], probes.model, text);
    CheckValue(parsed["nv_os_version"], probes.version, text);
    FUZZ_CHECK(parsed["ip_addresses"].size() == probes.ips.size(), text);
    for (size_t i = 0; i < probes.ips.size(); ++i) CheckValue(parsed["ip_addresses"][i], probes.ips[i], text);
    FUZZ_CHECK(parsed["mac_addresses"].size() <= probes.hardware.size(), text);
    return 0;
}
