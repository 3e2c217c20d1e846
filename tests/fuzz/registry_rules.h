// The registry's rules for names and paths, as the fuzz targets' models
// need them: written from what the calls promise, not from their code.
#ifndef NERIX_TESTS_FUZZ_REGISTRY_RULES_H
#define NERIX_TESTS_FUZZ_REGISTRY_RULES_H

#include <algorithm>
#include <string>
#include <vector>

namespace Nerix::Test {

constexpr size_t KeyNameLimit = 255;
constexpr size_t EntryNameLimit = 255;

inline std::string Folded(const std::string &name) {
    std::string out = name;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// The store's stable order: case-folded first, then as written.
inline bool ListedBefore(const std::string &a, const std::string &b) {
    std::string fa = Folded(a), fb = Folded(b);
    return fa != fb ? fa < fb : a < b;
}

// How long the store's directory entry for a name is: control bytes, '%' and
// '/' take three bytes, so does a leading '.' or '=' of a key; a value's
// entry has one more byte in front.
inline size_t EntryLength(const std::string &name, bool isKey) {
    size_t length = isKey ? 0 : 1;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool escaped = c < 0x20 || c == 0x7F || c == '%' || c == '/' || (isKey && i == 0 && (c == '.' || c == '='));
        length += escaped ? 3 : 1;
    }
    return length;
}

inline bool KeyNameAllowed(const std::string &name) {
    return !name.empty() && name.size() <= KeyNameLimit && EntryLength(name, true) <= EntryNameLimit;
}

inline bool ValueNameAllowed(const std::string &name) { return EntryLength(name, false) <= EntryNameLimit; }

// The path a call takes, split as the registry splits it: no leading
// backslash, no empty component, a trailing backslash allowed.
inline bool SplitPath(const std::string &path, std::vector<std::string> &components) {
    components.clear();
    if (path.empty()) return true;
    if (path[0] == '\\') return false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) {
            if (start < path.size()) components.push_back(path.substr(start));
            return true;
        }
        if (end == start) return false;
        components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace Nerix::Test

#endif
