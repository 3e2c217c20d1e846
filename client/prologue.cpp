#include "prologue.h"

#include <cstdio>

namespace nerix::detail {

std::string NewPageToken(uint64_t randomBits) {
    char token[48];
    std::snprintf(token, sizeof token, "\033NERIX-PAGE-%016llx:", static_cast<unsigned long long>(randomBits));
    return token;
}

namespace {

// The token as a PostScript string body: the escape byte written in octal.
std::string PostScriptStringBody(const std::string &text) {
    std::string body;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '(' || c == ')' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            body += escaped;
        } else {
            body.push_back(c);
        }
    }
    return body;
}

}  // namespace

std::string SessionPrologue(const ServerOptions &options, const std::string &pageToken) {
    std::string prologue;
    if (options.capturePages) {
        char head[256];
        std::snprintf(head, sizeof head,
                      "<< /OutputDevice /display /DisplayFormat %u /HWResolution [%d %d]\n"
                      "   /EndPage { exch pop dup 2 ne {\n",
                      PageDisplayFormat, options.resolution, options.resolution);
        prologue += head;
        // Reason 2 is the device going away: no page then.
        prologue += "     (" + PostScriptStringBody(pageToken) + ") print\n";
        prologue +=
            "     currentdevice getdeviceprops >> /HWSize get aload pop exch\n"
            "     =string cvs print ( ) print =string cvs print (\\n) print\n";
        prologue += "     (";
        prologue.append(PageFillerLength, ' ');
        prologue += ") print flush\n";
        prologue += "   } if 2 ne } bind\n>> setpagedevice\n";
    }
    if (options.recoverFromErrors)
        prologue += "{ { currentfile cvx exec } stopped { handleerror flush } { exit } ifelse } loop\n";
    return prologue;
}

}  // namespace nerix::detail
