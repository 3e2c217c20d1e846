// Text between the store's narrow strings (UTF-8 on Linux, whatever bytes the
// ANSI calls were given) and the UTF-16 of a version 5.00 .reg file.
#ifndef NERIX_REG_UTF_H
#define NERIX_REG_UTF_H

#include <windows.h>

#include <cstddef>
#include <string>

namespace Nerix::Reg {

// Appends `point` (a valid code point) to `out` as UTF-8.
void AppendUtf8(std::string &out, char32_t point);

// The length of the valid UTF-8 sequence at `at`, with its code point; 0
// when the bytes there are no such sequence (overlong forms and surrogates
// included).
size_t Utf8Sequence(const BYTE *bytes, size_t size, size_t at, char32_t &point);

// Narrow text as the store keeps it, to UTF-16. A byte that begins no valid
// UTF-8 sequence stands for the Latin-1 character of its value, so that any
// bytes convert.
std::u16string WideFromNarrow(const BYTE *bytes, size_t size);

// UTF-16 to UTF-8; false at an unpaired surrogate, with `at` on it.
bool NarrowFromWide(const std::u16string &wide, std::string &out, size_t &at);

}  // namespace Nerix::Reg

#endif
