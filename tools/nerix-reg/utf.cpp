// UTF-8 and UTF-16, as the .reg files and the store need them; see utf.h.
#include "utf.h"

namespace Nerix::Reg {

void AppendUtf8(std::string &out, char32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | point >> 6);
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | point >> 12);
        out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | point >> 18);
        out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// The length of the valid UTF-8 sequence at `at`, with its code point; 0
// when the bytes there are no such sequence (overlong forms and surrogates
// included).
size_t Utf8Sequence(const BYTE *bytes, size_t size, size_t at, char32_t &point) {
    BYTE lead = bytes[at];
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (length == 0 || at + length > size || lead > 0xF4) return 0;
    point = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        BYTE next = bytes[at + i];
        if ((next & 0xC0) != 0x80) return 0;
        point = point << 6 | (next & 0x3F);
    }
    static const char32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < Smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

// Narrow text as the store keeps it, to UTF-16. A byte that begins no valid
// UTF-8 sequence stands for the Latin-1 character of its value, so that any
// bytes convert.
std::u16string WideFromNarrow(const BYTE *bytes, size_t size) {
    std::u16string out;
    for (size_t at = 0; at < size;) {
        char32_t point = 0;
        size_t length = Utf8Sequence(bytes, size, at, point);
        if (length == 0) {
            point = bytes[at];
            length = 1;
        }
        if (point >= 0x10000) {
            point -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (point >> 10));
            out += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
        } else {
            out += static_cast<char16_t>(point);
        }
        at += length;
    }
    return out;
}

// UTF-16 to UTF-8; false at an unpaired surrogate, with `at` on it.
bool NarrowFromWide(const std::u16string &wide, std::string &out, size_t &at) {
    out.clear();
    for (at = 0; at < wide.size(); ++at) {
        char32_t unit = wide[at];
        if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < wide.size() && wide[at + 1] >= 0xDC00 &&
            wide[at + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (wide[at + 1] - 0xDC00));
            ++at;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            return false;
        } else {
            AppendUtf8(out, unit);
        }
    }
    return true;
}

}  // namespace Nerix::Reg
