#include "page_list.h"

#include <cstring>

namespace Nerix::Render {

std::string PageListText(const std::vector<int> &pages, size_t room) {
    std::string text;
    for (size_t i = 0; i < pages.size();) {
        size_t j = i;
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
        std::string range = std::to_string(pages[i]) + (j > i ? "-" + std::to_string(pages[j]) : "");
        if (room != static_cast<size_t>(-1) && text.size() + range.size() + 2 + 3 >= room) return text + "...";
        text += (text.empty() ? "" : ", ") + range;
        i = j + 1;
    }
    return text;
}

std::string MissingPagesText(const std::vector<int> &pages, const std::string &reason, int pagesWritten) {
    bool one = pages.size() == 1;
    std::string text = (one ? "page " : "pages ") + PageListText(pages) + (one ? " was" : " were") + " not drawn";
    std::string cause = reason;
    for (const char *lead : {"Error: ", "Warning: "})
        if (cause.rfind(lead, 0) == 0) cause.erase(0, std::strlen(lead));
    while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) cause.pop_back();
    if (!cause.empty()) text += ": " + cause;
    return text + " (" + std::to_string(pagesWritten) + (pagesWritten == 1 ? " page" : " pages") + " written)";
}

}  // namespace Nerix::Render
