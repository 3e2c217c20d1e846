/*
 * Builds the option list of a help text: for each section in turn the whole table is scanned, and
 * each matching row gets a label with its help wrapped in a column beside it. A row whose group
 * matches no section is dropped.
 */
#include "option_help.h"

#include <cstring>

namespace Nerix::RenderTool {

namespace {

constexpr size_t HelpColumn = 28;
constexpr size_t LineWidth = 80;

// Six spaces stand in for "  -r, ", so long names line up with or without a short one. An empty
// value_name shows as VALUE.
std::string Label(const nerix_render_option &row) {
    std::string label = row.short_name != 0 ? std::string("  -") + static_cast<char>(row.short_name) + ", " : "      ";
    label += std::string("--") + row.name;
    if (row.takes_value) label += std::string("=") + (*row.value_name != '\0' ? row.value_name : "VALUE");
    return label;
}

// The words of text in lines that begin at HelpColumn; the first after the label.
void Wrap(const std::string &label, const char *text, std::string *out) {
    std::string line = label;
    bool fresh = true;  // no word on this line yet
    // Two spaces must fit before the help: a label of 26 characters shares its line, one of 27
    // gets its own.
    if (line.size() + 2 > HelpColumn) {
        *out += line + "\n";
        line.clear();
    }
    line.resize(HelpColumn, ' ');
    const char *at = text;
    while (*at != '\0') {
        while (*at == ' ') ++at;
        const char *end = at;
        while (*end != '\0' && *end != ' ') ++end;
        if (end == at) break;
        std::string word(at, end);
        // A line may fill all 80 columns. A word longer than 52 is never cut: it overruns on a
        // line of its own.
        if (!fresh && line.size() + 1 + word.size() > LineWidth) {
            *out += line + "\n";
            line.assign(HelpColumn, ' ');
            fresh = true;
        }
        line += (fresh ? "" : " ") + word;
        fresh = false;
        at = end;
    }
    *out += line + "\n";
}

}  // namespace

std::string OptionHelp(const nerix_render_option *rows, size_t count) {
    static const struct {
        const char *group;
        const char *title;
    } Sections[] = {{"output", "Output:"}, {"pages", "Pages:"}, {"running", "Running:"}};
    std::string out;
    for (const auto &section : Sections) {
        if (!out.empty()) out += "\n";
        out += std::string(section.title) + "\n";
        for (size_t index = 0; index < count; ++index)
            if (!rows[index].engine_only && std::strcmp(rows[index].group, section.group) == 0)
                Wrap(Label(rows[index]), rows[index].help, &out);
    }
    return out;
}

}  // namespace Nerix::RenderTool
