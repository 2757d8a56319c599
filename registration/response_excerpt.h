#pragma once
// What of a service's response body may go into a log record.
//
// A service (or anything between it and us) may echo the request in its
// answer: the request line carries the query token, the headers carry the
// header secret, and the echo may come back in any form a peer writes text
// in (registration/echo_forms.h: %XX nested or not, '+' for a blank, JSON
// and HTML escapes, cut short). A body may also hold CR/LF or the Unicode
// line and paragraph separators, which would start a forged record for a
// reader that splits lines either way, bidirectional controls that reorder
// what a reader sees, and may be large enough to push the whole history out
// of the rotated files. So before a body is logged:
// - only the window that can be logged is looked at: the first kExcerptLimit
//   bytes, and kExcerptLookahead bytes more to recognise a secret that
//   straddles the cut;
// - in every reading of the window, whatever equals a secret (the service
//   information's header and query values, or any of their own readings) or
//   a run of kSecretRunLength or more of its bytes is masked in the original
//   text with kRedactedMark; a secret shorter than that is masked where it
//   appears whole. A mark covers whole characters and whole escapes (as any
//   reading took them), and overlapping or adjacent marks become one; the
//   result is then read again, since the bytes on either side of a mark may
//   read as a secret together, until nothing more is masked (the marks
//   themselves read as no secret: a secret may hold a part of the mark);
// - CR, LF and TAB become \r, \n, \t; other C0 controls and DEL become \xHH;
//   the C1 controls (U+0080..U+009F), U+2028, U+2029 and the bidirectional
//   controls U+202A..U+202E and U+2066..U+2069 become \uHHHH; everything else
//   (UTF-8 included, valid or not) stays as it is;
// - the result is cut at kExcerptLimit bytes, never inside an escape, a mark
//   or a UTF-8 sequence, and a cut excerpt ends with a note of the body's
//   full length.
// A body of at most kExcerptLimit bytes without secrets or controls comes out
// unchanged.
//
// The cost is linear in the window and in the secrets' total length, not in
// the body. Pure functions over bytes: no platform calls, any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Nv::Registration {

inline constexpr size_t kExcerptLimit = 1024;
// Room for a run of kSecretRunLength characters in the most nested forms
// (a 4-byte character as a double %-encoded HTML reference is ~30 bytes).
inline constexpr size_t kExcerptLookahead = 512;
inline constexpr size_t kSecretRunLength = 8;
inline constexpr char kRedactedMark[] = "[redacted]";

// secrets: UTF-8 texts; empty ones are ignored.
std::string ResponseExcerpt(std::string_view body, const std::vector<std::string>& secrets);

// The same masking and escaping over the whole of a short text of our own
// that carries a peer's words (the origin of a refused redirect), uncut.
std::string MaskedText(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace Nv::Registration
