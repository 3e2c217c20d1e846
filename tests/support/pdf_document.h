// A PDF file made of the given objects (numbered from 1, the first the
// catalogue), with its cross-reference table and trailer, as tests need a
// small document of exact content.
#ifndef NERIX_TESTS_SUPPORT_PDF_DOCUMENT_H
#define NERIX_TESTS_SUPPORT_PDF_DOCUMENT_H

#include <cstdio>
#include <string>
#include <vector>

namespace Nerix::Test {

inline std::string PdfOfObjects(const std::vector<std::string> &objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t table = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(table) + "\n%%EOF\n";
    return pdf;
}

}  // namespace Nerix::Test

#endif
