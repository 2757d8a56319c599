/*
 * Tests a registry wrapper against the live registry from two sides: raw API calls plant a value
 * that the wrapper must read, or read back what the wrapper wrote. The main fixture works under a
 * test key in HKEY_CURRENT_USER, while the parameterized suite works under HKEY_LOCAL_MACHINE in
 * both WOW64 views and so needs the right to write there. Errors are checked on two paths, an
 * optional code pointer and LastError, and a shared code variable is set back to an impossible
 * value where a leftover result could pass for a new one. The last part replaces the virtual
 * UTF-16 methods with recorders to pin how narrow, mixed and path forms are routed to them.
 */
#include "registry/win32_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "registry/text_conversion.h"
#include "testsupport/test_registry_key.h"

namespace {

using testsupport::TestRegistryKey;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;
using WideList = std::vector<std::wstring>;

// Plain numbers rather than RegistryError names, so renumbering that enum shows up as a failure.
// Casts of LastError are compared with the same numbers.
constexpr int32_t kOk = 0, kNotFound = 1, kWrongType = 2, kFailed = 3, kAccessDenied = 5, kInvalidArgument = 6;
// Must differ from every code above: a call that forgets to write its code then leaves 99 behind
// and fails the check.
constexpr int32_t kUnset = 99;

// Copies the UTF-16 units as they lie in memory, two bytes each on Windows, and adds no
// terminator. L"abc" gives 6 bytes; a caller that wants the NUL stored passes it as part of the
// string, giving 8.
Bytes BytesOf(const std::wstring& units) {
    Bytes bytes(units.size() * sizeof(wchar_t));
    std::memcpy(bytes.data(), units.data(), bytes.size());
    return bytes;
}

// Reads a value with the raw API, in the given view; type 0xFFFFFFFF if absent.
struct RawValue {
    DWORD type = 0xFFFFFFFF;
    // Meaningful only when type is set: if the second query in ReadRaw fails, this has already
    // been resized but holds no value.
    Bytes bytes;
};
// Asks for the size first, then fetches the data into a buffer of that size. The view argument
// takes KEY_WOW64_32KEY or KEY_WOW64_64KEY; 0 means the default view of the process.
RawValue ReadRaw(HKEY root, const std::wstring& key, const std::wstring& name, REGSAM view = 0) {
    RawValue raw;
    Nv::UniqueHkey handle;
    if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, handle.put()) != ERROR_SUCCESS) return raw;
    DWORD size = 0, type = 0;
    // With a null data pointer the API reports only type and size.
    if (::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return raw;
    raw.bytes.resize(size);
    // For a zero-byte value data() may be null, which turns this into another size query; that
    // still succeeds, so an empty value is reported as present.
    if (::RegQueryValueExW(handle.get(), name.c_str(), nullptr, nullptr, raw.bytes.data(), &size) != ERROR_SUCCESS)
        return raw;
    // Set last, so that a failure in any earlier step still reads as absent.
    raw.type = type;
    return raw;
}

// Answers false for any failure to open, a denied access included, not only for a key that isn't
// there.
bool RawKeyExists(HKEY root, const std::wstring& key, REGSAM view = 0) {
    Nv::UniqueHkey handle;
    return ::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, handle.put()) == ERROR_SUCCESS;
}

// GoogleTest builds a new fixture for each test, so key, registry and code start fresh and no test
// depends on values left by another.
class Win32RegistryTest : public ::testing::Test {
protected:
    // Writes exactly these bytes. RegSetValueExW adds a terminator to string
    // types when the unit after the data is NUL (as NT does), so the copy passed
    // to it is followed by non-NUL padding.
    void SetRaw(const std::wstring& name, DWORD type, const Bytes& bytes) {
        // The size passed below excludes the padding: the 6 bytes of L"abc" are followed in memory
        // by 0xFF bytes, yet exactly 6 are stored. Four bytes are enough to make the next unit
        // non-NUL for odd sizes too, and they give empty data a valid pointer.
        Bytes padded = bytes;
        padded.insert(padded.end(), 4, 0xFF);
        key.SetRaw(L"", name, type, padded.data(), static_cast<DWORD>(bytes.size()));
    }

    TestRegistryKey key;
    // Members are initialized in declaration order: path needs key, and path8 needs path, so these
    // three must stay in this sequence.
    const std::wstring path = key.path();
    const std::string path8 = WideToUtf8(path);
    Win32Registry registry{HKEY_CURRENT_USER};
    // Shared by the calls of one test. Set it back to kUnset before a call whose expected code
    // equals the previous one, or the check proves nothing.
    int32_t code = kUnset;
};

TEST_F(Win32RegistryTest, StringsAreStoredWithTheirTerminatorAndReadInEitherForm) {
    // Seven units, of which two take two bytes and one takes three in UTF-8, so a conversion that
    // merely narrows each unit can't pass. With its terminator the value is 16 bytes in the
    // registry.
    const std::wstring text = L"Gr\u00fc\u00dfe \u20ac";
    ASSERT_TRUE(registry.SetString(path, L"sz", text, &code));
    EXPECT_EQ(code, kOk);
    const RawValue raw = ReadRaw(HKEY_CURRENT_USER, path, L"sz");
    EXPECT_EQ(raw.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(raw.bytes, BytesOf(text + L'\0'));
    std::wstring wide;
    ASSERT_TRUE(registry.GetString(path, L"sz", wide, &code));
    EXPECT_EQ(wide, text);
    std::string narrow;
    // No code pointer is passed here: the error argument is optional in both forms.
    ASSERT_TRUE(registry.GetString(path8, "sz", narrow));
    EXPECT_EQ(narrow, WideToUtf8(text));

    // Written through the UTF-8 form, read through the wide one.
    ASSERT_TRUE(registry.SetString(path8, "sz8", WideToUtf8(text)));
    // The variable already holds the expected text from the read above; without clearing it, a
    // read that wrote nothing would pass.
    narrow.clear();
    ASSERT_TRUE(registry.GetString(path, L"sz8", narrow));
    EXPECT_EQ(narrow, WideToUtf8(text));

    // An empty value name addresses the key's default value, so it is valid here, unlike the empty
    // key names refused by CreateKey and DeleteKey.
    ASSERT_TRUE(registry.SetString(path, L"", std::wstring(L"default")));
    ASSERT_TRUE(registry.GetString(path, L"", wide));
    EXPECT_EQ(wide, L"default");
}

TEST_F(Win32RegistryTest, NumbersBinaryAndListsReadBackThroughTheOtherForm) {
    // The top bit is set, so a detour through a signed type that widened the number would show.
    ASSERT_TRUE(registry.SetDword(path, L"dw", 0xDEADBEEFu));
    uint32_t dword = 0;
    ASSERT_TRUE(registry.GetDword(path8, "dw", dword));
    EXPECT_EQ(dword, 0xDEADBEEFu);

    ASSERT_TRUE(registry.SetQword(path8, "qw", 0x0123456789ABCDEFull));
    uint64_t qword = 0;
    ASSERT_TRUE(registry.GetQword(path, L"qw", qword));
    EXPECT_EQ(qword, 0x0123456789ABCDEFull);

    Bytes readBack = {9, 9};
    // Zero bytes at the start and the end show that binary data is neither cut at a NUL nor
    // trimmed like a string.
    ASSERT_TRUE(registry.SetBinary(path, L"bin", Bytes{0, 1, 2, 0xFF, 0}));
    ASSERT_TRUE(registry.GetBinary(path8, "bin", readBack));
    EXPECT_EQ(readBack, (Bytes{0, 1, 2, 0xFF, 0}));
    ASSERT_TRUE(registry.SetBinary(path, L"empty", Bytes{}));
    // readBack still holds the five bytes of the previous read, so this also proves that reading
    // an empty value clears the output.
    ASSERT_TRUE(registry.GetBinary(path, L"empty", readBack));
    EXPECT_THAT(readBack, IsEmpty());

    ASSERT_TRUE(registry.SetMultiString(path, L"multi", WideList{L"a", L"\u00e9"}));
    WideList list;
    ASSERT_TRUE(registry.GetMultiString(path, L"multi", list));
    EXPECT_THAT(list, ElementsAre(L"a", L"\u00e9"));
}

TEST_F(Win32RegistryTest, GetValueAndGetValueTypeReportWhatIsStored) {
    ASSERT_TRUE(registry.SetString(path, L"sz", std::wstring(L"Gr\u00fc\u00dfe \u20ac")));
    ASSERT_TRUE(registry.SetDword(path, L"dw", 0xDEADBEEFu));
    ASSERT_TRUE(registry.SetQword(path, L"qw", 0x0123456789ABCDEFull));
    ASSERT_TRUE(registry.SetBinary(path, L"bin", Bytes{0, 1, 2, 0xFF, 0}));
    ASSERT_TRUE(registry.SetMultiString(path, L"multi", WideList{L"a", L"\u00e9"}));
    const std::pair<const wchar_t*, DWORD> types[] = {
        {L"sz", REG_SZ}, {L"dw", REG_DWORD}, {L"qw", REG_QWORD}, {L"bin", REG_BINARY}, {L"multi", REG_MULTI_SZ}};
    for (const auto& [name, type] : types) {
        EXPECT_EQ(registry.GetValueType(path, name), type) << name;
        Bytes bytes;
        DWORD valueType = 0;
        ASSERT_TRUE(registry.GetValue(path, name, bytes, valueType)) << name;
        EXPECT_EQ(valueType, type);
        // GetValue hands out the stored bytes unchanged, so for strings and lists the terminators
        // are included, whereas GetString strips one.
        EXPECT_EQ(bytes, ReadRaw(HKEY_CURRENT_USER, path, name).bytes) << name;
    }
    EXPECT_EQ(registry.GetValueType(path8, "dw"), static_cast<DWORD>(REG_DWORD));

    ASSERT_TRUE(registry.DeleteValue(path8, "dw", &code));
    // A missing value gives type 0, which is also the number of REG_NONE. Only the error code
    // tells the two apart.
    EXPECT_EQ(registry.GetValueType(path, L"dw", &code), 0u);
    EXPECT_EQ(code, kNotFound);
}

// Strings may legally hold NULs, so the length comes from the byte count rather than from a search
// for the first NUL.
TEST_F(Win32RegistryTest, GetStringRemovesOneTrailingNulOnly) {
    struct Case {
        const char* what;
        DWORD type;
        Bytes data;
        std::wstring expected;
    };
    // The explicit lengths matter: built from the pointer alone, a wstring would stop at the first
    // NUL. Two terminators make 5 units, of which one NUL is removed, leaving 4. Five bytes make
    // two whole units, "ab", and the lone fifth byte is dropped. The two long cases hold 602 and
    // 256 bytes, the second without a terminator.
    const Case cases[] = {
        {"terminated", REG_SZ, BytesOf(std::wstring(L"abc\0", 4)), L"abc"},
        {"no terminator", REG_SZ, BytesOf(L"abc"), L"abc"},
        {"two terminators", REG_SZ, BytesOf(std::wstring(L"abc\0\0", 5)), std::wstring(L"abc\0", 4)},
        {"inner NUL", REG_SZ, BytesOf(std::wstring(L"a\0b", 3)), std::wstring(L"a\0b", 3)},
        {"empty data", REG_SZ, Bytes{}, L""},
        {"only NUL", REG_SZ, BytesOf(std::wstring(L"\0", 1)), L""},
        {"odd byte count", REG_SZ, Bytes{'a', 0, 'b', 0, 'c'}, L"ab"},
        {"one byte", REG_SZ, Bytes{'a'}, L""},
        {"expand not expanded", REG_EXPAND_SZ, BytesOf(std::wstring(L"%TEMP%\\x\0", 9)), L"%TEMP%\\x"},
        {"longer than the first read", REG_SZ, BytesOf(std::wstring(300, L'x') + L'\0'), std::wstring(300, L'x')},
        {"exactly the first read", REG_SZ, BytesOf(std::wstring(128, L'y')), std::wstring(128, L'y')},
    };
    for (const auto& c : cases) {
        SetRaw(L"v", c.type, c.data);
        // Prefilled so that the cases expecting an empty string prove that the output was really
        // written.
        std::wstring text = L"stale";
        code = kUnset;
        EXPECT_TRUE(registry.GetString(path, L"v", text, &code)) << c.what;
        EXPECT_EQ(code, kOk) << c.what;
        EXPECT_EQ(text, c.expected) << c.what;
    }
}

// A value of another type is a wrong type: a string output is emptied, every
// other output keeps its value.
TEST_F(Win32RegistryTest, AValueOfAnotherTypeIsAWrongType) {
    SetRaw(L"multi", REG_MULTI_SZ, BytesOf(std::wstring(L"a\0\0", 3)));
    // The type is judged before the size: these 10 bytes read as a DWORD give a wrong type,
    // whereas 8 bytes of REG_NONE or REG_DWORD give a plain failure.
    key.SetString(L"", L"sz", L"1234");  // 10 bytes: larger than a DWORD
    key.SetDword(L"", L"dw", 7);

    std::wstring wide = L"stale";
    EXPECT_FALSE(registry.GetString(path, L"multi", wide, &code));
    EXPECT_EQ(code, kWrongType);
    EXPECT_EQ(wide, L"");

    std::string narrow = "stale";
    EXPECT_FALSE(registry.GetString(path8, "multi", narrow));
    EXPECT_EQ(narrow, "");
    // The call above passed no code pointer, so this shows that LastError is kept regardless.
    EXPECT_EQ(registry.LastError(), RegistryError::WrongType);

    uint32_t dword = 5;
    code = kUnset;
    EXPECT_FALSE(registry.GetDword(path, L"sz", dword, &code));
    EXPECT_EQ(code, kWrongType);
    EXPECT_EQ(dword, 5u);

    uint64_t qword = 5;
    code = kUnset;
    // The 4 bytes would fit into a QWORD, but a DWORD is not widened.
    EXPECT_FALSE(registry.GetQword(path, L"dw", qword, &code));
    EXPECT_EQ(code, kWrongType);
    EXPECT_EQ(qword, 5u);

    WideList list = {L"keep"};
    code = kUnset;
    EXPECT_FALSE(registry.GetMultiString(path, L"sz", list, &code));
    EXPECT_EQ(code, kWrongType);
    EXPECT_THAT(list, ElementsAre(L"keep"));

    Bytes bytes = {7};
    code = kUnset;
    EXPECT_FALSE(registry.GetBinary(path, L"sz", bytes, &code));
    EXPECT_EQ(code, kWrongType);
    EXPECT_THAT(bytes, ElementsAre(7));
}

// REG_NONE carries no type of its own: it reads as a number where its size
// is the number's, and is a failure where it is larger.
TEST_F(Win32RegistryTest, RegNoneReadsAsANumberOfItsSize) {
    SetRaw(L"none4", REG_NONE, Bytes{1, 2, 3, 4});
    SetRaw(L"none8", REG_NONE, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    uint32_t dword = 5;
    EXPECT_TRUE(registry.GetDword(path, L"none4", dword, &code));
    EXPECT_EQ(code, kOk);
    // The lowest byte comes first, so the stored bytes 1, 2, 3, 4 read as 0x04030201.
    EXPECT_EQ(dword, 0x04030201u);
    EXPECT_FALSE(registry.GetDword(path, L"none8", dword, &code));
    EXPECT_EQ(code, kFailed);
    // Still the number from the successful read above: the oversized value must not be copied even
    // in part.
    EXPECT_EQ(dword, 0x04030201u);
}

// A missing value or key is reported as not found, leaves the outputs alone
// and creates nothing; the next success overwrites the code and LastError.
TEST_F(Win32RegistryTest, AMissingValueOrKeyIsNotFound) {
    key.SetDword(L"", L"dw", 7);
    Bytes bytes = {7};
    // An arbitrary start value that must survive; 0 would not do, since a cleared output would
    // look the same.
    DWORD type = 42;
    EXPECT_FALSE(registry.GetValue(path, L"missing", bytes, type, &code));
    EXPECT_EQ(code, kNotFound);
    EXPECT_EQ(type, 42u);
    EXPECT_THAT(bytes, ElementsAre(7));

    std::wstring wide = L"stale";
    code = kUnset;
    EXPECT_FALSE(registry.GetString(path, L"missing", wide, &code));
    EXPECT_EQ(code, kNotFound);

    uint32_t dword = 5;
    code = kUnset;
    EXPECT_FALSE(registry.GetDword(path + L"\\nokey", L"dw", dword, &code));
    EXPECT_EQ(code, kNotFound);
    EXPECT_EQ(dword, 5u);

    WideList list = {L"keep"};
    code = kUnset;
    EXPECT_FALSE(registry.GetMultiString(path, L"missing", list, &code));
    EXPECT_EQ(code, kNotFound);

    code = kUnset;
    EXPECT_FALSE(registry.DeleteValue(path, L"missing", &code));
    EXPECT_EQ(code, kNotFound);

    code = kUnset;
    // Writing a value opens its key and doesn't create it. Callers have to create the key first,
    // and the raw check below confirms that none appeared.
    EXPECT_FALSE(registry.SetString(path + L"\\nokey", L"v", std::wstring(L"x"), &code));
    EXPECT_EQ(code, kNotFound);
    EXPECT_FALSE(RawKeyExists(HKEY_CURRENT_USER, path + L"\\nokey"));

    code = kUnset;
    // A success must replace the earlier failure in both places, or a caller that looks only at
    // LastError would see a stale error.
    EXPECT_TRUE(registry.GetDword(path, L"dw", dword, &code));
    EXPECT_EQ(code, kOk);
    EXPECT_EQ(registry.LastError(), RegistryError::Ok);
}

// Data shorter than the number would leave stale bytes in it: such a read is a
// wrong type and the caller's variable keeps its value. Longer data is a
// failure that leaves it alone too.
TEST_F(Win32RegistryTest, NumbersOfTheWrongSizeAreRefusedAndLeaveTheOutputAlone) {
    struct Case {
        const char* what;
        DWORD type;
        Bytes data;
        // Chooses the reader: GetQword if true, GetDword otherwise.
        bool asQword;
        int32_t expectedCode;
    };
    // The cases sit on both sides of the exact size. Too few bytes, such as 3 for a DWORD or 7 for
    // a QWORD, are a wrong type; too many, such as 8 or 9, are a failure. REG_NONE follows the
    // same rule for short data.
    const Case cases[] = {
        {"1-byte REG_DWORD", REG_DWORD, Bytes{0x11}, false, kWrongType},
        {"3-byte REG_DWORD", REG_DWORD, Bytes{0x11, 0x22, 0x33}, false, kWrongType},
        {"0-byte REG_DWORD", REG_DWORD, Bytes{}, false, kWrongType},
        {"0-byte REG_NONE as DWORD", REG_NONE, Bytes{}, false, kWrongType},
        {"2-byte REG_NONE as DWORD", REG_NONE, Bytes{0x11, 0x22}, false, kWrongType},
        {"8-byte REG_DWORD", REG_DWORD, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, false, kFailed},
        {"4-byte REG_QWORD", REG_QWORD, Bytes{0x11, 0x22, 0x33, 0x44}, true, kWrongType},
        {"7-byte REG_QWORD", REG_QWORD, Bytes{1, 2, 3, 4, 5, 6, 7}, true, kWrongType},
        {"0-byte REG_QWORD", REG_QWORD, Bytes{}, true, kWrongType},
        {"0-byte REG_NONE as QWORD", REG_NONE, Bytes{}, true, kWrongType},
        {"4-byte REG_NONE as QWORD", REG_NONE, Bytes{0x11, 0x22, 0x33, 0x44}, true, kWrongType},
        {"9-byte REG_QWORD", REG_QWORD, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, true, kFailed},
    };
    // Reads both forms into variables holding `before` and checks the refusal.
    const auto expectRefused = [&](auto before, int32_t expectedCode) {
        // Both copies take the type of the argument, and that type selects the branch below. The
        // other branch has to be discarded at compile time because a 64-bit variable can't bind to
        // the 32-bit output reference, or the reverse.
        auto wide = before, narrow = before;
        code = kUnset;
        bool readWide = false, readNarrow = false;
        if constexpr (sizeof before == sizeof(uint64_t)) {
            readWide = registry.GetQword(path, L"short", wide, &code);
            readNarrow = registry.GetQword(path8, "short", narrow);
        } else {
            readWide = registry.GetDword(path, L"short", wide, &code);
            readNarrow = registry.GetDword(path8, "short", narrow);
        }
        EXPECT_FALSE(readWide);
        EXPECT_FALSE(readNarrow);
        // This code comes from the wide read, while LastError below comes from the narrow one,
        // which ran last. Together they cover both forms.
        EXPECT_EQ(code, expectedCode);
        EXPECT_EQ(static_cast<int32_t>(registry.LastError()), expectedCode);
        EXPECT_EQ(wide, before);
        EXPECT_EQ(narrow, before);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetRaw(L"short", c.type, c.data);
        // Each byte of the start value is 0xA5, which occurs in none of the data above, so a
        // single overwritten byte is enough to fail the comparison.
        if (c.asQword)
            expectRefused(uint64_t{0xA5A5A5A5A5A5A5A5ull}, c.expectedCode);
        else
            expectRefused(uint32_t{0xA5A5A5A5u}, c.expectedCode);
    }
}

TEST_F(Win32RegistryTest, MultiStringEdgeCases) {
    ASSERT_TRUE(registry.SetMultiString(path, L"emptyList", WideList{}, &code));
    // An empty list is stored as two NUL units, 4 bytes, not as a value without data.
    EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, path, L"emptyList").bytes, Bytes(4, 0));

    // An empty string inside a list looks like the end of the list, so b would be lost on reading.
    // The list is refused as a whole before anything is written.
    EXPECT_FALSE(registry.SetMultiString(path, L"hole", WideList{L"a", L"", L"b"}, &code));
    EXPECT_EQ(code, kInvalidArgument);
    EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, path, L"hole").type, 0xFFFFFFFFu);  // nothing written
    EXPECT_FALSE(registry.SetMultiString(path8, "hole", std::vector<std::string>{""}, &code));
    EXPECT_EQ(code, kInvalidArgument);

    // A value with no data at all differs from the stored empty list above, and the two forms
    // treat it differently: both succeed, but the wide one leaves the caller's list as it was and
    // the narrow one empties it.
    SetRaw(L"emptyValue", REG_MULTI_SZ, Bytes{});
    WideList wide = {L"prefilled"};
    EXPECT_TRUE(registry.GetMultiString(path, L"emptyValue", wide, &code));
    EXPECT_EQ(code, kOk);
    EXPECT_THAT(wide, ElementsAre(L"prefilled"));
    std::vector<std::string> narrow = {"prefilled"};
    EXPECT_TRUE(registry.GetMultiString(path8, "emptyValue", narrow));
    EXPECT_THAT(narrow, IsEmpty());

    // Here the 4 stored bytes are parsed as a list without entries, and the wide form does replace
    // the prefilled content.
    EXPECT_TRUE(registry.GetMultiString(path, L"emptyList", wide));
    EXPECT_THAT(wide, IsEmpty());

    ASSERT_TRUE(registry.SetMultiString(path8, "utf8", std::vector<std::string>{"x", "\xc3\xa9"}));
    EXPECT_TRUE(registry.GetMultiString(path8, "utf8", narrow));
    EXPECT_THAT(narrow, ElementsAre("x", "\xc3\xa9"));
    narrow = {"prefilled"};
    // The narrow list is emptied even on failure, whereas the wide form keeps its list when a read
    // is refused. Code that relies on a default set beforehand must use the wide form.
    EXPECT_FALSE(registry.GetMultiString(path8, "missing", narrow, &code));
    EXPECT_EQ(code, kNotFound);
    EXPECT_THAT(narrow, IsEmpty());
}

TEST_F(Win32RegistryTest, CreateKeyPathCreatesEveryLevel) {
    ASSERT_TRUE(registry.CreateKeyPath(path + L"\\a\\b\\c", &code));
    EXPECT_EQ(code, kOk);
    EXPECT_TRUE(RawKeyExists(HKEY_CURRENT_USER, path + L"\\a"));
    EXPECT_TRUE(RawKeyExists(HKEY_CURRENT_USER, path + L"\\a\\b"));
    EXPECT_TRUE(RawKeyExists(HKEY_CURRENT_USER, path + L"\\a\\b\\c"));
    EXPECT_TRUE(registry.CreateKeyPath(path8 + "\\a\\b\\c"));  // existing keys are fine
    EXPECT_TRUE(registry.KeyExists(path8 + "\\a\\b"));
    EXPECT_TRUE(registry.SubKeyExists(path + L"\\a", L"b"));
    // Only the direct level counts: b exists below a, not below the test key itself.
    EXPECT_FALSE(registry.SubKeyExists(path8, "b", &code));
    EXPECT_EQ(code, kNotFound);

    // One component: success, nothing created.
    const std::wstring single = L"KivoTestsSingle" + std::to_wstring(::GetCurrentProcessId());
    // The path is taken as parent and child pairs, and a single component has no parent to create
    // it under. The process id in the name makes a clash with an existing key unlikely.
    EXPECT_TRUE(registry.CreateKeyPath(single, &code));
    EXPECT_EQ(code, kOk);
    EXPECT_FALSE(RawKeyExists(HKEY_CURRENT_USER, single));
    EXPECT_TRUE(registry.CreateKeyPath(L""));

    EXPECT_TRUE(registry.CreateKey(path8, "one"));
    EXPECT_TRUE(registry.KeyExists(path + L"\\one"));
    // An empty name would mean the parent itself, so it is an invalid argument and not a success
    // on an existing key.
    EXPECT_FALSE(registry.CreateKey(path, L"", &code));
    EXPECT_EQ(code, kInvalidArgument);
    // The third argument carries the creation options; the explicit uint32_t picks that overload
    // instead of the one taking a code pointer.
    EXPECT_TRUE(registry.CreateKey(path, L"volatile", uint32_t{REG_OPTION_VOLATILE}));
    EXPECT_TRUE(RawKeyExists(HKEY_CURRENT_USER, path + L"\\volatile"));
}

TEST_F(Win32RegistryTest, DeleteKeyRefusesSubkeysWhereDeleteTreeRemovesThem) {
    ASSERT_TRUE(registry.CreateKeyPath(path + L"\\parent\\child\\grandchild"));
    ASSERT_TRUE(registry.SetString(path + L"\\parent\\child", L"v", std::wstring(L"x")));

    EXPECT_FALSE(registry.DeleteKey(path, L"parent", &code));
    EXPECT_EQ(code, kAccessDenied);  // what the system answers for a key with subkeys
    EXPECT_EQ(static_cast<int32_t>(registry.LastError()), code);
    EXPECT_TRUE(RawKeyExists(HKEY_CURRENT_USER, path + L"\\parent\\child\\grandchild"));

    EXPECT_TRUE(registry.DeleteTree(path8, "parent", &code));
    EXPECT_EQ(code, kOk);
    EXPECT_FALSE(RawKeyExists(HKEY_CURRENT_USER, path + L"\\parent"));
    // Deleting the same tree again reports not found, so a caller can't treat a repeated delete as
    // a success.
    EXPECT_FALSE(registry.DeleteTree(path, L"parent", &code));
    EXPECT_EQ(code, kNotFound);

    ASSERT_TRUE(registry.CreateKey(path, L"leaf"));
    EXPECT_TRUE(registry.DeleteKey(path8, "leaf", &code));
    EXPECT_FALSE(RawKeyExists(HKEY_CURRENT_USER, path + L"\\leaf"));
    ASSERT_TRUE(registry.CreateKey(path, L"leaf2"));
    // Splits the path at its last backslash into parent and name, then deletes that one key.
    EXPECT_TRUE(registry.DeleteKeyPath(path + L"\\leaf2"));
    EXPECT_FALSE(RawKeyExists(HKEY_CURRENT_USER, path + L"\\leaf2"));

    struct Rejected {
        const char* what;
        bool result;
    };
    // The calls run in list order and share code, so the check after the loop sees the code of the
    // last one. An empty name must be refused because it would otherwise stand for the parent key.
    const Rejected rejected[] = {
        {"DeleteKey empty name", registry.DeleteKey(path, L"", &code)},
        {"DeleteTree empty name", registry.DeleteTree(path, L"", &code)},
        {"DeleteKeyPath without separator", registry.DeleteKeyPath(std::string("NoSeparator"), &code)},
    };
    for (const auto& r : rejected) {
        EXPECT_FALSE(r.result) << r.what;
    }
    EXPECT_EQ(code, kInvalidArgument);
    // The test key itself must have survived the two calls with an empty name.
    EXPECT_TRUE(RawKeyExists(HKEY_CURRENT_USER, path));
}

TEST_F(Win32RegistryTest, EnumeratesSubkeysAndValueNames) {
    // 255 characters is the longest key name the registry allows, and 16383 below is the longest
    // value name. Enumeration buffers must hold these plus a terminator.
    const std::wstring longName(255, L'k');
    ASSERT_TRUE(registry.CreateKey(path, L"first"));
    ASSERT_TRUE(registry.CreateKey(path, L"\u00e9t\u00e9"));
    ASSERT_TRUE(registry.CreateKey(path, longName, &code)) << code;
    ASSERT_TRUE(registry.SetDword(path, L"alpha", 1));
    ASSERT_TRUE(registry.SetDword(path, std::wstring(16383, L'v'), 2));

    WideList subkeys = {L"stale"};
    EXPECT_EQ(registry.EnumSubKeys(path, subkeys, &code), 3u);
    EXPECT_EQ(code, kOk);
    // The order of enumeration is not promised, so only the set of names is compared. The stale
    // entry must be gone.
    EXPECT_THAT(subkeys, ::testing::UnorderedElementsAre(L"first", L"\u00e9t\u00e9", longName));
    std::vector<std::string> narrow;
    EXPECT_EQ(registry.EnumSubKeys(path8, narrow), 3u);
    EXPECT_THAT(narrow, ::testing::Contains("\xc3\xa9t\xc3\xa9"));

    WideList values;
    EXPECT_EQ(registry.EnumValueNames(path, values), 2u);
    EXPECT_THAT(values, ::testing::UnorderedElementsAre(L"alpha", std::wstring(16383, L'v')));
    // A count of 0 is ambiguous: for an existing key without values LastError is Ok and the list
    // is emptied, while a missing key also gives 0 but reports not found.
    EXPECT_EQ(registry.EnumValueNames(path + L"\\first", values), 0u);
    EXPECT_EQ(registry.LastError(), RegistryError::Ok);
    EXPECT_THAT(values, IsEmpty());

    // A missing key leaves both forms' lists alone.
    WideList keep = {L"keep"};
    EXPECT_EQ(registry.EnumSubKeys(path + L"\\missing", keep, &code), 0u);
    EXPECT_EQ(code, kNotFound);
    EXPECT_THAT(keep, ElementsAre(L"keep"));
    narrow = {"keep"};
    EXPECT_EQ(registry.EnumValueNames(path8 + "\\missing", narrow, &code), 0u);
    EXPECT_EQ(code, kNotFound);
    EXPECT_THAT(narrow, ElementsAre("keep"));
}

// The 32-bit process sees the 32-bit view by default, so KEY_WOW64_64KEY is
// what shows that the bits reach every opening and creation.
class Win32RegistryViewTest : public ::testing::TestWithParam<REGSAM> {};

TEST_P(Win32RegistryViewTest, EveryOperationUsesTheChosenView) {
    const REGSAM view = GetParam();
    // The view in which nothing may appear; the negative checks below use it.
    const REGSAM otherView = view == KEY_WOW64_32KEY ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    TestRegistryKey key(HKEY_LOCAL_MACHINE, view);
    const std::wstring& path = key.path();
    // A key of this path left in the other view would make those negative checks fail, so it is
    // removed first.
    testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, path, otherView);
    ASSERT_FALSE(RawKeyExists(HKEY_LOCAL_MACHINE, path, otherView)) << "the views are not separate";

    // Built on a different root on purpose: the operations below succeed only if SetRootKey and
    // SetAccessFlags take effect on an existing object.
    Win32Registry registry(HKEY_CURRENT_USER);
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    registry.SetAccessFlags(view);
    EXPECT_TRUE(registry.KeyExists(path));
    ASSERT_TRUE(registry.CreateKeyPath(path + L"\\a\\b"));
    ASSERT_TRUE(registry.CreateKey(path, L"c"));
    EXPECT_TRUE(RawKeyExists(HKEY_LOCAL_MACHINE, path + L"\\a\\b", view));
    // Even the first level must be missing from the other view, which catches a creation that
    // drops the bits at any step of the path.
    EXPECT_FALSE(RawKeyExists(HKEY_LOCAL_MACHINE, path + L"\\a", otherView));

    ASSERT_TRUE(registry.SetString(path, L"Version", std::wstring(L"19.4")));
    ASSERT_TRUE(registry.SetDword(path, L"dw", 3));
    EXPECT_EQ(ReadRaw(HKEY_LOCAL_MACHINE, path, L"Version", view).type, static_cast<DWORD>(REG_SZ));
    std::wstring text;
    EXPECT_TRUE(registry.GetString(path, L"Version", text));
    EXPECT_EQ(text, L"19.4");
    uint32_t dword = 0;
    EXPECT_TRUE(registry.GetDword(path, L"dw", dword));
    Bytes bytes;
    DWORD type = 0;
    EXPECT_TRUE(registry.GetValue(path, L"dw", bytes, type));
    WideList names;
    // Two subkeys, a and c, since b lies one level deeper; the two values are Version and dw.
    EXPECT_EQ(registry.EnumSubKeys(path, names), 2u);
    EXPECT_EQ(registry.EnumValueNames(path, names), 2u);
    EXPECT_TRUE(registry.DeleteValue(path, L"dw"));

    ASSERT_TRUE(registry.DeleteKey(path, L"c"));
    EXPECT_FALSE(RawKeyExists(HKEY_LOCAL_MACHINE, path + L"\\c", view));
    ASSERT_TRUE(registry.DeleteTree(path, L"a"));
    EXPECT_FALSE(RawKeyExists(HKEY_LOCAL_MACHINE, path + L"\\a", view));

    // The same object without the bits works in the other view.
    registry.SetAccessFlags(otherView);
    // Version still exists in the first view, so not finding it here can only come from the
    // changed flags.
    EXPECT_FALSE(registry.KeyExists(path));
    EXPECT_FALSE(registry.GetString(path, L"Version", text));
    EXPECT_EQ(registry.LastError(), RegistryError::NotFound);
}

// Runs the test once for each view and names the runs View32 and View64 instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Views, Win32RegistryViewTest, ::testing::Values(KEY_WOW64_32KEY, KEY_WOW64_64KEY),
                         [](const auto& info) { return info.param == KEY_WOW64_32KEY ? "View32" : "View64"; });

// Whatever the registry holds, every read stays inside the data and gives a
// result consistent with it.
TEST_F(Win32RegistryTest, RawValuesOfAnyTypeAndSizeAreReadSafely) {
    // Includes a link type and a number outside the predefined types: GetValue and GetValueType
    // must pass such types through unchanged, and the typed readers must refuse them.
    const DWORD types[] = {REG_NONE,     REG_SZ,    REG_EXPAND_SZ, REG_BINARY, REG_DWORD,
                           REG_MULTI_SZ, REG_QWORD, REG_LINK,      0x12345678};
    // Covers empty data, odd sizes that cut a unit in half, the exact number sizes 4 and 8 with
    // their neighbours, and large values up to one byte past a megabyte.
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 4097, 1024 * 1024, 1024 * 1024 + 1};
    for (const DWORD type : types) {
        for (const size_t size : sizes) {
            SCOPED_TRACE("type " + std::to_string(type) + " size " + std::to_string(size));
            // No NUL anywhere, so nothing terminates a string or a list.
            Bytes data(size);
            // Repeats A to Z, so no byte is zero and no pair of bytes forms a NUL unit.
            for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>('A' + i % 26);
            SetRaw(L"raw", type, data);
            const bool isString = type == REG_SZ || type == REG_EXPAND_SZ;

            Bytes bytes;
            DWORD readType = 0;
            ASSERT_TRUE(registry.GetValue(path, L"raw", bytes, readType));
            EXPECT_EQ(readType, type);
            // Compared as a plain bool, because on a mismatch EXPECT_EQ would print from the
            // vectors themselves; the byte count says more here.
            EXPECT_TRUE(bytes == data) << "GetValue gave " << bytes.size() << " bytes";
            EXPECT_EQ(registry.GetValueType(path, L"raw"), type);

            std::wstring text;
            EXPECT_EQ(registry.GetString(path, L"raw", text), isString);
            if (isString) {
                // Integer division drops a trailing odd byte: 5 bytes give 2 units, and 1 byte
                // gives an empty string that still counts as a success.
                ASSERT_EQ(text.size(), size / 2);
                EXPECT_EQ(std::memcmp(text.data(), data.data(), text.size() * sizeof(wchar_t)), 0);
            } else {
                EXPECT_TRUE(text.empty());
            }
            std::string narrow;
            EXPECT_EQ(registry.GetString(path8, "raw", narrow), isString);

            WideList list;
            EXPECT_EQ(registry.GetMultiString(path, L"raw", list), type == REG_MULTI_SZ);
            EXPECT_EQ(list.size(), 0u);  // no NUL: the unterminated string is dropped

            uint32_t dword = 0;
            // REG_NONE is accepted by both number readers, each at its own exact size; other types
            // are refused whatever their size.
            const bool dwordFits = (type == REG_DWORD || type == REG_NONE) && size == 4;
            EXPECT_EQ(registry.GetDword(path, L"raw", dword), dwordFits);
            if (dwordFits) {
                EXPECT_EQ(std::memcmp(&dword, data.data(), 4), 0);
            }
            uint64_t qword = 0;
            const bool qwordFits = (type == REG_QWORD || type == REG_NONE) && size == 8;
            EXPECT_EQ(registry.GetQword(path, L"raw", qword), qwordFits);
            if (qwordFits) {
                EXPECT_EQ(std::memcmp(&qword, data.data(), 8), 0);
            }

            // bytes still holds the data from GetValue, so without this a GetBinary that wrote
            // nothing would pass.
            bytes.clear();
            EXPECT_EQ(registry.GetBinary(path, L"raw", bytes), type == REG_BINARY);
            if (type == REG_BINARY) {
                EXPECT_TRUE(bytes == data) << "GetBinary gave " << bytes.size() << " bytes";
            }
        }
    }
    // A list whose last string has no terminator keeps the strings before it.
    SetRaw(L"tail", REG_MULTI_SZ, BytesOf(std::wstring(L"one\0two", 7)));
    WideList list;
    EXPECT_TRUE(registry.GetMultiString(path, L"tail", list));
    EXPECT_THAT(list, ElementsAre(L"one"));
    // The first 4 bytes are the unit a and its NUL; the single byte after them is not a whole unit
    // and adds no entry.
    SetRaw(L"oddTail", REG_MULTI_SZ, Bytes{'a', 0, 0, 0, 'b'});
    EXPECT_TRUE(registry.GetMultiString(path, L"oddTail", list));
    EXPECT_THAT(list, ElementsAre(L"a"));
}

}  // namespace

namespace {

// Records which UTF-16 operations the other forms reach, without touching the registry.
class RecordingRegistry : public Win32Registry {
public:
    // Overriding one overload hides the others of the same name, so the using declarations below
    // bring the inherited forms back; without them the narrow and mixed calls in the test would
    // not compile.
    RecordingRegistry() : Win32Registry(HKEY_CURRENT_USER) {}
    using Win32Registry::CreateKey;
    using Win32Registry::DeleteKey;
    using Win32Registry::EnumSubKeys;
    using Win32Registry::GetMultiString;
    using Win32Registry::GetString;
    using Win32Registry::KeyExists;
    using Win32Registry::SetString;

    bool GetString(const std::wstring& key, const std::wstring& name, std::wstring& text, int32_t* error) override {
        // Arguments are joined with a bar, so a wrong split between key and name shows up in the
        // recorded text.
        calls.push_back(L"GetString " + key + L"|" + name);
        // A non-ASCII answer, so the narrow caller must receive it converted to two UTF-8 bytes.
        text = L"\u00e9";
        // The pointer is optional, so an override has to check it before writing.
        if (error) *error = 0;
        return true;
    }
    bool SetString(const std::wstring& key, const std::wstring& name, const std::wstring& text,
                   int32_t* error) override {
        calls.push_back(L"SetString " + key + L"|" + name + L"|" + text);
        return true;
    }
    bool GetMultiString(const std::wstring& key, const std::wstring& name, WideList& strings, int32_t* error) override {
        calls.push_back(L"GetMultiString " + key);
        strings = {L"x"};
        return true;
    }
    bool KeyExists(const std::wstring& key, int32_t* error) override {
        calls.push_back(L"KeyExists " + key);
        return true;
    }
    bool CreateKey(const std::wstring& key, const std::wstring& name, uint32_t options, int32_t* error) override {
        // Records the options too, which shows the default that the shorter forms pass on.
        calls.push_back(L"CreateKey " + key + L"|" + name + L"|" + std::to_wstring(options));
        return true;
    }
    bool DeleteKey(const std::wstring& key, const std::wstring& name, int32_t* error) override {
        calls.push_back(L"DeleteKey " + key + L"|" + name);
        return true;
    }
    size_t EnumSubKeys(const std::wstring& key, WideList& names, int32_t* error) override {
        calls.push_back(L"EnumSubKeys " + key);
        // Names and count must agree, as the caller gets the list converted and the count
        // returned.
        names = {L"a", L"b"};
        if (error) *error = 0;
        return 2;
    }

    // The calls in the order they arrive, compared as a whole at the end of the test.
    WideList calls;
};

TEST(Win32RegistryDispatch, OtherFormsWorkThroughTheVirtualUtf16Forms) {
    RecordingRegistry registry;
    std::string narrow;
    std::wstring wide;
    // The key has a non-ASCII character as well, so the record proves that the key is converted on
    // the way in and the text on the way out.
    EXPECT_TRUE(registry.GetString("k\xc3\xa9", "n", narrow));
    EXPECT_EQ(narrow, "\xc3\xa9");
    EXPECT_TRUE(registry.GetString(L"k", L"n", narrow));
    EXPECT_TRUE(registry.GetString("k", "n", wide));
    EXPECT_TRUE(registry.SetString("k", "n", std::string("t")));
    EXPECT_TRUE(registry.SetString(L"k", L"n", std::string("t")));
    EXPECT_TRUE(registry.SetString("k", "n", std::wstring(L"t")));
    std::vector<std::string> list;
    EXPECT_TRUE(registry.GetMultiString("k", "n", list));
    EXPECT_THAT(list, ElementsAre("x"));
    // Handled by joining key and name with a backslash and asking KeyExists, hence the record k\s.
    EXPECT_TRUE(registry.SubKeyExists(L"k", L"s"));
    EXPECT_TRUE(registry.CreateKey("k", "s"));
    // Gives two CreateKey calls, a with b and then a\b with c. The first component is not created
    // on its own, which is why a single component creates nothing.
    EXPECT_TRUE(registry.CreateKeyPath(L"a\\b\\c"));
    EXPECT_TRUE(registry.DeleteKeyPath("a\\b"));
    EXPECT_EQ(registry.EnumSubKeys("k", list), 2u);
    EXPECT_THAT(list, ElementsAre("a", "b"));

    // ElementsAre demands this exact sequence, so an additional or reordered call to an overridden
    // method fails as well as a missing one.
    EXPECT_THAT(registry.calls,
                ElementsAre(L"GetString k\u00e9|n", L"GetString k|n", L"GetString k|n", L"SetString k|n|t",
                            L"SetString k|n|t", L"SetString k|n|t", L"GetMultiString k", L"KeyExists k\\s",
                            L"CreateKey k|s|0", L"CreateKey a|b|0", L"CreateKey a\\b|c|0", L"DeleteKey a|b",
                            L"EnumSubKeys k"));
}

}  // namespace
