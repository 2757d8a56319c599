#pragma once
// What of a service's response body may go into a log record.
//
// A service (or anything between it and us) may echo the request in its
// answer: the request line carries the query token, the headers carry the
// header secret. A body may also hold CR/LF, which would start a forged
// record, and may be large enough to push the whole history out of the
// rotated files. So before a body is logged:
// - every occurrence of a secret (the service information's header and query
//   values) is replaced by kRedactedMark, also where it appears %XX-escaped
//   in whole or in part (as in an echoed request line); overlapping or
//   adjacent occurrences become one mark;
// - CR, LF and TAB become \r, \n, \t; other C0 controls, DEL and the C1
//   controls (U+0080..U+009F as UTF-8) become \xHH or \u00HH; everything
//   else (UTF-8 included, valid or not) stays as it is;
// - the result is cut at kExcerptLimit bytes, never inside an escape, a mark
//   or a UTF-8 sequence, and a cut excerpt ends with a note of the body's
//   full length.
// A body of at most kExcerptLimit bytes without secrets or controls comes out
// unchanged.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Nv::Registration {

inline constexpr size_t kExcerptLimit = 1024;
inline constexpr char kRedactedMark[] = "[redacted]";

// secrets: UTF-8 texts; empty ones are ignored.
std::string ResponseExcerpt(std::string_view body, const std::vector<std::string>& secrets);

}  // namespace Nv::Registration
