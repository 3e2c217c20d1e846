/*
 * Compares each stored argument setting with the default for the same index and pdf13 flag, and
 * joins one sentence for each difference with line breaks.
 */
#include "argument_note.h"

#include "settings.h"

namespace Nerix::Render {

std::string ReplacedArgumentsNote() {
    bool pdf13 = ReadSettingFlag(Pdf13Setting);
    std::string note;
    for (int index = 0; index < ArgumentSettingCount; ++index) {
        char value[250] = {};  // as much as the server reads
        const char *own = ArgumentSettingDefault(index, pdf13);
        if (!ReadSettingString(ArgumentSettings[index], value, sizeof value, own)) continue;
        // Cuts a value that fills the buffer at 249 characters, so that building the string cannot
        // run past its end.
        value[sizeof value - 1] = '\0';
        std::string stored = value;
        if (stored == own) continue;
        if (!note.empty()) note += '\n';
        note += std::string("the setting ") + ArgumentSettings[index] +
                (stored.empty() ? " is empty: the server leaves out its own interpreter argument "
                                : " (\"" + stored + "\") replaces the server's own interpreter argument ") +
                own;
    }
    return note;
}

}  // namespace Nerix::Render
