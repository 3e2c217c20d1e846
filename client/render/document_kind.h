// What a document is, told from its first bytes (as the interpreter itself
// tells them), and an EPS file's bounding box from its header comments.
#ifndef NERIX_RENDER_DOCUMENT_KIND_H
#define NERIX_RENDER_DOCUMENT_KIND_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Nerix::Render {

enum class DocumentKind { PostScript, Eps, DosEps, Pdf };

DocumentKind KindOf(const unsigned char *head, size_t length);
const char *KindName(DocumentKind kind);

// Where the PostScript section lies in an MS-DOS EPS file (little-endian
// offsets in its 30-byte header).
struct DosEpsSection {
    uint32_t offset = 0;
    uint32_t length = 0;
};
bool ReadDosEpsHeader(const unsigned char *head, size_t length, DosEpsSection *section);
constexpr size_t DosEpsHeaderSize = 30;

// The box the interpreter's EPS handling uses: %%HiResBoundingBox when the
// header comments have one, else %%BoundingBox.
struct BoundingBox {
    double llx = 0, lly = 0, urx = 0, ury = 0;
    double Width() const { return urx - llx; }
    double Height() const { return ury - lly; }
};
bool FindBoundingBox(const char *text, size_t length, BoundingBox *box);

}  // namespace Nerix::Render

#endif
