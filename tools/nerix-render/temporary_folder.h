// A private folder for the pages that nerix-render copies to standard output.
#ifndef NERIX_RENDER_TEMPORARY_FOLDER_H
#define NERIX_RENDER_TEMPORARY_FOLDER_H

#include <string>

namespace Nerix::RenderTool {

// Makes a new folder from `pattern`, whose name ends in XXXXXX, and puts its
// name in *path; false (errno set) when none could be made.
bool MakeTemporaryFolder(const std::string &pattern, std::string *path);

// Where temporary folders go: TMPDIR, else /tmp; on Windows the user's
// temporary folder (GetTempPathA), since "/tmp" there names a folder at the
// root of the current drive that rarely exists. Without a trailing separator.
std::string TemporaryFolderBase();

}  // namespace Nerix::RenderTool

#endif
