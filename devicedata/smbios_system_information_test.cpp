/*
 * Runs the SMBIOS parser and the firmware query over tables built in memory, so no real firmware
 * is needed. The first test feeds hand-made bytes straight to the parser. The second goes through
 * a fake platform that records its calls, and checks the pair of calls as well as the result. Both
 * tests are lists of rows, and a new edge case is one more row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "devicedata/crafted_adapters_test_fixtures.h"
#include "devicedata/smbios_system_information.h"

namespace {

using Nv::Devices::ReadRawSmbiosTable;
using Nv::Devices::ReadSmbiosSystemStrings;

CraftedStructure System(uint8_t manufacturer, uint8_t product, std::vector<std::string> strings) {
    return CraftedSystemInformation(manufacturer, product, std::move(strings));
}
// 26 bytes: a 4-byte header, 4 fields, 13 and 4 bytes of strings with their NULs, and the closing
// NUL. The fields end in two zeros on purpose or not, but they do test that the double NUL is
// searched for after the formatted area, not inside it.
const CraftedStructure kBios = {0, {1, 2, 0, 0}, {"Contoso BIOS", "1.0"}, std::nullopt};
const CraftedStructure kEnd = {127, {}, {}, std::nullopt};

// count must not exceed the size, or the unsigned subtraction wraps to a huge length.
std::vector<uint8_t> WithoutLast(std::vector<uint8_t> bytes, size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

TEST(SmbiosSystemStrings, FromCraftedTables) {
    const std::vector<uint8_t> good = CraftedSmbiosTable({kBios, System(1, 2, {"Fabrikam", "Model 9000"}), kEnd});
    struct Case {
        const char* what;
        std::vector<uint8_t> raw;
        const char* manufacturer;
        const char* productName;
    };
    // Cutting 1 + 4 + 2 bytes from good removes the end structure (header and two NULs) and one
    // NUL of the string set before it. Declared length 20 stops right after the text "Contoso
    // BIOS", so no double NUL is found. A malformed structure ends the parse, so the valid type 1
    // after the length of 3 must not be reached. The literal "F\xc3\xa1" is split from "brica"
    // because the hex escape would take the b as another digit.
    const Case cases[] = {
        {"after another structure", good, "Fabrikam", "Model 9000"},
        {"string numbers in either order", CraftedSmbiosTable({System(2, 1, {"Model 9000", "Fabrikam"})}), "Fabrikam",
         "Model 9000"},
        {"number 0: no string", CraftedSmbiosTable({System(0, 1, {"Model 9000"})}), "", "Model 9000"},
        {"number beyond the set", CraftedSmbiosTable({System(1, 3, {"Fabrikam", "Model 9000"})}), "Fabrikam", ""},
        {"no strings at all", CraftedSmbiosTable({System(1, 2, {})}), "", ""},
        {"the first of two", CraftedSmbiosTable({System(1, 1, {"First"}), System(1, 1, {"Second"})}), "First", "First"},
        {"non-ASCII UTF-8 kept",
         CraftedSmbiosTable({System(1, 0,
                                    {"F\xc3\xa1"
                                     "brica"})}),
         "F\xc3\xa1"
         "brica",
         ""},
        {"invalid UTF-8 replaced", CraftedSmbiosTable({System(1, 0, {"Bad\xff"})}), "Bad\xef\xbf\xbd", ""},
        {"formatted area without the product field", CraftedSmbiosTable({{1, {1}, {"Fabrikam"}, std::nullopt}}),
         "Fabrikam", ""},
        {"header only: no fields", CraftedSmbiosTable({{1, {}, {"Fabrikam"}, std::nullopt}}), "", ""},
        {"end of table before it", CraftedSmbiosTable({kEnd, System(1, 2, {"Fabrikam", "Model 9000"})}), "", ""},
        {"no type 1", CraftedSmbiosTable({kBios, kEnd}), "", ""},
        {"structure length below its header", CraftedSmbiosTable({{0, {1, 2}, {"x"}, 3}, System(1, 2, {"F", "M"})}), "",
         ""},
        {"structure length past the table", CraftedSmbiosTable({{1, {1, 2}, {"Fabrikam", "Model"}, 200}}), "", ""},
        {"string set without its double NUL", WithoutLast(good, 1 + 4 + 2), "", ""},
        {"last string cut by the end", WithoutLast(CraftedSmbiosTable({System(1, 2, {"Fabrikam", "Model 9000"})}), 4),
         "", ""},
        {"declared length beyond the bytes", WithoutLast(CraftedSmbiosTable({System(1, 2, {"F", "M"})}, 4096), 0), "F",
         "M"},
        {"declared length ends before type 1", CraftedSmbiosTable({kBios, System(1, 2, {"F", "M"})}, 20), "", ""},
        {"declared length 0", CraftedSmbiosTable({System(1, 2, {"F", "M"})}, 0), "", ""},
        {"shorter than the header", {0, 3, 4, 0, 9}, "", ""},
        {"nothing", {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto strings = ReadSmbiosSystemStrings(c.raw);
        EXPECT_EQ(strings.manufacturer, c.manufacturer);
        EXPECT_EQ(strings.productName, c.productName);
    }
}

TEST(RawSmbiosTable, SizedThenFilled_FailuresGiveNothing) {
    const std::vector<uint8_t> table = CraftedSmbiosTable({System(1, 2, {"Fabrikam", "Model 9000"})});
    // fillingAnswer is what the second call returns; nullopt leaves the answer to the fake
    // platform.
    struct Case {
        const char* what;
        std::vector<uint8_t> table;
        std::optional<UINT> fillingAnswer;
        size_t expectedSize;
    };
    // An answer of size + 1 must give nothing, while 9 must shrink the vector to 9 bytes instead
    // of leaving unwritten zeros at its end.
    const Case cases[] = {
        {"the table", table, std::nullopt, table.size()},
        {"no table", {}, std::nullopt, 0},
        {"filling fails", table, 0, 0},
        {"grew between the calls", table, static_cast<UINT>(table.size() + 1), 0},
        {"fewer bytes written", table, 9, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new platform for each row, so the recorded calls start from none.
        CraftedPlatform machine;
        machine.firmwareTable = c.table;
        machine.firmwareFillingAnswer = c.fillingAnswer;
        EXPECT_EQ(ReadRawSmbiosTable(machine).size(), c.expectedSize);
        // A size of 0 ends the query after one call. This is an ASSERT because firmwareCalls[0] is
        // read below.
        ASSERT_EQ(machine.firmwareCalls.size(), c.table.empty() ? 1u : 2u);
        for (const FirmwareCall& call : machine.firmwareCalls) {
            EXPECT_EQ(call.provider, 0x52534D42u);  // 'RSMB'
            EXPECT_EQ(call.tableId, 0u);
        }
        EXPECT_FALSE(machine.firmwareCalls[0].withBuffer);
    }
}
}  // namespace
