#include "pdf_recovery.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "output_file.h"
#include "postscript_text.h"
#include "render_platform.h"

namespace Nerix::Render {

namespace {

const char *const OlderReaderSwitch = "userdict /NEWPDF false put\n";

// The older reader skips a page-tree node that reads as null (an object
// the file does not hold, or one overwritten past reading), so every page
// after it would come under the number of the page before: a wrong page
// under a page's name; a node that reads as something other than a
// dictionary stops it. Here either stands for one page, which is then not
// found, and the pages after it keep their numbers. Defined in the reader's own
// dictionary, where pdffindpageref looks the name up first, and gone with
// it at runpdfend. Otherwise as Ghostscript 10.0's pdffindpage?.
const char *const OlderReaderPageTreePostScript =
    "/pdffindpage? {\n"
    "  Trailer /Root oget /Pages get {\n"
    "    dup oforce /Kids knownoget not { exit } if\n"
    "    exch pop //null\n"
    "    0 1 3 index length 1 sub {\n"
    "      2 index exch get dup oforce\n"
    "      dup type /dicttype ne {\n"
    "        pop pop 2 index 1 le { exit } if 3 -1 roll 1 sub 3 1 roll\n"
    "      } {\n"
    "        dup /Kids known { /Count oget } { pop 1 } ifelse\n"
    "        dup 5 index ge { pop exch pop exit } if\n"
    "        5 -1 roll exch sub 4 1 roll pop\n"
    "      } ifelse\n"
    "    } for exch pop\n"
    "    dup //null eq { pop pop 1 //null exit } if\n"
    "  } loop\n"
    "} bind def\n";

// The older reader reads the page device's /Overprint and
// /ProcessColorModel, which the server's capture device does not name:
// gs's own default for the one, the capture's colours for the other.
const char *const PageDevicePostScript =
    "<< currentpagedevice /Overprint known not { /Overprint /enable } if\n"
    "   currentpagedevice /ProcessColorModel known not { /ProcessColorModel /DeviceRGB } if >>\n"
    "dup length 0 gt { setpagedevice } { pop } ifelse\n";

std::string OpenText(PdfRecovery recovery, const std::string &switches, const std::string &document) {
    std::string open = switches + PostScriptHexString(document) + " (r) file runpdfbegin process_trailer_attrs\n";
    if (recovery == PdfRecovery::Rebuilt) return open;
    return std::string(OlderReaderSwitch) + PageDevicePostScript + open + OlderReaderPageTreePostScript;
}

// Whatever the reader does or fails at inside, the interpreter is left as
// it was: the operand and dictionary stacks cleared (the document owns
// neither while the engine feeds a PDF) and the save restored.
const char *const GuardBegin = "userdict /NerixRecoverySave save put\n{\n";
const char *const GuardEnd = "clear cleardictstack userdict /NerixRecoverySave get restore\n";

// A startxref past the file's last one, pointing at its first byte: the
// reader finds no table there and rebuilds one from the objects in the file.
const char *const NowhereStartxref = "\nstartxref\n0\n%%EOF\n";

}  // namespace

std::vector<PdfRecovery> PdfRecoveries(bool cropBoxOrFit) {
    if (cropBoxOrFit) return {PdfRecovery::Rebuilt};
    return {PdfRecovery::Rebuilt, PdfRecovery::Older};
}

std::string RecoveryDocument(PdfRecovery recovery, const std::string &document) {
    if (recovery != PdfRecovery::Rebuilt) return document;
    int from = OpenToRead(document);
    if (from < 0) return std::string();
    OutputFile to;
    std::string error;
    bool copied = to.Create(document + ".rebuilt.pdf", &error);
    std::vector<char> buffer(1 << 16);
    uint64_t offset = 0;
    while (copied) {
        long got = ReadAt(from, buffer.data(), buffer.size(), offset);
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        copied = std::fwrite(buffer.data(), 1, static_cast<size_t>(got), to.Stream()) == static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    close(from);
    copied = copied && std::fputs(NowhereStartxref, to.Stream()) >= 0 && to.Commit(&error);
    return copied ? to.FinalPath() : std::string();
}

void RemoveRecoveryCopy(PdfRecovery recovery, const std::string &copy) {
    if (recovery == PdfRecovery::Rebuilt && !copy.empty()) std::remove(copy.c_str());
}

std::string RecoveryPageCountPostScript(PdfRecovery recovery, const std::string &switches, const std::string &document) {
    return GuardBegin + OpenText(recovery, switches, document) +
           "pdfpagecount runpdfend\n} stopped { -1 } if\n(\\n) print =only (\\n) print flush\n" + GuardEnd;
}

std::string RecoveryOpenPostScript(PdfRecovery recovery, const std::string &switches, const std::string &document) {
    return OpenText(recovery, switches, document);
}

std::string RecoveryPagesPostScript(PdfRecovery recovery, const std::string &switches, const std::string &document,
                                    const std::string &afterOpen, const std::vector<int> &pages,
                                    const std::string &markerPrefix) {
    std::string list;
    for (int page : pages) {
        if (!list.empty()) list += ' ';
        list += std::to_string(page);
    }
    return GuardBegin + OpenText(recovery, switches, document) + afterOpen + "[ " + list + " ] { (" + markerPrefix +
           "page ) print dup =only (\\n) print flush dup dopdfpages } forall\nrunpdfend\n} stopped pop\n(" +
           markerPrefix + "pages-done\\n) print flush\n" + GuardEnd;
}

const char *const UnopenedReaderEndPostScript = "{ runpdfend } stopped { clear cleardictstack } if\n";

long RecoveryCountFrom(const std::string &text) {
    size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return -1;
    size_t start = text.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, end - start + 1);
    char *stop = nullptr;
    long count = std::strtol(line.c_str(), &stop, 10);
    return stop != line.c_str() && *stop == '\0' ? count : -1;
}

}  // namespace Nerix::Render
