// Whether a PDF is encrypted, told by the file itself: the interpreter says
// so only in its text, as one failure among others that leave no page.
#ifndef NERIX_RENDER_PDF_ENCRYPTION_H
#define NERIX_RENDER_PDF_ENCRYPTION_H

#include <string>

namespace Nerix::Render {

// True when the file names an /Encrypt entry (in a trailer or a
// cross-reference stream's dictionary, which hold it in the clear). A
// false "true" is possible in a PDF whose text holds the word: it is asked
// only once the interpreter has found no page.
bool PdfNamesEncryption(const std::string &path);

}  // namespace Nerix::Render

#endif
