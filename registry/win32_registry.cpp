/*
 * Carries out registry reads, writes, listings and deletions below one root key. The UTF-8
 * overloads convert and forward, so the system calls sit in the UTF-16 overloads and a few
 * helpers. There the usual path is OpenKey, one or more system calls on the handle, and then
 * Report or ReportSystem, which set lastError and the caller's code. Multi-string, binary and raw
 * reads ask for type and size before fetching, while strings and numbers are read straight into a
 * buffer of assumed size. The root key and access flags are shared by the calls, so they must be
 * set before the operation they are meant for.
 */
#include "registry/win32_registry.h"

#include "common/unique_handle.h"
#include "registry/text_conversion.h"

namespace {

// RegDeleteTreeW lists and removes what lies below the key, so the handle it gets must carry more
// than read access.
constexpr REGSAM kDeleteTreeAccess = DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;

// Room for the first read of a string value: 128 UTF-16 units, enough for the
// product's version and configuration texts and most machine names.
constexpr DWORD kFirstStringReadBytes = 256;

// Key names are at most 255 characters, so 256 units hold any name with its
// terminator; value names are at most 16,383 characters.
constexpr DWORD kSubKeyNameCapacity = 256;
// Counted in UTF-16 units, not bytes, like the length argument of the enumeration calls.
constexpr DWORD kValueNameCapacity = 32767;

// Two overloads keep const intact: read buffers take the first, data to be written takes the
// second.
BYTE* AsBytes(void* data) { return static_cast<BYTE*>(data); }
const BYTE* AsBytes(const void* data) { return static_cast<const BYTE*>(data); }

// Splits at the last backslash; false when there is none.
bool SplitAtLastBackslash(const std::wstring& path, std::wstring& parent, std::wstring& name) {
    // "A\B\C" gives parent "A\B" and name "C". A trailing backslash, as in "A\B\", gives an empty
    // name, which the callers' DeleteKey or CreateKey then rejects. Without a backslash both
    // outputs stay untouched.
    const size_t separator = path.rfind(L'\\');
    if (separator == std::wstring::npos) return false;
    parent = path.substr(0, separator);
    name = path.substr(separator + 1);
    return true;
}

}  // namespace

namespace Nv::Registry {

// Never yields WrongType: that code comes from the type and size checks inside the read methods.
// Codes without a case of their own, such as ERROR_MORE_DATA, end up as Failed.
RegistryError RegistryErrorFromSystem(LONG systemError) {
    switch (systemError) {
        case ERROR_SUCCESS: return RegistryError::Ok;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return RegistryError::NotFound;
        case ERROR_ACCESS_DENIED: return RegistryError::AccessDenied;
        case ERROR_INVALID_PARAMETER: return RegistryError::InvalidArgument;
        default: return RegistryError::Failed;
    }
}

}  // namespace Nv::Registry

// The one place that writes lastError, so an operation that returned without passing through here
// or ReportSystem would leave the code of an earlier call standing. A null error is allowed.
bool Win32Registry::Report(RegistryError code, int32_t* error) {
    lastError = code;
    if (error) *error = static_cast<int32_t>(code);
    return code == RegistryError::Ok;
}

bool Win32Registry::ReportSystem(LONG systemError, int32_t* error) {
    return Report(Nv::Registry::RegistryErrorFromSystem(systemError), error);
}

// Returns the raw system code and leaves lastError alone, so callers can chain further calls on it
// and report once at the end. An empty key opens the root itself. handle is usable only when the
// result is ERROR_SUCCESS.
LONG Win32Registry::OpenKey(const std::wstring& key, REGSAM access, HKEY& handle) const {
    return ::RegOpenKeyExW(root, key.c_str(), 0, access | accessFlags, &handle);
}

// ---- value type -------------------------------------------------------------

DWORD Win32Registry::GetValueType(const std::string& key, const std::string& name, int32_t* error) {
    return GetValueType(Utf8ToWide(key), Utf8ToWide(name), error);
}

DWORD Win32Registry::GetValueType(const std::wstring& key, const std::wstring& name, int32_t* error) {
    Nv::UniqueHkey handle;
    LONG rc = OpenKey(key, KEY_READ, *handle.put());
    DWORD type = REG_NONE;
    if (rc == ERROR_SUCCESS) rc = ::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, nullptr, nullptr);
    // REG_NONE is 0, so a stored value of that type returns the same number as a failure; the
    // reported code tells the two apart.
    return ReportSystem(rc, error) ? type : 0;
}

// ---- strings ----------------------------------------------------------------

bool Win32Registry::GetString(const std::string& key, const std::string& name, std::string& text, int32_t* error) {
    return GetString(Utf8ToWide(key), Utf8ToWide(name), text, error);
}

bool Win32Registry::GetString(const std::wstring& key, const std::wstring& name, std::string& text, int32_t* error) {
    std::wstring wide;
    // Reads through the UTF-16 overload into a local, so text is replaced in one step, with "" on
    // failure.
    const bool ok = GetString(key, name, wide, error);
    text = ok ? WideToUtf8(wide) : std::string();
    return ok;
}

bool Win32Registry::GetString(const std::string& key, const std::string& name, std::wstring& text, int32_t* error) {
    return GetString(Utf8ToWide(key), Utf8ToWide(name), text, error);
}

bool Win32Registry::GetString(const std::wstring& key, const std::wstring& name, std::wstring& text, int32_t* error) {
    Nv::UniqueHkey handle;
    LONG rc = OpenKey(key, KEY_READ, *handle.put());
    DWORD type = REG_NONE;
    // A first read into room for a usual value spares the size query; a
    // longer value reports its size, and the value may grow between two reads,
    // so read until it fits.
    DWORD size = kFirstStringReadBytes;
    if (rc == ERROR_SUCCESS) {
        do {
            // size counts bytes and text counts two-byte units, so an odd size is rounded up: 5
            // bytes need 3 units. A 300-byte value fails the first 256-byte read with
            // ERROR_MORE_DATA and sets size to 300; the next pass makes room for 150 units and
            // reads again.
            text.resize(size / 2 + size % 2);
            rc = ::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, AsBytes(text.data()), &size);
        } while (rc == ERROR_MORE_DATA);
    }
    if (rc != ERROR_SUCCESS) {
        // By now text may hold the zero-filled read buffer, or the caller's old content if the key
        // did not open, so it must be emptied on this path.
        text.clear();
        return ReportSystem(rc, error);
    }
    // The type arrives with the data in the same call, so it can be checked only after the read,
    // and it always belongs to the data just fetched.
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        text.clear();
        return Report(RegistryError::WrongType, error);
    }
    // Cuts the buffer down to what was read and drops an odd last byte. "ab" stored with its
    // terminator is 6 bytes, so 3 units remain and the NUL is popped, leaving 2. Just one NUL
    // goes; further ones stay part of the text.
    text.resize(size / 2);
    if (!text.empty() && text.back() == L'\0') text.pop_back();
    return Report(RegistryError::Ok, error);
}

bool Win32Registry::SetString(const std::string& key, const std::string& name, const std::string& text,
                              int32_t* error) {
    return SetString(Utf8ToWide(key), Utf8ToWide(name), text, error);
}

bool Win32Registry::SetString(const std::wstring& key, const std::wstring& name, const std::string& text,
                              int32_t* error) {
    return SetString(key, name, Utf8ToWide(text), error);
}

bool Win32Registry::SetString(const std::string& key, const std::string& name, const std::wstring& text,
                              int32_t* error) {
    return SetString(Utf8ToWide(key), Utf8ToWide(name), text, error);
}

bool Win32Registry::SetString(const std::wstring& key, const std::wstring& name, const std::wstring& text,
                              int32_t* error) {
    // The size is in bytes and includes the terminator that c_str() guarantees: "abc" gives (3 +
    // 1) * 2 = 8, and an empty text still writes 2. The length comes from size(), so NULs inside
    // the text are written too.
    return WriteValue(key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), error);
}

// Shared by the string, number and binary setters. data must hold at least size bytes. An existing
// value is replaced along with its type, and a missing key is reported as NotFound rather than
// created.
bool Win32Registry::WriteValue(const std::wstring& key, const std::wstring& name, DWORD type, const void* data,
                               DWORD size, int32_t* error) {
    Nv::UniqueHkey handle;
    LONG rc = OpenKey(key, KEY_SET_VALUE, *handle.put());
    if (rc == ERROR_SUCCESS) rc = ::RegSetValueExW(handle.get(), name.c_str(), 0, type, AsBytes(data), size);
    return ReportSystem(rc, error);
}

// ---- numbers ----------------------------------------------------------------

// Reads a number into a local first, so value changes only on success. The
// type check comes first: a value of another type answers ERROR_MORE_DATA
// when it is larger than value, and that must still read as a wrong type.
// REG_NONE data of exactly the number's size is accepted. Shorter data would
// leave stale bytes in the number, so it is a wrong type too.
template <typename Number>
bool Win32Registry::ReadNumber(const std::wstring& key, const std::wstring& name, DWORD expectedType, Number& value,
                               int32_t* error) {
    Nv::UniqueHkey handle;
    LONG rc = OpenKey(key, KEY_READ, *handle.put());
    if (rc != ERROR_SUCCESS) return ReportSystem(rc, error);
    // Starts as the expected type because a failed query, for instance on a missing value, may not
    // write it. The type check below then passes and the system error is reported instead of
    // WrongType.
    DWORD type = expectedType;
    Number data = 0;
    DWORD size = sizeof data;
    rc = ::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, AsBytes(&data), &size);
    // For a uint32_t, a REG_SZ of 20 bytes stops here as WrongType although rc is ERROR_MORE_DATA.
    // A REG_DWORD holding 8 bytes passes this test and fails on the next line as Failed.
    if (type != expectedType && type != REG_NONE) return Report(RegistryError::WrongType, error);
    if (rc != ERROR_SUCCESS) return ReportSystem(rc, error);
    // A successful read sets size to the bytes stored, so a REG_DWORD of 2 bytes is caught here.
    if (size != sizeof data) return Report(RegistryError::WrongType, error);
    value = data;
    return Report(RegistryError::Ok, error);
}

bool Win32Registry::GetDword(const std::string& key, const std::string& name, uint32_t& value, int32_t* error) {
    return GetDword(Utf8ToWide(key), Utf8ToWide(name), value, error);
}

bool Win32Registry::GetDword(const std::wstring& key, const std::wstring& name, uint32_t& value, int32_t* error) {
    // The width of the number is deduced from value, so the type constant and the argument must
    // agree: 4 bytes for REG_DWORD, 8 for REG_QWORD in GetQword.
    return ReadNumber(key, name, REG_DWORD, value, error);
}

bool Win32Registry::SetDword(const std::string& key, const std::string& name, uint32_t value, int32_t* error) {
    return SetDword(Utf8ToWide(key), Utf8ToWide(name), value, error);
}

bool Win32Registry::SetDword(const std::wstring& key, const std::wstring& name, uint32_t value, int32_t* error) {
    return WriteValue(key, name, REG_DWORD, &value, sizeof value, error);
}

bool Win32Registry::GetQword(const std::string& key, const std::string& name, uint64_t& value, int32_t* error) {
    return GetQword(Utf8ToWide(key), Utf8ToWide(name), value, error);
}

bool Win32Registry::GetQword(const std::wstring& key, const std::wstring& name, uint64_t& value, int32_t* error) {
    return ReadNumber(key, name, REG_QWORD, value, error);
}

bool Win32Registry::SetQword(const std::string& key, const std::string& name, uint64_t value, int32_t* error) {
    return SetQword(Utf8ToWide(key), Utf8ToWide(name), value, error);
}

bool Win32Registry::SetQword(const std::wstring& key, const std::wstring& name, uint64_t value, int32_t* error) {
    return WriteValue(key, name, REG_QWORD, &value, sizeof value, error);
}

// ---- raw data ---------------------------------------------------------------

namespace {

// With no data buffer the call reports just type and byte count, and it succeeds however large the
// value is. Callers can thus reject a type before reading any data.
LONG QueryTypeAndSize(HKEY handle, const std::wstring& name, DWORD& type, DWORD& size) {
    size = 0;
    return ::RegQueryValueExW(handle, name.c_str(), nullptr, &type, nullptr, &size);
}

// Reads at most size bytes into data; size becomes the number read, so a value
// that shrank since its size was asked is not padded.
LONG ReadData(HKEY handle, const std::wstring& name, void* data, DWORD& size) {
    // No type is requested here; callers rely on the one QueryTypeAndSize gave them.
    return ::RegQueryValueExW(handle, name.c_str(), nullptr, nullptr, AsBytes(data), &size);
}

// QueryTypeAndSize's size, then the data into bytes. On a failed read bytes
// keeps the size first asked. The buffer has room for a terminating unit
// beyond the size it is said to have: RegQueryValueExW may add one to string
// data stored without it, and Wine's check of the room wraps for a size of
// one byte (it writes two bytes into it). Given the whole buffer, Wine counts
// an added terminator in the size, so the data's own size is passed.
LONG ReadBytes(HKEY handle, const std::wstring& name, DWORD size, std::vector<uint8_t>& bytes) {
    if (size == 0) {
        bytes.clear();
        return ERROR_SUCCESS;
    }
    // A value of 1 byte gets a 3-byte buffer, while the call is still told 1. The sum is done in
    // size_t so that it cannot wrap in a 32-bit DWORD where size_t is wider.
    bytes.resize(static_cast<size_t>(size) + sizeof(wchar_t));
    DWORD read = size;
    const LONG rc = ReadData(handle, name, bytes.data(), read);
    // Removes the two spare bytes again. After a success the length is what was really read: 10
    // bytes asked and 6 read leaves 6.
    bytes.resize(rc == ERROR_SUCCESS ? read : size);
    return rc;
}

}  // namespace

bool Win32Registry::GetMultiString(const std::string& key, const std::string& name, std::vector<std::string>& strings,
                                   int32_t* error) {
    std::vector<std::wstring> wide;
    // wide starts empty and the UTF-16 form does not touch it on failure or for an empty value,
    // which is why strings ends up empty in those cases.
    const bool ok = GetMultiString(Utf8ToWide(key), Utf8ToWide(name), wide, error);
    strings = WideToUtf8(wide);
    return ok;
}

bool Win32Registry::GetMultiString(const std::wstring& key, const std::wstring& name,
                                   std::vector<std::wstring>& strings, int32_t* error) {
    Nv::UniqueHkey handle;
    LONG rc = OpenKey(key, KEY_READ, *handle.put());
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (rc == ERROR_SUCCESS) rc = QueryTypeAndSize(handle.get(), name, type, size);
    if (rc != ERROR_SUCCESS) return ReportSystem(rc, error);
    if (type != REG_MULTI_SZ) return Report(RegistryError::WrongType, error);
    // An empty value leaves the caller's list as it was.
    if (size != 0) {
        // Read as whole units (rounded up) so that an odd byte count still fits;
        // only the complete units are split.
        std::wstring units(size / 2 + size % 2, L'\0');
        // An odd size of 7 gets 4 units, 8 bytes of room, and 7 / 2 = 3 units are split
        // afterwards. The call overwrites size with the count actually read.
        rc = ReadData(handle.get(), name, units.data(), size);
        if (rc != ERROR_SUCCESS) return ReportSystem(rc, error);
        // Tested again because the value may have been emptied between the two calls; the caller's
        // list is then kept, as for a value that was empty from the start.
        if (size != 0) strings = Nv::SplitMultiString(units.data(), size / 2);
    }
    return Report(RegistryError::Ok, error);
}

bool Win32Registry::SetMultiString(const std::string& key, const std::string& name,
                                   const std::vector<std::string>& strings, int32_t* error) {
    return SetMultiString(Utf8ToWide(key), Utf8ToWide(name), Utf8ToWide(strings), error);
}

bool Win32Registry::SetMultiString(const std::wstring& key, const std::wstring& name,
                                   const std::vector<std::wstring>& strings, int32_t* error) {
    Nv::UniqueHkey handle;
    // Opened before the list is joined, so a missing key is reported as NotFound even if the list
    // would be rejected as well.
    LONG rc = OpenKey(key, KEY_SET_VALUE, *handle.put());
    if (rc != ERROR_SUCCESS) return ReportSystem(rc, error);
    std::wstring buffer;
    if (!Nv::JoinMultiString(strings, buffer)) return Report(RegistryError::InvalidArgument, error);
    const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    rc = ::RegSetValueExW(handle.get(), name.c_str(), 0, REG_MULTI_SZ, AsBytes(buffer.data()), bytes);
    return ReportSystem(rc, error);
}

bool Win32Registry::GetBinary(const std::string& key, const std::string& name, std::vector<uint8_t>& bytes,
                              int32_t* error) {
    return GetBinary(Utf8ToWide(key), Utf8ToWide(name), bytes, error);
}

bool Win32Registry::GetBinary(const std::wstring& key, const std::wstring& name, std::vector<uint8_t>& bytes,
                              int32_t* error) {
    Nv::UniqueHkey handle;
    LONG rc = OpenKey(key, KEY_QUERY_VALUE, *handle.put());
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (rc == ERROR_SUCCESS) rc = QueryTypeAndSize(handle.get(), name, type, size);
    if (rc != ERROR_SUCCESS) return ReportSystem(rc, error);
    // Checked before ReadBytes, which resizes or clears the caller's vector.
    if (type != REG_BINARY) return Report(RegistryError::WrongType, error);
    // A value that grew after its size was asked is not read again as in GetString: the read gives
    // ERROR_MORE_DATA, reported as Failed, and bytes has already been resized.
    return ReportSystem(ReadBytes(handle.get(), name, size, bytes), error);
}

bool Win32Registry::SetBinary(const std::string& key, const std::string& name, const std::vector<uint8_t>& bytes,
                              int32_t* error) {
    return SetBinary(Utf8ToWide(key), Utf8ToWide(name), bytes, error);
}

bool Win32Registry::SetBinary(const std::wstring& key, const std::wstring& name, const std::vector<uint8_t>& bytes,
                              int32_t* error) {
    // An empty vector passes a size of 0 and stores an empty value, which GetBinary reads back as
    // an empty vector.
    return WriteValue(key, name, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()), error);
}

bool Win32Registry::GetValue(const std::string& key, const std::string& name, std::vector<uint8_t>& bytes, DWORD& type,
                             int32_t* error) {
    return GetValue(Utf8ToWide(key), Utf8ToWide(name), bytes, type, error);
}

bool Win32Registry::GetValue(const std::wstring& key, const std::wstring& name, std::vector<uint8_t>& bytes,
                             DWORD& type, int32_t* error) {
    Nv::UniqueHkey handle;
    LONG rc = OpenKey(key, KEY_READ, *handle.put());
    DWORD valueType = REG_NONE;
    DWORD size = 0;
    if (rc == ERROR_SUCCESS) rc = QueryTypeAndSize(handle.get(), name, valueType, size);
    if (rc == ERROR_SUCCESS) rc = ReadBytes(handle.get(), name, size, bytes);
    // Assigned last, so type changes only once the data is in. bytes has no such promise: a failed
    // read leaves it resized.
    if (rc == ERROR_SUCCESS) type = valueType;
    return ReportSystem(rc, error);
}

// ---- values and keys --------------------------------------------------------

bool Win32Registry::DeleteValue(const std::string& key, const std::string& name, int32_t* error) {
    return DeleteValue(Utf8ToWide(key), Utf8ToWide(name), error);
}

bool Win32Registry::DeleteValue(const std::wstring& key, const std::wstring& name, int32_t* error) {
    Nv::UniqueHkey handle;
    // Removing a value needs the same right as writing one. A value that does not exist is
    // reported as NotFound, not as success.
    LONG rc = OpenKey(key, KEY_SET_VALUE, *handle.put());
    if (rc == ERROR_SUCCESS) rc = ::RegDeleteValueW(handle.get(), name.c_str());
    return ReportSystem(rc, error);
}

bool Win32Registry::KeyExists(const std::string& key, int32_t* error) { return KeyExists(Utf8ToWide(key), error); }

bool Win32Registry::KeyExists(const std::wstring& key, int32_t* error) {
    Nv::UniqueHkey handle;
    // Asks only for the right to read the key's security information, so a key whose values may
    // not be read can still be found. A false result with AccessDenied is therefore no proof that
    // the key is missing.
    return ReportSystem(OpenKey(key, READ_CONTROL, *handle.put()), error);
}

bool Win32Registry::SubKeyExists(const std::string& key, const std::string& name, int32_t* error) {
    return SubKeyExists(Utf8ToWide(key), Utf8ToWide(name), error);
}

bool Win32Registry::SubKeyExists(const std::wstring& key, const std::wstring& name, int32_t* error) {
    // Goes through the virtual KeyExists, so an override of that method changes this answer too.
    return KeyExists(key + L"\\" + name, error);
}

bool Win32Registry::CreateKey(const std::string& key, const std::string& name, int32_t* error) {
    return CreateKey(Utf8ToWide(key), Utf8ToWide(name), error);
}

bool Win32Registry::CreateKey(const std::wstring& key, const std::wstring& name, int32_t* error) {
    // The typed zero selects the overload with options; a plain 0 could also be taken as the null
    // error pointer.
    return CreateKey(key, name, uint32_t{0}, error);
}

bool Win32Registry::CreateKey(const std::string& key, const std::string& name, uint32_t options, int32_t* error) {
    return CreateKey(Utf8ToWide(key), Utf8ToWide(name), options, error);
}

bool Win32Registry::CreateKey(const std::wstring& key, const std::wstring& name, uint32_t options, int32_t* error) {
    // Without a name the path would be key plus a backslash, which names no new subkey, so it is
    // refused before any system call.
    if (name.empty()) return Report(RegistryError::InvalidArgument, error);
    const std::wstring path = key + L"\\" + name;
    Nv::UniqueHkey handle;
    // Uses root directly instead of OpenKey, because the key above may not exist yet and this call
    // creates missing levels itself. The access flags must be added here by hand, or the key could
    // land in another registry view. The handle is not used further, hence the narrow access.
    const LONG rc = ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, options, KEY_CREATE_SUB_KEY | accessFlags,
                                      nullptr, handle.put(), nullptr);
    return ReportSystem(rc, error);
}

bool Win32Registry::DeleteKey(const std::string& key, const std::string& name, int32_t* error) {
    return DeleteKey(Utf8ToWide(key), Utf8ToWide(name), error);
}

bool Win32Registry::DeleteKey(const std::wstring& key, const std::wstring& name, int32_t* error) {
    // RegDeleteKeyExW treats an empty name as the opened key itself, so letting one through could
    // delete key instead of a subkey.
    if (name.empty()) return Report(RegistryError::InvalidArgument, error);
    Nv::UniqueHkey handle;
    // Read access is enough for the parent: the system checks the right to delete against the key
    // being deleted, not against this handle.
    LONG rc = OpenKey(key, KEY_READ, *handle.put());
    // RegDeleteKeyW would delete in the process's default view; a 32-bit
    // process needs the view bits passed again to delete in the 64-bit one.
    if (rc == ERROR_SUCCESS) rc = ::RegDeleteKeyExW(handle.get(), name.c_str(), accessFlags & KEY_WOW64_RES, 0);
    return ReportSystem(rc, error);
}

bool Win32Registry::DeleteKeyPath(const std::string& path, int32_t* error) {
    return DeleteKeyPath(Utf8ToWide(path), error);
}

bool Win32Registry::DeleteKeyPath(const std::wstring& path, int32_t* error) {
    std::wstring parent, name;
    // "A\B\C" deletes C below "A\B". A single component such as "A" is refused, so a key directly
    // below the root has to be deleted with DeleteKey and an empty key argument.
    if (!SplitAtLastBackslash(path, parent, name)) return Report(RegistryError::InvalidArgument, error);
    return DeleteKey(parent, name, error);
}

bool Win32Registry::CreateKeyPath(const std::string& path, int32_t* error) {
    return CreateKeyPath(Utf8ToWide(path), error);
}

bool Win32Registry::CreateKeyPath(const std::wstring& path, int32_t* error) {
    std::wstring parent, name;
    // Ends the recursion: a single component reports Ok and leaves its creation to the caller's
    // CreateKey.
    if (!SplitAtLastBackslash(path, parent, name)) return Report(RegistryError::Ok, error);
    // Parents come first. For "A\B\C" the calls unwind to CreateKey("A", "B") and then
    // CreateKey("A\B", "C"). The first failure stops the chain with its own code in error, and
    // keys created up to then remain.
    if (!CreateKeyPath(parent, error)) return false;
    return CreateKey(parent, name, error);
}

bool Win32Registry::DeleteTree(const std::string& key, const std::string& name, int32_t* error) {
    return DeleteTree(Utf8ToWide(key), Utf8ToWide(name), error);
}

bool Win32Registry::DeleteTree(const std::wstring& key, const std::wstring& name, int32_t* error) {
    // With no subkey named, the deletion could fall on the contents of key itself, so the call is
    // refused before anything is opened.
    if (name.empty()) return Report(RegistryError::InvalidArgument, error);
    Nv::UniqueHkey handle;
    LONG rc = OpenKey(key, kDeleteTreeAccess, *handle.put());
    // Not one atomic step: a failure partway can leave some of the subkeys and values already
    // deleted.
    if (rc == ERROR_SUCCESS) rc = ::RegDeleteTreeW(handle.get(), name.c_str());
    return ReportSystem(rc, error);
}

// ---- enumeration ------------------------------------------------------------

namespace {

using EnumCall = LONG (*)(HKEY handle, DWORD index, wchar_t* name, DWORD* length);

// This wrapper and EnumValueAt give two system calls one signature, so EnumNames can run the same
// loop over either. Class, time, type and data are not requested.
LONG EnumSubKeyAt(HKEY handle, DWORD index, wchar_t* name, DWORD* length) {
    return ::RegEnumKeyExW(handle, index, name, length, nullptr, nullptr, nullptr, nullptr);
}

LONG EnumValueAt(HKEY handle, DWORD index, wchar_t* name, DWORD* length) {
    return ::RegEnumValueW(handle, index, name, length, nullptr, nullptr, nullptr, nullptr);
}

// Appends names until the system says there are no more; any other failure
// empties names and is returned.
LONG EnumNames(HKEY handle, EnumCall call, DWORD capacity, std::vector<std::wstring>& names) {
    names.clear();
    std::wstring buffer(capacity, L'\0');
    for (DWORD index = 0;; ++index) {
        // Must be reset on each pass: the call takes the room including the terminator and returns
        // the name's length without it. Left at 3 after a name of three characters, it would make
        // the next longer name fail with ERROR_MORE_DATA.
        DWORD length = capacity;
        const LONG rc = call(handle, index, buffer.data(), &length);
        if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) {
            names.clear();
            return rc;
        }
        // Built from the returned length, since the buffer is reused and may still hold the tail
        // of a longer earlier name.
        names.emplace_back(buffer.data(), length);
    }
}

}  // namespace

size_t Win32Registry::EnumSubKeys(const std::string& key, std::vector<std::string>& names, int32_t* error) {
    std::vector<std::wstring> wide;
    // A local code is needed because the caller's error may be null, and a count of 0 alone does
    // not tell an empty key from a failure.
    int32_t code = 0;
    const size_t count = EnumSubKeys(Utf8ToWide(key), wide, &code);
    // names is assigned only past this check, which is what keeps the caller's list intact when
    // the listing fails.
    if (!Report(static_cast<RegistryError>(code), error)) return 0;
    names = WideToUtf8(wide);
    return count;
}

size_t Win32Registry::EnumSubKeys(const std::wstring& key, std::vector<std::wstring>& names, int32_t* error) {
    Nv::UniqueHkey handle;
    LONG rc = OpenKey(key, KEY_READ, *handle.put());
    if (rc == ERROR_SUCCESS) rc = EnumNames(handle.get(), EnumSubKeyAt, kSubKeyNameCapacity, names);
    // names.size() is read only on success, because after a failed open the list still holds the
    // caller's old entries.
    return ReportSystem(rc, error) ? names.size() : 0;
}

size_t Win32Registry::EnumValueNames(const std::string& key, std::vector<std::string>& names, int32_t* error) {
    std::vector<std::wstring> wide;
    int32_t code = 0;
    const size_t count = EnumValueNames(Utf8ToWide(key), wide, &code);
    if (!Report(static_cast<RegistryError>(code), error)) return 0;
    names = WideToUtf8(wide);
    return count;
}

size_t Win32Registry::EnumValueNames(const std::wstring& key, std::vector<std::wstring>& names, int32_t* error) {
    Nv::UniqueHkey handle;
    LONG rc = OpenKey(key, KEY_READ, *handle.put());
    if (rc == ERROR_SUCCESS) rc = EnumNames(handle.get(), EnumValueAt, kValueNameCapacity, names);
    return ReportSystem(rc, error) ? names.size() : 0;
}

// ---- object state -----------------------------------------------------------

void Win32Registry::SetRootKey(HKEY key) { root = key; }

// Replaces the whole mask rather than adding to it. DeleteKey picks out just the registry view
// bits for the deletion itself; the other operations pass the full mask when opening or creating
// keys.
void Win32Registry::SetAccessFlags(REGSAM mask) { accessFlags = mask; }

// Holds the code of the latest report on this object. Nested calls report as well, so after
// CreateKeyPath it is the code of the last step that ran.
RegistryError Win32Registry::LastError() { return lastError; }
