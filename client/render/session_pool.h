// The servers a Renderer draws its documents on.
//
// By default every document gets an interpreter that no earlier document has
// touched: a fresh server, started ahead on the pool's own thread while the
// documents before draw, so that the start costs no wall time when documents
// come one after another and the machine has cores to spare for the starts
// (a server's start takes several times a small document's drawing: as many
// are started ahead as there are cores for them, up to eight for the whole
// process). A used server never serves again: it is closed in
// the background, or at once where its files complete only as it ends.
//
// On request (RenderOptions::keepServer) one server serves document after
// document instead, each inside a save that is undone when it ends. That is
// faster, but restore undoes only local memory: it is for documents of one
// trust domain (see nerix/render.h for what it does not isolate).
#ifndef NERIX_RENDER_SESSION_POOL_H
#define NERIX_RENDER_SESSION_POOL_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nerix/client.h"

namespace Nerix::Render {

// The callbacks a session was started with, handing everything to whoever
// uses the session now; a spare's go nowhere until a document takes it.
class SessionRoute {
public:
    void Route(nerix::Callbacks callbacks);
    nerix::Callbacks Callbacks();

private:
    std::mutex lock;  // held while a callback runs
    nerix::Callbacks route;
};

class SessionPool {
public:
    SessionPool() = default;
    ~SessionPool();
    SessionPool(const SessionPool &) = delete;
    SessionPool &operator=(const SessionPool &) = delete;

    // A session for the next document, started with these options: the kept
    // one (keep, same options, still running), else a spare started ahead
    // with them, else one started now. Null when none can start, with the
    // failed client in *failed for its reason.
    nerix::Client *Acquire(const nerix::ServerOptions &options, bool keep, std::unique_ptr<nerix::Client> *failed);

    // Where the current session's callbacks go from now on.
    void Route(nerix::Callbacks callbacks);

    // The document is over. Kept: the session serves the next document
    // (keep mode). Otherwise it is closed: in the background when the
    // document had all it needs from it, so only its end is left.
    void Release(bool keepForNext);

    // From any thread: the pid of the session a document uses or keeps.
    long ServerProcessId() const;

    // The servers started so far (for tests of the pool's behaviour).
    int ServersStarted() const;

private:
    struct Pooled {
        std::unique_ptr<nerix::Client> client;
        std::shared_ptr<SessionRoute> route;
        std::string key;
    };

    static std::string KeyOf(const nerix::ServerOptions &options);
    static bool StartSession(const nerix::ServerOptions &options, Pooled *session);
    void RetireLocked(std::unique_ptr<nerix::Client> client);
    void WantSpareLocked(const nerix::ServerOptions &options);
    void StartSpares();
    void CloseRetired();

    mutable std::mutex lock;
    std::condition_variable changed;
    Pooled current;             // the document's, or the kept one
    std::deque<Pooled> spares;  // started ahead, used by no document, oldest first
    size_t sparesWanted = 0;    // how many to have started ahead
    bool spareStarting = false;
    nerix::ServerOptions spareOptions;
    std::vector<std::unique_ptr<nerix::Client>> retiring;
    bool stopping = false;
    int started = 0;
    size_t streak = 0;      // documents of the same options in a row
    std::string streakKey;  // those options
    bool countedForSpares = false;  // in the process's count of pools that start spares
    std::thread starter;
    std::thread closer;
};

}  // namespace Nerix::Render

#endif
