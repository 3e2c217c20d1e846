// Shared by the tests that hold nerix-render's pages against gs's and
// pdftoppm's: rasters read back from netpbm and PNG files, compared pixel by
// pixel, and command lines run through the shell.
#ifndef NERIX_TESTS_RENDER_PARITY_SUPPORT_H
#define NERIX_TESTS_RENDER_PARITY_SUPPORT_H

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "png_file.h"
#include "run_program.h"
#include "session_support.h"

namespace Nerix::Test {

// A page's pixels, one byte a sample (a bit of PBM unpacked to 0 or 1, a
// 1-bit PNG decoded to 0 or 255).
struct Raster {
    bool loaded = false;
    unsigned width = 0, height = 0, channels = 0;
    std::vector<unsigned char> samples;
};

// P6, P5 and P4, with the comment lines gs writes into the header.
inline Raster LoadNetpbm(const std::string &path) {
    Raster raster;
    std::string data = ReadFile(path);
    size_t at = 0;
    auto field = [&]() -> std::string {
        for (;;) {
            while (at < data.size() && std::isspace(static_cast<unsigned char>(data[at]))) ++at;
            if (at < data.size() && data[at] == '#') {
                while (at < data.size() && data[at] != '\n') ++at;
                continue;
            }
            size_t begin = at;
            while (at < data.size() && !std::isspace(static_cast<unsigned char>(data[at]))) ++at;
            return data.substr(begin, at - begin);
        }
    };
    std::string magic = field();
    if (magic != "P6" && magic != "P5" && magic != "P4") return raster;
    raster.width = static_cast<unsigned>(std::stoul(field()));
    raster.height = static_cast<unsigned>(std::stoul(field()));
    if (magic != "P4") field();  // the largest value
    ++at;                        // the one blank after the header
    raster.channels = magic == "P6" ? 3 : 1;
    size_t rowBytes = magic == "P4" ? (raster.width + 7) / 8 : raster.width * raster.channels;
    if (data.size() < at + rowBytes * raster.height) return raster;
    for (unsigned y = 0; y < raster.height; ++y) {
        const unsigned char *row = reinterpret_cast<const unsigned char *>(data.data()) + at + y * rowBytes;
        if (magic != "P4") {
            raster.samples.insert(raster.samples.end(), row, row + rowBytes);
            continue;
        }
        for (unsigned x = 0; x < raster.width; ++x) raster.samples.push_back((row[x / 8] >> (7 - x % 8)) & 1);
    }
    raster.loaded = true;
    return raster;
}

inline Raster LoadGrayPng(const std::string &path) {
    Raster raster;
    raster.channels = 1;
    raster.loaded = ReadPng(path, PngSamples::Gray, raster.width, raster.height, raster.samples);
    return raster;
}

// How many pixels differ; -1 when either is missing or the sizes differ.
inline long PixelsDiffering(const Raster &a, const Raster &b) {
    if (!a.loaded || !b.loaded || a.width != b.width || a.height != b.height || a.channels != b.channels) return -1;
    long differing = 0;
    for (size_t pixel = 0; pixel < a.samples.size(); pixel += a.channels)
        for (unsigned channel = 0; channel < a.channels; ++channel)
            if (a.samples[pixel + channel] != b.samples[pixel + channel]) {
                ++differing;
                break;
            }
    return differing;
}

// Runs a command line, its standard output dropped; on failure its standard
// error goes into the test's report.
inline ::testing::AssertionResult Shell(const std::string &command) {
    ProgramOptions options;
    options.stdoutPath = "/dev/null";
    options.errorsApart = true;
    options.limit = std::chrono::minutes(10);  // a page set at 300 dpi on a loaded machine, never a hang
    options.newSession = true;  // on a time-out the interpreter below the shell goes too
    ProcessResult result = RunProgram({"/bin/sh", "-c", command}, options);
    if (result.exited && result.exitCode == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << command << (result.timedOut ? "\n(timed out)" : "") << "\n" << result.errors;
}

}  // namespace Nerix::Test

#endif
