// Plays the client's side of the output channel for the host's tests: builds
// the region, its events and its alive event as a client does, then reads
// block 0 with a ChannelReader, answering CmdSync and the host's messages.
//
// gsapi_peer REGION FOLDER
//   FOLDER/text.bin      every byte that arrived in the output ring
//   FOLDER/messages.txt  one line per message, with the header of each image
//                        and the fields of each page event
//   FOLDER/pixels.bin    the newest image's memory, taken when the text holds
//                        "NERIX-PAGE-READY" (the interpreter is held inside the
//                        page's end by the text behind that mark)
// The mark "NERIX-PEER-STALL" makes the peer let go of its image views and stop
// draining and answering until it is told to end by SIGTERM; "NERIX-PEER-QUIT"
// ends it. Either way it closes every handle, so that no named object stays.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "display_messages.h"
#include "region_builder.h"
#include "channel.h"

namespace Nerix::Test {
namespace {

volatile sig_atomic_t terminated = 0;

void OnTerminate(int) { terminated = 1; }

struct OpenImage {
    HANDLE mapping;
    const unsigned char *view;
    uint32_t imageSize;
};

struct Peer {
    std::string folder;
    FILE *messages = nullptr;
    std::vector<OpenImage> images;
};

void OnImage(void *area, void *context) {
    Peer &peer = *static_cast<Peer *>(context);
    ImageMessage message;
    memcpy(&message, area, sizeof(message));
    message.mappingName[sizeof(message.mappingName) - 1] = '\0';
    std::fprintf(peer.messages, "image name=%s size=%u device=%08x", message.mappingName, message.imageSize,
                 message.device);
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, message.mappingName);
    const unsigned char *view =
        mapping != nullptr ? static_cast<const unsigned char *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) : nullptr;
    if (view == nullptr) {
        std::fprintf(peer.messages, " unopened\n");
        if (mapping != nullptr) CloseHandle(mapping);
    } else {
        const ImageHeader *header = reinterpret_cast<const ImageHeader *>(view);
        MEMORY_BASIC_INFORMATION information = {};
        VirtualQuery(view, &information, sizeof(information));
        std::fprintf(peer.messages, " header size=%u handle=%08x device=%08x name=%.*s view=%zu\n",
                     header->imageSize, header->handle, header->device,
                     static_cast<int>(sizeof(header->mappingName)), header->mappingName,
                     static_cast<size_t>(information.RegionSize));
        peer.images.push_back(OpenImage{mapping, view, message.imageSize});
    }
    std::fflush(peer.messages);
}

void OnDevice(void *area, void *context) {
    Peer &peer = *static_cast<Peer *>(context);
    DeviceMessage message;
    memcpy(&message, area, sizeof(message));
    std::fprintf(peer.messages, "device opened=%u device=%08x\n", message.opened, message.device);
    std::fflush(peer.messages);
}

void OnPageEvent(void *area, void *context) {
    Peer &peer = *static_cast<Peer *>(context);
    PageEventMessage message;
    memcpy(&message, area, sizeof(message));
    message.mappingName[sizeof(message.mappingName) - 1] = '\0';
    std::fprintf(peer.messages, "page-event %d name=%s offset=%u width=%d height=%d raster=%d format=%x copies=%d flush=%d\n",
                 message.event, message.mappingName, message.imageOffset, message.width, message.height,
                 message.raster, message.format, message.copies, message.flush);
    std::fflush(peer.messages);
}

void ReleaseImages(Peer &peer) {
    for (const OpenImage &image : peer.images) {
        UnmapViewOfFile(image.view);
        CloseHandle(image.mapping);
    }
    peer.images.clear();
}

void DumpNewestImage(Peer &peer) {
    FILE *file = std::fopen((peer.folder + "/pixels.bin").c_str(), "wb");
    if (file == nullptr) return;
    if (!peer.images.empty()) {
        const OpenImage &image = peer.images.back();
        std::fwrite(image.view + ImageHeaderSize, 1, image.imageSize, file);
    }
    std::fclose(file);
}

}  // namespace

int RunPeer(int argc, char **argv) {
    if (argc != 3) return 2;
    std::string region = argv[1];
    Peer peer;
    peer.folder = argv[2];
    peer.messages = std::fopen((peer.folder + "/messages.txt").c_str(), "w");
    FILE *text = std::fopen((peer.folder + "/text.bin").c_str(), "wb");
    if (peer.messages == nullptr || text == nullptr) return 2;

    struct sigaction action = {};
    action.sa_handler = OnTerminate;
    sigaction(SIGTERM, &action, nullptr);

    Nerix::RegionBuilder clientRegion;
    if (!clientRegion.Create(region.c_str())) {
        std::printf("failed\n");
        return 1;
    }
    ChannelReader reader(region.c_str(), Nerix::ServerOutputBlock);
    if (reader.Block() == nullptr) {
        std::printf("failed\n");
        return 1;
    }
    reader.SetHandler(ImageMessageType, OnImage, &peer);
    reader.SetHandler(DeviceMessageType, OnDevice, &peer);
    reader.SetHandler(Nerix::PageEventMessageType, OnPageEvent, &peer);
    std::printf("ready\n");
    std::fflush(stdout);

    // The last bytes seen, so that a mark split between two segments is found.
    std::string window;
    bool quit = false;
    while (!quit && !terminated) {
        // In slices, so that SIGTERM is seen while nothing arrives.
        if (!reader.WaitForData(500, nullptr)) continue;
        const unsigned char *segment = nullptr;
        int32_t length = 0;
        while (!quit && reader.Peek(&segment, &length)) {
            window.append(reinterpret_cast<const char *>(segment), static_cast<size_t>(length));
            std::fwrite(segment, 1, static_cast<size_t>(length), text);
            std::fflush(text);
            // Marks are looked for before the segment is given back, while the
            // writer still waits for the room it takes.
            size_t at = window.find("NERIX-PAGE-READY");
            if (at != std::string::npos) {
                DumpNewestImage(peer);
                window.erase(0, at + 16);
            }
            if (window.find("NERIX-PEER-STALL") != std::string::npos) {
                ReleaseImages(peer);
                std::fprintf(peer.messages, "stalled\n");
                std::fflush(peer.messages);
                while (!terminated) pause();
                quit = true;
                break;
            }
            if (window.find("NERIX-PEER-QUIT") != std::string::npos) quit = true;
            if (window.size() > 32) window.erase(0, window.size() - 32);
            reader.Consume();
        }
    }
    ReleaseImages(peer);
    std::fclose(text);
    std::fclose(peer.messages);
    return 0;
}

}  // namespace Nerix::Test

int main(int argc, char **argv) { return Nerix::Test::RunPeer(argc, argv); }
