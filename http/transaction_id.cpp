/*
 * Formats two random 32-bit draws into one identifier of fixed length.
 */
#include "http/transaction_id.h"

#include <cstdlib>
#include <cwchar>

namespace Nv::Http {

std::wstring MakeTransactionId(RandomSource random) {
    unsigned int a = 0;
    unsigned int b = 0;
    if (random(&a) != 0) a = 0;
    if (random(&b) != 0) b = 0;
    // Four zeros, the dash and twice eight digits make 21 characters; the 22nd is the terminator.
    wchar_t text[22];
    const int written = std::swprintf(text, 22, L"0000-%08x%08x", a, b);
    if (written != 21) return {};
    return std::wstring(text, 21);
}

std::wstring MakeTransactionId() {
    return MakeTransactionId([](unsigned int* value) -> int { return rand_s(value); });
}

}  // namespace Nv::Http
