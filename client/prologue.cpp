#include "prologue.h"

#include <cstdio>

namespace nerix::detail {

std::string SessionPrologue(const ServerOptions &options) {
    std::string prologue;
    if (options.capturePages) {
        // Only the device: the document's own EndPage, BeginPage and page
        // sizes stay as the document sets them.
        char device[160];
        std::snprintf(device, sizeof device,
                      "<< /OutputDevice /display /DisplayFormat %u /HWResolution [%d %d] >> setpagedevice\n",
                      PageDisplayFormat, options.resolution, options.resolution);
        prologue += device;
    }
    if (options.recoverFromErrors)
        prologue += "{ { currentfile cvx exec } stopped { handleerror flush } { exit } ifelse } loop\n";
    return prologue;
}

}  // namespace nerix::detail
