// The raw header block as WinHTTP hands it over (NUL-separated entries, an
// empty one ending the list), split and parsed into the header map.
// Properties:
// - nothing past the block's units is read (the block has no terminator of
//   its own in its allocation);
// - the entries are the block's units up to the first empty entry, and
//   units after the last NUL are dropped;
// - the map holds, for each name, the value of its first entry that has a
//   colon and a value, blanks after the colon skipped, and nothing else.

#include "common/multi_string.h"
#include "fuzz/fuzz_input.h"
#include "http/http_url.h"
#include "registry/text_conversion.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    // Mostly header characters, so that entries have names and values.
    std::vector<wchar_t> block;
    while (!in.empty() && block.size() < 512) {
        const uint8_t c = in.Byte();
        if (c >= 0xF8)
            block.push_back(static_cast<wchar_t>(in.Unit()));
        else if (c >= 0xE0)
            block.push_back(L"\0: \t\r\nHX-:"[c % 10]);
        else
            block.push_back(static_cast<wchar_t>(c));
    }
    // An allocation of exactly the block's size.
    std::unique_ptr<wchar_t[]> units(new wchar_t[block.size() ? block.size() : 1]);
    std::copy(block.begin(), block.end(), units.get());
    const std::vector<std::wstring> entries = Nv::SplitMultiString(block.empty() ? nullptr : units.get(), block.size());

    std::vector<std::wstring> expectedEntries;
    std::wstring entry;
    for (const wchar_t unit : block) {
        if (unit != L'\0') {
            entry += unit;
            continue;
        }
        if (entry.empty()) break;
        expectedEntries.push_back(entry);
        entry.clear();
    }
    std::string detail;
    for (const wchar_t unit : block) detail += unit ? static_cast<char>(unit < 0x80 ? unit : '?') : '|';
    FUZZ_CHECK(entries == expectedEntries, detail);

    HeaderMap headers;
    for (const std::wstring& e : entries) Nv::Http::ParseHeaderEntry(e, headers);
    std::map<std::wstring, std::wstring> expected;
    for (const std::wstring& e : entries) {
        const size_t colon = e.find(L':');
        if (colon == std::wstring::npos) continue;
        size_t value = colon + 1;
        while (value < e.size() && e[value] == L' ') ++value;
        if (value == e.size()) continue;
        expected.emplace(e.substr(0, colon), e.substr(value));
    }
    FUZZ_CHECK(headers.size() == expected.size(), detail);
    for (const auto& [name, value] : expected) {
        const auto found = headers.find(name);
        FUZZ_CHECK(found != headers.end() && found->second == value, detail);
    }
    return 0;
}
