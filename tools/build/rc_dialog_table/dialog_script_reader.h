// The reader behind rc_dialog_table, apart from its main() so that a fuzz
// target calls it without files.
//
// Expressions (styles, ids, measures) are copied as they stand and left to the
// C++ compiler, which sees the same resource.h as windres does. Only CONTROL
// statements are understood inside a template; any other control statement
// stops the build rather than silently dropping a control.
#ifndef NERIX_RC_DIALOG_TABLE_DIALOG_SCRIPT_READER_H
#define NERIX_RC_DIALOG_TABLE_DIALOG_SCRIPT_READER_H

#include <string>

namespace Nerix::RcDialogTable {

// The C++ table (in Nerix::Posix, as dialog_template.h declares it) for one
// script, or false with the reason.
bool DialogTableFromScript(const std::string &source, const std::string &scriptName, std::string &table,
                           std::string &error);

}  // namespace Nerix::RcDialogTable

#endif
