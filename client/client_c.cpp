// The C interface: a handle that owns a nerix::Client, the options and the
// plain callbacks, turned into the C++ library's std::function callbacks.
#include "nerix/client_c.h"

#include <cstring>
#include <new>
#include <string>

#include "nerix/client.h"
#include "platform.h"

// Carries a C caller's session from setup to end. The setters fill the options and callback slots
// of this handle, nerix_client_start hands both to the C++ client inside it, and later calls pass
// through to that client with results turned into plain ints and structs. Errors live in two
// places, here and in the client. nerix_client_last_error looks here first, so calls such as
// start, write and sync empty handleError before they go on; otherwise an old setter error would
// hide the session's own.
struct nerix_client {
    nerix::Client client;
    nerix::ServerOptions options;
    // A failure of the handle itself (an option set too late, a bad entry);
    // cleared by every call that goes to the session. Guarded by lock, as
    // nerix_client_cancel and nerix_client_last_error may come from any thread.
    nerix::detail::Mutex lock;
    std::string handleError;

    void SetHandleError(const std::string &text) {
        nerix::detail::ScopedLock guard(lock);
        handleError = text;
    }

    // A C function pointer and the caller's user pointer travel together, because the user pointer
    // is handed back as the first argument of the call. A null function means that nobody listens.
    template <typename Function>
    struct Callback {
        Function function = nullptr;
        void *user = nullptr;
    };
    Callback<nerix_text_callback> onText;
    Callback<nerix_device_callback> onDevice;
    Callback<nerix_image_callback> onImage;
    Callback<nerix_page_callback> onPage;
    Callback<nerix_exit_callback> onExit;
    Callback<nerix_failure_callback> onFailure;
    Callback<nerix_error_callback> onError;
};

namespace {

// Turns the bools into 0 or 1 and copies the rest. The exit code counts only when exited is 1; a
// server that ended with exited 0 was ended by the signal given.
nerix_server_exit ToC(const nerix::ServerExit &exit) {
    nerix_server_exit result;
    result.ended = exit.ended ? 1 : 0;
    result.exited = exit.exited ? 1 : 0;
    result.exit_code = exit.exitCode;
    result.signal = exit.signal;
    result.started_at_ms = exit.startedAtMs;
    result.ended_at_ms = exit.endedAtMs;
    return result;
}

int FailureKindToC(nerix::FailureKind kind) {
    switch (kind) {
        case nerix::FailureKind::PageLost: return NERIX_FAILURE_PAGE_LOST;
        case nerix::FailureKind::EmptyPage: return NERIX_FAILURE_EMPTY_PAGE;
        case nerix::FailureKind::ServerEnded: return NERIX_FAILURE_SERVER_ENDED;
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers
    // that check for it can warn when a new kind is not mapped.
    return 0;
}

// Copies a path out as the header says: always terminated, the full length
// returned so that a caller can tell a short buffer.
size_t CopyOut(const std::string &text, char *buffer, size_t size) {
    if (buffer != nullptr && size > 0) {
        // One byte is kept for the terminator. A text of 8 characters with size 8 is cut to 7 plus
        // the terminator, and 8 is returned; with size 9 it fits whole. A result equal to or above
        // size therefore means the copy was cut. With a null buffer or size 0 only the length is
        // reported.
        size_t copied = text.size() < size ? text.size() : size - 1;
        std::memcpy(buffer, text.data(), copied);
        buffer[copied] = '\0';
    }
    return text.size();
}

// Options change only before the session starts: afterwards they would say
// something that is not true of the running server.
bool Configurable(nerix_client *client) {
    if (client == nullptr) return false;
    // The process id is -1 until a server has been launched. A start refused earlier, say for a
    // ring size of 1, thus leaves the options open, and the caller can correct them and start
    // again.
    if (client->client.ServerProcessId() != -1) {
        client->SetHandleError("options are set before nerix_client_start");
        return false;
    }
    client->SetHandleError("");
    return true;
}

// The slot is a pointer to member, so one body serves all seven callbacks, and a function of the
// wrong type for its slot does not compile. Passing a null function before the start takes back a
// callback set earlier.
template <typename Function>
int SetCallback(nerix_client *client, nerix_client::Callback<Function> nerix_client::*slot, Function function,
                void *user) {
    if (!Configurable(client)) return 0;
    (client->*slot).function = function;
    (client->*slot).user = user;
    return 1;
}

// Each lambda captures its function and user pointer by value, so the pump thread calls them
// without reading the handle's slots. A slot without a function leaves its std::function empty,
// which the session can test before calling, as it does for onExit.
nerix::Callbacks MakeCallbacks(nerix_client *client) {
    nerix::Callbacks callbacks;
    auto text = client->onText;
    if (text.function != nullptr)
        callbacks.onText = [text](const char *data, size_t length) { text.function(text.user, data, length); };
    auto device = client->onDevice;
    if (device.function != nullptr)
        callbacks.onDevice = [device](uint32_t number, bool opened) {
            device.function(device.user, number, opened ? 1 : 0);
        };
    auto image = client->onImage;
    if (image.function != nullptr)
        callbacks.onImage = [image](const nerix::Image &mapped) {
            image.function(image.user, mapped.mappingName.c_str(), mapped.device, mapped.memory, mapped.imageSize);
        };
    auto page = client->onPage;
    if (page.function != nullptr)
        callbacks.onPage = [page](const nerix::Page &finished) {
            // The struct lives on this stack frame, so the pointer the caller gets is good only
            // until its callback returns. The exit and failure callbacks below work the same way.
            nerix_page result{finished.number, finished.width, finished.height, finished.stride, finished.rgb};
            page.function(page.user, &result);
        };
    auto exit = client->onExit;
    if (exit.function != nullptr)
        callbacks.onExit = [exit](const nerix::ServerExit &end) {
            nerix_server_exit result = ToC(end);
            exit.function(exit.user, &result);
        };
    auto failure = client->onFailure;
    if (failure.function != nullptr)
        callbacks.onFailure = [failure](const nerix::Failure &lost) {
            nerix_failure result{FailureKindToC(lost.kind), lost.page, lost.detail.c_str()};
            failure.function(failure.user, &result);
        };
    auto error = client->onError;
    if (error.function != nullptr)
        callbacks.onError = [error](const nerix::InterpreterError &reported) {
            error.function(error.user, reported.code, reported.name.c_str(), reported.command.c_str());
        };
    return callbacks;
}

}  // namespace

extern "C" {

nerix_client *nerix_client_new(void) { return new (std::nothrow) nerix_client; }

// Destroying the inner client runs its Close, so this can block while the server is aborted or
// killed and both threads are joined. A null handle is harmless to delete.
void nerix_client_free(nerix_client *client) { delete client; }

int nerix_client_set_server_path(nerix_client *client, const char *path) {
    if (!Configurable(client)) return 0;
    // A null or empty path makes the start search for a server. The path found goes into the
    // session's copy of the options, not into this one.
    client->options.serverPath = path == nullptr ? "" : path;
    return 1;
}

int nerix_client_set_ring_sizes(nerix_client *client, int32_t input_ring_size, int32_t output_ring_size) {
    if (!Configurable(client)) return 0;
    // Stored unchecked: success here does not mean the sizes are accepted. The start refuses sizes
    // outside 2 to 16384.
    client->options.inputRingSize = input_ring_size;
    client->options.outputRingSize = output_ring_size;
    return 1;
}

int nerix_client_set_capture_pages(nerix_client *client, int capture, int resolution) {
    if (!Configurable(client)) return 0;
    client->options.capturePages = capture != 0;
    // The resolution is checked at the start, and only if pages are captured: capture 0 with
    // resolution 0 starts, capture 1 with resolution 0 is refused there.
    client->options.resolution = resolution;
    return 1;
}

int nerix_client_set_recover_from_errors(nerix_client *client, int recover) {
    if (!Configurable(client)) return 0;
    client->options.recoverFromErrors = recover != 0;
    return 1;
}

int nerix_client_add_environment(nerix_client *client, const char *entry) {
    if (!Configurable(client)) return 0;
    if (entry == nullptr || std::strchr(entry, '=') == nullptr) {
        client->SetHandleError("an environment entry reads NAME=VALUE");
        return 0;
    }
    // Entries are appended, not replaced. For the variables behind page capture, error messages
    // and kept rasters, the start drops the caller's entries and sets its own values.
    client->options.environment.push_back(entry);
    return 1;
}

int nerix_client_set_memory_limit(nerix_client *client, uint64_t bytes) {
    if (!Configurable(client)) return 0;
    client->options.memoryLimitBytes = bytes;
    return 1;
}

int nerix_client_set_close_timeout(nerix_client *client, uint32_t timeout_ms) {
    if (!Configurable(client)) return 0;
    // One budget for the whole of Close: the abort command and the wait for the exit share a
    // single deadline. Once it has passed the server is killed, and its end is awaited for up to
    // 10 more seconds.
    client->options.closeTimeoutMs = timeout_ms;
    return 1;
}

int nerix_client_set_report_errors(nerix_client *client, int report) {
    if (!Configurable(client)) return 0;
    client->options.reportErrors = report != 0;
    return 1;
}

int nerix_client_set_document_name(nerix_client *client, const char *name) {
    if (!Configurable(client)) return 0;
    client->options.documentName = name == nullptr ? "" : name;
    return 1;
}

int nerix_client_set_error_callback(nerix_client *client, nerix_error_callback callback, void *user) {
    return SetCallback(client, &nerix_client::onError, callback, user);
}

int nerix_client_set_text_callback(nerix_client *client, nerix_text_callback callback, void *user) {
    return SetCallback(client, &nerix_client::onText, callback, user);
}

int nerix_client_set_device_callback(nerix_client *client, nerix_device_callback callback, void *user) {
    return SetCallback(client, &nerix_client::onDevice, callback, user);
}

int nerix_client_set_image_callback(nerix_client *client, nerix_image_callback callback, void *user) {
    return SetCallback(client, &nerix_client::onImage, callback, user);
}

int nerix_client_set_page_callback(nerix_client *client, nerix_page_callback callback, void *user) {
    return SetCallback(client, &nerix_client::onPage, callback, user);
}

int nerix_client_set_exit_callback(nerix_client *client, nerix_exit_callback callback, void *user) {
    return SetCallback(client, &nerix_client::onExit, callback, user);
}

int nerix_client_set_failure_callback(nerix_client *client, nerix_failure_callback callback, void *user) {
    return SetCallback(client, &nerix_client::onFailure, callback, user);
}

int nerix_client_start(nerix_client *client) {
    if (client == nullptr) return 0;
    client->SetHandleError("");
    return client->client.Start(client->options, MakeCallbacks(client)) ? 1 : 0;
}

int nerix_client_write(nerix_client *client, const void *data, size_t length) {
    if (client == nullptr) return 0;
    // Null with length 0 is let through, as the session's write loop then touches no data; it
    // still fails if the session is not running.
    if (data == nullptr && length != 0) {
        client->SetHandleError("no data to write");
        return 0;
    }
    client->SetHandleError("");
    return client->client.Write(data, length) ? 1 : 0;
}

int nerix_client_sync(nerix_client *client) {
    if (client == nullptr) return 0;
    client->SetHandleError("");
    return client->client.Sync() ? 1 : 0;
}

int nerix_client_abort(nerix_client *client) {
    if (client == nullptr) return 0;
    client->SetHandleError("");
    return client->client.Abort() ? 1 : 0;
}

// Returns 1 only if the server answered the abort and ended by itself in time. A 0 can also mean
// that it had to be killed, so it does not say that the session goes on.
int nerix_client_cancel(nerix_client *client) {
    if (client == nullptr) return 0;
    // Leaves the handle's error alone: another thread's call may be failing.
    return client->client.Cancel() ? 1 : 0;
}

void nerix_client_close(nerix_client *client) {
    if (client != nullptr) client->client.Close();
}

int nerix_client_wait_for_exit(nerix_client *client, uint32_t timeout_ms) {
    return client != nullptr && client->client.WaitForExit(timeout_ms) ? 1 : 0;
}

int nerix_client_running(const nerix_client *client) { return client != nullptr && client->client.Running() ? 1 : 0; }

int nerix_client_exit_status(const nerix_client *client, nerix_server_exit *status) {
    // A server still running is no failure here: the result is 1 and the status has ended set to
    // 0.
    if (client == nullptr || status == nullptr) return 0;
    *status = ToC(client->client.ExitStatus());
    return 1;
}

long nerix_client_server_process_id(const nerix_client *client) {
    return client == nullptr ? -1 : client->client.ServerProcessId();
}

int nerix_client_pages_captured(const nerix_client *client) {
    return client == nullptr ? 0 : client->client.PagesCaptured();
}

int nerix_client_failures(const nerix_client *client) { return client == nullptr ? 0 : client->client.Failures(); }

int nerix_client_interpreter_errors(const nerix_client *client) {
    return client == nullptr ? 0 : client->client.InterpreterErrors();
}

size_t nerix_client_session_folder(const nerix_client *client, char *buffer, size_t size) {
    return CopyOut(client == nullptr ? std::string() : client->client.SessionFolderPath(), buffer, size);
}

const char *nerix_client_last_error(nerix_client *client) {
    if (client == nullptr) return "no client";
    // One text a thread: another thread's call must not change it under the caller.
    thread_local std::string errorText;
    // Copied under the handle's lock, which is released before LastError takes the session's lock,
    // so the two are not held together.
    std::string handle;
    {
        nerix::detail::ScopedLock guard(client->lock);
        handle = client->handleError;
    }
    // The returned pointer stays good until the same thread asks again, which overwrites this
    // text.
    errorText = handle.empty() ? client->client.LastError() : handle;
    return errorText.c_str();
}

// If no server is found the result is 0, and a buffer with room holds an empty string.
size_t nerix_find_server(char *buffer, size_t size) { return CopyOut(nerix::FindServer(), buffer, size); }

}  // extern "C"
