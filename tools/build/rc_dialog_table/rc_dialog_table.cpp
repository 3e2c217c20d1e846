// Build-time tool: reads the DIALOG and DIALOGEX templates of a resource
// script and writes them as a C++ table (src/posix/dialog/dialog_template.h),
// so that the terminal dialog shows exactly what the Windows build compiles
// with windres.
//
// Usage: rc_dialog_table <script.rc> <output.cpp>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "dialog_script_reader.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: rc_dialog_table <script.rc> <output.cpp>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << argv[1] << ": cannot be read\n";
        return 1;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();

    std::string table, error;
    if (!Nerix::RcDialogTable::DialogTableFromScript(buffer.str(), argv[1], table, error)) {
        std::cerr << argv[1] << ": " << error << "\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << table;
    out.close();
    if (!out) {
        std::cerr << argv[2] << ": cannot be written\n";
        return 1;
    }
    return 0;
}
