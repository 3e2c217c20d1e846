// nerix-render: streams a PostScript file through a Nerix server, prints the
// interpreter's text and writes every page as a PNG.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nerix/client.h"
#include "png_writer.h"

namespace {

constexpr size_t ReadChunk = 64 * 1024;

void Usage() {
    std::fprintf(stderr,
                 "usage: nerix-render [--server PATH] [--resolution DPI] [--output PATTERN] FILE|-\n"
                 "  PATTERN names each page's PNG; %%d is the page number from 1 (default page-%%d.png)\n"
                 "With \"Enable error logging\" set, the interpreter's errors go to $XDG_STATE_HOME/nerix/errors.log\n"
                 "(else ~/.local/state/nerix/errors.log).\n");
}

std::string ServerBesideUs() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "nerix";
    path[length] = '\0';
    std::string self(path);
    size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/nerix";
}

// Only %d (the page number) and %% are understood: the pattern is never
// handed to printf, so no other conversion can do harm.
bool ValidPattern(const std::string &pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (i + 1 >= pattern.size() || (pattern[i + 1] != 'd' && pattern[i + 1] != '%')) return false;
        ++i;
    }
    return true;
}

std::string PagePath(const std::string &pattern, int number) {
    std::string path;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 'd') path += std::to_string(number);
            else path.push_back('%');
            ++i;
        } else {
            path.push_back(pattern[i]);
        }
    }
    return path;
}

struct Options {
    std::string server;
    int resolution = 72;
    std::string pattern = "page-%d.png";
    std::string input;
};

bool ParseArguments(int argc, char **argv, Options *options) {
    options->server = ServerBesideUs();
    bool haveInput = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        auto value = [&](std::string *target) {
            if (i + 1 >= argc) return false;
            *target = argv[++i];
            return true;
        };
        std::string text;
        if (argument == "--server") {
            if (!value(&options->server)) return false;
        } else if (argument == "--output") {
            if (!value(&options->pattern)) return false;
        } else if (argument == "--resolution") {
            if (!value(&text)) return false;
            char *end = nullptr;
            long dpi = std::strtol(text.c_str(), &end, 10);
            if (end == text.c_str() || *end != '\0' || dpi < 1 || dpi > 10000) {
                std::fprintf(stderr, "nerix-render: the resolution must be a whole number from 1 to 10000\n");
                return false;
            }
            options->resolution = static_cast<int>(dpi);
        } else if (argument == "-" || argument.empty() || argument[0] != '-') {
            if (haveInput) return false;
            options->input = argument;
            haveInput = true;
        } else {
            return false;
        }
    }
    if (!ValidPattern(options->pattern)) {
        std::fprintf(stderr, "nerix-render: the output pattern may hold only %%d and %%%%\n");
        return false;
    }
    return haveInput;
}

void ReportEnd(const nerix::ServerExit &end, bool early) {
    if (!end.exited)
        std::fprintf(stderr, "nerix-render: the server died (signal %d)\n", end.signal);
    else if (early)
        std::fprintf(stderr, "nerix-render: the server died: it ended early with exit code %d\n", end.exitCode);
    else
        std::fprintf(stderr, "nerix-render: the server ended with exit code %d\n", end.exitCode);
}

struct Session {
    Options options;
    std::string failure;  // the first page that could not be written
};

}  // namespace

int main(int argc, char **argv) {
    Session session;
    if (!ParseArguments(argc, argv, &session.options)) {
        Usage();
        return 2;
    }
    const Options &options = session.options;

    FILE *input = stdin;
    if (options.input != "-") {
        input = std::fopen(options.input.c_str(), "rb");
        if (input == nullptr) {
            std::fprintf(stderr, "nerix-render: cannot read %s: %s\n", options.input.c_str(), std::strerror(errno));
            return 1;
        }
    }

    nerix::ServerOptions serverOptions;
    serverOptions.serverPath = options.server;
    serverOptions.capturePages = true;
    serverOptions.resolution = options.resolution;
    if (options.input != "-") serverOptions.documentName = options.input;

    nerix::Callbacks callbacks;
    callbacks.onText = [](const char *text, size_t length) { std::fwrite(text, 1, length, stdout); };
    callbacks.onPage = [&session](const nerix::Page &page) {
        if (!session.failure.empty()) return;
        std::string error;
        if (!WritePagePng(page, PagePath(session.options.pattern, page.number), session.options.resolution, &error))
            session.failure = error;
    };

    nerix::Client client;
    if (!client.Start(serverOptions, callbacks)) {
        client.Close();
        if (client.ExitStatus().ended) ReportEnd(client.ExitStatus(), true);
        else std::fprintf(stderr, "nerix-render: %s\n", client.LastError().c_str());
        if (input != stdin) std::fclose(input);
        return 1;
    }

    int status = 0;
    std::vector<char> buffer(ReadChunk);
    bool serverLost = false;
    for (;;) {
        size_t count = std::fread(buffer.data(), 1, buffer.size(), input);
        if (count > 0 && !client.Write(buffer.data(), count)) {
            serverLost = true;
            break;
        }
        if (count < buffer.size()) {
            if (std::ferror(input)) {
                std::fprintf(stderr, "nerix-render: cannot read %s: %s\n",
                             options.input == "-" ? "standard input" : options.input.c_str(), std::strerror(errno));
                status = 1;
            }
            break;
        }
    }
    if (input != stdin) std::fclose(input);

    // The server answers the abort once it has run everything written.
    if (!serverLost && !client.Abort()) serverLost = true;
    client.Close();
    std::fflush(stdout);

    nerix::ServerExit end = client.ExitStatus();
    if (serverLost || !end.exited || end.exitCode != 0) {
        ReportEnd(end, serverLost);
        status = 1;
    }
    if (!session.failure.empty()) {
        std::fprintf(stderr, "nerix-render: %s\n", session.failure.c_str());
        status = 1;
    }
    return status;
}
