// Reading and writing .reg files; see reg_file.h.
//
// Format traps handled here:
// - A version 5.00 file is UTF-16LE with a byte-order mark, but hand-written
//   files are often plain ASCII or UTF-8; the first bytes tell them apart.
//   A REGEDIT4 file is ANSI text, and its hex(1), hex(2) and hex(7) bytes are
//   narrow, not UTF-16.
// - regedit wraps long hex data after a comma with a backslash and goes on,
//   indented, on the next line.
// - A key name may hold ']' (the line's last one closes it) and '/', which is
//   part of a name and separates nothing, as on Windows.
// - Inside quotes only \\ and \" are escapes. A single backslash, as a
//   hand-written Windows path tends to have, is refused rather than guessed.
#include "reg_file.h"

#include "utf.h"

#include <cstdio>
#include <cstring>

namespace Nerix::Reg {
namespace {

constexpr const char *UnicodeHeader = "Windows Registry Editor Version 5.00";
constexpr const char *AnsiHeader = "REGEDIT4";
constexpr const char *MachineRootName = "HKEY_LOCAL_MACHINE";
constexpr const char *MachineRootShortName = "HKLM";
constexpr size_t KeyNameLimit = 255;      // characters of one key name, as on Windows
constexpr size_t ValueNameLimit = 16383;  // as on Windows
constexpr size_t LineLimit = 80;          // regedit wraps hex data to lines of this length

// Compares without regard to ASCII case, folding only a to z, so the result does not depend on the
// locale and bytes of UTF-8 sequences must match exactly.
bool SameAscii(const std::string &left, const char *right) {
    size_t length = std::strlen(right);
    if (left.size() != length) return false;
    for (size_t i = 0; i < length; ++i) {
        char a = left[i], b = right[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
        if (a != b) return false;
    }
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string TrimRight(const std::string &text) {
    size_t end = text.size();
    while (end > 0 && IsBlank(text[end - 1])) --end;
    return text.substr(0, end);
}

// Returns text.size() when nothing but blanks is left, so callers must compare the result with the
// size before they index with it.
size_t SkipBlanks(const std::string &text, size_t at) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    return at;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns an index into the UTF-16 units into a line number from 1. Only line feeds before `at`
// count, so a line feed belongs to the line it ends.
int LineAt(const std::u16string &wide, size_t at) {
    int line = 1;
    for (size_t i = 0; i < at && i < wide.size(); ++i)
        if (wide[i] == u'\n') ++line;
    return line;
}

// The file as UTF-8 text, whatever it was written in.
bool DecodeFile(const std::vector<BYTE> &file, std::string &text, RegFileProblem &problem) {
    // Picks the encoding from the first bytes, checks the whole file against it and leaves UTF-8
    // without a byte-order mark in text. The parser behind it therefore sees a single encoding,
    // whichever form the file had.
    size_t size = file.size();
    bool littleEndian = size >= 2 && file[0] == 0xFF && file[1] == 0xFE;
    bool bigEndian = size >= 2 && file[0] == 0xFE && file[1] == 0xFF;
    // A file saved as UTF-16 without its mark still begins with "W\0" or "R\0".
    bool unmarked = !littleEndian && !bigEndian && size >= 2 && file[0] != 0 && file[1] == 0;
    if (littleEndian || bigEndian || unmarked) {
        size_t start = unmarked ? 0 : 2;
        // Without its mark the rest must still pair up into two-byte units; the loop below reads
        // file[at + 1] and relies on that.
        if ((size - start) % 2 != 0) {
            problem = {1, "the file is UTF-16 but has an odd number of bytes"};
            return false;
        }
        std::u16string wide;
        for (size_t at = start; at < size; at += 2)
            wide += static_cast<char16_t>(bigEndian ? file[at] << 8 | file[at + 1] : file[at] | file[at + 1] << 8);
        size_t bad = 0;
        if (!NarrowFromWide(wide, text, bad)) {
            problem = {LineAt(wide, bad), "the text is not valid UTF-16"};
            return false;
        }
    } else {
        // Skips the three bytes of a UTF-8 mark; left in, they would stand before the header and
        // Header() would not recognise it.
        size_t start = size >= 3 && file[0] == 0xEF && file[1] == 0xBB && file[2] == 0xBF ? 3 : 0;
        int line = 1;
        // This loop only validates and counts lines for the message. Once every sequence has
        // passed, the bytes can be copied unchanged.
        for (size_t at = start; at < size;) {
            char32_t point = 0;
            size_t length = Utf8Sequence(file.data(), size, at, point);
            if (length == 0) {
                problem = {line, "the text is neither UTF-16 with a byte-order mark nor ASCII or UTF-8"};
                return false;
            }
            if (point == '\n') ++line;
            at += length;
        }
        text.assign(reinterpret_cast<const char *>(file.data()) + start, size - start);
    }
    // Both branches meet here, since U+0000 is a valid character in either encoding and has to be
    // refused separately.
    size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        int line = 1;
        for (size_t i = 0; i < nul; ++i)
            if (text[i] == '\n') ++line;
        problem = {line, "the text holds a NUL character"};
        return false;
    }
    return true;
}

// Always gives at least one line, even for an empty text, which Header() needs because it reads
// lines_[0] unchecked. A final line feed yields one more, empty line, which the parser skips.
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// ---- parsing ------------------------------------------------------------------

class Parser {
public:
    // The methods share index_, the line being read: HexBytes moves it over continuation lines, so
    // Run goes on behind them and LineNumber() follows. On bad input a method records problem_ and
    // returns false, and each caller passes that up until Run hands the problem out.
    explicit Parser(std::vector<std::string> lines) : lines_(std::move(lines)) {}

    bool Run(std::vector<RegFileKey> &keys, RegFileProblem &problem) {
        if (!Header()) return Fail(problem);
        for (index_ = 1; index_ < lines_.size(); ++index_) {
            std::string line = TrimRight(lines_[index_]);
            size_t start = SkipBlanks(line, 0);
            if (start == line.size() || line[start] == ';') continue;
            bool ok = line[start] == '[' ? KeyLine(line.substr(start))
                      : line[start] == '"' || line[start] == '@' ? ValueLine(line.substr(start))
                                                                  : Problem("not a [key], a value or a ;comment");
            if (!ok) return Fail(problem);
        }
        // The caller's keys are replaced only here, after the last line was accepted, so a file
        // with an error never delivers half of its keys.
        keys = std::move(keys_);
        return true;
    }

private:
    int LineNumber() const { return static_cast<int>(index_) + 1; }

    // Returns false so that a check can record its message and leave in one statement.
    bool Problem(const std::string &message) {
        problem_ = {LineNumber(), message};
        return false;
    }

    bool Fail(RegFileProblem &problem) const {
        problem = problem_;
        return false;
    }

    bool Header() {
        index_ = 0;
        std::string first = TrimRight(lines_[0]);
        // The encoding of the file plays no part here: the header line alone sets ansi_, and with
        // it how TypedBytes reads the text types. This header must match exactly, while REGEDIT4
        // may be in any case.
        if (first == UnicodeHeader) return true;
        if (SameAscii(first, AnsiHeader)) {
            ansi_ = true;
            return true;
        }
        return Problem(std::string("the file does not begin with \"") + UnicodeHeader + "\"");
    }

    bool KeyLine(const std::string &line) {
        // Searching from the right keeps a ']' inside a name: [HKLM\a]b] has the path "a]b". The
        // bracket found must also end the line, so nothing may follow it, not even a comment.
        size_t close = line.rfind(']');
        if (close == std::string::npos || close + 1 != line.size())
            return Problem("a key line must end with ']'");
        RegFileKey key;
        key.line = LineNumber();
        size_t at = 1;
        if (line[at] == '-') {
            key.remove = true;
            ++at;
        }
        std::string path = line.substr(at, close - at);
        size_t slash = path.find('\\');
        // Without a backslash, slash is npos and the whole path is the root. [HKLM\Software\App]
        // gives the root "HKLM" and the key path "Software\App"; the root itself is never part of
        // key.path.
        std::string root = path.substr(0, slash);
        // Only the root is tested, so that HKLM/Software gets this message instead of the one
        // about foreign roots. Behind the first backslash a '/' is accepted as part of a name.
        if (root.find('/') != std::string::npos)
            return Problem("keys are separated by backslashes; a forward slash is part of a key's name");
        if (!SameAscii(root, MachineRootName) && !SameAscii(root, MachineRootShortName))
            return Problem("only keys under HKEY_LOCAL_MACHINE can be imported, not \"" + root + "\"");
        key.path = slash == std::string::npos ? std::string() : path.substr(slash + 1);
        if (slash != std::string::npos && (key.path.empty() || key.path.back() == '\\'))
            return Problem("the key path ends with a backslash");
        // Walks the names between the backslashes. The length test catches two backslashes in a
        // row, as nothing is escaped in a key line; a bare root has no names and skips the loop.
        for (size_t start = 0; slash != std::string::npos && start <= key.path.size();) {
            size_t end = key.path.find('\\', start);
            size_t length = (end == std::string::npos ? key.path.size() : end) - start;
            if (length == 0) return Problem("the key path has an empty key name");
            // The limit counts UTF-16 units, not the UTF-8 bytes held here: a name of 200 letters
            // é takes 400 bytes but only 200 units, and passes.
            if (WideFromNarrow(reinterpret_cast<const BYTE *>(key.path.data()) + start, length).size() > KeyNameLimit)
                return Problem("a key name is longer than 255 characters");
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (key.remove && key.path.empty()) return Problem("HKEY_LOCAL_MACHINE itself cannot be deleted");
        if (KeyDepth(key.path) > KeyDepthLimit)
            return Problem("the key path is " + std::to_string(KeyDepth(key.path)) +
                           " keys deep; the registry holds keys at most " + std::to_string(KeyDepthLimit) + " deep");
        keys_.push_back(std::move(key));
        return true;
    }

    // A quoted string from `at` (on the opening quote); `at` ends behind the
    // closing quote.
    bool QuotedString(const std::string &line, size_t &at, std::string &out) {
        // Errors leave `at` inside the string, which does no harm because the callers stop at
        // once.
        out.clear();
        for (++at; at < line.size(); ++at) {
            char c = line[at];
            if (c == '"') {
                ++at;
                return true;
            }
            if (c == '\\') {
                if (at + 1 < line.size() && (line[at + 1] == '\\' || line[at + 1] == '"')) {
                    // Takes the escaped character and steps over it, so that an escaped quote does
                    // not reach the test for the closing one. "C:\\a" gives C:\a.
                    out += line[++at];
                    continue;
                }
                return Problem("a backslash in quotes must be doubled (\\\\) or stand before a quote (\\\")");
            }
            out += c;
        }
        return Problem("a quoted string has no closing quote");
    }

    bool ValueLine(const std::string &line) {
        // A value is added to the key line read last, so there must be one, and it must not be a
        // deletion.
        if (keys_.empty()) return Problem("a value before the first [key] line");
        if (keys_.back().remove) return Problem("a value under a key that is being deleted ([-key])");
        RegFileValue value;
        // Taken before the data is read: HexBytes may move on to later lines, while the value
        // keeps the number of the line that names it.
        value.line = LineNumber();
        size_t at = 0;
        // '@' leaves value.name empty, which is also how RegFileWriter::Value is given that entry.
        if (line[0] == '@') {
            ++at;
        } else if (!QuotedString(line, at, value.name)) {
            return false;
        }
        if (WideFromNarrow(reinterpret_cast<const BYTE *>(value.name.data()), value.name.size()).size() >
            ValueNameLimit)
            return Problem("a value name is longer than 16383 characters");
        at = SkipBlanks(line, at);
        if (at >= line.size() || line[at] != '=') return Problem("the value name is not followed by '='");
        at = SkipBlanks(line, at + 1);
        if (!ValueData(line, at, value)) return false;
        keys_.back().values.push_back(std::move(value));
        return true;
    }

    bool ValueData(const std::string &line, size_t at, RegFileValue &value) {
        std::string rest = line.substr(at);
        // Only the bare '-' deletes a value; "-" in quotes is an ordinary string of one character.
        if (rest == "-") {
            value.remove = true;
            return true;
        }
        if (!rest.empty() && rest[0] == '"') {
            size_t end = 0;
            std::string text;
            if (!QuotedString(rest, end, text)) return false;
            // QuotedString left `end` behind the closing quote, and only blanks may follow there.
            if (SkipBlanks(rest, end) != rest.size()) return Problem("text after the closing quote");
            value.type = REG_SZ;
            value.data.assign(text.begin(), text.end());
            value.data.push_back(0);  // stored with its terminator, as Windows stores a string
            return true;
        }
        size_t colon = rest.find(':');
        std::string kind = TrimRight(rest.substr(0, colon == std::string::npos ? 0 : colon));
        if (colon == std::string::npos) return Problem("the data is not \"text\", dword:, hex: or hex(N):");
        std::string data = rest.substr(colon + 1);
        if (SameAscii(kind, "dword")) return Dword(TrimRight(data), value);
        if (SameAscii(kind, "hex")) {
            value.type = REG_BINARY;
            return HexBytes(data, value.data);
        }
        // The 5 characters are "hex(" and ")", so "hex(7)" has length 6 and leaves the number "7".
        // An empty "hex()" fails the length test and ends in the general message below.
        if (kind.size() > 5 && SameAscii(kind.substr(0, 4), "hex(") && kind.back() == ')') {
            std::string number = kind.substr(4, kind.size() - 5);
            // Eight hexadecimal digits fill the 32 bits of a DWORD, so the shifts below cannot
            // push any digit out.
            if (number.empty() || number.size() > 8) return Problem("hex(N) needs a hexadecimal type number N");
            DWORD type = 0;
            for (char c : number) {
                if (HexDigit(c) < 0) return Problem("hex(N) needs a hexadecimal type number N");
                // The number is hexadecimal, as in the format string the writer uses: hex(10)
                // means type 16.
                type = type << 4 | static_cast<DWORD>(HexDigit(c));
            }
            value.type = type;
            std::vector<BYTE> bytes;
            if (!HexBytes(data, bytes)) return false;
            return TypedBytes(bytes, value);
        }
        return Problem("the data is not \"text\", dword:, hex: or hex(N):");
    }

    bool Dword(const std::string &digits, RegFileValue &value) {
        if (digits.empty() || digits.size() > 8) return Problem("dword: needs one to eight hexadecimal digits");
        uint32_t number = 0;
        for (char c : digits) {
            if (HexDigit(c) < 0) return Problem("dword: needs one to eight hexadecimal digits");
            number = number << 4 | static_cast<uint32_t>(HexDigit(c));
        }
        value.type = REG_DWORD;
        // Stored with the lowest byte first, whatever the host's byte order: dword:1f becomes 1F
        // 00 00 00.
        value.data = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                      static_cast<BYTE>(number >> 24)};
        return true;
    }

    // Comma-separated bytes, going on on the next line after a trailing
    // backslash; the problem is named on the line where it is.
    bool HexBytes(std::string data, std::vector<BYTE> &bytes) {
        // Each pass of the outer loop reads one physical line, while the inner loop alternates
        // between a byte and a comma. Empty data is accepted, so "hex:" alone gives a value of no
        // bytes.
        bytes.clear();
        for (;;) {
            data = TrimRight(data);
            bool continues = !data.empty() && data.back() == '\\';
            if (continues) data.pop_back();
            size_t at = SkipBlanks(data, 0);
            bool expectByte = true;  // at the start, or after a comma
            while (at < data.size()) {
                if (!expectByte) {
                    if (data[at] != ',') return Problem("hex data must be bytes separated by commas");
                    expectByte = true;
                    at = SkipBlanks(data, at + 1);
                    continue;
                }
                int high = HexDigit(data[at]);
                if (high < 0) return Problem("hex data must be bytes separated by commas");
                int byte = high;
                // A second digit is optional: "a,0b" gives 0A and 0B. The increment leaves `at` on
                // the last digit used, and the step below moves past it in either case.
                if (at + 1 < data.size() && HexDigit(data[at + 1]) >= 0) byte = byte << 4 | HexDigit(data[++at]);
                bytes.push_back(static_cast<BYTE>(byte));
                expectByte = false;
                at = SkipBlanks(data, at + 1);
            }
            // A comma is left over only where the data goes on.
            if (expectByte && !bytes.empty() && !continues) return Problem("hex data ends with a comma");
            if (!expectByte && continues) return Problem("a backslash that continues hex data must follow a comma");
            if (!continues) return true;
            if (index_ + 1 >= lines_.size() || SkipBlanks(lines_[index_ + 1], 0) == TrimRight(lines_[index_ + 1]).size())
                return Problem("a trailing backslash is followed by no more hex data");
            // Moving index_ along with the data makes Problem() name the continuation line, and
            // keeps Run from reading that line again as an entry of its own.
            data = lines_[++index_];
        }
    }

    // The bytes of hex(N): UTF-16LE text in a version 5.00 file for the text
    // types, kept as narrow text; anything else as it stands.
    bool TypedBytes(const std::vector<BYTE> &bytes, RegFileValue &value) {
        // Types other than these three keep their bytes unchanged, and so do these in a REGEDIT4
        // file, where the bytes are narrow already.
        bool text = value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ;
        if (!text || ansi_) {
            value.data = bytes;
            return true;
        }
        if (bytes.size() % 2 != 0) return Problem("the UTF-16 text of hex(N) has an odd number of bytes");
        std::u16string wide;
        // The low byte comes first: 41 00 becomes the unit 0x0041, the letter A.
        for (size_t i = 0; i < bytes.size(); i += 2) wide += static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        std::string narrow;
        size_t bad = 0;
        if (!NarrowFromWide(wide, narrow, bad)) return Problem("the UTF-16 text of hex(N) is not valid");
        // No terminator is added here, unlike for a quoted string: the bytes of hex(N) have to
        // bring their own.
        value.data.assign(narrow.begin(), narrow.end());
        return true;
    }

    std::vector<std::string> lines_;
    size_t index_ = 0;
    bool ansi_ = false;
    std::vector<RegFileKey> keys_;
    RegFileProblem problem_;
};

// "text" with \ and " escaped, or false when the value is no string that a
// quoted form gives back exactly: one terminating NUL, no other, no line
// break.
bool QuotedForm(const std::vector<BYTE> &data, std::string &quoted) {
    // The last byte must be the terminator, which the reader adds again by itself; the loop below
    // leaves it out. The bytes 41 00 give "A", and a lone 00 gives an empty pair of quotes.
    if (data.empty() || data.back() != 0) return false;
    quoted = "\"";
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        char c = static_cast<char>(data[i]);
        // A line break would split the entry, and the quoted form has no escape for it or for a
        // NUL. Such a string is written as hex(1) instead.
        if (c == '\0' || c == '\r' || c == '\n') return false;
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return true;
}

// The counterpart of QuotedString: the two characters escaped here are exactly the ones it accepts
// behind a backslash.
std::string Quoted(const std::string &name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

bool ParseRegFile(const std::vector<BYTE> &file, std::vector<RegFileKey> &keys, RegFileProblem &problem) {
    // Checked before decoding, which builds further copies of the content.
    if (file.size() > ImportFileLimit) {
        problem = {1, "the file is larger than " + std::to_string(ImportFileLimit / (1024 * 1024)) + " MiB"};
        return false;
    }
    std::string text;
    if (!DecodeFile(file, text, problem)) return false;
    std::vector<std::string> lines = SplitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        // The length is that of one physical line in UTF-8 bytes, before wrapped hex data is
        // joined, so a long value is accepted when it is wrapped.
        if (lines[i].size() <= ImportLineLimit) continue;
        problem = {static_cast<int>(i) + 1,
                   "the line is longer than " + std::to_string(ImportLineLimit / (1024 * 1024)) + " MiB"};
        return false;
    }
    return Parser(std::move(lines)).Run(keys, problem);
}

// The root does not count: an empty path has depth 0, "Software" 1 and "Software\App" 2.
size_t KeyDepth(const std::string &path) {
    if (path.empty()) return 0;
    size_t depth = 1;
    for (char c : path) depth += c == '\\' ? 1 : 0;
    return depth;
}

// An entry ends at the line break, and neither a key line nor a quoted name has an escape for one,
// so such a name cannot be written.
bool FitsRegFile(const std::string &name) { return name.find_first_of("\r\n") == std::string::npos; }

RegFileWriter::RegFileWriter() {
    Line(UnicodeHeader);
}

void RegFileWriter::Line(const std::string &text) { text_ += text + "\r\n"; }

void RegFileWriter::Key(const std::string &keyName) {
    // The empty line sets each key apart, the first one from the header. The name goes out
    // unescaped, because KeyLine takes all up to the last ']' as it stands.
    Line("");
    Line("[" + keyName + "]");
}

// Tries the readable forms first and falls back to hex, with the type number wherever the form
// alone does not tell the type.
void RegFileWriter::Value(const std::string &name, DWORD type, const std::vector<BYTE> &data) {
    std::string prefix = (name.empty() ? std::string("@") : Quoted(name)) + "=";
    std::string quoted;
    if (type == REG_SZ && QuotedForm(data, quoted)) {
        Line(prefix + quoted);
        return;
    }
    // A REG_DWORD of another size cannot be written as dword: and falls through to hex(4), which
    // keeps its bytes as they are.
    if (type == REG_DWORD && data.size() == 4) {
        char digits[16];
        // The highest byte is printed first, the reverse of the stored order: 78 56 34 12 gives
        // dword:12345678.
        std::snprintf(digits, sizeof digits, "dword:%02x%02x%02x%02x", data[3], data[2], data[1], data[0]);
        Line(prefix + digits);
        return;
    }
    if (type == REG_BINARY) {
        HexValue(prefix + "hex:", data);
        return;
    }
    char kind[24];
    std::snprintf(kind, sizeof kind, "hex(%x):", static_cast<unsigned>(type));
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        // The header announces version 5.00, so the text types must be written as UTF-16LE;
        // TypedBytes turns them back into narrow text.
        std::u16string wide = WideFromNarrow(data.data(), data.size());
        std::vector<BYTE> bytes;
        for (char16_t unit : wide) {
            bytes.push_back(static_cast<BYTE>(unit));
            bytes.push_back(static_cast<BYTE>(unit >> 8));
        }
        HexValue(prefix + kind, bytes);
        return;
    }
    HexValue(prefix + kind, data);
}

// As regedit wraps it: no line longer than 80 characters, each broken one
// ending in ",\" and the next indented by two blanks.
void RegFileWriter::HexValue(const std::string &prefix, const std::vector<BYTE> &bytes) {
    std::string line = prefix;
    // Set by the first byte and never cleared. It keeps that byte on the line of the prefix even
    // when a long name has used up the width, so that no line breaks right behind the colon.
    bool lineHasBytes = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, i + 1 < bytes.size() ? "%02x," : "%02x", bytes[i]);
        // The 1 leaves room for the backslash. After the prefix "@=hex:" 24 bytes fit, as 6 + 72 +
        // 1 is 79; a continuation line takes 25, as 2 + 75 + 1 is 78.
        if (lineHasBytes && line.size() + std::strlen(pair) + 1 > LineLimit) {
            Line(line + "\\");
            line = "  ";
        }
        line += pair;
        lineHasBytes = true;
    }
    Line(line);
}

std::vector<BYTE> RegFileWriter::Utf16Bytes() const {
    // The mark FF FE is what DecodeFile recognises as little-endian, so the units below must go
    // out with the low byte first.
    std::vector<BYTE> bytes = {0xFF, 0xFE};
    std::u16string wide = WideFromNarrow(reinterpret_cast<const BYTE *>(text_.data()), text_.size());
    for (char16_t unit : wide) {
        bytes.push_back(static_cast<BYTE>(unit));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    // reg.exe ends the file with an empty line.
    bytes.push_back('\r');
    bytes.push_back(0);
    bytes.push_back('\n');
    bytes.push_back(0);
    return bytes;
}

}  // namespace Nerix::Reg
