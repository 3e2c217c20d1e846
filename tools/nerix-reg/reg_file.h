// The .reg text format that Windows' regedit and reg.exe write and read:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\Velmora\Nerix]
//   @="default text"
//   "arg.1"="-dNOPAUSE"
//   "EnableLogging"=dword:00000001
//   "other"=hex(b):01,00,00,00,00,00,00,00
//
// Windows keeps text as UTF-16; the store of the Linux build keeps the
// narrow strings the ANSI calls pass, which on Linux are UTF-8. Text moves
// between the two here: quoted strings, and the bytes of hex(1), hex(2) and
// hex(7), which a version 5.00 file holds as UTF-16LE.
#ifndef NERIX_REG_REG_FILE_H
#define NERIX_REG_REG_FILE_H

#include <windows.h>

#include <string>
#include <vector>

namespace Nerix::Reg {

// What an import takes: a file larger than this, or a line longer, is
// refused before anything is changed (a device such as /dev/zero, or a
// file of one endless line, would otherwise be read until memory runs out).
constexpr size_t ImportFileLimit = 32 * 1024 * 1024;
constexpr size_t ImportLineLimit = 1024 * 1024;
// Windows keeps keys at most 512 levels deep below a root.
constexpr size_t KeyDepthLimit = 512;

// The number of key names in a path below the root ("A\\B" is 2; "" is 0).
size_t KeyDepth(const std::string &path);

// One "name"=data line (the name is empty for @, the default value).
struct RegFileValue {
    int line = 0;
    std::string name;
    bool remove = false;  // "name"=-
    DWORD type = REG_NONE;
    std::vector<BYTE> data;  // as the store keeps it
};

// One [key] line and the values below it.
struct RegFileKey {
    int line = 0;
    std::string path;     // below HKEY_LOCAL_MACHINE; empty for the root
    bool remove = false;  // [-key]: the key with all below it
    std::vector<RegFileValue> values;
};

struct RegFileProblem {
    int line = 0;  // 1 for the first line of the file
    std::string message;
};

// Reads a whole file: UTF-16 with a byte-order mark as Windows writes it,
// or ASCII / UTF-8 (with or without a mark). False with the first problem
// and the line it is on; nothing is kept of a file that has one.
bool ParseRegFile(const std::vector<BYTE> &file, std::vector<RegFileKey> &keys, RegFileProblem &problem);

// Whether a file can carry this key path or value name: one with a line
// break in it would break the file's lines.
bool FitsRegFile(const std::string &name);

// Builds a version 5.00 file the way reg.exe export does: CRLF lines, and
// UTF-16LE with a byte-order mark from Utf16Bytes().
class RegFileWriter {
public:
    RegFileWriter();
    // keyName as it is to appear, the root spelt out.
    void Key(const std::string &keyName);
    void Value(const std::string &name, DWORD type, const std::vector<BYTE> &data);
    std::vector<BYTE> Utf16Bytes() const;

private:
    void Line(const std::string &text);
    void HexValue(const std::string &prefix, const std::vector<BYTE> &bytes);

    std::string text_;  // UTF-8
};

}  // namespace Nerix::Reg

#endif
