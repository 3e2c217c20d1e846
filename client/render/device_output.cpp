#include "device_output.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../prologue.h"
#include "memory_file.h"
#include "output_file.h"
#include "postscript_text.h"
#include "render_platform.h"

namespace Nerix::Render {

namespace {

// The interpreter's pngmono device leaves the bits past a row's last pixel
// as its band memory held them, so that the same page gives files that
// differ from run to run; its pbmraw device draws the same pixels with those
// bits cleared, and they are written as PNG here. Its pnggray device spends
// most of a page's time in zlib at its default level, on the interpreter's
// thread; its bmpgray device draws the same pixels (the same colour
// conversion, the same rounding to 8 bits) into an uncompressed file, which
// is written as PNG here as captured pages are. (Its tiffgray device draws
// them too, but leaks memory with every page's file, as the sanitizers show.)
// Its pgmraw device's page is written with a header of ours, as a captured
// page's; a region of a gray page is cut as it is converted.
bool Converted(const EncoderSettings &settings) {
    return settings.format == ImageFormat::PngMono || settings.format == ImageFormat::PngGray ||
           settings.format == ImageFormat::Pgm || settings.format == ImageFormat::Pam;
}

// The device's file read from the descriptor, written as the format's file.
bool ConvertInto(int in, const std::string &from, const EncoderSettings &settings, FILE *out, std::string *error,
                 WrittenSize *size) {
    bool written = settings.format == ImageFormat::PngGray ? WriteGrayBmpAsPng(in, settings, out, error, size)
                   : settings.format == ImageFormat::Pgm   ? WritePgmRegion(in, settings, out, error, size)
                   : settings.format == ImageFormat::Pam   ? WritePpmAsPam(in, settings, out, error, size)
                                                           : WritePbmAsPng(in, settings, out, error, size);
    if (written) return true;
    if (error->empty()) *error = "cannot read " + from;
    return false;
}

}  // namespace

// Copies from the descriptor's current position to its end in steps of 1 MiB. Success means only
// that the stream took the bytes; the caller still has to commit the file.
bool CopyInto(int in, const std::string &from, OutputFile *out, std::string *error) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t count = read(in, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            *error = "cannot read " + from + ": " + std::strerror(errno);
            return false;
        }
        if (count == 0) return true;
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(count), out->Stream()) != static_cast<size_t>(count)) {
            *error = "cannot write " + out->FinalPath() + ": " + std::strerror(errno);
            return false;
        }
    }
}

DeviceOutput::DeviceOutput(const std::string &sessionFolder, const OutputName &outputName,
                           const EncoderSettings &encoderSettings, bool oneFile, Progress *display)
    : folder(sessionFolder), name(outputName), settings(encoderSettings), singleFile(oneFile), progress(display) {}

// The thread works on this object's members and must be joined before they go; destroying a
// joinable std::thread would also end the program.
DeviceOutput::~DeviceOutput() { Stop(); }

// With memoryOnly false the output files are still written and the callback gets their paths; with
// true it gets the bytes and no output file is made.
void DeviceOutput::DeliverTo(PageDelivered given, bool memoryOnly) {
    delivered = std::move(given);
    inMemory = memoryOnly;
}

// Runs on the watcher thread while the session goes on and on Finish's caller afterwards, both
// times with the lock held, so the callback must not call back into HoldPending or Finish.
void DeviceOutput::Delivered(int index, DeliveredPage page) {
    ++written;
    if (progress != nullptr && !singleFile) progress->PageDone();
    // Device files count from 1: with firstNumber 5, the third file is page 7.
    page.number = singleFile ? 1 : firstNumber + index - 1;
    // Once the callback has returned false it is not called again, though later pages are still
    // counted.
    if (delivered && !stoppedByDelivery && !delivered(page)) stoppedByDelivery = true;
}

bool DeviceOutput::DeliverBytes(int index, int descriptor, std::string *error) {
    if (Converted(settings)) {
        // Converted in memory, whose bytes are then handed on.
        std::vector<unsigned char> bytes;
        std::string from = FolderFile(index);
        WrittenSize size;
        if (!WriteIntoMemory(
                [&](FILE *file, std::string *why) { return ConvertInto(descriptor, from, settings, file, why, &size); },
                &bytes, error)) {
            if (size.regionOutside) regionOutside = true;
            return false;
        }
        DeliveredPage page;
        page.width = size.width;
        page.height = size.height;
        page.data = bytes.data();
        page.size = bytes.size();
        Delivered(index, page);
        return true;
    }
    return DeliverBytesRead(index, descriptor, error);
}

bool DeviceOutput::DeliverBytesRead(int index, int descriptor, std::string *error) {
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        ssize_t count = read(descriptor, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            *error = "cannot read " + FolderFile(index) + ": " + std::strerror(errno);
            return false;
        }
        if (count == 0) break;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + count);
    }
    DeliveredPage page;
    page.data = bytes.data();
    page.size = bytes.size();
    Delivered(index, page);
    return true;
}

const char *DeviceOutput::DeviceFor(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png: return "png16m";
        case ImageFormat::PngGray: return "bmpgray";  // see Converted
        case ImageFormat::PngMono: return "pbmraw";  // see Converted
        case ImageFormat::Ppm: return "ppmraw";
        case ImageFormat::Pgm: return "pgmraw";
        case ImageFormat::Pbm: return "pbmraw";
        case ImageFormat::Jpeg: return "jpeg";
        case ImageFormat::Tiff: return "tiff24nc";
        case ImageFormat::Pdf: return "pdfwrite";
        case ImageFormat::PngAlpha: return "pngalpha";
        case ImageFormat::Pnm: return "ppmraw";
        case ImageFormat::Pam: return "ppmraw";  // see Converted (the interpreter's pam device is CMYK)
        case ImageFormat::TiffCmyk: return "tiff32nc";
        case ImageFormat::TiffMono: return "tiffg4";  // any compression, as --tiff-compression sets it
    }
    return "png16m";
}

// Has to give the same names as the pattern in PostScript, where the device puts its page count in
// place of %d: index 3 is "page-3" with the format's extension. For PngMono that file holds PBM
// data all the same.
std::string DeviceOutput::FolderFile(int index) const {
    const char *extension = InfoFor(settings.format).extension;
    if (singleFile) return folder + "/pages." + extension;
    return folder + "/page-" + std::to_string(index) + "." + extension;
}

std::string DeviceOutput::PostScript(double resolution, double resolutionY, const std::string &pageSize, int textAlphaBits,
                                     int graphicsAlphaBits) const {
    const char *extension = InfoFor(settings.format).extension;
    std::string pattern = singleFile ? folder + "/pages." + extension : folder + "/page-%d." + extension;
    std::string text = std::string("<< /OutputDevice /") + DeviceFor(settings.format) +
                       " /OutputFile " + PostScriptHexString(pattern) + " /HWResolution [" + PostScriptNumber(resolution) + " " +
                       PostScriptNumber(resolutionY) + "] " + pageSize;
    // Devices of one bit a pixel take no anti-aliasing.
    bool oneBit = settings.format == ImageFormat::PngMono || settings.format == ImageFormat::Pbm ||
                  settings.format == ImageFormat::TiffMono;
    if (!oneBit && textAlphaBits > 1) text += " /TextAlphaBits " + std::to_string(textAlphaBits);
    if (!oneBit && graphicsAlphaBits > 1) text += " /GraphicsAlphaBits " + std::to_string(graphicsAlphaBits);
    if (settings.format == ImageFormat::Jpeg) text += " /JPEGQ " + std::to_string(settings.jpegQuality);
    // Left to the device unless asked: tiff24nc and tiff32nc write none, tiffg4 G4.
    const char *compression = DeviceCompressionName(settings.tiffCompression);
    if (IsTiff(settings.format) && compression != nullptr) text += std::string(" /Compression (") + compression + ")";
    return text + " >> setpagedevice\n" + nerix::detail::InitialScreenPostScript;
}

bool DeviceOutput::Exists(int index) const { return access(FolderFile(index).c_str(), F_OK) == 0; }

bool DeviceOutput::Wanted(int index) const {
    int number = firstNumber + index - 1;
    return singleFile || (number >= firstWanted && (lastWanted == 0 || number <= lastWanted) &&
                          (list == nullptr || list->Contains(number)));
}

bool DeviceOutput::MoveOut(int index, std::string *error) {
    std::string from = FolderFile(index);
    if (!Wanted(index)) {
        unlink(from.c_str());
        return true;
    }
    // The device closes a page's file before it begins the next one's.
    if (inMemory) {
        int in = OpenToRead(from);
        if (in < 0) {
            *error = "cannot read " + from + ": " + std::strerror(errno);
            return false;
        }
        bool handed = DeliverBytes(index, in, error);
        close(in);
        unlink(from.c_str());
        return handed;
    }
    // A finished file renamed is never seen half-written; across file
    // systems it is copied under a temporary name and renamed.
    std::string to = name.ForPage(singleFile ? 1 : firstNumber + index - 1);
    if (Converted(settings) || !RenameReplacing(from, to)) {
        int in = OpenToRead(from);
        if (in < 0) {
            *error = "cannot read " + from + ": " + std::strerror(errno);
            return false;
        }
        bool copied = CopyOut(index, in, error);
        close(in);
        if (!copied) return false;
        unlink(from.c_str());
        return true;
    }
    DeliveredPage page;
    page.path = to;
    Delivered(index, page);
    return true;
}

bool DeviceOutput::CopyOut(int index, int descriptor, std::string *error) {
    if (inMemory) return DeliverBytes(index, descriptor, error);
    OutputFile out;
    std::string to = name.ForPage(singleFile ? 1 : firstNumber + index - 1);
    if (!out.Create(to, error)) return false;
    WrittenSize size;
    bool copied = Converted(settings) ? ConvertInto(descriptor, FolderFile(index), settings, out.Stream(), error, &size)
                                      : CopyInto(descriptor, FolderFile(index), &out, error);
    if (size.regionOutside) regionOutside = true;
    if (!copied || !out.Commit(error)) return false;
    DeliveredPage page;
    page.width = size.width;
    page.height = size.height;
    page.path = to;
    Delivered(index, page);
    return true;
}

void DeviceOutput::Start(int firstDeviceNumber, int first, int last, const PageList *wanted) {
    firstNumber = firstDeviceNumber;
    list = wanted;
    firstWanted = first;
    lastWanted = last;
    // One file for every page, or one name for one page: moved at the end only.
    if (singleFile || !name.HasPageNumber()) return;
    watcher = std::thread(&DeviceOutput::Watch, this);
}

void DeviceOutput::Watch() {
    while (!stopping) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // A page is complete once its successor exists: with nextIndex 2, the appearance of
            // file 3 releases file 2. The last page has no successor and is left to HoldPending
            // and Finish. A failure stops further moves and is kept for Finish to report.
            while (failure.empty() && Exists(nextIndex + 1)) {
                if (!MoveOut(nextIndex, &failure)) break;
                ++nextIndex;
            }
            if (Exists(nextIndex)) lastBegun = firstNumber + nextIndex - 1;
        }
        // The sleep is outside the lock's scope, so other callers are held up only while pages are
        // being moved.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Can be called repeatedly, as a joined thread is no longer joinable. It may wait for a move in
// progress and the rest of one 100 ms pause.
void DeviceOutput::Stop() {
    stopping = true;
    if (watcher.joinable()) watcher.join();
}

// Opens the files the watcher did not move, in page order from nextIndex. On POSIX an open
// descriptor keeps the data readable even if the session folder is removed before Finish.
void DeviceOutput::HoldPending() {
    Stop();
    std::lock_guard<std::mutex> guard(lock);
    // One file holds every page when it is a single file.
    for (int index = nextIndex; Exists(index) && (!singleFile || index == 1); ++index) {
        int descriptor = OpenToRead(FolderFile(index));
        if (descriptor >= 0) held.emplace_back(index, descriptor);
    }
}

bool DeviceOutput::Finish(std::string *error) {
    Stop();
    std::lock_guard<std::mutex> guard(lock);
    bool moved = failure.empty();
    if (!moved) *error = failure;
    // One output name can take one page, so only wanted pages are counted: three held pages with
    // the range 2 to 2 pass, while two wanted ones would overwrite each other and are refused
    // before anything is written.
    if (moved && !singleFile && !name.HasPageNumber()) {
        int wanted = 0;
        for (const auto &[index, descriptor] : held)
            if (Wanted(index)) ++wanted;
        if (wanted > 1) {
            tooManyPages = true;
            *error = "the document has more than one page, but the output name '" + name.Pattern() +
                     "' has no %d for the page number";
            moved = false;
        }
    }
    for (const auto &[index, descriptor] : held) {
        if (moved && Wanted(index) && !CopyOut(index, descriptor, error)) moved = false;
        // Every descriptor is closed, also those skipped after a failure or outside the range;
        // clearing held afterwards keeps a second Finish from closing them again.
        close(descriptor);
    }
    held.clear();
    return moved;
}

}  // namespace Nerix::Render
