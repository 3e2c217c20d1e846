/*
 * Tells PostScript, EPS, MS-DOS EPS and PDF apart from bytes the caller already holds, and digs
 * two facts out of EPS data: where the PostScript section lies and how large the drawing is.
 * KindOf decides first; for a DosEps result, ReadDosEpsHeader reads the section from those same
 * first bytes. FindBoundingBox needs text that begins at the PostScript header, since it stops at
 * a line without a leading percent sign. Nothing is kept between calls.
 */
#include "document_kind.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Nerix::Render {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Built byte by byte, so neither the machine's byte order nor the pointer's alignment matters: C5
// D0 D3 C6 gives 0xc6d3d0c5. The casts come before the shifts because a high byte of 0x80 or more,
// shifted by 24, would not fit an int.
uint32_t LittleEndian32(const unsigned char *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Four numbers and nothing else but blanks, as the interpreter's parser takes them.
bool ParseBox(std::string_view line, BoundingBox *box) {
    // strtod needs a terminating zero, which a view into the document does not have.
    std::string text(line);
    const char *at = text.c_str();
    double values[4];
    for (double &value : values) {
        char *end = nullptr;
        value = std::strtod(at, &end);
        // No number was found here, as with "(atend)", so the line is refused.
        if (end == at) return false;
        at = end;
    }
    while (*at == ' ' || *at == '\t' || *at == '\r') ++at;
    if (*at != '\0') return false;
    *box = {values[0], values[1], values[2], values[3]};
    return box->Width() > 0 && box->Height() > 0;
}

}  // namespace

DocumentKind KindOf(const unsigned char *head, size_t length) {
    std::string_view text(reinterpret_cast<const char *>(head), length);
    if (length >= 4 && LittleEndian32(head) == 0xc6d3d0c5u) return DocumentKind::DosEps;
    // The PDF header may follow some bytes of junk, within the first
    // kilobyte as the interpreter allows, but never a PostScript header: a
    // PostScript program may well mention "%PDF-" in its first lines.
    std::string_view allowance = text.substr(0, 1024);
    // With "%!" at byte 0 and "%PDF-" at byte 40, the PostScript header comes first and the
    // document is not taken for a PDF.
    size_t pdfHeader = allowance.find("%PDF-"), postScriptHeader = allowance.find("%!");
    if (pdfHeader != std::string_view::npos && pdfHeader + 5 <= allowance.size() &&
        (postScriptHeader == std::string_view::npos || pdfHeader < postScriptHeader))
        return DocumentKind::Pdf;
    if (StartsWith(text, "%!PS-Adobe-")) {
        std::string_view firstLine = text.substr(0, text.find_first_of("\r\n"));
        if (firstLine.find("EPSF") != std::string_view::npos) return DocumentKind::Eps;
    }
    // Whatever is not recognized, empty input included, counts as PostScript.
    return DocumentKind::PostScript;
}

const char *KindName(DocumentKind kind) {
    switch (kind) {
        case DocumentKind::PostScript: return "PostScript";
        case DocumentKind::Eps: return "EPS";
        case DocumentKind::DosEps: return "MS-DOS EPS";
        case DocumentKind::Pdf: return "PDF";
    }
    return "?";
}

bool ReadDosEpsHeader(const unsigned char *head, size_t length, DosEpsSection *section) {
    if (length < DosEpsHeaderSize || LittleEndian32(head) != 0xc6d3d0c5u) return false;
    section->offset = LittleEndian32(head + 4);
    section->length = LittleEndian32(head + 8);
    // An offset below 30 would point into the header itself.
    return section->offset >= DosEpsHeaderSize && section->length > 0;
}

bool FindBoundingBox(const char *data, size_t length, BoundingBox *box) {
    std::string_view text(data, length);
    bool found = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!StartsWith(line, "%")) break;  // the header comments end with the first line that is not one
        if (StartsWith(line, "%%EndComments") || StartsWith(line, "%%BeginProlog") || StartsWith(line, "%%BeginSetup"))
            break;
        BoundingBox candidate;
        if (StartsWith(line, "%%HiResBoundingBox:")) {
            // The high-resolution box wins at once, even over a %%BoundingBox already stored; one
            // that does not parse is passed over and the search goes on.
            if (ParseBox(line.substr(19), &candidate)) return *box = candidate, true;
        } else if (!found && StartsWith(line, "%%BoundingBox:")) {
            if (ParseBox(line.substr(14), &candidate)) {
                *box = candidate;
                found = true;
            }
        }
    }
    return found;
}

}  // namespace Nerix::Render
