#include "command_line.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <vector>

#include "nerix/client.h"
#include "foreign_options.h"
#include "options.h"

#ifndef NERIX_VERSION
#define NERIX_VERSION "unknown"
#endif

namespace Nerix::RenderTool {

namespace {

const char HelpText[] =
    "Usage: nerix-render [OPTION]... FILE\n"
    "Renders a PostScript, EPS or PDF document (FILE, or - for standard input; the\n"
    "kind is told by the content) through a Nerix server into image files. The\n"
    "interpreter's text goes to standard output.\n"
    "\n"
    "Output:\n"
    "  -o, --output=NAME         file name for the pages; %d is the page number, with\n"
    "                            printf's width and zero flags (%03d), %% a percent\n"
    "                            sign (default page-%d and the format's extension);\n"
    "                            - for standard output: every page, one after the\n"
    "                            other as each is drawn (as gs's -sOutputFile=-),\n"
    "                            png unless -F says otherwise, and the interpreter's\n"
    "                            text on standard error. A name whose extension is\n"
    "                            no format written here (x.bmp) is refused unless\n"
    "                            -F names the format\n"
    "  -F, --format=TYPE         png (24-bit RGB), png-gray, png-mono, png-alpha\n"
    "                            (RGBA on a transparent background, by the\n"
    "                            interpreter's pngalpha device), ppm, pgm, pbm, pnm\n"
    "                            (as ppm), pam (RGB), jpeg, tiff (24-bit RGB),\n"
    "                            tiff-cmyk (by the interpreter's tiff32nc device),\n"
    "                            tiff-mono (halftoned, by its tiffg4 device), pdf\n"
    "                            (by the interpreter's\n"
    "                            PDF writer, at the compatibility level the server\n"
    "                            starts it with: 1.3 with the setting \"PDF for\n"
    "                            Acrobat 4.0\" (\"Acrobat-PDF-1.3\" in the settings\n"
    "                            store), else 1.2; at either level transparency is\n"
    "                            flattened into images); default from the output\n"
    "                            name's extension, else png\n"
    "      --mono-threshold      png-mono and pbm black where a pixel is darker than\n"
    "                            half gray; by default they are halftoned as the\n"
    "                            interpreter's pngmono and pbmraw devices draw\n"
    "                            them (as gs does), by those devices, at their speed\n"
    "                            (a paper bigger than --buffer is halftoned still)\n"
    "      --single-file         every page in one file (tiff; a pdf always is)\n"
    "      --jpeg-quality=N      0 to 100 (default 75, as the interpreter's jpeg device)\n"    "      --tiff-compression=C  deflate (tiff's default), none, lzw, packbits, or\n"
    "                            g4 (tiff-mono's default; none is tiff-cmyk's and\n"
    "                            the interpreter's, which draws a paper bigger than\n"
    "                            --buffer and writes no deflate)\n"
    "      --icc-profile         jpeg and tiff drawn by the interpreter's jpeg and\n"
    "                            tiff24nc devices, which embed its sRGB ICC profile\n"
    "                            (as gs does), at their speed\n"
    "      --png-level=N         zlib's level 1 to 9 instead of run lengths, or\n"
    "                            another deflater: libdeflate:1 to 12, isal:0 to 3\n"
    "                            (where the build has them); see below\n"
    "  png-gray and pgm are drawn by the interpreter's gray devices (bmpgray, whose\n"
    "  pixels are pnggray's, and pgmraw), which convert colours to gray through its\n"
    "  colour management: the same gray as gs -sDEVICE=pnggray and pgmraw.\n"
    "\n"
    "Pages:\n"
    "  -r, --resolution=DPI      dots per inch, 0.01 to 10000, fractional too\n"
    "                            (default 72); XxY for X across and Y down (gs's\n"
    "                            -rXxY, pdftoppm's -rx and -ry)\n"
    "      --scale-to=N          each page fits N x N pixels, its longer side N\n"
    "                            (pdftoppm's -scale-to): a PDF page by its own box\n"
    "                            (the crop box with --crop-box), turned by /Rotate;\n"
    "                            PostScript, whose pages are not known in advance,\n"
    "                            by the paper (the EPS bounding box with --eps-crop)\n"
    "      --scale-to-x=N        each page N pixels wide, its height by its\n"
    "                            proportions, or as --scale-to-y gives it; the\n"
    "                            width of the page as shown, turned by /Rotate\n"
    "                            (pdftoppm's -scale-to-x N with -scale-to-y -1\n"
    "                            and -scale-dimension-before-rotation; without\n"
    "                            them it draws the other side at 150 dpi and\n"
    "                            takes the width before the turn)\n"
    "      --scale-to-y=N        each page N pixels high, as --scale-to-x\n"
    "  -f, --first=N             first page to write (default 1)\n"
    "  -l, --last=N              last page to write (default, or 0, the last);\n"
    "                            reading stops after it\n"
    "      --pages=LIST          only these pages: 1,3,5-7, 9- (to the end), odd,\n"
    "                            even (gs's -sPageList; pdftoppm's -odd, -even)\n"
    "  -p, --paper=NAME          paper for pages that set no size of their own\n"
#ifdef _WIN32
    "                            (default the user's locale's: Letter, Legal, A3\n"
    "                            or A4, else Letter; the names of Debian's libpaper:\n"
    "                            a4, letter, legal, a3, b5, ...), or WIDTHxHEIGHT in\n"
#else
    "                            (default the system's, as the interpreter takes it:\n"
    "                            PAPERSIZE, PAPERCONF, /etc/papersize; names as\n"
    "                            `paperconf -a` lists them), or WIDTHxHEIGHT in\n"
#endif
    "                            whole points (gs's -dDEVICEWIDTHPOINTS and\n"
    "                            -dDEVICEHEIGHTPOINTS)\n"
    "      --eps-crop            an EPS page is the size of its bounding box\n"
    "  -x, --region-x=X, -y, --region-y=Y,\n"
    "  -W, --region-width=W, -H, --region-height=H\n"
    "                            only this region of each page, in pixels from its\n"
    "                            top left corner, as pdftoppm's -x -y -W -H (a width\n"
    "                            or height of 0 reaches the page's edge; a region\n"
    "                            wholly outside a page is refused); for pages drawn\n"
    "                            whole and gray ones (not png-alpha, halftoned mono,\n"
    "                            pdf, or a paper bigger than --buffer)\n"
    "      --crop-box            a PDF page is its crop box, not its media box\n"
    "                            (pdftoppm's -cropbox, gs's -dUseCropBox)\n"
    "      --box=BOX             a PDF page is its crop, trim, bleed or art box\n"
    "                            where it has one (gs's -dUseTrimBox, ...), or media\n"
    "      --overprint           a PDF's overprinting simulated (pdftoppm's\n"
    "                            -overprint, gs's -dOverprint=/simulate)\n"
    "      --hide-annotations    a PDF page without its annotations (pdftoppm's\n"
    "                            -hide-annotations, gs's -dShowAnnots=false)\n"
    "      --password=PASSWORD   opens an encrypted PDF; pdftoppm's -upw and -opw\n"
    "                            are the same option: the interpreter tries the\n"
    "                            password as the user's and as the owner's\n"
    "      --text-alpha-bits=N   anti-aliasing of text: 1 (none), 2 or 4\n"
    "      --graphics-alpha-bits=N  anti-aliasing of graphics: 1 (none), 2 or 4\n"
    "  -a, --anti-alias          both at 4\n"
    "\n"
    "Running:\n"
    "      --keep-going          read on after a PostScript error (the interpreter's\n"
    "                            report stays in its text, the exit status ignores\n"
    "                            it); by default the first error stops the run and\n"
    "                            the pages before it are kept\n"
    "  -j, --jobs=N              threads that encode pages while the server draws\n"
    "                            the next (default one per CPU; 0 encodes each page\n"
    "                            before the server draws on); the files are the same\n"
    "                            whatever N is\n"
    "      --buffer=SIZE         bytes of page copies waiting for those threads\n"
    "                            (default 256M; K, M, G suffixes); a paper whose\n"
    "                            raster is bigger is drawn in bands by the\n"
    "                            interpreter's own file device (png16m, bmpgray,\n"
    "                            pbmraw, ppmraw, pgmraw, jpeg, tiff24nc), within\n"
    "                            bounded memory but at its speed; png-gray and pgm\n"
    "                            are always drawn so\n"
    "      --memory-limit=SIZE   caps the server's memory (its address space, 64M\n"
    "                            at the least, which it needs to start); a\n"
    "                            document that needs more fails with VMerror, or\n"
    "                            the server ends early, \"at the memory cap\"\n"
    "      --servers=N           a PDF's pages split across N servers at once, each\n"
    "                            drawing a run of consecutive pages; the same\n"
    "                            files as one server. Default: one, but an\n"
    "                            anti-aliased PDF, whose drawing dominates, up to 4\n"
    "                            (one a CPU, 8 pages a server at least). Not for\n"
    "                            standard input, PDF output, --single-file or a\n"
    "                            name without %d, which take one server\n"
    "  -q, --quiet               no progress line (shown only on a terminal) and\n"
    "                            none of the interpreter's text, as pdftoppm's -q\n"
    "                            (gs's -q keeps what the document prints); failures\n"
    "                            are still reported on standard error\n"
#ifdef _WIN32
    "      --server=PATH         the nerix server to start (default: nerix.exe beside\n"
    "                            nerix-client.dll or this program, else the path the\n"
    "                            installer recorded (ExePath), else nerix.exe in PATH)\n"
#else
    "      --server=PATH         the nerix server to start (default: the installed\n"
    "                            one, else the one beside us, else nerix in PATH)\n"
#endif
#ifdef _WIN32
    "  -h, --help, /?            this text\n"
#else
    "  -h, --help                this text\n"
#endif
    "  -V, --version             the version, and the interpreter's that the\n"
    "                            server runs (asked of a server started for it)\n"
    "\n"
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

// The tool's own options, beside the engine's.
enum ToolOption { OptOutput = 'o', OptQuiet = 'q', OptHelp = 'h', OptVersion = 'V' };

// getopt_long's table and short-option string, from the engine's table and the tool's options.
struct GetoptTable {
    std::vector<option> longOptions;
    std::string shortOptions;

    void Add(const char *name, int shortName, bool takesValue, int code) {
        longOptions.push_back({name, takesValue ? required_argument : no_argument, nullptr, code});
        if (shortName == 0) return;
        shortOptions += static_cast<char>(shortName);
        if (takesValue) shortOptions += ':';
    }

    GetoptTable() {
        Add("output", 'o', true, OptOutput);
        size_t count = 0;
        const Render::OptionEntry *entries = Render::OptionTable(&count);
        for (size_t i = 0; i < count; ++i)
            if (!entries[i].engineOnly) Add(entries[i].name, entries[i].shortName, entries[i].takesValue, entries[i].code);
        Add("quiet", 'q', false, OptQuiet);
        Add("help", 'h', false, OptHelp);
        Add("version", 'V', false, OptVersion);
        longOptions.push_back({nullptr, 0, nullptr, 0});
    }
};

bool TakeOption(int code, const char *value, CommandLine *line) {
    if (code == OptOutput) {
        line->output = value;
        return true;
    }
    if (code == OptQuiet) {
        line->quiet = true;
        return true;
    }
    std::string error;
    if (Render::TakeOption(code, value == nullptr ? "" : value, &line->render, &error)) return true;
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
        std::lock_guard<std::mutex> guard(lock);
        text.append(piece, length);
    };
    nerix::Client client;
    bool asked = client.Start(options, callbacks) &&
                 client.Write("product print ( ) print revision =only (\\n) print flush\n") && client.Sync();
    std::string failure = asked ? std::string() : client.LastError();
    client.Close();
    std::lock_guard<std::mutex> guard(lock);
    // The revision is one number: 10000 for 10.00.0, 9561 for 9.56.1.
    size_t blank = text.rfind(' ');
    char *end = nullptr;
    long revision = blank == std::string::npos ? -1 : std::strtol(text.c_str() + blank + 1, &end, 10);
    if (!asked || revision < 0 || end == nullptr || *end != '\n')
        return "interpreter: unknown (" + (failure.empty() ? std::string("the server gave no answer") : failure) + ")";
    char version[32];
    std::snprintf(version, sizeof version, "%ld.%02ld.%ld", revision / 1000, revision % 1000 / 10, revision % 10);
    return "interpreter: " + text.substr(0, blank) + " " + version;
}

}  // namespace

void PrintUsageHint() { std::fprintf(stderr, "Try 'nerix-render --help' for more information.\n"); }

ParseOutcome ParseCommandLine(int givenCount, char **given, CommandLine *line) {
#ifdef _WIN32
    // A Windows user asks for help with /? (no document is named "/?").
    for (int index = 1; index < givenCount; ++index) {
        if (std::strcmp(given[index], "--") == 0) break;
        if (std::strcmp(given[index], "/?") == 0) {
            std::fputs(HelpText, stdout);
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
    for (std::string &argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int argc = static_cast<int>(arguments.size());
    char **argv = pointers.data();
    GetoptTable table;
    // getopt names a bad option itself, after the program's short name.
    opterr = 1;
    static char shortName[] = "nerix-render";
    argv[0] = shortName;
    optind = 1;
    int code = 0;
    while ((code = getopt_long(argc, argv, table.shortOptions.c_str(), table.longOptions.data(), nullptr)) != -1) {
        if (code == OptHelp) {
            std::fputs(HelpText, stdout);
            return ParseOutcome::ExitSuccess;
        }
        if (code == OptVersion) {
            std::printf("nerix-render %s\n%s\n", NERIX_VERSION, InterpreterVersion(line->render.server).c_str());
            return ParseOutcome::ExitSuccess;
        }
        if (code == '?' || code == ':' || !TakeOption(code, optarg, line)) {
            PrintUsageHint();
            return ParseOutcome::UsageError;
        }
    }
    int files = argc - optind;
    if (files != 1) {
        if (files == 0) std::fprintf(stderr, "nerix-render: no input file (give a file name, or - for standard input)\n");
        else std::fprintf(stderr, "nerix-render: one input file at a time, got %d (the second: '%s')\n", files,
                          argv[optind + 1]);
        PrintUsageHint();
        return ParseOutcome::UsageError;
    }
    line->input = argv[optind];
    std::string error;
    if (!ApplyForeignWords(words, line, &error) || !line->render.Check(&error)) {
        std::fprintf(stderr, "nerix-render: %s\n", error.c_str());
        PrintUsageHint();
        return ParseOutcome::UsageError;
    }
    return ParseOutcome::Run;
}

}  // namespace Nerix::RenderTool
