/*
 * Runs DeviceData::GetNetworkInfo against a CraftedPlatform, which answers adapter queries from a
 * list the test sets up and records the calls it gets. The table of NetworkCase rows pins the
 * listed addresses, hardware addresses and warnings for fixed machines. The NetworkInfoQueries
 * tests then look at the calls themselves: buffer size, zeroing, retries when the list grows, and
 * the limit on them. Their expected lists come from a second collector on an unchanging copy of
 * the machine, so they lean on the table for the actual values. FormatMacAddress is tested
 * directly at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devicedata/crafted_adapters_test_fixtures.h"
#include "devicedata/device_data.h"
#include "testsupport/log_capture.h"

namespace {

using ::testing::ElementsAre;
using testsupport::LogRecord;
using testsupport::LogRecords;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Nv::Devices::FormatMacAddress;

// The leading 0x00 shows that a byte keeps both digits, and 0x1A that letters come out in lower
// case: "00-1a-2b-3c-4d-5e".
const std::vector<uint8_t> kMacA = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const std::vector<uint8_t> kMacB = {0xAA, 0xBB, 0xCC, 0x01, 0x02, 0xF0};

CraftedAddress Address(ADDRESS_FAMILY family, const char* text, ULONG scope = 0) {
    CraftedAddress address;
    address.family = family;
    address.text = text;
    address.scopeId = scope;
    return address;
}
CraftedAddress V4(const char* text) { return Address(AF_INET, text); }
// The scope goes into the socket address but never into the expected text, because the probe
// converts sin6_addr alone.
CraftedAddress V6(const char* text, ULONG scope = 0) { return Address(AF_INET6, text, scope); }

// One crafted machine and what a single build on it must give. A row without warnings also asserts
// that nothing was logged.
struct NetworkCase {
    const char* name;
    std::vector<CraftedAdapter> adapters;
    // Indexes count from 0 for the platform of the row: {0, error} fails the first call, {1,
    // error} the retry that follows an overflow.
    std::map<size_t, ULONG> forcedResult;  // call index -> result
    std::vector<std::string> expectedIps;
    // A set, as in the probe: a shared hardware address appears once, and an adapter without one
    // adds "".
    std::set<std::string> expectedMacs;
    std::vector<std::string> expectedWarnings;  // message texts, in order
};

// Lets a failing test show the row's name; GoogleTest would otherwise print the raw bytes of the
// struct.
void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

class NetworkInfoTest : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(NetworkInfoTest, ListsAddressesOfUpAdaptersAndTheirHardwareAddresses) {
    const NetworkCase& c = GetParam();
    // Declared before the collector that calls it, so that it is destroyed after it.
    CraftedPlatform platform;
    platform.adapters = c.adapters;
    platform.forcedResult = c.forcedResult;
    DeviceData data(platform);
    // Must exist before the probe runs, since Read returns just what was logged after its
    // construction.
    LogRecords log;

    std::set<std::string> macs;
    const std::vector<std::string> ips = data.GetNetworkInfo(macs);

    EXPECT_THAT(ips, ElementsAreArray(c.expectedIps));
    EXPECT_EQ(macs, c.expectedMacs);
    std::vector<std::string> warnings;
    for (const LogRecord& record : log.Read()) {
        EXPECT_EQ(record.letters, ".W") << record.line;
        // A failed address conversion logs under a different tag, so it would fail here even if
        // its text were expected.
        EXPECT_EQ(record.tag, "DeviceData::GetNetworkInfo") << record.line;
        warnings.push_back(record.message);
    }
    EXPECT_THAT(warnings, ElementsAreArray(c.expectedWarnings));
}

// Status and type keep the fixture's defaults. The rows that expect addresses from such an adapter
// depend on these meaning up and not loopback.
CraftedAdapter Ethernet(std::vector<uint8_t> mac, std::vector<CraftedAddress> ipv4, std::vector<CraftedAddress> ipv6) {
    CraftedAdapter adapter;
    adapter.mac = std::move(mac);
    adapter.ipv4 = std::move(ipv4);
    adapter.ipv6 = std::move(ipv6);
    return adapter;
}

// Works on a copy, so kDual and kSecond can be varied in one row and used unchanged in the next.
CraftedAdapter With(CraftedAdapter adapter, IF_OPER_STATUS status, IFTYPE type) {
    adapter.status = status;
    adapter.type = type;
    return adapter;
}

// Two addresses of each family, so that together with kSecond a list ordered by adapter differs
// from one ordered by family. It is built from kMacA during static initialisation and therefore
// has to stay below it.
const CraftedAdapter kDual = Ethernet(kMacA, {V4("192.168.1.10"), V4("10.0.0.2")},
                                      {V6("fe80::21a:2bff:fe3c:4d5e", 7), V6("2001:db8::5")});
const CraftedAdapter kSecond = Ethernet(kMacB, {V4("172.16.0.1")}, {V6("fe80::2")});

// The first call's buffer is 15000 bytes, as the GetAdaptersAddresses page
// recommends.
constexpr ULONG kFirstBuffer = 15000;

// kDual, then copies of kSecond until the records outgrow the first buffer.
std::vector<CraftedAdapter> Outgrowing15Kb() {
    // The loop runs on while the size equals the buffer, because a list of exactly 15000 bytes
    // still fits in one call. The result has at least two adapters, which the growth test below
    // indexes: kDual and one kSecond together still fit the first buffer.
    CraftedPlatform machine;
    machine.adapters = {kDual};
    while (machine.RequiredSize(AF_UNSPEC) <= kFirstBuffer) machine.adapters.push_back(kSecond);
    return machine.adapters;
}

// In the short-address row, lengths 8 and 1 are under the 16 bytes of sockaddr_in, and 16 is under
// the 28 of sockaddr_in6, so these addresses stay in the list as "". Warnings name the families by
// value, 2 for AF_INET and 23 for AF_INET6. A machine without adapters answers 232, ERROR_NO_DATA,
// which the probe logs like any other failure. The last argument turns the row's name into the
// test's name, so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    CraftedLists, NetworkInfoTest,
    ::testing::Values(
        NetworkCase{"AllIpv4BeforeAllIpv6_MacOncePerAdapter",
                    {kDual, kSecond},
                    {},
                    {"192.168.1.10", "10.0.0.2", "172.16.0.1", "fe80::21a:2bff:fe3c:4d5e", "2001:db8::5", "fe80::2"},
                    {"00-1a-2b-3c-4d-5e", "aa-bb-cc-01-02-f0"},
                    {}},
        NetworkCase{"DownAdapterContributesNothing",
                    {With(kDual, IfOperStatusDown, IF_TYPE_ETHERNET_CSMACD), kSecond},
                    {},
                    {"172.16.0.1", "fe80::2"},
                    {"aa-bb-cc-01-02-f0"},
                    {}},
        NetworkCase{"LoopbackContributesNothing",
                    {With(Ethernet({}, {V4("127.0.0.1")}, {V6("::1")}), IfOperStatusUp, IF_TYPE_SOFTWARE_LOOPBACK),
                     kSecond},
                    {},
                    {"172.16.0.1", "fe80::2"},
                    {"aa-bb-cc-01-02-f0"},
                    {}},
        NetworkCase{"TunnelWithoutHardwareAddressAddsEmptyStringFirst",
                    {kSecond, With(Ethernet({}, {V4("10.8.0.6")}, {}), IfOperStatusUp, IF_TYPE_TUNNEL)},
                    {},
                    {"172.16.0.1", "10.8.0.6", "fe80::2"},
                    {"", "aa-bb-cc-01-02-f0"},
                    {}},
        NetworkCase{"SharedHardwareAddressListedOnce_AllIpsKept",
                    {Ethernet(kMacA, {V4("10.0.0.1")}, {}), Ethernet(kMacA, {V4("10.0.0.1"), V4("10.0.0.9")}, {})},
                    {},
                    {"10.0.0.1", "10.0.0.1", "10.0.0.9"},
                    {"00-1a-2b-3c-4d-5e"},
                    {}},
        NetworkCase{
            "AdapterWithoutAddressesStillGivesItsMac", {Ethernet(kMacB, {}, {})}, {}, {}, {"aa-bb-cc-01-02-f0"}, {}},
        NetworkCase{"AddressOfAnotherFamilyIsEmptyWithoutRecord",
                    {Ethernet(kMacA, {V4("10.0.0.1"), Address(AF_NETBIOS, "")}, {})},
                    {},
                    {"10.0.0.1", ""},
                    {"00-1a-2b-3c-4d-5e"},
                    {}},
        NetworkCase{"NullOrShortSocketAddressIsEmpty",
                    {Ethernet(kMacA,
                              {CraftedAddress{AF_INET, "10.0.0.1", 0, std::nullopt, true},
                               CraftedAddress{AF_INET, "10.0.0.2", 0, 8}, CraftedAddress{AF_INET, "10.0.0.3", 0, 1}},
                              {CraftedAddress{AF_INET6, "fe80::1", 0, 16}})},
                    {},
                    {"", "", "", ""},
                    {"00-1a-2b-3c-4d-5e"},
                    {}},
        NetworkCase{"NoIpv6Stack_Ipv4CompleteWithoutRecord",
                    {Ethernet(kMacA, {V4("192.168.1.10"), V4("10.0.0.2")}, {})},
                    {},
                    {"192.168.1.10", "10.0.0.2"},
                    {"00-1a-2b-3c-4d-5e"},
                    {}},
        // One query answers for both families, so its failure empties both
        // and leaves each family's record.
        NetworkCase{"FailedFirstCallLogsBothFamilies",
                    {kDual},
                    {{0, ERROR_NOT_ENOUGH_MEMORY}},
                    {},
                    {},
                    {"Failed to get adapter address for family 2. Error 8",
                     "Failed to get adapter address for family 23. Error 8"}},
        NetworkCase{"FailedCallAfterGrowingLogsStep2",
                    Outgrowing15Kb(),
                    {{1, ERROR_INVALID_PARAMETER}},
                    {},
                    {},
                    {"Failed to get adapter address (step 2) for family 2. Error 87",
                     "Failed to get adapter address (step 2) for family 23. Error 87"}},
        NetworkCase{"NoAdaptersAtAll",
                    {},
                    {},
                    {},
                    {},
                    {"Failed to get adapter address for family 2. Error 232",
                     "Failed to get adapter address for family 23. Error 232"}}),
    [](const ::testing::TestParamInfo<NetworkCase>& info) { return std::string(info.param.name); });

// What one query lists for the machine's adapters as they are now: a fresh
// collector on a machine that does not change.
std::vector<std::string> ListedNow(const std::vector<CraftedAdapter>& adapters, std::set<std::string>& macs) {
    // Has no afterCall hook, so the list holds still, and a new collector brings no buffer from
    // earlier builds.
    CraftedPlatform still;
    still.adapters = adapters;
    DeviceData data(still);
    return data.GetNetworkInfo(macs);
}

// Compares with the machine as it is when this is called, after any change made by afterCall. The
// macs passed in must come from one build, because the probe adds to the set and never clears it.
void ExpectAddressesOf(const CraftedPlatform& machine, const std::vector<std::string>& ips,
                       const std::set<std::string>& macs) {
    std::set<std::string> expectedMacs;
    EXPECT_EQ(ips, ListedNow(machine.adapters, expectedMacs));
    EXPECT_EQ(macs, expectedMacs);
}

TEST(NetworkInfoQueries, OneCallIntoA15KbBuffer_KeptBetweenBuilds) {
    CraftedPlatform platform;
    platform.adapters = {kDual, kSecond};
    DeviceData data(platform);
    std::set<std::string> macs;
    const std::vector<std::string> first = data.GetNetworkInfo(macs);

    // No sizing call: the first call fills a zeroed 15000-byte buffer.
    ASSERT_EQ(platform.calls.size(), 1u);
    // AF_UNSPEC asks for both families in the same query, which is why one call is enough.
    EXPECT_EQ(platform.calls[0].family, ULONG{AF_UNSPEC});
    EXPECT_EQ(platform.calls[0].flags, 0x2Eu);  // skip anycast, multicast, DNS servers, friendly name
    EXPECT_TRUE(platform.calls[0].withBuffer);
    // 15000 bytes are exactly 1875 ULONGLONG elements, so rounding up to whole elements adds
    // nothing.
    EXPECT_EQ(platform.calls[0].size, kFirstBuffer);
    EXPECT_TRUE(platform.calls[0].bufferWasZero);
    ExpectAddressesOf(platform, first, macs);

    // Later builds fill the kept buffer at once, zeroed again, and list the same.
    std::set<std::string> again;
    // A set of its own: macs already holds the addresses and would hide a second build that added
    // none.
    EXPECT_EQ(data.GetNetworkInfo(again), first);
    EXPECT_EQ(again, macs);
    ASSERT_EQ(platform.calls.size(), 2u);
    EXPECT_EQ(platform.calls[1].size, kFirstBuffer);
    // The kept buffer held the records of the first build, so this shows that it was cleared again
    // before the call.
    EXPECT_TRUE(platform.calls[1].bufferWasZero);
}

// A list larger than the buffer makes the call answer ERROR_BUFFER_OVERFLOW
// with the size it needs; so does one that grows between two calls. The
// probe asks again with that size instead of dropping what the query would
// have listed, and keeps the larger buffer.
TEST(NetworkInfoQueries, AListThatOutgrowsTheBufferIsAskedForAgainWithItsSize) {
    struct Case {
        const char* what;
        std::optional<size_t> addedAfterCall;
        size_t expectedCalls;  // of the build that lists the change
        bool secondBuild;      // the change is seen by a later build
    };
    // The first build uses call 0, which overflows, and call 1, which succeeds. Growth after call
    // 0 makes call 1 overflow too and needs a third. Growth after call 1 goes unnoticed until the
    // next build, whose calls 2 and 3 repeat the overflow and the success.
    const Case cases[] = {
        {"larger than 15 KB", std::nullopt, 2, false},
        {"grown again between the first and the second call", 0, 3, false},
        {"grown after the last build, outgrowing the kept buffer", 1, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new platform for each case, so that the call indexes start at 0 again.
        CraftedPlatform platform;
        platform.adapters = Outgrowing15Kb();
        platform.afterCall = [&](size_t call) {
            // With no value set, the comparison differs for any call and the list never changes.
            if (call != c.addedAfterCall) return;
            // Enough addresses that the records outgrow the buffer's rounding.
            for (int i = 0; i < 4; ++i) {
                // The probe rounds its buffer up to a multiple of 8 bytes, so a tiny growth could
                // still fit. Eight further addresses do not.
                platform.adapters[0].ipv4.push_back(V4("192.168.7.7"));
                platform.adapters[1].ipv6.push_back(V6("2001:db8::77"));
            }
        };
        DeviceData data(platform);
        LogRecords log;
        std::set<std::string> macs;
        std::vector<std::string> ips = data.GetNetworkInfo(macs);
        size_t callsBefore = 0;
        if (c.secondBuild) {
            ASSERT_EQ(platform.calls.size(), 2u);
            callsBefore = platform.calls.size();
            // The probe only inserts, so addresses of the first build would otherwise remain in
            // the set.
            macs.clear();
            ips = data.GetNetworkInfo(macs);
        }
        EXPECT_EQ(platform.calls.size() - callsBefore, c.expectedCalls);
        // A later build starts with the size that succeeded before, not with 15000 bytes again.
        EXPECT_EQ(platform.calls[callsBefore].size, c.secondBuild ? platform.calls[1].size : kFirstBuffer);
        EXPECT_GT(platform.calls.back().size, kFirstBuffer);
        ExpectAddressesOf(platform, ips, macs);
        // Neither kDual nor kSecond has this address, so the four copies can only come from the
        // growth. They show that the list is the one after the change.
        EXPECT_EQ(std::count(ips.begin(), ips.end(), "2001:db8::77"), c.addedAfterCall ? 4 : 0);
        // An overflow that a retry resolves is no failure and leaves no record.
        EXPECT_THAT(log.Read(), IsEmpty());
    }
}

// A list that grows at every call is asked for a bounded number of times.
TEST(NetworkInfoQueries, AListThatNeverSettlesEndsAfterAFewCalls) {
    CraftedPlatform platform;
    platform.adapters = Outgrowing15Kb();
    // Two more adapters after each call: the size the system has just asked for is too small by
    // the time the probe uses it.
    platform.afterCall = [&](size_t) {
        platform.adapters.push_back(kSecond);
        platform.adapters.push_back(kSecond);
    };
    DeviceData data(platform);
    LogRecords log;
    std::set<std::string> macs;
    // When the calls run out, nothing is listed, not even the adapters known from the start.
    EXPECT_THAT(data.GetNetworkInfo(macs), IsEmpty());
    EXPECT_THAT(macs, IsEmpty());
    // The first call and three retries.
    EXPECT_LE(platform.calls.size(), 4u);
    std::vector<std::string> messages;
    for (const LogRecord& record : log.Read()) {
        EXPECT_EQ(record.letters, ".W");
        messages.push_back(record.message);
    }
    // 111 is ERROR_BUFFER_OVERFLOW, the result of the last retry. The text says step 2 because an
    // overflow of the first call leads to a retry, not to a record.
    EXPECT_THAT(messages, ElementsAre("Failed to get adapter address (step 2) for family 2. Error 111",
                                      "Failed to get adapter address (step 2) for family 23. Error 111"));
}

TEST(NetworkInfoQueries, ASuccessThatWroteNothingListsNothing) {
    // A system that answers success without writing a record must not make
    // the probe read one that is not there.
    class EmptySuccess : public DeviceDataPlatform {
        // Leaves buffer and size untouched. The probe then walks one zeroed record: its OperStatus
        // 0 is not IfOperStatusUp, which is 1, so it is skipped, and its null Next ends the loop.
        ULONG GetAdaptersAddresses(ULONG, ULONG, IP_ADAPTER_ADDRESSES*, ULONG*) override { return NO_ERROR; }
    } platform;
    DeviceData data(platform);
    std::set<std::string> macs;
    EXPECT_THAT(data.GetNetworkInfo(macs), IsEmpty());
    EXPECT_THAT(macs, IsEmpty());
}

// The length is stored as given, apart from the bytes copied, so that a record can claim more than
// its 8-byte field holds.
IP_ADAPTER_ADDRESSES AdapterWithMac(std::vector<uint8_t> bytes, ULONG length) {
    IP_ADAPTER_ADDRESSES adapter = {};
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 8), adapter.PhysicalAddress);
    adapter.PhysicalAddressLength = length;
    return adapter;
}

// Three characters are written per byte and the last hyphen is removed: 6 bytes give 18
// characters, then 17. Length 0 has to return before that removal, as there would be no character
// to take away.
TEST(FormatMacAddress, HyphenatedLowerCaseHexOfTheStoredBytes) {
    // 0x00 and 0x01 need a leading zero, while 0x7F and 0x80 have different high and low digits,
    // so swapped halves would show.
    const std::vector<uint8_t> eight = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x7F, 0x80};
    struct {
        ULONG length;
        const char* expected;
    } cases[] = {
        {0, ""},
        {1, "de"},
        {6, "de-ad-be-ef-00-01"},
        {8, "de-ad-be-ef-00-01-7f-80"},
        {9, "de-ad-be-ef-00-01-7f-80"},  // beyond the 8-byte field: the field only
        {0xFFFFFFFF, "de-ad-be-ef-00-01-7f-80"},
    };
    for (const auto& c : cases) {
        const IP_ADAPTER_ADDRESSES adapter = AdapterWithMac(eight, c.length);
        EXPECT_EQ(FormatMacAddress(&adapter), c.expected) << c.length;
    }
    EXPECT_EQ(FormatMacAddress(nullptr), "");
}

}  // namespace
