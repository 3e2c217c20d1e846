// A file that lives in memory only, for writers that want a FILE * with a
// descriptor beneath it (libtiff writes through its own descriptor).
#ifndef NERIX_RENDER_MEMORY_FILE_H
#define NERIX_RENDER_MEMORY_FILE_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace Nerix::Render {

// Runs `write` on a fresh memory file and gives back what it wrote.
bool WriteIntoMemory(const std::function<bool(FILE *file, std::string *error)> &write,
                     std::vector<unsigned char> *bytes, std::string *error);

}  // namespace Nerix::Render

#endif
