#include "registration/kivo_test_fixtures.h"

#include "common/product.h"
#include "delayload/client_auth_api.h"
#include "delayload/delay_load.h"
#include "delayload/proxy_resolver_api.h"
#include "logging/file_context.h"
#include "logging/nv_zel_log.h"
#include "registry/text_conversion.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_folder.h"
#include "testsupport/test_registry_key.h"
#include "testsupport/unique_name.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace kivo_test {

namespace {

constexpr wchar_t kLogComponent[] = L"registration_test";
// The last part repeats kLogComponent, so change the two together, or the size limit is stored for
// another component.
constexpr wchar_t kLogSettingsKey[] = L"SOFTWARE\\Norvesk\\ZEL\\Logging\\Tessaline\\registration_test";

// Only composes a path and creates nothing. The process id keeps parallel runs apart, and the tick
// count keeps a later run with a reused id off an old file.
std::wstring TempFileName(const wchar_t* stem) {
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + stem + std::to_wstring(GetCurrentProcessId()) + L"_" +
           std::to_wstring(GetTickCount64()) + L".txt";
}

// Accepts LF and CRLF endings and drops empty lines, so "a\r\n\r\nb" gives "a" and "b". A last
// line without a line end still counts.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

LogCapture::LogCapture(const std::wstring& namespaceName) {
    // Our own component's size limit, so no rotation moves records mid-run.
    const DWORD maxKb = 64 * 1024;
    // Written before logging is initialized, so the limit is already in place when the log starts.
    testsupport::SetRegistryValue(HKEY_LOCAL_MACHINE, kLogSettingsKey, L"LogMaxSizeKB", REG_DWORD, &maxKb,
                                  sizeof(maxKb), KEY_WOW64_32KEY);
    NvZelLog_InitializeW(namespaceName.c_str(), Nv::kProductName, kLogComponent, NvZelLogging::Debug, 0);
    // Takes the same namespace, product, component and final 0 as the call above; if they differ,
    // Since() reads some other file.
    file_ = NvZelLogging::LogFileNameFor(namespaceName, Nv::kProductName, kLogComponent, 0);
    // Skips whatever the file holds by now, including records of the start itself.
    Mark();
}

LogCapture::~LogCapture() {
    NvZelLog_Uninitialize();
    testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, kLogSettingsKey, KEY_WOW64_32KEY);
}

std::string LogCapture::Everything() const { return testsupport::ReadFileBytes(file_); }

// The mark is a byte offset, the size of the file at this moment, and not a record count.
void LogCapture::Mark() { mark_ = Everything().size(); }

// Leaves the mark where it is, so a second call returns the same records again plus newer ones. A
// file no longer than the mark gives an empty list.
std::vector<LogRecord> LogCapture::Since() const {
    const std::string text = Everything();
    std::vector<LogRecord> records;
    for (const std::string& line : SplitLines(text.size() > mark_ ? text.substr(mark_) : std::string())) {
        LogRecord record = testsupport::ParseLogLine(line);
        if (record.letters.empty()) continue;  // not a record line
        records.push_back(record);
    }
    return records;
}

StandinEnvironment::StandinEnvironment(const std::wstring& namespaceName)
    : namespaceName_(namespaceName), journal_(TempFileName(L"kivo_standin_journal_")) {
    const std::wstring loadKey = Nv::NamespaceRegistryKey(namespaceName) + L"\\ZEL\\DelayLoad";
    for (const wchar_t* library : {Nv::kClientAuthLibrary.wideFileName, Nv::kProxyResolverLibrary.wideFileName}) {
        const std::wstring path = testsupport::BinPath(library);
        // Registry sizes are in bytes and include the terminating null: a path of 10 characters is
        // stored as (10 + 1) * 2 = 22 bytes.
        testsupport::SetRegistryValue(HKEY_LOCAL_MACHINE, loadKey, library, REG_SZ, path.c_str(),
                                      static_cast<DWORD>((path.size() + 1) * 2));
    }
    // Both libraries get the same journal file, so TakeJournal() returns their lines together in
    // file order.
    for (const wchar_t* library : {Nv::kClientAuthLibrary.stem, Nv::kProxyResolverLibrary.stem}) {
        SetValue(library, L"Journal", REG_SZ, journal_.c_str(), static_cast<DWORD>((journal_.size() + 1) * 2));
    }
    DelayLoadError error = {};
    // The second library is tried only if the first one loaded, so a single error structure is
    // enough for the message.
    if (InitializeDelayLoadedLibrary(namespaceName.c_str(), &ZelClientAuth_DelayLoadInitialize, &error) != 0 ||
        InitializeDelayLoadedLibrary(namespaceName.c_str(), &ZelProxyResolver_DelayLoadInitialize, &error) != 0) {
        throw std::runtime_error("the companion stand-ins did not load: " + std::string(error.libraryName));
    }
    // Discards what loading wrote, so the first test sees only lines from its own calls.
    TakeJournal();
}

// Deletes the whole key of the namespace, not just the DelayLoad part written by the constructor.
StandinEnvironment::~StandinEnvironment() {
    testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, Nv::NamespaceRegistryKey(namespaceName_));
    DeleteFileW(journal_.c_str());
}

void StandinEnvironment::SetValue(const std::wstring& library, const std::wstring& name, DWORD type, const void* data,
                                  DWORD size) const {
    settings_.SetRaw(library, name, type, data, size);
}

void StandinEnvironment::SetClientAuthDword(const std::wstring& name, DWORD value) const {
    SetValue(Nv::kClientAuthLibrary.stem, name, REG_DWORD, &value, sizeof(value));
}

void StandinEnvironment::SetClientAuthString(const std::wstring& name, const std::wstring& value) const {
    SetValue(Nv::kClientAuthLibrary.stem, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2));
}

// Builds the REG_MULTI_SZ layout: a null after each string and one more at the end. {"a", "b"}
// becomes a, 0, b, 0, 0, which is 5 characters or 10 bytes. An empty list leaves just the closing
// null.
void StandinEnvironment::SetClientAuthMulti(const std::wstring& name, const std::vector<std::wstring>& values) const {
    std::wstring block;
    for (const std::wstring& value : values) block += value + L'\0';
    block += L'\0';
    SetValue(Nv::kClientAuthLibrary.stem, name, REG_MULTI_SZ, block.data(), static_cast<DWORD>(block.size() * 2));
}

// Removes the value directly under the current user's settings path. The result is ignored, so a
// value that was never set is no error.
void StandinEnvironment::DeleteValue(const std::wstring& library, const std::wstring& name) const {
    const std::wstring key = settings_.path() + L"\\" + library;
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str());
}

void StandinEnvironment::DeleteClientAuthValue(const std::wstring& name) const {
    DeleteValue(Nv::kClientAuthLibrary.stem, name);
}

void StandinEnvironment::SetProxyResolverDword(const std::wstring& name, DWORD value) const {
    SetValue(Nv::kProxyResolverLibrary.stem, name, REG_DWORD, &value, sizeof(value));
}

void StandinEnvironment::SetProxyResolverString(const std::wstring& name, const std::wstring& value) const {
    SetValue(Nv::kProxyResolverLibrary.stem, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2));
}

void StandinEnvironment::DeleteProxyResolverValue(const std::wstring& name) const {
    DeleteValue(Nv::kProxyResolverLibrary.stem, name);
}

// Unlike LogCapture::Since(), reading consumes: the offset moves to the end of the file, and the
// next call starts there.
std::vector<std::string> StandinEnvironment::TakeJournal() {
    const std::string text = testsupport::ReadFileBytes(journal_);
    const std::string fresh = text.size() > journalRead_ ? text.substr(journalRead_) : std::string();
    journalRead_ = text.size();
    return SplitLines(fresh);
}

namespace {

// Characters of a UTF-8 text, each whole.
std::vector<std::string> Characters(const std::string& text) {
    std::vector<std::string> characters;
    for (size_t at = 0; at < text.size();) {
        // Bytes of the form 10xxxxxx continue a character, so C3 A9 stays together as one entry.
        size_t length = 1;
        while (at + length < text.size() && (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) ++length;
        characters.push_back(text.substr(at, length));
        at += length;
    }
    return characters;
}

// Expects one whole character as Characters() cuts them. E2 82 AC gives (2 << 12) | (2 << 6) |
// 0x2C = 0x20AC. Any length other than 2 to 4 yields the first byte.
uint32_t CodePoint(const std::string& character) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(character[i])); };
    switch (character.size()) {
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        case 4: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
        default: return byte(0);
    }
}

std::string Format(const char* format, uint32_t value) {
    // Room for the longest result in use, a decimal reference such as "&#1114111;" with 10
    // characters and the null.
    char text[16];
    std::snprintf(text, sizeof(text), format, static_cast<unsigned>(value));
    return text;
}

// Takes an unsigned char because isalnum is undefined for negative values, which a plain char
// above 0x7F could be.
bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

enum class Escaped { Every, Reserved, AsUrls };

// Works on bytes, not characters, so a two-byte character becomes two escapes, such as %C3%A9.
std::string PercentEscaped(const std::string& text, Escaped which, bool lower) {
    std::string out;
    for (unsigned char c : text) {
        // AsUrls leaves printable ASCII alone, even '%' and '/', and escapes blanks, control
        // characters and everything from 0x7F up.
        const bool escape = which == Escaped::Every || (which == Escaped::Reserved && !IsUnreserved(c)) ||
                            (which == Escaped::AsUrls && (c <= 0x20 || c >= 0x7F));
        out += escape ? Format(lower ? "%%%02x" : "%%%02X", c) : std::string(1, static_cast<char>(c));
    }
    return out;
}

std::string Replaced(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

std::string JsonEscaped(const std::string& text, bool every) {
    std::string out;
    for (const std::string& character : Characters(text)) {
        const uint32_t c = CodePoint(character);
        // Characters beyond U+FFFF need a surrogate pair. For U+1F600 the rest is 0xF600, whose
        // upper bits give D83D and whose lower ten bits give DE00.
        if (every && c >= 0x10000) {
            out += Format("\\u%04x", 0xD800 + ((c - 0x10000) >> 10)) +
                   Format("\\u%04x", 0xDC00 + ((c - 0x10000) & 0x3FF));
        } else if (every || c < 0x20) {
            out += Format("\\u%04x", c);
        } else if (c == '/' || c == '"' || c == '\\') {
            out += "\\" + character;
        } else {
            out += character;
        }
    }
    return out;
}

// The second parameter is a printf format applied to every code point; null selects the named
// escapes for the five markup characters instead.
std::string HtmlEscaped(const std::string& text, const char* every) {
    std::string out;
    for (const std::string& character : Characters(text)) {
        const uint32_t c = CodePoint(character);
        if (every) {
            out += Format(every, c);
        } else if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') {
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : "&#x27;";
        } else {
            out += character;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> EchoFormsOf(const std::string& secret) {
    const std::vector<std::string> characters = Characters(secret);
    // A set, because many spellings coincide: plain letters and digits come out of several
    // escapers unchanged. The result is therefore sorted and free of duplicates.
    std::set<std::string> forms;
    // A secret of 10 characters gives the three runs starting at 0, 1 and 2, so a fragment in a
    // log is found too. A shorter secret gives one run, and an empty one gives a single empty
    // string.
    const size_t run = std::min<size_t>(8, characters.size());
    for (size_t start = 0; start + run <= characters.size(); ++start) {
        std::string text;
        for (size_t i = start; i < start + run; ++i) text += characters[i];
        const std::vector<std::string> plain = {text, Replaced(text, ' ', '+'), Replaced(text, '+', ' ')};
        for (const std::string& form : plain) {
            forms.insert(form);
            for (Escaped which : {Escaped::Every, Escaped::Reserved, Escaped::AsUrls}) {
                for (bool lower : {false, true}) {
                    const std::string once = PercentEscaped(form, which, lower);
                    forms.insert(once);
                    // The second round turns the '%' of the first into %25, so "/" goes from %2F
                    // to %252F.
                    forms.insert(PercentEscaped(once, Escaped::Reserved, lower));
                }
            }
            for (bool every : {false, true}) forms.insert(JsonEscaped(form, every));
            // The cast gives the null the same type as the literals; without it the list has no
            // common element type and does not compile.
            for (const char* every : {static_cast<const char*>(nullptr), "&#%u;", "&#x%x;", "&#X%X;"})
                forms.insert(HtmlEscaped(form, every));
        }
    }
    return {forms.begin(), forms.end()};
}

ProductKey::ProductKey(const std::wstring& namespaceName)
    : path_(namespaceName.empty() ? L"SOFTWARE\\Norvesk\\Tessaline"
                                  : Nv::NamespaceRegistryKey(namespaceName) + L"\\Tessaline") {
    // Clears values left by a run that ended before its destructor could remove them.
    Remove();
}

ProductKey::~ProductKey() { Remove(); }

void ProductKey::Set(const wchar_t* name, const std::wstring& value) const {
    // A failed write is reported as a fatal failure but returns only from Set(); the calling test
    // goes on.
    ASSERT_NO_THROW(testsupport::SetRegistryValue(HKEY_LOCAL_MACHINE, path_, name, REG_SZ, value.c_str(),
                                                  static_cast<DWORD>((value.size() + 1) * 2), KEY_WOW64_32KEY));
}

// Deletes this one key and not its parent, so tests with a namespace remove the rest of the tree
// themselves. A missing key is fine, as the result is ignored.
void ProductKey::Remove() const { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_WOW64_32KEY, 0); }

void ProgramEnvironment::SetUp() {
    namespaceName = testsupport::UniqueName(L"kivotest");
    log = std::make_unique<LogCapture>(namespaceName);
    standins = std::make_unique<StandinEnvironment>(namespaceName);
}

void ProgramEnvironment::TearDown() {
    standins.reset();
    log.reset();
}

// Registered during static initialization, before the tests run; googletest owns and deletes the
// object. Its members stay empty until SetUp(), so only running tests may use them.
ProgramEnvironment* const g_env =
    static_cast<ProgramEnvironment*>(testing::AddGlobalTestEnvironment(new ProgramEnvironment));

}  // namespace kivo_test
