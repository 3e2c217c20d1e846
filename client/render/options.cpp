#include "options.h"

#include <getopt.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef NERIX_VERSION
#define NERIX_VERSION "unknown"
#endif

namespace Nerix::Render {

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
    "                            sign (default page-%d and the format's extension)\n"
    "  -F, --format=TYPE         png (24-bit RGB), png-gray, png-mono, ppm, pgm, pbm,\n"
    "                            jpeg, tiff (24-bit RGB), pdf (by the interpreter's\n"
    "                            PDF writer, at the compatibility level the server\n"
    "                            starts it with: 1.3 with the setting \"PDF for\n"
    "                            Acrobat 4.0\", else 1.2); default from the output\n"
    "                            name's extension, else png\n"
    "      --mono-threshold      png-mono and pbm black where a pixel is darker than\n"
    "                            half gray; by default they are halftoned as the\n"
    "                            interpreter's pngmono and pbmraw devices draw\n"
    "                            them (as gs does), by those devices, at their speed\n"
    "                            (a paper bigger than --buffer is halftoned still)\n"
    "      --single-file         every page in one file (tiff; a pdf always is)\n"
    "      --jpeg-quality=N      0 to 100 (default 75, as the interpreter's jpeg device)\n"
    "      --png-level=N         zlib's level 1 to 9 instead of run lengths; see below\n"
    "\n"
    "Pages:\n"
    "  -r, --resolution=DPI      dots per inch, 1 to 10000 (default 72)\n"
    "      --scale-to=WIDTH      the resolution that makes the paper (or the EPS\n"
    "                            bounding box with --eps-crop) WIDTH pixels wide\n"
    "  -f, --first=N             first page to write (default 1)\n"
    "  -l, --last=N              last page to write (default the last); reading\n"
    "                            stops after it\n"
    "  -p, --paper=NAME          paper for pages that set no size of their own\n"
    "                            (default the system's, as the interpreter takes it:\n"
    "                            PAPERSIZE, PAPERCONF, /etc/papersize; names as\n"
    "                            `paperconf -a` lists them)\n"
    "      --eps-crop            an EPS page is the size of its bounding box\n"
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
    "                            interpreter's own file device (png16m, pnggray,\n"
    "                            pngmono, ppmraw, pgmraw, pbmraw, jpeg, tiff24nc),\n"
    "                            within bounded memory but at its speed\n"
    "      --memory-limit=SIZE   caps the server's memory (its address space); a\n"
    "                            document that needs more fails with VMerror\n"
    "  -q, --quiet               no progress line (shown only on a terminal)\n"
    "      --server=PATH         the nerix server to start (default: beside us)\n"
    "  -h, --help                this text\n"
    "  -V, --version             the version\n"
    "\n"
    "Each file is written under a temporary name beside its final one and renamed\n"
    "when complete. A name without %d takes one page only: a document with more is\n"
    "refused before anything is written under it.\n"
    "\n"
    "A PDF is hard-linked (or copied) into the session's private folder, the one\n"
    "place where the interpreter's file protection lets it read, and drawn from\n"
    "there; with -f and -l only those pages are drawn.\n"
    "\n"
    "Limits: a page drawn whole lives in one shared raster (width x height x 3\n"
    "bytes) of at most 4 GiB. A paper bigger than --buffer is drawn in bands (see\n"
    "--buffer), so any resolution up to 10000 dpi works in bounded memory; a page\n"
    "of the document's own size beyond 4 GiB of raster, among pages drawn whole,\n"
    "is reported as too big to draw. Memory: the raster, plus up to --buffer\n"
    "bytes of copies.\n"
    "\n"
    "PNG: rows filtered \"up\" and compressed by zlib's run-length strategy. On the\n"
    "bash manual at 150 dpi this takes 0.21 of the time of libpng's defaults (which\n"
    "the interpreter's png16m device uses) for files 1.47 times as big;\n"
    "--png-level=6 gives 1.12 times the bytes in 0.66 of the time, 9 the same\n"
    "bytes in 3.3 times the time (bench/README.md).\n"
    "\n"
    "With \"Enable error logging\" set, the interpreter's errors go to\n"
    "$XDG_STATE_HOME/nerix/errors.log (else ~/.local/state/nerix/errors.log).\n"
    "\n"
    "Exit status:\n"
    "  0  every page written\n"
    "  1  a PostScript error (the first one stops the run), a page too big to draw,\n"
    "     or the document gave no page\n"
    "  2  usage: a bad option, or more pages than the output name can hold\n"
    "  3  the input could not be read or an output could not be written\n"
    "  4  the server could not start or ended early\n";

bool ParseWhole(const char *text, long low, long high, long *value) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

bool ParseSize(const char *text, uint64_t *bytes) {
    char *end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || text[0] == '-') return false;
    unsigned shift = 0;
    if (*end == 'K' || *end == 'k') shift = 10;
    else if (*end == 'M' || *end == 'm') shift = 20;
    else if (*end == 'G' || *end == 'g') shift = 30;
    if (shift != 0) ++end;
    if (*end != '\0' || parsed > (~0ull >> shift)) return false;
    *bytes = parsed << shift;
    return true;
}

enum LongOnly {
    OptSingleFile = 1000,
    OptJpegQuality,
    OptPngLevel,
    OptScaleTo,
    OptEpsCrop,
    OptTextAlpha,
    OptGraphicsAlpha,
    OptBuffer,
    OptKeepGoing,
    OptMemoryLimit,
    OptServer,
    OptMonoThreshold,
};

const option LongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"format", required_argument, nullptr, 'F'},
    {"single-file", no_argument, nullptr, OptSingleFile},
    {"mono-threshold", no_argument, nullptr, OptMonoThreshold},
    {"jpeg-quality", required_argument, nullptr, OptJpegQuality},
    {"png-level", required_argument, nullptr, OptPngLevel},
    {"resolution", required_argument, nullptr, 'r'},
    {"scale-to", required_argument, nullptr, OptScaleTo},
    {"first", required_argument, nullptr, 'f'},
    {"last", required_argument, nullptr, 'l'},
    {"paper", required_argument, nullptr, 'p'},
    {"eps-crop", no_argument, nullptr, OptEpsCrop},
    {"text-alpha-bits", required_argument, nullptr, OptTextAlpha},
    {"graphics-alpha-bits", required_argument, nullptr, OptGraphicsAlpha},
    {"anti-alias", no_argument, nullptr, 'a'},
    {"jobs", required_argument, nullptr, 'j'},
    {"buffer", required_argument, nullptr, OptBuffer},
    {"keep-going", no_argument, nullptr, OptKeepGoing},
    {"memory-limit", required_argument, nullptr, OptMemoryLimit},
    {"quiet", no_argument, nullptr, 'q'},
    {"server", required_argument, nullptr, OptServer},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

std::string ServerBesideUs() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "nerix";
    path[length] = '\0';
    std::string self(path);
    size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/nerix";
}

// The option as the user wrote it, for messages.
std::string OptionName(int code) {
    for (const option &entry : LongOptions)
        if (entry.name != nullptr && entry.val == code) return std::string("--") + entry.name;
    return "-" + std::string(1, static_cast<char>(code));
}

bool Bad(int code, const char *value, const char *expected) {
    std::fprintf(stderr, "nerix-render: %s: '%s' is not %s\n", OptionName(code).c_str(), value, expected);
    return false;
}

bool TakeOption(int code, const char *value, Options *options) {
    long number = 0;
    switch (code) {
        case 'o':
            options->output = value;
            return true;
        case 'F':
            options->format = FormatNamed(value);
            if (options->format == nullptr)
                return Bad(code, value, "one of png, png-gray, png-mono, ppm, pgm, pbm, jpeg, tiff, pdf");
            return true;
        case OptSingleFile:
            options->singleFile = true;
            return true;
        case OptMonoThreshold:
            options->monoThreshold = true;
            return true;
        case OptJpegQuality:
            if (!ParseWhole(value, 0, 100, &number)) return Bad(code, value, "a whole number from 0 to 100");
            options->jpegQuality = static_cast<int>(number);
            return true;
        case OptPngLevel:
            if (!ParseWhole(value, 1, 9, &number)) return Bad(code, value, "a whole number from 1 to 9");
            options->pngLevel = static_cast<int>(number);
            return true;
        case 'r':
            if (!ParseWhole(value, 1, 10000, &number)) return Bad(code, value, "a whole number from 1 to 10000");
            options->resolution = static_cast<int>(number);
            return true;
        case OptScaleTo:
            if (!ParseWhole(value, 1, 1000000, &number)) return Bad(code, value, "a width in pixels");
            options->scaleTo = static_cast<int>(number);
            return true;
        case 'f':
            if (!ParseWhole(value, 1, INT_MAX, &number)) return Bad(code, value, "a page number from 1");
            options->firstPage = static_cast<int>(number);
            return true;
        case 'l':
            if (!ParseWhole(value, 1, INT_MAX, &number)) return Bad(code, value, "a page number from 1");
            options->lastPage = static_cast<int>(number);
            return true;
        case 'p':
            options->paper = value;
            return true;
        case OptEpsCrop:
            options->epsCrop = true;
            return true;
        case OptTextAlpha:
        case OptGraphicsAlpha:
            if (!ParseWhole(value, 1, 4, &number) || number == 3) return Bad(code, value, "1, 2 or 4");
            (code == OptTextAlpha ? options->textAlphaBits : options->graphicsAlphaBits) = static_cast<int>(number);
            return true;
        case 'a':
            options->textAlphaBits = options->graphicsAlphaBits = 4;
            return true;
        case 'j':
            if (!ParseWhole(value, 0, 1024, &number)) return Bad(code, value, "a whole number from 0 to 1024");
            options->jobs = static_cast<int>(number);
            return true;
        case OptBuffer:
            if (!ParseSize(value, &options->bufferBytes)) return Bad(code, value, "a size such as 64M");
            return true;
        case OptKeepGoing:
            options->keepGoing = true;
            return true;
        case OptMemoryLimit:
            if (!ParseSize(value, &options->memoryLimitBytes) || options->memoryLimitBytes == 0)
                return Bad(code, value, "a size such as 512M");
            return true;
        case 'q':
            options->quiet = true;
            return true;
        case OptServer:
            options->server = value;
            return true;
    }
    return false;
}

bool CheckCombination(Options *options) {
    if (options->resolution != 0 && options->scaleTo != 0) {
        std::fprintf(stderr, "nerix-render: give --resolution or --scale-to, not both\n");
        return false;
    }
    if (options->lastPage != 0 && options->lastPage < options->firstPage) {
        std::fprintf(stderr, "nerix-render: the last page (%d) lies before the first (%d)\n", options->lastPage,
                     options->firstPage);
        return false;
    }
    return true;
}

}  // namespace

void PrintUsageHint() { std::fprintf(stderr, "Try 'nerix-render --help' for more information.\n"); }

ParseOutcome ParseCommandLine(int argc, char **argv, Options *options) {
    options->server = ServerBesideUs();
    // getopt names a bad option itself, after the program's short name.
    opterr = 1;
    static char shortName[] = "nerix-render";
    argv[0] = shortName;
    optind = 1;
    int code = 0;
    while ((code = getopt_long(argc, argv, "o:F:r:f:l:p:aj:qhV", LongOptions, nullptr)) != -1) {
        if (code == 'h') {
            std::fputs(HelpText, stdout);
            return ParseOutcome::ExitSuccess;
        }
        if (code == 'V') {
            std::printf("nerix-render %s\n", NERIX_VERSION);
            return ParseOutcome::ExitSuccess;
        }
        if (code == '?' || code == ':' || !TakeOption(code, optarg, options)) {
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
    options->input = argv[optind];
    if (!CheckCombination(options)) {
        PrintUsageHint();
        return ParseOutcome::UsageError;
    }
    return ParseOutcome::Run;
}

int ProcessorsAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace Nerix::Render
