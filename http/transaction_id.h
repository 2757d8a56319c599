#pragma once
// Random transaction identifiers for the "X-Transaction" header.

#include <string>

namespace Nv::Http {

// Source of 32 random bits, as rand_s: 0 on success.
using RandomSource = int (*)(unsigned int* value);

// "0000-" and 16 lowercase hexadecimal digits from two calls of random; a call
// that fails gives eight zeros. Empty only when formatting fails.
std::wstring MakeTransactionId(RandomSource random);
std::wstring MakeTransactionId();  // from rand_s

}  // namespace Nv::Http
