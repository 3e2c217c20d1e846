#include "prologue.h"

#include <cstdio>

namespace nerix::detail {

std::string SessionPrologue(const ServerOptions &options) {
    std::string prologue;
    if (options.capturePages) {
        // Only the device: the document's own EndPage, BeginPage and page
        // sizes stay as the document sets them.
        char device[160];
        std::snprintf(device, sizeof device, "<< /OutputDevice /display /DisplayFormat %u /HWResolution [%d %d] ",
                      PageDisplayFormat, options.resolution, options.resolution);
        prologue += device;
        if (options.pageWidth > 0 && options.pageHeight > 0) {
            char size[96];
            std::snprintf(size, sizeof size, "/PageSize [%.10g %.10g] ", options.pageWidth, options.pageHeight);
            prologue += size;
        }
        prologue += ">> setpagedevice\n";
        prologue += InitialScreenPostScript;
    }
    if (options.recoverFromErrors && options.reportErrors)
        // handleerror clears what the server reads from $error: it is kept
        // aside and put back, and the stop outside any stopped context ends
        // the run, which the server then reports.
        prologue +=
            "{ { currentfile cvx exec } stopped {\n"
            "   $error /errorname get $error /command get handleerror flush\n"
            "   $error exch /command exch put $error exch /errorname exch put $error /newerror true put stop\n"
            " } { exit } ifelse } loop\n";
    else if (options.recoverFromErrors)
        prologue += "{ { currentfile cvx exec } stopped { handleerror flush } { exit } ifelse } loop\n";
    return prologue;
}

}  // namespace nerix::detail
