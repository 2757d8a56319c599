/*
 * Checks the device-data probes against a registry key made for the test, against a platform
 * object with crafted answers, and against the real machine. A derived collector that overrides
 * the probes shows the order in which the document builder calls them and the exact text of the
 * result. Where log records matter, the capture object is created after the set-up and read after
 * the probes. The registry tests open a handle to their own key first, because the collector has
 * to be rooted at it before its first read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "devicedata/crafted_adapters_test_fixtures.h"
#include "devicedata/device_data.h"
#include "registry/text_conversion.h"
#include "testsupport/log_capture.h"
#include "testsupport/registry_os_version.h"
#include "testsupport/test_registry_key.h"

namespace {

using ::testing::ElementsAre;
using testsupport::LogRecord;
using testsupport::LogRecords;
using ::testing::IsEmpty;
using Nv::Devices::SerializeDocument;

// Repeats the path the collector reads, so values written below the test root land where the
// probes look.
constexpr wchar_t kInfoKey[] = L"SYSTEM\\CurrentControlSet\\Control\\SystemInformation";

// The collector with its registry re-rooted at a test key of its own, so the
// probes read <test key>\SYSTEM\...\SystemInformation instead of the machine's.
class RootedDeviceData : public DeviceData {
public:
    // The base constructor has already rooted the registry at HKEY_LOCAL_MACHINE when this body
    // runs; the new root replaces it before any probe can be called.
    RootedDeviceData(HKEY root, DeviceDataPlatform& platform = DeviceDataPlatform::Production())
        : DeviceData(platform) {
        registry.SetRootKey(root);
    }
};

// GoogleTest builds a new fixture object for each test, so what one test puts into machine does
// not reach the next. The SystemInformation subkey exists from the start, which means a test that
// stores nothing meets a missing value, not a missing key.
class SystemInformationTest : public ::testing::Test {
protected:
    SystemInformationTest() {
        key.SetString(kInfoKey, L"Placeholder", L"");  // creates the key
        // The handle is opened on the key above kInfoKey, because the probes add that path
        // themselves. ADD_FAILURE is used since the ASSERT macros return from the function and
        // cannot be used in a constructor.
        if (::RegOpenKeyExW(key.root(), key.path().c_str(), 0, KEY_READ, root.put()) != ERROR_SUCCESS)
            ADD_FAILURE() << "cannot open the test key";
    }
    void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        key.SetRaw(kInfoKey, name, type, data, size);
    }
    void SetText(const wchar_t* name, const std::wstring& text) { key.SetString(kInfoKey, name, text); }

    testsupport::TestRegistryKey key;
    // Declared after key and therefore destroyed before it, so the handle is closed by the time
    // the key's destructor runs.
    Nv::UniqueHkey root;
    CraftedPlatform machine;  // no firmware table unless a test gives one
};

TEST_F(SystemInformationTest, ReadsManufacturerAndModelAsUtf8) {
    SetText(L"SystemManufacturer", L"Fabrikam \u00d1and\u00fa \u682a\u5f0f\u4f1a\u793e");
    SetText(L"SystemProductName", L"Model 9000");
    RootedDeviceData data(root.get(), machine);
    LogRecords log;
    // The literal is split after the first two bytes because a hex escape runs on through every
    // hex digit, and the "a" that follows is one.
    EXPECT_EQ(data.GetManufacturer(),
              "Fabrikam \xc3\x91"
              "and\xc3\xba \xe6\xa0\xaa\xe5\xbc\x8f\xe4\xbc\x9a\xe7\xa4\xbe");
    EXPECT_EQ(data.GetModelName(), "Model 9000");
    // The machine has no firmware table, so both texts can only have come from the registry, and a
    // successful read leaves no record.
    EXPECT_THAT(log.Read(), IsEmpty());
}

// The key exists without SystemManufacturer and the platform has no firmware table, so both
// sources fail for this one probe while the rest of the document is still filled.
TEST_F(SystemInformationTest, MissingManufacturerLogsCode1AndLeavesTheRestAlone) {
    SetText(L"SystemProductName", L"Model 9000");
    // Crafted adapters: whatever this machine's network answers, the only
    // record is the manufacturer's.
    CraftedPlatform platform;
    CraftedAdapter adapter;
    adapter.mac = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    adapter.ipv4.resize(1);
    adapter.ipv4[0].text = "198.51.100.7";
    adapter.ipv6.resize(1);
    // The family defaults to AF_INET, so being in the ipv6 list is not enough; the entry has to
    // name its family too.
    adapter.ipv6[0].family = AF_INET6;
    adapter.ipv6[0].text = "2001:db8::7";
    platform.adapters = {adapter};
    RootedDeviceData data(root.get(), platform);
    LogRecords log;
    const nlohmann::json document = data.BuildDocument();
    EXPECT_EQ(document["nv_manufacturer"], "");
    EXPECT_EQ(document["nv_model"], "Model 9000");
    // The crafted platform lists IPv6 first when asked for both families, so IPv4 in front shows
    // that the collector sorts by family.
    EXPECT_EQ(document["ip_addresses"], nlohmann::json({"198.51.100.7", "2001:db8::7"}));
    EXPECT_EQ(document["mac_addresses"], nlohmann::json({"02-00-5e-10-20-30"}));
    EXPECT_EQ(document.size(), 8u);
    const auto records = log.Read();
    // CraftedPlatform leaves the computer-name and version queries to the real system, so this
    // count also relies on those two succeeding.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].letters, " D");
    EXPECT_EQ(records[0].tag, "DeviceData::GetManufacturer");
    EXPECT_EQ(records[0].message, "Failed to get manufacturer : 1");
}

// Code 2 means that the value exists but is not a string, as opposed to code 1 for a missing
// value. The firmware has no text here, so the code reaches the log.
TEST_F(SystemInformationTest, ValuesOfOtherTypesGiveCode2AndEmptyText) {
    const DWORD number = 42;
    const ULONGLONG wide = 42;
    // As UTF-16 these four bytes spell "AB", so nothing but the value's type can cause the
    // rejection.
    const BYTE bytes[] = {'A', 0, 'B', 0};
    // The literal's own terminator serves as the second closing null that ends a REG_MULTI_SZ
    // list.
    const wchar_t multi[] = L"A\0B\0";
    struct {
        DWORD type;
        const void* data;
        DWORD size;
    } cases[] = {
        {REG_DWORD, &number, sizeof(number)}, {REG_QWORD, &wide, sizeof(wide)}, {REG_BINARY, bytes, sizeof(bytes)},
        {REG_MULTI_SZ, multi, sizeof(multi)}, {REG_NONE, bytes, sizeof(bytes)}, {REG_DWORD_BIG_ENDIAN, &number, 3},
    };
    // Each pass overwrites the same value and builds a new collector. The last case stores 3 bytes
    // under a 4-byte type, and the answer must still be about the type.
    for (const auto& c : cases) {
        SetRaw(L"SystemProductName", c.type, c.data, c.size);
        RootedDeviceData data(root.get(), machine);
        LogRecords log;
        EXPECT_EQ(data.GetModelName(), "") << c.type;
        const auto records = log.Read();
        ASSERT_EQ(records.size(), 1u) << c.type;
        EXPECT_EQ(records[0].tag, "DeviceData::GetModelName");
        EXPECT_EQ(records[0].message, "Failed to get model name : 2") << c.type;
    }
}

TEST_F(SystemInformationTest, StringsAsStoredWhateverTheirShape) {
    // Split for the same reason as any hex escape before a hex digit: the "c" would otherwise
    // become part of the surrogate's number.
    const wchar_t loneSurrogate[] =
        L"Ab\xD800"
        L"c";
    const BYTE oddBytes[] = {'A', 0, 'B'};  // 3 bytes: one whole unit
    const wchar_t unterminated[] = {L'X', L'Y', L'Z'};
    // REG_EXPAND_SZ is accepted like REG_SZ, but the environment reference must come back as
    // written.
    const wchar_t expandable[] = L"%SystemRoot%\\oem";
    // The size is in bytes and is stored as given, so a case can cut a UTF-16 unit in half, leave
    // out the terminator or store nothing. Three bytes give one whole unit, "A"; a single byte
    // gives none and so an empty text.
    struct {
        DWORD type;
        const void* data;
        DWORD size;
        const char* expected;
    } cases[] = {
        {REG_SZ, loneSurrogate, sizeof(loneSurrogate),
         "Ab\xEF\xBF\xBD"
         "c"},  // U+FFFD, valid UTF-8
        {REG_SZ, oddBytes, sizeof(oddBytes), "A"},
        {REG_SZ, oddBytes, 1, ""},
        {REG_SZ, unterminated, sizeof(unterminated), "XYZ"},
        {REG_SZ, L"", 0, ""},
        {REG_SZ, L"", sizeof(wchar_t), ""},
        {REG_EXPAND_SZ, expandable, sizeof(expandable), "%SystemRoot%\\oem"},
    };
    for (const auto& c : cases) {
        SetRaw(L"SystemManufacturer", c.type, c.data, c.size);
        RootedDeviceData data(root.get(), machine);
        LogRecords log;
        EXPECT_EQ(data.GetManufacturer(), c.expected) << c.size;
        // The cases with empty text are silent too: the read succeeded, so although the firmware
        // was asked in vain there is no failure to report.
        EXPECT_THAT(log.Read(), IsEmpty()) << c.size;
    }
}

// The registry's text first; where the value is missing or empty, the
// firmware's; the Part's record with the registry code only when neither
// has the text.
TEST_F(SystemInformationTest, FirmwareWhereTheRegistryHasNoText) {
    // SMBIOS numbers a structure's strings from 1, so 1 selects the first text as manufacturer and
    // 2 the second as product name.
    const std::vector<uint8_t> firmware =
        CraftedSmbiosTable({CraftedSystemInformation(1, 2, {"Fabrikam Firmware", "Model Firmware"})});
    const DWORD number = 42;
    struct Case {
        const char* what;
        std::optional<std::wstring> stored;  // SystemManufacturer's text; none: missing
        // Stores a REG_DWORD under the manufacturer's name, which makes the read fail with code 2
        // instead of 1.
        bool storedAsNumber;
        bool withFirmware;
        const char* expected;
        std::vector<std::string> records;
        // Guards the order of the sources: a text found in the registry must not cost a firmware
        // query.
        bool firmwareAsked;
    };
    const Case cases[] = {
        {"registry text", L"Fabrikam", false, true, "Fabrikam", {}, false},
        {"missing value, firmware", std::nullopt, false, true, "Fabrikam Firmware", {}, true},
        {"empty value, firmware", L"", false, true, "Fabrikam Firmware", {}, true},
        {"a number, firmware", std::nullopt, true, true, "Fabrikam Firmware", {}, true},
        {"missing value, no firmware", std::nullopt, false, false, "", {"Failed to get manufacturer : 1"}, true},
        {"a number, no firmware", std::nullopt, true, false, "", {"Failed to get manufacturer : 2"}, true},
        {"empty value, no firmware", L"", false, false, "", {}, true},
    };
    // The cases share one key and one machine, so each pass deletes the value left by the one
    // before and resets the table and the recorded calls. The result of the delete is ignored
    // because there may be nothing to delete.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::RegDeleteKeyValueW(root.get(), kInfoKey, L"SystemManufacturer");
        if (c.stored) SetText(L"SystemManufacturer", *c.stored);
        if (c.storedAsNumber) SetRaw(L"SystemManufacturer", REG_DWORD, &number, sizeof(number));
        machine.firmwareTable = c.withFirmware ? firmware : std::vector<uint8_t>();
        machine.firmwareCalls.clear();
        RootedDeviceData data(root.get(), machine);
        LogRecords log;
        EXPECT_EQ(data.GetManufacturer(), c.expected);
        std::vector<std::string> messages;
        for (const LogRecord& record : log.Read()) messages.push_back(record.message);
        EXPECT_EQ(messages, c.records);
        // Checks whether the firmware was asked, not how often, since finding the table's size and
        // reading it can take separate calls.
        EXPECT_EQ(!machine.firmwareCalls.empty(), c.firmwareAsked);
    }
    // The model comes from the same structure's product name.
    machine.firmwareTable = firmware;
    // This test never stores SystemProductName, so the model can only be the firmware's second
    // string.
    RootedDeviceData data(root.get(), machine);
    EXPECT_EQ(data.GetModelName(), "Model Firmware");
}

// Wine builds the raw SMBIOS table from the machine's DMI facts, which the
// test's wrapper (firmware_test_env.sh) sets: the probes read what the
// platform supplies where no SystemInformation key exists (Wine makes none).
TEST(FirmwareSource, ManufacturerAndModelFromThePlatformsTable) {
    // The wide environment: the narrow one is in the ANSI code page.
    const wchar_t* manufacturer = ::_wgetenv(L"KIVO_TEST_SMBIOS_MANUFACTURER");
    const wchar_t* product = ::_wgetenv(L"KIVO_TEST_SMBIOS_PRODUCT");
    // The ASSERT ends the test if the variable is not set, before a null pointer could reach
    // WideToUtf8.
    ASSERT_NE(manufacturer, nullptr) << "run under devicedata/firmware_test_env.sh";
    ASSERT_NE(product, nullptr);
    // Writing a placeholder value creates the key but no SystemInformation subkey, so under this
    // root the registry has nothing to offer and the probes must turn to the firmware.
    testsupport::TestRegistryKey empty;
    empty.SetString(L"", L"Placeholder", L"");
    Nv::UniqueHkey emptyRoot;
    ASSERT_EQ(::RegOpenKeyExW(empty.root(), empty.path().c_str(), 0, KEY_READ, emptyRoot.put()), ERROR_SUCCESS);
    // No platform is passed, so the production one is used and the firmware query reaches the
    // system.
    RootedDeviceData data(emptyRoot.get());
    LogRecords log;
    EXPECT_EQ(data.GetManufacturer(), WideToUtf8(manufacturer));
    EXPECT_EQ(data.GetModelName(), WideToUtf8(product));
    // The registry reads have failed by now, but a failure that the firmware makes good is not
    // logged.
    EXPECT_THAT(log.Read(), IsEmpty());
}

// Crafted answers for the computer-name and version queries.
class CraftedSystem : public CraftedPlatform {
public:
    std::wstring name;
    DWORD nameError = 0;  // non-zero: the query fails with it
    OSVERSIONINFOA version = {};
    DWORD versionError = 0;
    // Stays 0 until GetVersionExA is called, which lets a test see whether the collector fell back
    // to it.
    DWORD versionSizeSeen = 0;
    std::optional<OSVERSIONINFOW> trueVersion;  // none: ntdll without RtlGetVersion
    DWORD trueVersionSizeSeen = 0;

    LONG RtlGetVersion(OSVERSIONINFOW* info) override {
        // Recorded first, because the assignment below overwrites the whole structure, its size
        // field included.
        trueVersionSizeSeen = info->dwOSVersionInfoSize;
        if (!trueVersion) return static_cast<LONG>(0xC000007A);  // STATUS_PROCEDURE_NOT_FOUND
        *info = *trueVersion;
        return 0;
    }

    BOOL GetComputerNameW(wchar_t* buffer, DWORD* size) override {
        // The code goes into the thread's last-error value, where the collector picks it up after
        // seeing FALSE.
        if (nameError) {
            ::SetLastError(nameError);
            return FALSE;
        }
        // Copies at most as many characters as the buffer holds and adds no terminator. A short
        // name ends at the zeros the collector put there beforehand; a name of 16 or more
        // characters leaves none.
        std::copy_n(name.begin(), std::min<size_t>(name.size(), *size), buffer);
        *size = static_cast<DWORD>(name.size());
        return TRUE;
    }
    BOOL GetVersionExA(OSVERSIONINFOA* info) override {
        versionSizeSeen = info->dwOSVersionInfoSize;
        if (versionError) {
            ::SetLastError(versionError);
            return FALSE;
        }
        *info = version;
        return TRUE;
    }
};

TEST(ComputerNameProbe, TheMachinesNetbiosName) {
    // MAX_COMPUTERNAME_LENGTH is 15, so with the terminator the direct call gets the same 16
    // characters as the collector's buffer.
    wchar_t expected[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(::GetComputerNameW(expected, &size));
    DeviceData data;
    const std::string name = data.GetComputerNameW();
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name, WideToUtf8(expected));
}

TEST(ComputerNameProbe, TextUpToTheTerminatorAsValidUtf8) {
    struct {
        std::wstring name;
        const char* expected;
    } cases[] = {
        {L"K\u00d6NIG", "K\xc3\x96NIG"},
        {L"PC\xDC00X", "PC\xEF\xBF\xBDX"},              // lone low surrogate
        {L"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP"},  // a system that fills all 16 units
    };
    // In the last case the name has 20 letters, of which A to P fill the 16 elements. With no
    // terminator to find, the collector has to stop at the end of its buffer, so the result ends
    // in P.
    for (const auto& c : cases) {
        CraftedSystem system;
        system.name = c.name;
        DeviceData data(system);
        EXPECT_EQ(data.GetComputerNameW(), c.expected);
    }
}

TEST(OsProbes, NameIsAlwaysWindowsWithoutRecords) {
    DeviceData data;
    LogRecords log;
    EXPECT_EQ(data.GetOsName(), "Windows");
    EXPECT_EQ(data.GetOsName(), "Windows");
    EXPECT_THAT(log.Read(), IsEmpty());
}

// The registry states the version the system runs; GetVersionExA answers
// 6.2.9200 there on Windows 8.1 and later (and on Wine 10's default prefix)
// unless the executable is manifested for them, which this one is not.
TEST(OsProbes, VersionIsTheTrueOneInThreeUnsignedDecimals) {
    // Each part is a lone 0 or a number without leading zeros. Since regex_match has to cover the
    // whole string, a sign, a fourth part or trailing text would fail.
    const std::regex threeNumbers("(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)");
    DeviceData data;
    const std::string version = data.GetOsVersion();
    EXPECT_TRUE(std::regex_match(version, threeNumbers)) << version;
    EXPECT_EQ(version, testsupport::RegistryOsVersion());
}

TEST(OsProbes, TrueVersionFirst_GetVersionExAWhereNtdllLacksIt) {
    OSVERSIONINFOW eleven = {};
    eleven.dwMajorVersion = 10;
    eleven.dwMinorVersion = 0;
    eleven.dwBuildNumber = 22631;
    struct Case {
        const char* what;
        std::optional<OSVERSIONINFOW> trueVersion;
        const char* expected;
    };
    const Case cases[] = {
        {"RtlGetVersion's answer", eleven, "10.0.22631"},
        {"GetVersionExA's answer without RtlGetVersion", std::nullopt, "4294967295.0.2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CraftedSystem system;
        system.trueVersion = c.trueVersion;
        // Both numbers have the top bit set, so formatting them as signed would show: 0xFFFFFFFF
        // must come out as 4294967295, not -1, and 0x80000000 as 2147483648.
        system.version.dwMajorVersion = 0xFFFFFFFF;
        system.version.dwMinorVersion = 0;
        system.version.dwBuildNumber = 0x80000000;
        // The service pack text must not find its way into the result, which is made of the three
        // numbers alone.
        std::strcpy(system.version.szCSDVersion, "Service Pack 1");
        DeviceData crafted(system);
        LogRecords log;
        EXPECT_EQ(crafted.GetOsVersion(), c.expected);
        // The wide structure takes 276 bytes: five 4-byte fields and 128 two-byte characters.
        EXPECT_EQ(system.trueVersionSizeSeen, sizeof(OSVERSIONINFOW));
        // A size of 0 shows that GetVersionExA was not called at all once the first query had
        // succeeded.
        EXPECT_EQ(system.versionSizeSeen, c.trueVersion ? 0u : 148u);
        EXPECT_THAT(log.Read(), IsEmpty());
    }
}

// "letters|tag: message" of each record.
std::vector<std::string> Lines(const std::vector<LogRecord>& records) {
    std::vector<std::string> lines;
    // The record's text already joins tag and message, so one comparison covers level, probe and
    // wording.
    for (const LogRecord& record : records) lines.push_back(record.letters + "|" + record.text);
    return lines;
}

// A probe that fails gives empty text and one record with the failure's code:
// the registry's, or the system error.
TEST(ProbeFailures, NoSystemInformationKeyGivesCode1ForManufacturerAndModel) {
    // Unlike the fixture, this root lacks the whole SystemInformation subkey; a missing key must
    // give the same code 1 as a missing value.
    testsupport::TestRegistryKey empty;
    empty.SetString(L"", L"Placeholder", L"");
    Nv::UniqueHkey emptyRoot;
    ASSERT_EQ(::RegOpenKeyExW(empty.root(), empty.path().c_str(), 0, KEY_READ, emptyRoot.put()), ERROR_SUCCESS);
    CraftedSystem system;
    RootedDeviceData data(emptyRoot.get(), system);
    LogRecords log;
    EXPECT_EQ(data.GetManufacturer(), "");
    EXPECT_EQ(data.GetModelName(), "");
    EXPECT_THAT(Lines(log.Read()), ElementsAre(" D|DeviceData::GetManufacturer: Failed to get manufacturer : 1",
                                               " D|DeviceData::GetModelName: Failed to get model name : 1"));
}

TEST(ProbeFailures, ComputerNameAndOsVersionGiveTheSystemError) {
    CraftedSystem system;  // without RtlGetVersion, so the version comes from GetVersionExA
    // The two codes differ, 111 here and 87 for the version, so an error reported by the wrong
    // probe would show.
    system.nameError = ERROR_BUFFER_OVERFLOW;
    system.versionError = ERROR_INVALID_PARAMETER;
    DeviceData data(system);
    LogRecords log;
    EXPECT_EQ(data.GetComputerNameW(), "");
    EXPECT_EQ(data.GetOsVersion(), "");
    // ElementsAre also fixes the number of records: the failed RtlGetVersion before the fallback
    // must not add a third.
    EXPECT_THAT(Lines(log.Read()), ElementsAre(" D|DeviceData::GetComputerNameW: Failed to get computer name 111",
                                               " D|DeviceData::GetOsVersion: Failed to get OS version 87"));
}

// Every probe answered by the derived class, with the calls recorded.
class ScriptedDeviceData : public DeviceData {
public:
    std::vector<std::string> calls;
    // Handed to the document byte for byte, so a test can inject text that is not valid UTF-8.
    std::string manufacturer;
    std::string GetComputerNameW() override { return Called("name", ""); }
    std::string GetManufacturer() override { return Called("manufacturer", manufacturer); }
    std::string GetModelName() override { return Called("model", ""); }
    std::string GetOsName() override { return Called("os", "Windows"); }
    std::string GetOsVersion() override { return Called("version", ""); }
    std::vector<std::string> GetNetworkInfo(std::set<std::string>& macs) override {
        Called("network", "");
        // The builder must pass in an empty set, or old addresses would end up in the document.
        // EXPECT is needed because ASSERT does not compile in a function that returns a value.
        EXPECT_THAT(macs, IsEmpty());
        return {};
    }
    std::vector<std::string> GetCapabilities() override {
        Called("capabilities", "");
        // The list comes from the base class, so the document holds the real capabilities while
        // the call is still recorded.
        return DeviceData::GetCapabilities();
    }

private:
    // Notes the probe and passes the result through; the two probes that return lists call it for
    // the note alone and drop the string.
    std::string Called(const char* probe, std::string result) {
        calls.push_back(probe);
        return result;
    }
};

TEST(DeviceDocument, EveryMemberPresentWhenEveryProbeFails) {
    ScriptedDeviceData data;
    const nlohmann::json document = data.BuildDocument();
    // The calls follow the builder's statements, while the serialised members are sorted by key:
    // capabilities is asked for last but written first.
    EXPECT_THAT(data.calls, ElementsAre("name", "manufacturer", "model", "os", "version", "network", "capabilities"));
    EXPECT_EQ(SerializeDocument(document),
              R"({"capabilities":["content_filtering","banking_protection","bedtime","safe_search","usage_limits"],)"
              R"("ip_addresses":[],"mac_addresses":[],"nv_hostname":"","nv_manufacturer":"","nv_model":"",)"
              R"("nv_os":"Windows","nv_os_version":""})");
}

TEST(DeviceDocument, NonAsciiTextIsWrittenAsRawUtf8_InvalidUtf8AsReplacement) {
    ScriptedDeviceData data;
    data.manufacturer =
        "\xc3\x91"
        "and\xc3\xba";
    EXPECT_THAT(SerializeDocument(data.BuildDocument()), ::testing::HasSubstr("\"nv_manufacturer\":\"\xc3\x91"
                                                                              "and\xc3\xba\""));
    // The byte 0xff cannot occur in UTF-8. It is replaced by the three bytes of U+FFFD, and the
    // text before it is kept.
    data.manufacturer = "bad\xff";  // only a derived probe could produce this
    EXPECT_THAT(SerializeDocument(data.BuildDocument()),
                ::testing::HasSubstr("\"nv_manufacturer\":\"bad\xEF\xBF\xBD\""));
}

TEST(DeviceDocument, RealBuildOnThisMachine) {
    DeviceData data;
    const nlohmann::json first = data.BuildDocument();
    // Built by the same object, so this run starts with the adapter buffer the first one left. The
    // comparison holds as long as the machine's network does not change in between.
    const nlohmann::json second = data.BuildDocument();
    EXPECT_EQ(first, second);

    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first.size(), 8u);
    // at() throws for a missing key and so fails the test, whereas operator[] on a const object
    // requires the key to exist.
    for (const char* key : {"nv_hostname", "nv_manufacturer", "nv_model", "nv_os", "nv_os_version"})
        EXPECT_TRUE(first.at(key).is_string()) << key;
    for (const char* key : {"ip_addresses", "mac_addresses", "capabilities"}) {
        ASSERT_TRUE(first.at(key).is_array()) << key;
        for (const auto& element : first.at(key)) EXPECT_TRUE(element.is_string()) << key;
    }
    EXPECT_EQ(first["nv_os"], "Windows");
    EXPECT_EQ(first["capabilities"],
              nlohmann::json({"content_filtering", "banking_protection", "bedtime", "safe_search", "usage_limits"}));
    const auto& macs = first["mac_addresses"];
    // The order is checked first because adjacent_find sees only neighbours; in a sorted array
    // equal addresses are always neighbours.
    EXPECT_TRUE(std::is_sorted(macs.begin(), macs.end()));
    EXPECT_EQ(std::adjacent_find(macs.begin(), macs.end()), macs.end());
    for (const auto& ip : first["ip_addresses"]) {
        EXPECT_NE(ip, "127.0.0.1");
        EXPECT_NE(ip, "::1");
    }

    const std::string text = SerializeDocument(first);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test of the prefix.
    EXPECT_EQ(text.rfind("{\"capabilities\":[", 0), 0u) << text;
    // The version may be empty here, as it is after a failed query; the closing brace and the
    // anchor require it to be the last member.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(,"nv_os_version":"[0-9.]*"\}$)"))) << text;
    // Reading the text back must give an equal document, so serialising has neither dropped nor
    // altered a value.
    EXPECT_EQ(nlohmann::json::parse(text), first);
}

}  // namespace
