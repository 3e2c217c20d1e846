// The interpreter's text on its way to the caller, and the engine's own
// markers taken out of it.
#ifndef NERIX_RENDER_TEXT_TAP_H
#define NERIX_RENDER_TEXT_TAP_H

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "nerix/render.h"

namespace Nerix::Render {

// The interpreter's text goes to the sink, except while the engine asks
// the interpreter something of its own between two Syncs: nothing else
// runs then, so what comes is the answer. Once the engine watches for its
// markers (lines it has the interpreter print, behind a prefix no document
// knows in advance), they are taken out of the text and handed to the
// engine, with the first complaint of the interpreter's ("   **** ...")
// since the marker before.
class TextTap {
public:
    using MarkerFunction = std::function<void(const std::string &marker, const std::string &complaint)>;

    explicit TextTap(nerix::PageSink *given) : sink(given) {}

    void Deliver(const char *text, size_t length) {
        std::lock_guard<std::mutex> guard(lock);
        if (prefix.empty()) {
            Pass(text, length);
            return;
        }
        pending.append(text, length);
        Scan();
    }
    void WatchMarkers(const std::string &markerPrefix, MarkerFunction function) {
        std::lock_guard<std::mutex> guard(lock);
        prefix = markerPrefix;
        onMarker = std::move(function);
    }
    // What is held back as a marker's possible beginning is text after all.
    void FlushPending() {
        std::lock_guard<std::mutex> guard(lock);
        std::string rest = std::move(pending);
        pending.clear();
        Pass(rest.data(), rest.size());
    }
    void Capture() {
        std::lock_guard<std::mutex> guard(lock);
        capturing = true;
        captured.clear();
    }
    std::string Release() {
        std::lock_guard<std::mutex> guard(lock);
        capturing = false;
        return captured;
    }

private:
    void Scan() {
        for (;;) {
            size_t at = pending.find(prefix);
            if (at == std::string::npos) {
                // Keep only a tail that may still grow into the prefix.
                size_t keep = std::min(pending.size(), prefix.size() - 1);
                while (keep > 0 && pending.compare(pending.size() - keep, keep, prefix, 0, keep) != 0) --keep;
                Pass(pending.data(), pending.size() - keep);
                pending.erase(0, pending.size() - keep);
                return;
            }
            size_t end = pending.find('\n', at + prefix.size());
            Pass(pending.data(), at);
            pending.erase(0, at);
            if (end == std::string::npos) return;
            std::string marker = pending.substr(prefix.size(), end - at - prefix.size());
            pending.erase(0, end - at + 1);
            std::string complaint = std::move(firstComplaint);
            firstComplaint.clear();
            if (onMarker) onMarker(marker, complaint);
        }
    }

    void Pass(const char *text, size_t length) {
        if (length == 0) return;
        NoteComplaints(text, length);
        if (capturing) captured.append(text, length);
        else if (sink != nullptr) sink->Text(text, length);
    }

    void NoteComplaints(const char *text, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            if (text[i] != '\n') {
                if (line.size() < 512) line += text[i];
                continue;
            }
            size_t stars = line.find("****");
            if (stars != std::string::npos && firstComplaint.empty()) {
                size_t from = line.find_first_not_of(" *", stars);
                if (from != std::string::npos) firstComplaint = line.substr(from);
            }
            line.clear();
        }
    }

    nerix::PageSink *sink;
    std::mutex lock;
    bool capturing = false;
    std::string captured;
    std::string prefix;  // empty: no markers watched
    MarkerFunction onMarker;
    std::string pending;  // text that may begin a marker
    std::string line;     // the text's line being read, for complaints
    std::string firstComplaint;
};

// A prefix for the engine's markers that no document can know in advance:
// a record separator, "nerix-", 64 random bits and a colon.
std::string FreshMarkerPrefix();

}  // namespace Nerix::Render

#endif
