#include "foreign_options.h"

#include <cstdio>
#include <cstring>

#include "nerix/render_c.h"

namespace Nerix::RenderTool {

namespace {

// pdftoppm's words that are one of our options with a value of their own
// (those that are an option as they are come from the engine's table).
struct Word {
    const char *theirs;
    const char *ours;
};

const Word PdftoppmWords[] = {
    {"-png", "--format=png"},   {"-jpeg", "--format=jpeg"}, {"-tiff", "--format=tiff"},
    {"-odd", "--pages=odd"},    {"-even", "--pages=even"},
};

// Whether word is one of the blank-separated names.
bool Named(const char *names, const std::string &word) {
    for (const char *at = names; *at != '\0';) {
        while (*at == ' ') ++at;
        size_t length = std::strcspn(at, " ");
        if (length != 0 && word.compare(0, std::string::npos, at, length) == 0) return true;
        at += length;
    }
    return false;
}

// The engine's option of the command line at this index of its list; false past its end.
bool EngineOption(int index, nerix_render_option *row) {
    *row = {};
    row->struct_size = sizeof *row;
    return nerix_render_option_info(index, row) == 1;
}

// The engine's option that this pdftoppm word is, as it is; null when none.
const char *PdftoppmOption(const std::string &word) {
    nerix_render_option row;
    for (int index = 0; EngineOption(index, &row); ++index)
        if (!row.engine_only && Named(row.pdftoppm_name, word)) return row.name;
    return nullptr;
}

// The engine's option that gs's switch (-dName=VALUE, -sName=VALUE) sets
// from its value as it is; null when none.
const char *GsValuedOption(const std::string &name) {
    nerix_render_option row;
    for (int index = 0; EngineOption(index, &row); ++index) {
        if (row.engine_only || !row.takes_value) continue;
        if (Named(row.gs_name, "-d" + name) || Named(row.gs_name, "-s" + name)) return row.name;
    }
    return nullptr;
}

// gs's devices by the formats that are theirs.
const struct {
    const char *device;
    const char *format;
} Devices[] = {
    {"png16m", "png"},   {"pnggray", "png-gray"}, {"pngmono", "png-mono"}, {"pngalpha", "png-alpha"},
    {"ppmraw", "ppm"},   {"pgmraw", "pgm"},       {"pbmraw", "pbm"},       {"pnmraw", "pnm"},
    {"jpeg", "jpeg"},    {"tiff24nc", "tiff"},    {"tiff32nc", "tiff-cmyk"}, {"tiffg4", "tiff-mono"},
    {"pdfwrite", "pdf"},
};

// gs's switches that ask for what nerix-render does anyway.
const char *const Given[] = {"SAFER", "BATCH", "NOPAUSE", "QUIET", "NOPROMPT", "PARANOIDSAFER"};

// gs's switches with another spelling here, or none, and why.
const struct {
    const char *name;
    const char *hint;
} Hints[] = {
    {"NOSAFER", "the interpreter's file protection (SAFER) stays on"},
    {"DELAYSAFER", "the interpreter's file protection (SAFER) stays on"},
    {"NumRenderingThreads", "-j (threads that encode pages) and --servers (servers that draw a PDF's pages)"},
    {"MaxBitmap", "--buffer (a paper whose raster is bigger is drawn in bands)"},
    {"BufferSpace", "--buffer (a paper whose raster is bigger is drawn in bands)"},
    {"PDFFitPage", "--scale-to, --scale-to-x and --scale-to-y"},
    {"FitPage", "--scale-to, --scale-to-x and --scale-to-y"},
    {"DownScaleFactor", "a lower -r, or --scale-to"},
    {"DEVICEXRESOLUTION", "-r XxY"},
    {"DEVICEYRESOLUTION", "-r XxY"},
    {"OutputFile", "-o NAME"},
    {"PDFSTOPONERROR", "the first error stops the run already (--keep-going reads on)"},
    {"QFactor", "--jpeg-quality (JPEGQ's scale of 0 to 100; QFactor's linear one is not taken)"},
};

// Sets one of the line's options to a value the words made, which the
// engine takes (each was checked as it was given, or is one of ours).
void SetMade(CommandLine *line, const char *name, const std::string &value) {
    std::string ignored;
    line->render.Set(name, value.c_str(), &ignored);
}

// A resolution as the engine reads it back to the same number.
std::string ResolutionText(double dpi) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", dpi);
    return text;
}

bool Starts(const std::string &text, const char *prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

// A switch's value as gs takes it: "-dName" is true, "-dName=V" is V.
std::string SwitchValue(const std::string &body, const std::string &name) {
    return body.size() > name.size() ? body.substr(name.size() + 1) : std::string("true");
}

// One gs switch ("-dName", "-dName=V", "-sName=V") as our arguments.
bool TranslateSwitch(const std::string &argument, std::vector<std::string> *arguments, ForeignWords *words,
                     std::string *error) {
    std::string body = argument.substr(2);
    std::string name = body.substr(0, body.find('='));
    std::string value = SwitchValue(body, name);
    bool on = value == "true";
    for (const char *given : Given)
        if (name == given) return true;
    for (const char *box : {"Crop", "Trim", "Bleed", "Art"})
        if (name == std::string("Use") + box + "Box") {
            if (!on) return true;
            std::string lower = box;
            lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
            arguments->push_back("--box=" + lower);
            return true;
        }
    // gs's names of the TIFF devices' compressions; the others are ours as they are.
    if (name == "Compression" && body.size() > name.size()) {
        arguments->push_back("--tiff-compression=" + (value == "pack" ? std::string("packbits") : value));
        return true;
    }
    if (name == "DEVICE") {
        for (const auto &device : Devices)
            if (value == device.device) {
                arguments->push_back(std::string("--format=") + device.format);
                return true;
            }
        *error = "gs's -sDEVICE=" + value + ": the devices taken are png16m, pnggray, pngmono, pngalpha, ppmraw, "
                 "pgmraw, pbmraw, pnmraw, jpeg, tiff24nc, tiff32nc, tiffg4 and pdfwrite (-F names the formats)";
        return false;
    }
    if (body.size() > name.size()) {
        if (name == "OutputFile") {
            arguments->push_back("--output=" + value);
            return true;
        }
        if (const char *option = GsValuedOption(name)) {
            arguments->push_back(std::string("--") + option + "=" + value);
            return true;
        }
    }
    if (name == "ShowAnnots") {
        if (value == "false") arguments->push_back("--hide-annotations");
        return true;
    }
    if (name == "EPSCrop") {
        if (on) arguments->push_back("--eps-crop");
        return true;
    }
    if (name == "Overprint") {
        if (value == "/simulate") arguments->push_back("--overprint");
        return true;
    }
    if (name == "DEVICEWIDTHPOINTS" || name == "DEVICEHEIGHTPOINTS") {
        (name[6] == 'W' ? words->deviceWidthPoints : words->deviceHeightPoints) = value;
        return true;
    }
    *error = "gs's switch " + argument + " has no equivalent here";
    for (const auto &hint : Hints)
        if (name == hint.name) *error = "gs's switch " + argument + ": here " + hint.hint;
    if (*error == "gs's switch " + argument + " has no equivalent here")
        *error += " (gs's switches taken: -dUseCropBox, -dUseTrimBox, -dUseBleedBox, -dUseArtBox, -sPageList, "
                  "-dFirstPage, -dLastPage, -sDEVICE, -sOutputFile, -dTextAlphaBits, -dGraphicsAlphaBits, "
                  "-sPAPERSIZE, -dDEVICEWIDTHPOINTS, -dDEVICEHEIGHTPOINTS, -sPDFPassword, -dShowAnnots, "
                  "-dEPSCrop, -dJPEGQ, -sCompression, -dOverprint; -dSAFER, -dBATCH, -dNOPAUSE and -dQUIET are what is done anyway)";
    return false;
}

// The format the line will write, before -gray and -mono.
std::string BaseFormat(const CommandLine &line) {
    if (!line.render.Format().empty()) return line.render.Format();
    if (!line.output.empty() && line.output != "-") {
        if (const char *format = nerix_render_format_of_name(line.output.c_str())) return format;
    }
    return "png";
}

}  // namespace

bool TranslateForeignWords(int argc, char **argv, std::vector<std::string> *arguments, ForeignWords *words,
                           std::string *error) {
    arguments->assign(argv, argv + (argc > 0 ? 1 : 0));
    for (int index = 1; index < argc; ++index) {
        std::string argument = argv[index];
        if (argument == "--") {
            arguments->insert(arguments->end(), argv + index, argv + argc);
            return true;
        }
        bool taken = false;
        for (const Word &word : PdftoppmWords)
            if (argument == word.theirs) {
                arguments->push_back(word.ours);
                taken = true;
            }
        if (taken) continue;
        if (const char *option = PdftoppmOption(argument)) {
            arguments->push_back(std::string("--") + option);
            continue;
        }
        if (argument == "-gray" || argument == "-mono" || argument == "-singlefile") {
            (argument == "-gray" ? words->gray : argument == "-mono" ? words->mono : words->singleFile) = true;
            continue;
        }
        if (argument == "-rx" || argument == "-ry") {
            if (index + 1 >= argc) {
                *error = "pdftoppm's " + argument + " takes a resolution";
                return false;
            }
            (argument == "-rx" ? words->resolutionX : words->resolutionY) = argv[++index];
            continue;
        }
        if (argument.size() > 2 && (Starts(argument, "-d") || Starts(argument, "-s"))) {
            if (!TranslateSwitch(argument, arguments, words, error)) return false;
            continue;
        }
        arguments->push_back(argument);
    }
    return true;
}

bool ApplyForeignWords(const ForeignWords &words, CommandLine *line, std::string *error) {
    std::string why;
    if (!words.deviceWidthPoints.empty() || !words.deviceHeightPoints.empty()) {
        if (words.deviceWidthPoints.empty() || words.deviceHeightPoints.empty()) {
            *error = "gs's -dDEVICEWIDTHPOINTS and -dDEVICEHEIGHTPOINTS go together (as -p WIDTHxHEIGHT)";
            return false;
        }
        SetMade(line, "paper", words.deviceWidthPoints + "x" + words.deviceHeightPoints);
    }
    // pdftoppm's -rx and -ry: one side each, the other as -r gives it.
    if (!words.resolutionX.empty() || !words.resolutionY.empty()) {
        double across = line->render.ResolutionX() != 0 ? line->render.ResolutionX() : 72;
        double down = line->render.ResolutionY() != 0 ? line->render.ResolutionY() : across;
        for (const std::string *given : {&words.resolutionX, &words.resolutionY}) {
            if (given->empty()) continue;
            nerix::RenderOptions side;
            if (!side.Set("resolution", given->c_str(), &why)) {
                *error = std::string(given == &words.resolutionX ? "-rx" : "-ry") + ": '" + *given +
                         "' is not a number from 0.01 to 10000";
                return false;
            }
            (given == &words.resolutionX ? across : down) = side.ResolutionX();
        }
        SetMade(line, "resolution", ResolutionText(across) + "x" + ResolutionText(down));
    }
    if (words.gray || words.mono) {
        if (words.gray && words.mono) {
            *error = "pdftoppm's -gray and -mono: one of them";
            return false;
        }
        std::string base = BaseFormat(*line);
        const char *format = nullptr;
        if (base == "png") format = words.gray ? "png-gray" : "png-mono";
        else if (base == "ppm" || base == "pnm") format = words.gray ? "pgm" : "pbm";
        else if (base == (words.gray ? "png-gray" : "png-mono") || base == (words.gray ? "pgm" : "pbm")) format = base.c_str();
        if (format == nullptr) {
            *error = std::string("pdftoppm's ") + (words.gray ? "-gray" : "-mono") + ": no " +
                     (words.gray ? "gray " : "mono ") + base + " is written here (" +
                     (words.gray ? "png-gray and pgm are" : "png-mono and pbm are") + ")";
            return false;
        }
        SetMade(line, "format", format);
    }
    // pdftoppm's -singlefile: the first page only, under a name without a number.
    if (words.singleFile) {
        SetMade(line, "last", std::to_string(line->render.FirstPage()));
        if (line->output.empty()) {
            const char *extension = nerix_render_format_extension(BaseFormat(*line).c_str());
            line->output = std::string("page.") + (extension != nullptr ? extension : "png");
        }
    }
    return true;
}

}  // namespace Nerix::RenderTool
