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

// A one-page PDF of the given size and content stream, its objects in order;
// each of `forms` is a form XObject that draws the next.
inline std::string OnePagePdf(int width, int height, const std::vector<std::string> &forms, const std::string &content) {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
            "] " + (forms.empty() ? "" : "/Resources << /XObject << /F 5 0 R >> >> ") + "/Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream"};
    // Form n draws form n + 1 (the last draws only itself).
    for (size_t i = 0; i < forms.size(); ++i) {
        std::string resources =
            i + 1 < forms.size() ? "/Resources << /XObject << /F " + std::to_string(i + 6) + " 0 R >> >> " : "";
        objects.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] " + resources + "/Length " +
                          std::to_string(forms[i].size()) + " >>\nstream\n" + forms[i] + "endstream");
    }
    return PdfOfObjects(objects);
}

}  // namespace Nerix::Test

#endif
