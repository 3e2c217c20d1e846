/*
 * Turns the words of the command line into a CommandLine that the renderer can run, or answers
 * --help and --version on the spot. One list of rows, the engine's options plus the tool's own,
 * feeds the help text, getopt's tables and the lookup of a parsed option, so the three cannot
 * disagree about a name or a letter. The words pass through in a fixed order: gs's and pdftoppm's
 * spellings are translated, getopt reads the result, each option is stored in the CommandLine, and
 * what depends on the whole line is settled last. The first error ends the parse with a message
 * and the usage hint. For --version a server is started, asked for its interpreter's name and
 * closed again.
 */
#include "command_line.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <vector>

#include "foreign_options.h"
#include "nerix/client.h"
#include "nerix/render_c.h"
#include "option_help.h"

#ifndef NERIX_VERSION
// Used when the build defines no version; --version then prints "nerix-render unknown".
#define NERIX_VERSION "unknown"
#endif

namespace Nerix::RenderTool {

namespace {

const char HelpIntro[] =
    "Usage: nerix-render [OPTION]... FILE\n"
    "Renders a PostScript, EPS or PDF document (FILE, or - for standard input; the\n"
    "kind is told by the content) through a Nerix server into image files. The\n"
    "interpreter's text goes to standard output.\n"
    "\n";

// The tool's own options, beside the engine's.
enum ToolOption { OptOutput = 'o', OptQuiet = 'q', OptHelp = 'h', OptVersion = 'V' };

// A row of the tool's own, of the same kind as the engine's list
// (nerix_render_option_info), so that --help and getopt take them as they
// take the engine's.
nerix_render_option ToolRow(const char *name, int letter, bool takesValue, const char *group, const char *valueName,
                            const char *help) {
    // Zeroed first, so that the fields not set here, engine_only among them, read as zero.
    nerix_render_option row = {};
    row.struct_size = sizeof row;
    row.name = name;
    row.short_name = letter;
    row.takes_value = takesValue ? 1 : 0;
    row.type = takesValue ? "text" : "flag";
    row.group = group;
    row.value_name = valueName;
    // Empty strings, not null: word scanners such as AmongWords read the first character at once,
    // and an empty list simply ends their loop.
    row.default_value = row.choices = row.gs_name = row.pdftoppm_name = "";
    row.help = help;
    return row;
}

const char OutputHelp[] =
    "file name for the pages; %d is the page number, with printf's width and zero flags (%03d), %% a percent sign "
    "(default page-%d and the format's extension); - for standard output: every page, one after the other as each "
    "is drawn (as gs's -sOutputFile=-), png unless -F says otherwise, and the interpreter's text on standard error. "
    "A name whose extension is no format written here (x.bmp) is refused unless -F names the format";
const char QuietHelp[] =
    "no progress line (shown only on a terminal) and none of the interpreter's text, as pdftoppm's -q (gs's -q "
    "keeps what the document prints); failures are still reported on standard error";
#ifdef _WIN32
const char HelpHelp[] = "this text (/? as well)";
#else
const char HelpHelp[] = "this text";
#endif
const char VersionHelp[] = "the version, and the interpreter's that the server runs (asked of a server started for it)";

// Every row nerix-render takes, in --help's order: the tool's output, the
// engine's list but its own options, the tool's others.
std::vector<nerix_render_option> CommandLineRows() {
    std::vector<nerix_render_option> rows{ToolRow("output", OptOutput, true, "output", "NAME", OutputHelp)};
    for (int index = 0; index < nerix_render_option_count(); ++index) {
        // A new zeroed row for each index, so nothing from the option before can remain in it.
        nerix_render_option row = {};
        row.struct_size = sizeof row;
        // An engine_only row is left out of the list, so --help does not show it and getopt does
        // not know its name.
        if (nerix_render_option_info(index, &row) == 1 && row.engine_only == 0) rows.push_back(row);
    }
    rows.push_back(ToolRow("quiet", OptQuiet, false, "running", "", QuietHelp));
    rows.push_back(ToolRow("help", OptHelp, false, "running", "", HelpHelp));
    rows.push_back(ToolRow("version", OptVersion, false, "running", "", VersionHelp));
    return rows;
}

const char HelpAfterOptions[] =
    "Each file is written under a temporary name beside its final one and renamed\n"
    "when complete; a symbolic link at the name is replaced by the file, and the\n"
    "file it pointed to is left as it was. A name without %d takes one page only:\n"
    "a document with more is refused before anything is written under it.\n"
    "\n"
    "gs's and pdftoppm's spellings: pdftoppm's -png, -jpeg, -tiff, -gray and -mono\n"
    "(png-gray or pgm, png-mono or pbm, by the format), -singlefile (the first page,\n"
    "named page.EXT unless -o names it), -rx and -ry, -overprint, -odd, -even,\n"
    "-cropbox, -hide-annotations, -upw, -opw and -scale-to are taken as pdftoppm\n"
    "takes them; gs's -sDEVICE, -sOutputFile, -dFirstPage, -dLastPage,\n"
    "-sPageList, -dUseCropBox, -dUseTrimBox, -dUseBleedBox, -dUseArtBox,\n"
    "-dTextAlphaBits, -dGraphicsAlphaBits, -sPAPERSIZE, -dDEVICEWIDTHPOINTS,\n"
    "-dDEVICEHEIGHTPOINTS, -sPDFPassword, -dShowAnnots, -dEPSCrop, -dJPEGQ and\n"
    "-dOverprint as gs takes them (-dSAFER, -dBATCH, -dNOPAUSE and -dQUIET ask for\n"
    "what is done anyway); any other -d or -s switch is refused, naming what does\n"
    "the same here where something does.\n"
    "\n"
    "A PDF is hard-linked (or copied) into the session's private folder, the one\n"
    "place where the interpreter's file protection lets it read, and drawn from\n"
    "there; with -f and -l only those pages are drawn.\n"
    "\n"
    "Limits: a page drawn whole lives in one shared raster (width x height x 3\n"
    "bytes) of at most 4 GiB, and no bigger than the room left where the server\n"
    "makes it (\"nerix\" in XDG_RUNTIME_DIR, else /dev/shm). A paper bigger than\n"
    "--buffer is drawn in bands (see --buffer), so any resolution up to 10000 dpi\n"
    "works in bounded memory; a page of the document's own size beyond those\n"
    "bounds, among pages drawn whole, is reported as too big to draw. Memory: the\n"
    "raster, plus up to --buffer bytes of copies.\n"
    "\n"
    "PNG: rows filtered \"up\" and compressed by zlib's run-length strategy. On the\n"
    "bash manual at 150 dpi this takes 0.21 of the time of libpng's defaults (which\n"
    "the interpreter's png16m device uses) for files 1.47 times as big;\n"
    "--png-level=6 gives 1.12 times the bytes in 0.66 of the time, 9 the same\n"
    "bytes in 3.3 times the time (bench/README.md). The other deflaters write\n"
    "24-bit PNG (gray, mono and TIFF take zlib at the nearest level); against\n"
    "the default, on the valgrind manual at 150 dpi: isal:1 0.3 of the time for\n"
    "1.3 times the bytes, libdeflate:4 0.8 of the bytes in 1.3 times the time,\n"
    "libdeflate:6 0.73 of the bytes in 1.6 times the time.\n"
    "\n"
    "The settings \"arg.1\", \"arg.2\" and \"arg.3\", when stored, replace the\n"
    "server's own interpreter arguments -dNODISPLAY, -dQUIET and\n"
    "-dCompatibilityLevel=1.2 (or 1.3): nerix-render says so on standard error.\n"
    "\n"
    "With \"Enable error logging\" set, the interpreter's errors go to\n"
#ifdef _WIN32
    "%LOCALAPPDATA%\\Nerix\\errors.log.\n"
    "\n"
    "In a .bat or .cmd file, write the page number's %d as %%d (%%03d): cmd.exe\n"
    "takes a single % there for a variable. Ctrl+C and Ctrl+Break stop the run\n"
    "(exit status 130); the files written so far are kept, no temporary one.\n"
    "File names may use any characters, and may be longer than 260 characters.\n"
#else
    "$XDG_STATE_HOME/nerix/errors.log (else ~/.local/state/nerix/errors.log).\n"
#endif
    "\n"
    "Exit status:\n"
    "  0  every page written\n"
    "  1  a PostScript error (the first one stops the run), a page too big to draw,\n"
    "     an encrypted PDF without its password (or with a wrong one), or the\n"
    "     document gave no page\n"
    "  2  usage: a bad option, or more pages than the output name can hold, or a\n"
    "     region that lies wholly outside a page\n"
    "  3  the input could not be read or an output could not be written\n"
    "  4  the server could not start or ended early (at the --memory-limit cap,\n"
    "     say)\n";

void PrintHelp() {
    std::vector<nerix_render_option> rows = CommandLineRows();
    std::fputs(HelpIntro, stdout);
    // Written with fputs, not as a printf format, because the help texts contain %d, %03d and %%
    // that must appear as they stand.
    std::fputs(OptionHelp(rows.data(), rows.size()).c_str(), stdout);
    std::fputs("\n", stdout);
    std::fputs(HelpAfterOptions, stdout);
}

// getopt_long's table and short-option string, from the rows nerix-render
// takes. getopt gives a row's letter, else FirstUnlettered and the row's place.
constexpr int FirstUnlettered = 1000;

// The name pointers in longOptions are taken from rows, and a code without a letter is an index
// into rows. The list must therefore keep its order and contents once the constructor has run.
struct GetoptTable {
    std::vector<nerix_render_option> rows = CommandLineRows();
    std::vector<option> longOptions;
    std::string shortOptions;

    GetoptTable() {
        for (size_t index = 0; index < rows.size(); ++index) {
            const nerix_render_option &row = rows[index];
            // A letter's code is its character value, far below FirstUnlettered, so the two kinds
            // of code cannot meet. The quiet row gives 'q' (113), while a row without a letter at
            // index 5 gives 1005, which RowOf turns back into index 5.
            int code = row.short_name != 0 ? row.short_name : FirstUnlettered + static_cast<int>(index);
            // With a null flag pointer getopt_long returns the code itself instead of storing it
            // somewhere and returning 0.
            longOptions.push_back({row.name, row.takes_value ? required_argument : no_argument, nullptr, code});
            if (row.short_name == 0) continue;
            shortOptions += static_cast<char>(row.short_name);
            // The colon tells getopt that the letter takes a value: output adds "o:" to the
            // string, quiet just "q".
            if (row.takes_value) shortOptions += ':';
        }
        // getopt_long finds the end of the table by this all-zero entry.
        longOptions.push_back({nullptr, 0, nullptr, 0});
    }

    const nerix_render_option *RowOf(int code) const {
        // The range is checked before the index is used; a code outside it falls through to the
        // search by letter and ends as null if no row has it.
        if (code >= FirstUnlettered && static_cast<size_t>(code - FirstUnlettered) < rows.size())
            return &rows[static_cast<size_t>(code - FirstUnlettered)];
        for (const nerix_render_option &row : rows)
            if (row.short_name == code) return &row;
        return nullptr;
    }
};

// Whether value is one of the blank-separated words.
bool AmongWords(const char *words, const char *value) {
    size_t length = std::strlen(value);
    for (const char *at = words; *at != '\0';) {
        while (*at == ' ') ++at;
        size_t word = std::strcspn(at, " ");
        // Lengths are compared before the characters, so a mere prefix does not match: "png" (3)
        // is not found in "png-gray" (8). The test for zero keeps an empty value from matching the
        // empty word after trailing blanks.
        if (word != 0 && word == length && std::strncmp(at, value, length) == 0) return true;
        at += word;
    }
    return false;
}

// The words, separated by commas.
std::string CommaList(const char *words) {
    std::string list;
    for (const char *at = words; *at != '\0';) {
        while (*at == ' ') ++at;
        size_t word = std::strcspn(at, " ");
        // The separator goes in front of every word but the first, so "png  ppm " becomes "png,
        // ppm" with nothing left at the end.
        if (word != 0) list += (list.empty() ? "" : ", ") + std::string(at, word);
        at += word;
    }
    return list;
}

// Stores one parsed option in line; false means the usage hint should follow. Help and version
// never get here, since the caller acts on them first. value is null for an option that takes
// none.
bool TakeOption(const GetoptTable &table, int code, const char *value, CommandLine *line) {
    // The tool's own options are handled before the table lookup: their rows are in the table too,
    // but they belong in CommandLine, not in the engine's RenderOptions.
    if (code == OptOutput) {
        line->output = value;
        return true;
    }
    if (code == OptQuiet) {
        line->quiet = true;
        return true;
    }
    const nerix_render_option *row = table.RowOf(code);
    if (row == nullptr) return false;
    std::string error;
    // A program's sink takes the raster itself as format "raw"; files are
    // written in the formats of the row's choices only.
    if (std::strcmp(row->name, "format") == 0 && value != nullptr && !AmongWords(row->choices, value))
        error = std::string("--format: '") + value + "' is not one of " + CommaList(row->choices);
    else if (line->render.Set(row->name, value, &error))
        return true;
    std::fprintf(stderr, "nerix-render: %s\n", error.c_str());
    return false;
}

// The interpreter the server runs, as it names itself ("GPL Ghostscript
// 10.00.0"), asked of a server of its own: the library is the server's to
// load, and its version is whatever the server finds.
std::string InterpreterVersion(const std::string &server) {
    nerix::ServerOptions options;
    options.serverPath = server;
    options.capturePages = false;
    std::mutex lock;
    std::string text;
    nerix::Callbacks callbacks;
    callbacks.onText = [&](const char *piece, size_t length) {
        // The same lock guards the reading of text further down, so pieces may arrive on another
        // thread and an answer may come in several of them.
        std::lock_guard<std::mutex> guard(lock);
        text.append(piece, length);
    };
    nerix::Client client;
    // Each step runs only if the one before succeeded. The PostScript prints the product name, a
    // blank, the revision and a newline; the newline marks a complete answer for the check below.
    bool asked = client.Start(options, callbacks) &&
                 client.Write("product print ( ) print revision =only (\\n) print flush\n") && client.Sync();
    std::string failure = asked ? std::string() : client.LastError();
    // Closed before the lock is taken, so that a callback waiting for the lock is not held up by
    // this thread while the client shuts down.
    client.Close();
    std::lock_guard<std::mutex> guard(lock);
    // The revision is one number: 10000 for 10.00.0, 9561 for 9.56.1.
    size_t blank = text.rfind(' ');
    char *end = nullptr;
    // The search runs from the end because the product name has blanks of its own. In "GPL
    // Ghostscript 10000\n" the last blank is at 15, the number after it is 10000, and end stops at
    // the newline.
    long revision = blank == std::string::npos ? -1 : std::strtol(text.c_str() + blank + 1, &end, 10);
    // A number not followed directly by the newline counts as no answer, which also catches a
    // reply cut short. end is still null when there was no blank, hence the test before it is
    // read.
    if (!asked || revision < 0 || end == nullptr || *end != '\n')
        return "interpreter: unknown (" + (failure.empty() ? std::string("the server gave no answer") : failure) + ")";
    char version[32];
    // The middle part is padded to two digits: 10021 gives 10, then 21 / 10 = 2 as "02", then 1,
    // so "10.02.1".
    std::snprintf(version, sizeof version, "%ld.%02ld.%ld", revision / 1000, revision % 1000 / 10, revision % 10);
    return "interpreter: " + text.substr(0, blank) + " " + version;
}

}  // namespace

void PrintUsageHint() { std::fprintf(stderr, "Try 'nerix-render --help' for more information.\n"); }

// Options act in the order given, so --help or --version wins over a bad option after it but not
// over one before it. A gs switch that is refused is the exception: translation covers the line
// before getopt starts, so it fails even after --help.
ParseOutcome ParseCommandLine(int givenCount, char **given, CommandLine *line) {
#ifdef _WIN32
    // A Windows user asks for help with /? (no document is named "/?").
    for (int index = 1; index < givenCount; ++index) {
        // Words after "--" are file names, so a "/?" there does not ask for help.
        if (std::strcmp(given[index], "--") == 0) break;
        if (std::strcmp(given[index], "/?") == 0) {
            PrintHelp();
            return ParseOutcome::ExitSuccess;
        }
    }
#endif
    // gs's and pdftoppm's spellings become ours first (foreign_options.h).
    std::vector<std::string> arguments;
    ForeignWords words;
    std::string foreignError;
    if (!TranslateForeignWords(givenCount, given, &arguments, &words, &foreignError)) {
        std::fprintf(stderr, "nerix-render: %s\n", foreignError.c_str());
        PrintUsageHint();
        return ParseOutcome::UsageError;
    }
    std::vector<char *> pointers;
    // getopt gets pointers into the strings of arguments, which must not be changed or resized
    // from here until parsing ends.
    for (std::string &argument : arguments) pointers.push_back(argument.data());
    // argv ends with a null pointer by convention; argc is taken from arguments and does not count
    // it.
    pointers.push_back(nullptr);
    int argc = static_cast<int>(arguments.size());
    char **argv = pointers.data();
    GetoptTable table;
    // getopt names a bad option itself, after the program's short name.
    opterr = 1;
    static char shortName[] = "nerix-render";
    argv[0] = shortName;
    // getopt keeps its position in this global; scanning starts after the program name.
    optind = 1;
    int code = 0;
    while ((code = getopt_long(argc, argv, table.shortOptions.c_str(), table.longOptions.data(), nullptr)) != -1) {
        if (code == OptHelp) {
            PrintHelp();
            return ParseOutcome::ExitSuccess;
        }
        if (code == OptVersion) {
            // The server path is the one known so far: options after --version have not been read
            // yet.
            std::printf("nerix-render %s\n%s\n", NERIX_VERSION, InterpreterVersion(line->render.Server()).c_str());
            return ParseOutcome::ExitSuccess;
        }
        // For '?' getopt has already printed its message, and the short circuit keeps TakeOption
        // from seeing that code.
        if (code == '?' || code == ':' || !TakeOption(table, code, optarg, line)) {
            PrintUsageHint();
            return ParseOutcome::UsageError;
        }
    }
    // getopt leaves optind at the first word that is no option. A lone "-" counts as such a word,
    // so standard input passes as one file.
    int files = argc - optind;
    if (files != 1) {
        if (files == 0) std::fprintf(stderr, "nerix-render: no input file (give a file name, or - for standard input)\n");
        else std::fprintf(stderr, "nerix-render: one input file at a time, got %d (the second: '%s')\n", files,
                          argv[optind + 1]);
        PrintUsageHint();
        return ParseOutcome::UsageError;
    }
    // Copied into the CommandLine's own string, because argv points into arguments, which ends
    // with this function.
    line->input = argv[optind];
    std::string error;
    // The words come first because they need the finished line and change it, and Check must see
    // the result. With -r 100 and -rx 150, in either order, the resolution becomes 150x100; with
    // --format=ppm and -gray the format becomes pgm.
    if (!ApplyForeignWords(words, line, &error) || !line->render.Check(&error)) {
        std::fprintf(stderr, "nerix-render: %s\n", error.c_str());
        PrintUsageHint();
        return ParseOutcome::UsageError;
    }
    return ParseOutcome::Run;
}

}  // namespace Nerix::RenderTool
