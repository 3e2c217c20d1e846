/*
 * Reads a page selection into ranges plus an odd/even filter, and turns page numbers back into
 * text for messages. Parse fills both parts of that state, and Contains, First and Last answer
 * from them. A page must pass the parity and lie in one of the ranges, where no ranges at all
 * means no limit. MissingPagesText builds its sentence around the list PageListText makes.
 */
#include "page_list.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "progress.h"

namespace Nerix::Render {

namespace {

bool PageNumber(const std::string &text, int *page) {
    // Digits are checked first because strtol would also take leading blanks and a sign, so "+5"
    // is refused here.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || value < 1 || value > INT_MAX) return false;
    *page = static_cast<int>(value);
    return true;
}

}  // namespace

bool PageList::Parse(const std::string &text, std::string *error) {
    ranges.clear();
    parity = -1;
    // "odd" and "even" alone, or before a list of ranges they filter (gs's "odd:1-9").
    std::string rest = text;
    for (const auto &[word, value] : {std::pair{"odd", 1}, std::pair{"even", 0}}) {
        std::string name = word;
        // The colon is part of the comparison, so "odd:1-9" leaves "1-9", while "oddly" is not
        // taken as a filter and fails below as a number.
        if (rest == name || rest.compare(0, name.size() + 1, name + ":") == 0) {
            parity = value;
            rest = rest.size() > name.size() ? rest.substr(name.size() + 1) : std::string();
            break;
        }
    }
    size_t start = 0;
    // start may equal the size, so that the empty item after a last comma, as in "1,", is still
    // read and refused.
    while (!rest.empty() && start <= rest.size()) {
        size_t comma = rest.find(',', start);
        std::string item = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t dash = item.find('-');
        Range range{0, 0};
        // "7" becomes 7 to 7, and "9-" keeps last at 0, the open end. "7-5" and "-5" are refused.
        bool good = dash == std::string::npos
                        ? PageNumber(item, &range.first) && (range.last = range.first, true)
                        : PageNumber(item.substr(0, dash), &range.first) &&
                              (dash + 1 == item.size() || PageNumber(item.substr(dash + 1), &range.last)) &&
                              (range.last == 0 || range.last >= range.first);
        if (!good) {
            *error = "'" + text + "' is not a page list such as 1,3,5-7, 9- (to the end), odd or even";
            return false;
        }
        ranges.push_back(range);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (ranges.empty() && parity < 0) {
        *error = "'" + text + "' is not a page list such as 1,3,5-7, 9- (to the end), odd or even";
        return false;
    }
    return true;
}

bool PageList::Contains(int page) const {
    if (parity >= 0 && page % 2 != parity) return false;
    if (ranges.empty()) return true;
    for (const Range &range : ranges)
        if (page >= range.first && (range.last == 0 || page <= range.last)) return true;
    return false;
}

int PageList::First() const {
    int first = INT_MAX;
    for (const Range &range : ranges) first = std::min(first, range.first);
    if (ranges.empty()) first = 1;
    // An even filter moves an odd start up by one: "even:1-9" gives 2, as does plain "even".
    return parity == 0 && first % 2 == 1 ? first + 1 : first;
}

int PageList::Last() const {
    int last = 0;
    for (const Range &range : ranges) {
        // One open range leaves the whole list without an end: "1-3,9-" gives 0.
        if (range.last == 0) return 0;
        last = std::max(last, range.last);
    }
    return last;
}

std::string PageListText(const std::vector<int> &pages, size_t room) {
    std::string text;
    for (size_t i = 0; i < pages.size();) {
        size_t j = i;
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
        std::string range = std::to_string(pages[i]) + (j > i ? "-" + std::to_string(pages[j]) : "");
        // The 2 is for the separator and the 3 for the dots, with >= keeping a byte for the NUL:
        // with room 9, pages 3, 7, 8, 9 give "3...", as 1 + 3 + 5 reaches 9.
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
    // A reason made only of dots and blanks is empty by now and adds no colon.
    if (!cause.empty()) text += ": " + cause;
    return text + " (" + PagesText(pagesWritten) + " written)";
}

}  // namespace Nerix::Render
