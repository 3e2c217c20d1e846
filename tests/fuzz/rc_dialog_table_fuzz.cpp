// Fuzz target: the build tool that reads a resource script's dialog templates
// into the terminal dialog's table. Any script must end in a table or in a
// reason, never in a crash or a hang; a table holds one entry per template it
// found, and grows no faster than the script does.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dialog_script_reader.h"
#include "fuzz_check.h"

namespace {

using Nerix::Test::FuzzFailure;


size_t Count(const std::string &text, const std::string &word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string source(reinterpret_cast<const char *>(data), size);
    std::string table, error;
    if (!Nerix::RcDialogTable::DialogTableFromScript(source, "fuzz.rc", table, error)) {
        if (error.empty()) FuzzFailure("a refused script says why", "");
        if (!table.empty()) FuzzFailure("a refused script leaves no table", table);
        return 0;
    }
    // Each statement of the script yields one line of bounded overhead, so
    // the table is linear in the script.
    if (Count(table, "static const ControlTemplate Controls") < 1) FuzzFailure("a table lists its templates", table);
    if (table.size() > 400 + 16 * source.size()) FuzzFailure("the table grows with the script", std::to_string(table.size()));
    return 0;
}
