// The PDF route: the interpreter's PDF writer puts the document into the
// session folder; once the interpreter has completed it, as its session
// ends, it is copied to its output name through a temporary name, or handed
// to the sink whole, as page 1.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "device_output.h"
#include "interpreter_postscript.h"
#include "output_file.h"
#include "page_output.h"
#include "render_platform.h"

namespace Nerix::Render {

namespace {

class PdfRoute : public PageOutput {
public:
    explicit PdfRoute(const RouteContext &context)
        : name(context.plan->output.name),
          formatName(context.plan->formatName),
          sink(context.sink),
          toSink(context.toSink) {}
    ~PdfRoute() override {
        if (descriptor >= 0) close(descriptor);
    }

    bool CompletedBySessionEnd() const override { return true; }
    void Open(const std::string &sessionFolder) override { file = sessionFolder + "/output.pdf"; }
    std::string DevicePostScript(const PageSetup &setup) const override { return DeviceSetupPostScript(setup, file); }
    // The session's folder goes with the session: the file is held open.
    void BeforeSessionEnd() override { descriptor = OpenToRead(file); }

    RouteEnd Finish() override {
        RouteEnd end;
        struct stat info;
        if (descriptor < 0 || fstat(descriptor, &info) != 0 || info.st_size == 0) {
            end.status = ExitInterpreterError;
            end.error = "the document gave no page";
        } else {
            end = toSink ? DeliverToSink(info) : DeliverToFile();
        }
        if (descriptor >= 0) close(descriptor);
        descriptor = -1;
        if (end.status == ExitAllPages) delivered = 1;
        return end;
    }

    int PagesWritten() const override { return delivered; }

private:
    RouteEnd DeliverToFile() {
        RouteEnd end;
        OutputFile out;
        std::string path = name.ForPage(1);
        if (!out.Create(path, &end.error) || !CopyInto(descriptor, "the interpreter's PDF", &out, &end.error) ||
            !out.Commit(&end.error)) {
            end.status = ExitFileFault;
            return end;
        }
        DeliveredPage page;
        page.number = 1;
        page.path = path;
        ToSink(sink, formatName, page);  // the whole document is done: a refusal stops nothing
        return end;
    }

    RouteEnd DeliverToSink(const struct stat &info) {
        RouteEnd end;
        std::vector<unsigned char> bytes(static_cast<size_t>(info.st_size));
        for (size_t done = 0; done < bytes.size();) {
            long count = ReadAt(descriptor, bytes.data() + done, bytes.size() - done, done);
            if (count <= 0) {
                end.status = ExitFileFault;
                end.error = "cannot read the interpreter's PDF: " +
                            std::string(count < 0 ? std::strerror(errno) : "it is shorter than it was");
                return end;
            }
            done += static_cast<size_t>(count);
        }
        DeliveredPage page;
        page.number = 1;
        page.data = bytes.data();
        page.size = bytes.size();
        ToSink(sink, formatName, page);  // the whole document is done: a refusal stops nothing
        return end;
    }

    OutputName name;
    const char *formatName;
    nerix::PageSink *sink;
    bool toSink;
    std::string file;  // the interpreter's PDF in the session folder
    int descriptor = -1;
    int delivered = 0;
};

}  // namespace

std::unique_ptr<PageOutput> PdfDocument(const RouteContext &context) {
    return std::make_unique<PdfRoute>(context);
}

}  // namespace Nerix::Render
