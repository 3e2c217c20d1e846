// Soak figures through the client library.
//   soak_bench sessions N   N sessions in a row (start, one page, close):
//                           time per session; the client's descriptors,
//                           resident memory and shared objects before and after
//   soak_bench pages N      one server rendering N small pages: pages per
//                           second and the server's resident memory at start
//                           and end
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "nerix/client.h"

namespace {

// Names starting with a dot are skipped, which keeps "." and ".." out of the count. A folder that
// can't be opened counts as 0, the same as an empty one. For /proc/self/fd the stream opened here
// is itself one of the entries, in each reading alike, so before and after still compare.
int CountEntries(const std::string &folder) {
    int count = 0;
    if (DIR *entries = opendir(folder.c_str())) {
        while (dirent *entry = readdir(entries))
            if (entry->d_name[0] != '.') ++count;
        closedir(entries);
    }
    return count;
}

// The number follows the six characters of "VmRSS:"; strtol skips the blanks before it and stops
// at the unit, so "VmRSS:    5120 kB" gives 5120. The result is -1 when the status can't be read
// or has no such line.
long ResidentKb(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The user's named objects, wherever the layer keeps them.
int SharedObjects() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    // Both places are added up and a missing one adds 0, so the sum holds whichever is in use.
    int count = runtime != nullptr ? CountEntries(std::string(runtime) + "/nerix") : 0;
    return count + CountEntries("/dev/shm/nerix-" + std::to_string(geteuid()));
}

nerix::ServerOptions Options() {
    nerix::ServerOptions options;
    options.serverPath = NERIX_SERVER;
    options.capturePages = true;
    // At 36 dpi the page of 72 by 72 points is 36 by 36 pixels, which keeps the drawing itself
    // small.
    options.resolution = 36;
    return options;
}

const char SmallPage[] = "<< /PageSize [72 72] >> setpagedevice 0 0 1 setrgbcolor clippath fill showpage\n";

int Sessions(int count) {
    const pid_t self = getpid();
    const int descriptorsBefore = CountEntries("/proc/self/fd");
    const long residentBefore = ResidentKb(self);
    const int objectsBefore = SharedObjects();
    int failed = 0;
    auto start = std::chrono::steady_clock::now();
    for (int session = 0; session < count; ++session) {
        // Declared before the client, so the counter the callback refers to outlives it.
        int pages = 0;
        nerix::Callbacks callbacks;
        callbacks.onPage = [&pages](const nerix::Page &) { ++pages; };
        nerix::Client client;
        // The chain stops at the first step that fails; Close runs either way, before the page
        // count is judged.
        bool ok = client.Start(Options(), callbacks) && client.Write(SmallPage) && client.Sync();
        client.Close();
        if (!ok || pages != 1) ++failed;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("sessions %d failed %d total %.1f s per session %.1f ms\n", count, failed, seconds,
                seconds * 1000 / count);
    std::printf("client descriptors %d -> %d, resident %ld -> %ld kB, shared objects %d -> %d\n", descriptorsBefore,
                CountEntries("/proc/self/fd"), residentBefore, ResidentKb(self), objectsBefore, SharedObjects());
    return failed == 0 ? 0 : 1;
}

int Pages(int count) {
    int pages = 0;
    nerix::Callbacks callbacks;
    callbacks.onPage = [&pages](const nerix::Page &) { ++pages; };
    nerix::Client client;
    // The first page is drawn before the baseline readings and the clock, so startup is in
    // neither.
    if (!client.Start(Options(), callbacks) || !client.Write(SmallPage) || !client.Sync()) {
        std::fprintf(stderr, "soak_bench: %s\n", client.LastError().c_str());
        return 1;
    }
    const long server = client.ServerProcessId();
    const std::string serverFds = "/proc/" + std::to_string(server) + "/fd";
    const long residentStart = ResidentKb(server);
    const int descriptorsStart = CountEntries(serverFds);
    auto start = std::chrono::steady_clock::now();
    std::string batch;
    // Starts at 1 because one page is already drawn. SmallPage is 79 bytes, so a batch passes 8000
    // at 102 copies (8058 bytes); with a count of 1000 the 999 pages go as nine batches of 102 and
    // a last one of 81, sent by the second condition.
    for (int page = 1; page < count; ++page) {
        batch += SmallPage;
        if (batch.size() > 8000 || page + 1 == count) {
            if (!client.Write(batch)) break;
            batch.clear();
        }
    }
    client.Sync();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read before Close, since the /proc entries vanish with the server process.
    const long residentEnd = ResidentKb(server);
    const int descriptorsEnd = CountEntries(serverFds);
    client.Close();
    std::printf("pages %d of %d in %.1f s: %.0f pages/s; server resident %ld -> %ld kB, descriptors %d -> %d\n",
                pages, count, seconds, (pages - 1) / seconds, residentStart, residentEnd, descriptorsStart,
                descriptorsEnd);
    // A write that broke off the loop shows up here as missing pages.
    return pages == count ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: soak_bench sessions|pages COUNT\n");
        return 2;
    }
    const std::string what = argv[1];
    const int count = std::atoi(argv[2]);
    // atoi gives 0 for text without a number; refusing it also keeps the division by count in
    // Sessions valid.
    if (count <= 0) return 2;
    if (what == "sessions") return Sessions(count);
    if (what == "pages") return Pages(count);
    return 2;
}
