// Renders a PostScript file through the server that the library finds on its
// own and prints the server's path, the pages with their sizes and how many
// pixels of each are not white.
#include <nerix/client.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: page_count FILE\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file) {
        std::fprintf(stderr, "page_count: cannot read %s\n", argv[1]);
        return 1;
    }
    std::printf("server: %s\n", nerix::FindServer().c_str());

    nerix::ServerOptions options;
    options.capturePages = true;
    options.resolution = 36;
    nerix::Callbacks callbacks;
    callbacks.onPage = [](const nerix::Page &page) {
        long inked = 0;
        for (int row = 0; row < page.height; ++row)
            for (int column = 0; column < page.width * 3; ++column)
                if (page.rgb[row * page.stride + column] != 0xff) ++inked;
        std::printf("page %d: %dx%d, %ld bytes inked\n", page.number, page.width, page.height, inked);
    };
    nerix::Client client;
    if (!client.Start(options, callbacks)) {
        std::fprintf(stderr, "page_count: %s\n", client.LastError().c_str());
        return 1;
    }
    bool ok = client.Write(document) && client.Sync();
    client.Close();
    if (!ok) {
        std::fprintf(stderr, "page_count: the server ended early\n");
        return 1;
    }
    std::printf("pages: %d\n", client.PagesCaptured());
    return 0;
}
