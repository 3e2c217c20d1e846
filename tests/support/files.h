// Whole files read and written at once, as tests look at what a program left.
#ifndef NERIX_TESTS_SUPPORT_FILES_H
#define NERIX_TESTS_SUPPORT_FILES_H

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Nerix::Test {

// Empty when the file cannot be read.
inline std::string ReadFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::vector<std::string> ReadLines(const std::string &path) {
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(path));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

inline void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

}  // namespace Nerix::Test

#endif
