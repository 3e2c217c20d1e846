#include "session_pool.h"

namespace Nerix::Render {

void SessionRoute::Route(nerix::Callbacks callbacks) {
    std::lock_guard<std::mutex> guard(lock);
    route = std::move(callbacks);
}

nerix::Callbacks SessionRoute::Callbacks() {
    nerix::Callbacks callbacks;
    callbacks.onText = [this](const char *text, size_t length) {
        std::lock_guard<std::mutex> guard(lock);
        if (route.onText) route.onText(text, length);
    };
    callbacks.onPage = [this](const nerix::Page &page) {
        std::lock_guard<std::mutex> guard(lock);
        if (route.onPage) route.onPage(page);
    };
    callbacks.onFailure = [this](const nerix::Failure &failure) {
        std::lock_guard<std::mutex> guard(lock);
        if (route.onFailure) route.onFailure(failure);
    };
    callbacks.onError = [this](const nerix::InterpreterError &error) {
        std::lock_guard<std::mutex> guard(lock);
        if (route.onError) route.onError(error);
    };
    return callbacks;
}

SessionPool::~SessionPool() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
    if (spare.client != nullptr) spare.client->Close();
    if (current.client != nullptr) current.client->Close();
    for (std::unique_ptr<nerix::Client> &client : retiring) client->Close();
}

// What a session is started with and cannot change later.
std::string SessionPool::KeyOf(const nerix::ServerOptions &options) {
    return options.serverPath + "\n" + std::to_string(options.memoryLimitBytes) + " " +
           std::to_string(options.closeTimeoutMs) + " " + std::to_string(options.resolution) + " " +
           (options.reportErrors ? "r" : "-") + (options.capturePages ? "c" : "-") + (options.keepRasters ? "k" : "-");
}

// A session whose interpreter has started: the Sync returns once the server
// has run its start, so a spare is ready when a document takes it.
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
    changed.wait(guard, [&] { return !spareStarting || KeyOf(spareOptions) != key; });
    if (spare.client != nullptr && spare.key == key && spare.client->Running() && !keep) {
        current = std::move(spare);
    } else {
        if (spare.client != nullptr) RetireLocked(std::move(spare.client));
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
    if (!worker.joinable()) worker = std::thread([this] { Work(); });
    changed.notify_all();
}

void SessionPool::WantSpareLocked(const nerix::ServerOptions &options) {
    spareWanted = true;
    spareOptions = options;
    if (!worker.joinable()) worker = std::thread([this] { Work(); });
    changed.notify_all();
}

// The pool's thread: starts the spare first (a document may be waiting for
// it), then closes the servers that documents are done with.
void SessionPool::Work() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return stopping || spareWanted || !retiring.empty(); });
        if (spareWanted && !stopping) {
            spareWanted = false;
            spareStarting = true;
            nerix::ServerOptions options = spareOptions;
            guard.unlock();
            Pooled fresh;
            bool ok = StartSession(options, &fresh) && fresh.client->Sync();
            guard.lock();
            ++started;
            spareStarting = false;
            if (spare.client != nullptr) retiring.push_back(std::move(spare.client));
            if (ok) spare = std::move(fresh);
            else if (fresh.client != nullptr) retiring.push_back(std::move(fresh.client));
            changed.notify_all();
            continue;
        }
        if (!retiring.empty()) {
            std::vector<std::unique_ptr<nerix::Client>> ending = std::move(retiring);
            retiring.clear();
            guard.unlock();
            for (std::unique_ptr<nerix::Client> &client : ending) client->Close();
            ending.clear();
            guard.lock();
            continue;
        }
        if (stopping) return;
    }
}

}  // namespace Nerix::Render
