#include "session_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace Nerix::Render {

namespace {
// Spares cost a process each: the process's pools share one budget, so that
// many renderers (a thread pool's, say) do not keep a crowd of idle servers.
std::atomic<int> poolsWithSpares{0};

size_t SpareBudget() {
    // Each start keeps a core busy for a while; one core is the documents'.
    unsigned cores = std::thread::hardware_concurrency();
    return cores <= 2 ? 1 : std::min(8u, cores / 2);
}
}  // namespace

void SessionRoute::Route(nerix::Callbacks callbacks) {
    std::lock_guard<std::mutex> guard(lock);
    route = std::move(callbacks);
}

nerix::Callbacks SessionRoute::Callbacks() {
    nerix::Callbacks callbacks;
    callbacks.onText = [self = shared_from_this()](const char *text, size_t length) {
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->route.onText) self->route.onText(text, length);
    };
    callbacks.onPage = [self = shared_from_this()](const nerix::Page &page) {
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->route.onPage) self->route.onPage(page);
    };
    callbacks.onBand = [self = shared_from_this()](const nerix::Band &band) {
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->route.onBand) self->route.onBand(band);
    };
    callbacks.onFailure = [self = shared_from_this()](const nerix::Failure &failure) {
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->route.onFailure) self->route.onFailure(failure);
    };
    callbacks.onError = [self = shared_from_this()](const nerix::InterpreterError &error) {
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->route.onError) self->route.onError(error);
    };
    return callbacks;
}

// Closes a session and removes its folder. On Windows (under Wine, seen) a
// server's files may still be open for a moment after its end is known,
// and a folder holding an open file cannot be removed: the removal is
// tried again for up to two seconds, which on Linux never happens.
void CloseSession(nerix::Client &client) {
    client.Close();
    for (int attempt = 0; attempt < 200 && !client.RemoveSessionFolder(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

SessionPool::~SessionPool() {
    if (countedForSpares) --poolsWithSpares;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    if (starter.joinable()) starter.join();
    if (closer.joinable()) closer.join();
    for (Pooled &spare : spares) CloseSession(*spare.client);
    if (current.client != nullptr) CloseSession(*current.client);
    for (std::unique_ptr<nerix::Client> &client : retiring) CloseSession(*client);
}

// What a session is started with and cannot change later.
std::string SessionPool::KeyOf(const nerix::ServerOptions &options) {
    return options.serverPath + "\n" + std::to_string(options.memoryLimitBytes) + " " +
           std::to_string(options.closeTimeoutMs) + " " + std::to_string(options.resolution) + " " +
           (options.reportErrors ? "r" : "-") + (options.capturePages ? "c" : "-") + (options.keepRasters ? "k" : "-") +
           " " + std::to_string(options.rasterRing) + " " + std::to_string(options.bandBytes) + " " +
           std::to_string(options.bandBuffers) + " " + std::to_string(options.bandBufferBytes);
}

// The server's own start (loading and starting the interpreter) goes on in
// its process after Start returns, so spares start side by side.
bool SessionPool::StartSession(const nerix::ServerOptions &options, Pooled *session) {
    session->route = std::make_shared<SessionRoute>();
    session->client = std::make_unique<nerix::Client>();
    session->key = KeyOf(options);
    if (!session->client->Start(options, session->route->Callbacks())) {
        session->client->Close();
        return false;
    }
    return true;
}

nerix::Client *SessionPool::Acquire(const nerix::ServerOptions &options, bool keep,
                                    std::unique_ptr<nerix::Client> *failed) {
    std::string key = KeyOf(options);
    std::unique_lock<std::mutex> guard(lock);
    bool served = started > 0;
    if (keep && current.client != nullptr && current.key == key && current.client->Running()) {
        current.client->SetDocumentName(options.documentName);
        return current.client.get();
    }
    if (current.client != nullptr) RetireLocked(std::move(current.client));
    // A spare of these options on its way is never slower than a new start.
    changed.wait(guard, [&] { return !spares.empty() || !spareStarting || KeyOf(spareOptions) != key; });
    // Spares of other options, or whose server has ended, serve no one.
    for (auto spare = spares.begin(); spare != spares.end();) {
        if (spare->key == key && spare->client->Running()) {
            ++spare;
            continue;
        }
        RetireLocked(std::move(spare->client));
        spare = spares.erase(spare);
    }
    if (!keep && !spares.empty()) {
        current = std::move(spares.front());
        spares.pop_front();
    } else {
        guard.unlock();
        Pooled fresh;
        bool ok = StartSession(options, &fresh);
        guard.lock();
        ++started;
        if (!ok) {
            *failed = std::move(fresh.client);
            return nullptr;
        }
        current = std::move(fresh);
    }
    current.client->SetDocumentName(options.documentName);
    // One document alone (a command line's run) gets no spare it would not
    // use; from the second on, the next one's server starts now.
    if (!keep && served) WantSpareLocked(options);
    return current.client.get();
}

void SessionPool::Route(nerix::Callbacks callbacks) {
    std::shared_ptr<SessionRoute> route;
    {
        std::lock_guard<std::mutex> guard(lock);
        route = current.route;
    }
    if (route != nullptr) route->Route(std::move(callbacks));
}

void SessionPool::Release(bool keepForNext) {
    std::lock_guard<std::mutex> guard(lock);
    if (current.route != nullptr) current.route->Route({});
    if (keepForNext || current.client == nullptr) return;
    RetireLocked(std::move(current.client));
    current = Pooled();
}

long SessionPool::ServerProcessId() const {
    std::lock_guard<std::mutex> guard(lock);
    return current.client != nullptr && current.client->Running() ? current.client->ServerProcessId() : 0;
}

int SessionPool::ServersStarted() const {
    std::lock_guard<std::mutex> guard(lock);
    return started;
}

void SessionPool::RetireLocked(std::unique_ptr<nerix::Client> client) {
    retiring.push_back(std::move(client));
    if (!closer.joinable()) closer = std::thread([this] { CloseRetired(); });
    changed.notify_all();
}

void SessionPool::WantSpareLocked(const nerix::ServerOptions &options) {
    if (!countedForSpares) {
        countedForSpares = true;
        ++poolsWithSpares;
    }
    // As many spares as documents of these options came in a row so far, up
    // to the pool's share of the budget: options that change from document
    // to document waste no crowd of servers started for the old ones.
    std::string key = KeyOf(options);
    streak = key == streakKey ? streak + 1 : 1;
    streakKey = key;
    size_t share = std::max<size_t>(1, SpareBudget() / static_cast<size_t>(std::max(1, poolsWithSpares.load())));
    sparesWanted = std::min(share, streak);
    spareOptions = options;
    if (!starter.joinable()) starter = std::thread([this] { StartSpares(); });
    changed.notify_all();
}

// The pool's threads: one starts spares, the other closes the servers that
// documents are done with (a close waits for the server's end, which a
// document waiting for a spare must not wait for).
void SessionPool::StartSpares() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return stopping || spares.size() < sparesWanted; });
        if (stopping) return;
        spareStarting = true;
        nerix::ServerOptions options = spareOptions;
        guard.unlock();
        Pooled fresh;
        bool ok = StartSession(options, &fresh);
        guard.lock();
        ++started;
        spareStarting = false;
        // Options changed meanwhile: this one serves no one.
        if (ok && fresh.key == KeyOf(spareOptions)) spares.push_back(std::move(fresh));
        else if (fresh.client != nullptr) RetireLocked(std::move(fresh.client));
        if (!ok) sparesWanted = 0;  // a server that cannot start now will not start the next time either
        changed.notify_all();
    }
}

void SessionPool::CloseRetired() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return stopping || !retiring.empty(); });
        if (retiring.empty()) return;  // and stopping
        std::vector<std::unique_ptr<nerix::Client>> ending = std::move(retiring);
        retiring.clear();
        guard.unlock();
        for (std::unique_ptr<nerix::Client> &client : ending) CloseSession(*client);
        ending.clear();
        guard.lock();
    }
}

}  // namespace Nerix::Render
