#pragma once
// Win32Registry: a typed front for the Windows registry.
//
// One object stands for one root key (not owned, never closed) and one set of
// extra access bits that are or'ed into every key opening and creation (e.g.
// KEY_WOW64_32KEY for the 32-bit view). Every operation takes a key path below
// the root, opens that key for just that operation with the narrowest access it
// needs and closes it before returning; no handle is kept between calls.
//
// Results: bool operations return true exactly when the code is
// RegistryError::Ok. The last argument of every reading, writing and deleting
// operation is an optional int32_t* that receives the RegistryError code; the
// same code is also stored as LastError(). Both are written on every return,
// success included. SetRootKey, SetAccessFlags and LastError leave the code
// alone.
//
// The UTF-16 forms do the work. The UTF-8 forms convert their text with
// Utf8ToWide/WideToUtf8 and call the UTF-16 form through the virtual table, so
// overriding a UTF-16 form in a derived class changes its UTF-8 forms too.
//
// Threads: no lock is taken. One object must not be used by two threads at
// once (LastError is a plain field); distinct objects may.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/multi_string.h"

enum class RegistryError : int32_t {
    Ok = 0,
    NotFound = 1,         // ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND
    WrongType = 2,        // the value exists with a type this operation does not read
    Failed = 3,           // any other system error
    AccessDenied = 5,     // ERROR_ACCESS_DENIED
    InvalidArgument = 6,  // ERROR_INVALID_PARAMETER, or an argument the wrapper rejected
};

namespace Nv::Registry {

// The one mapping from a Windows error code to a RegistryError.
RegistryError RegistryErrorFromSystem(LONG systemError);

}  // namespace Nv::Registry

class Win32Registry {
public:
    explicit Win32Registry(HKEY rootKey) : root(rootKey) {}
    virtual ~Win32Registry() = default;

    // Value type (REG_SZ, REG_DWORD, ...), 0 on failure. Reads no data.
    virtual DWORD GetValueType(const std::string& key, const std::string& name, int32_t* error = nullptr);
    virtual DWORD GetValueType(const std::wstring& key, const std::wstring& name, int32_t* error = nullptr);

    // REG_SZ or REG_EXPAND_SZ (not expanded). One trailing NUL of the stored
    // data is removed; data stored without one is returned in full. On any
    // failure text is "" (WrongType for other types).
    virtual bool GetString(const std::string& key, const std::string& name, std::string& text,
                           int32_t* error = nullptr);
    virtual bool GetString(const std::wstring& key, const std::wstring& name, std::string& text,
                           int32_t* error = nullptr);
    virtual bool GetString(const std::string& key, const std::string& name, std::wstring& text,
                           int32_t* error = nullptr);
    virtual bool GetString(const std::wstring& key, const std::wstring& name, std::wstring& text,
                           int32_t* error = nullptr);

    // Writes REG_SZ with its terminating NUL. The key must exist.
    virtual bool SetString(const std::string& key, const std::string& name, const std::string& text,
                           int32_t* error = nullptr);
    virtual bool SetString(const std::wstring& key, const std::wstring& name, const std::string& text,
                           int32_t* error = nullptr);
    virtual bool SetString(const std::string& key, const std::string& name, const std::wstring& text,
                           int32_t* error = nullptr);
    virtual bool SetString(const std::wstring& key, const std::wstring& name, const std::wstring& text,
                           int32_t* error = nullptr);

    // REG_DWORD (REG_QWORD) of exactly 4 (8) bytes; a REG_NONE value of that
    // size is read as well. Shorter data is WrongType, longer data Failed. On
    // any failure value is left as it was.
    virtual bool GetDword(const std::string& key, const std::string& name, uint32_t& value, int32_t* error = nullptr);
    virtual bool GetDword(const std::wstring& key, const std::wstring& name, uint32_t& value, int32_t* error = nullptr);
    virtual bool SetDword(const std::string& key, const std::string& name, uint32_t value, int32_t* error = nullptr);
    virtual bool SetDword(const std::wstring& key, const std::wstring& name, uint32_t value, int32_t* error = nullptr);
    virtual bool GetQword(const std::string& key, const std::string& name, uint64_t& value, int32_t* error = nullptr);
    virtual bool GetQword(const std::wstring& key, const std::wstring& name, uint64_t& value, int32_t* error = nullptr);
    virtual bool SetQword(const std::string& key, const std::string& name, uint64_t value, int32_t* error = nullptr);
    virtual bool SetQword(const std::wstring& key, const std::wstring& name, uint64_t value, int32_t* error = nullptr);

    // REG_MULTI_SZ, split with SplitMultiString. UTF-16 form: strings is left
    // as it was on failure and when the value is empty (0 bytes). UTF-8 form:
    // strings is always replaced (empty after a failure or an empty value).
    virtual bool GetMultiString(const std::string& key, const std::string& name, std::vector<std::string>& strings,
                                int32_t* error = nullptr);
    virtual bool GetMultiString(const std::wstring& key, const std::wstring& name, std::vector<std::wstring>& strings,
                                int32_t* error = nullptr);
    // An empty string in the list gives InvalidArgument and writes nothing.
    virtual bool SetMultiString(const std::string& key, const std::string& name,
                                const std::vector<std::string>& strings, int32_t* error = nullptr);
    virtual bool SetMultiString(const std::wstring& key, const std::wstring& name,
                                const std::vector<std::wstring>& strings, int32_t* error = nullptr);

    // REG_BINARY only; other types give WrongType with bytes untouched.
    virtual bool GetBinary(const std::string& key, const std::string& name, std::vector<uint8_t>& bytes,
                           int32_t* error = nullptr);
    virtual bool GetBinary(const std::wstring& key, const std::wstring& name, std::vector<uint8_t>& bytes,
                           int32_t* error = nullptr);
    virtual bool SetBinary(const std::string& key, const std::string& name, const std::vector<uint8_t>& bytes,
                           int32_t* error = nullptr);
    virtual bool SetBinary(const std::wstring& key, const std::wstring& name, const std::vector<uint8_t>& bytes,
                           int32_t* error = nullptr);

    virtual bool DeleteValue(const std::string& key, const std::string& name, int32_t* error = nullptr);
    virtual bool DeleteValue(const std::wstring& key, const std::wstring& name, int32_t* error = nullptr);

    virtual bool KeyExists(const std::string& key, int32_t* error = nullptr);
    virtual bool KeyExists(const std::wstring& key, int32_t* error = nullptr);
    // KeyExists(key + "\" + name).
    virtual bool SubKeyExists(const std::string& key, const std::string& name, int32_t* error = nullptr);
    virtual bool SubKeyExists(const std::wstring& key, const std::wstring& name, int32_t* error = nullptr);

    // Creates key\name (an existing key counts as success); the key above it
    // need not exist. options go to RegCreateKeyExW (REG_OPTION_VOLATILE, ...);
    // pass them as a typed value, a literal 0 is ambiguous with the error pointer.
    virtual bool CreateKey(const std::string& key, const std::string& name, int32_t* error = nullptr);
    virtual bool CreateKey(const std::wstring& key, const std::wstring& name, int32_t* error = nullptr);
    virtual bool CreateKey(const std::string& key, const std::string& name, uint32_t options, int32_t* error = nullptr);
    virtual bool CreateKey(const std::wstring& key, const std::wstring& name, uint32_t options,
                           int32_t* error = nullptr);

    // Deletes key\name, which must have no subkeys.
    virtual bool DeleteKey(const std::string& key, const std::string& name, int32_t* error = nullptr);
    virtual bool DeleteKey(const std::wstring& key, const std::wstring& name, int32_t* error = nullptr);
    // DeleteKey on the path split at its last backslash; a path without one
    // gives InvalidArgument.
    virtual bool DeleteKeyPath(const std::string& path, int32_t* error = nullptr);
    virtual bool DeleteKeyPath(const std::wstring& path, int32_t* error = nullptr);
    // Creates every key of the path below its first component (which the
    // system creates along with the first key below it). A path of one
    // component succeeds and creates nothing.
    virtual bool CreateKeyPath(const std::string& path, int32_t* error = nullptr);
    virtual bool CreateKeyPath(const std::wstring& path, int32_t* error = nullptr);
    // Deletes key\name with all its subkeys and values.
    virtual bool DeleteTree(const std::string& key, const std::string& name, int32_t* error = nullptr);
    virtual bool DeleteTree(const std::wstring& key, const std::wstring& name, int32_t* error = nullptr);

    // Names of the subkeys (values) of key, in the system's order; returns the
    // count. On failure returns 0: the UTF-16 forms leave names as they were if
    // the key cannot be opened and empty it if the enumeration fails midway;
    // the UTF-8 forms leave names untouched on any failure.
    virtual size_t EnumSubKeys(const std::string& key, std::vector<std::string>& names, int32_t* error = nullptr);
    virtual size_t EnumSubKeys(const std::wstring& key, std::vector<std::wstring>& names, int32_t* error = nullptr);
    virtual size_t EnumValueNames(const std::string& key, std::vector<std::string>& names, int32_t* error = nullptr);
    virtual size_t EnumValueNames(const std::wstring& key, std::vector<std::wstring>& names, int32_t* error = nullptr);

    virtual void SetRootKey(HKEY key);
    virtual void SetAccessFlags(REGSAM mask);
    virtual RegistryError LastError();

    // Raw data and type of any value. On failure type is not written.
    virtual bool GetValue(const std::string& key, const std::string& name, std::vector<uint8_t>& bytes, DWORD& type,
                          int32_t* error = nullptr);
    virtual bool GetValue(const std::wstring& key, const std::wstring& name, std::vector<uint8_t>& bytes, DWORD& type,
                          int32_t* error = nullptr);

private:
    // Stores code in lastError and *error; returns code == Ok.
    bool Report(RegistryError code, int32_t* error);
    bool ReportSystem(LONG systemError, int32_t* error);
    // RegOpenKeyExW below root with access | accessFlags; 0 or a system error.
    LONG OpenKey(const std::wstring& key, REGSAM access, HKEY& handle) const;
    // Opens key for KEY_SET_VALUE and creates or replaces the value.
    bool WriteValue(const std::wstring& key, const std::wstring& name, DWORD type, const void* data, DWORD size,
                    int32_t* error);
    // GetDword and GetQword.
    template <typename Number>
    bool ReadNumber(const std::wstring& key, const std::wstring& name, DWORD type, Number& value, int32_t* error);

    HKEY root;
    REGSAM accessFlags = 0;
    RegistryError lastError = RegistryError::Ok;
};
