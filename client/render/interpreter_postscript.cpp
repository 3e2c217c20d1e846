#include "interpreter_postscript.h"

#include "../prologue.h"
#include "postscript_text.h"

namespace Nerix::Render {

std::string DeviceSetupPostScript(const PageSetup &setup, const std::string &pdfFile) {
    std::string size = setup.PageSizeEntry();
    std::string text;
    if (pdfFile.empty())
        text = "<< /HWResolution [" + PostScriptNumber(setup.resolution) + " " + PostScriptNumber(setup.resolutionY) +
               "] " + (setup.pagesSizeThemselves ? std::string() : size) + " /TextAlphaBits " + std::to_string(setup.textAlphaBits) + " /GraphicsAlphaBits " +
               std::to_string(setup.graphicsAlphaBits) + " >> setpagedevice\n" +
               nerix::detail::InitialScreenPostScript;
    else
        text = "<< /OutputDevice /pdfwrite /OutputFile " + PostScriptHexString(pdfFile) + " " + size +
               "\n   systemdict /CompatibilityLevel known { /CompatibilityLevel systemdict /CompatibilityLevel get } if"
               "\n>> setpagedevice\n";
    return text + setup.CropPostScript();
}

const char *const DocumentSavePostScript = "userdict /NerixDocumentSave save put\n";
const char *const DocumentUndoPostScript =
    "\nclear cleardictstack systemdict /flush get exec userdict /NerixDocumentSave get restore\n";
const char *const FlushPostScript = "\nsystemdict /flush get exec\n";

std::string EndOfInputPostScript(const std::string &markerPrefix) {
    return "\n(" + markerPrefix + "end\n) //systemdict /print get exec //systemdict /flush get exec\n";
}

std::string PdfOpenPostScript(const std::string &switches, const std::string &document) {
    return switches + PostScriptHexString(document) + " (r) file runpdfbegin process_trailer_attrs\n";
}

const char *const PdfPageCountPostScript = "pdfpagecount =only (\\n) print flush\n";
const char *const PdfEndPostScript = "runpdfend\n";

std::string PdfPagesPostScript(int first, int last, const std::string &markerPrefix) {
    return std::to_string(first) + " 1 " + std::to_string(last) + " { (" + markerPrefix +
           "page ) print dup =only (\\n) print flush dup dopdfpages } for (" + markerPrefix +
           "pages-done\\n) print flush\n";
}

// The crop box as gs's -dUseCropBox takes it. The PDF reader takes
// UseCropBox where it finds it defined, but the page size from its box
// procedure reads it only in systemdict, which the file protection
// keeps read-only: a procedure of that name in userdict, found first,
// gives the crop box (within the media box), else what the reader's own
// procedure gives.
const char *const CropBoxPostScript =
    "/UseCropBox true def\n"
    "/newpdf_get_any_box {\n"
    "  dup /CropBox .knownget { newpdf_check_empty_box } { false } ifelse\n"
    "  { exch //systemdict /newpdf_get_any_box get exec exch pop\n"
    "    10 dict begin\n"
    "    aload pop /MY1 exch def /MX1 exch def /MY0 exch def /MX0 exch def\n"
    "    aload pop /Y1 exch def /X1 exch def /Y0 exch def /X0 exch def\n"
    "    /CropBox [ X0 X1 .min MX0 MX1 .min .max Y0 Y1 .min MY0 MY1 .min .max\n"
    "               X0 X1 .max MX0 MX1 .max .min Y0 Y1 .max MY0 MY1 .max .min ]\n"
    "    end }\n"
    "  { //systemdict /newpdf_get_any_box get exec } ifelse\n"
    "} bind def\n";

// Scaling to fit sizes each PDF page from its own box before it is drawn:
// the box the reader takes the page size from (the crop box with
// --crop-box), times its UserUnit, turned by /Rotate. The page's device
// is set to that size at the resolutions that make it the pixels
// FitPixels gives, in the interpreter's single precision, so a side is
// rounded up only past a thousandth of a pixel.
std::string FitPagePostScript(int scaleTo, int scaleToX, int scaleToY) {
    std::string factors;
    if (scaleTo != 0) factors = "2 copy .max " + std::to_string(scaleTo) + " exch div dup";
    else if (scaleToY == 0) factors = "1 index " + std::to_string(scaleToX) + " exch div dup";
    else if (scaleToX == 0) factors = "dup " + std::to_string(scaleToY) + " exch div dup";
    else
        factors = "1 index " + std::to_string(scaleToX) + " exch div 1 index " +
                  std::to_string(scaleToY) + " exch div";
    return "/NerixFitPage {\n"  // <pagedict> NerixFitPage -
           "  dup newpdf_get_any_box exch pop dup length 4 eq {\n"
           "    aload pop 3 -1 roll sub abs 3 1 roll sub abs exch\n"
           "    2 index /UserUnit .knownget { dup 3 1 roll mul 3 1 roll mul exch } if\n"
           "    2 index /Rotate .knownget { cvi 90 idiv 2 mod 0 ne { exch } if } if\n"
           "    2 copy mul 0 gt {\n"
           "      " + factors + "\n"  // width height pixels-per-point across and down
           "      2 index mul 0.001 sub ceiling exch 3 index mul 0.001 sub ceiling exch\n"
           "      72 mul 2 index div exch 72 mul 3 index div exch\n"
           "      2 array astore 3 1 roll 2 array astore\n"
           "      << /PageSize 3 -1 roll /HWResolution 5 -1 roll >> setpagedevice\n"
           "    } { pop pop } ifelse\n"
           "  } { pop } ifelse pop\n"
           "} bind def\n"
           "/NerixSetPage /pdfshowpage_setpage load def\n"
           "/pdfshowpage_setpage { dup NerixFitPage NerixSetPage } bind def\n";
}

}  // namespace Nerix::Render
