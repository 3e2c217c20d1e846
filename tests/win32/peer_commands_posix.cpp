// The peer's commands that only the Linux layer's own tests use: they reach
// into the process (descriptors, signals) and the layer's handle table, which
// no Win32 call can.
//
//   starve-fds              leaves exactly one descriptor free
//   crash                   SIGKILL
//   crash-holding-lock I K  dies inside object I's lock (K: event or mapping),
//                           as a process killed mid-update would
#include "peer_commands.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "handles.h"  // the layer's own table, to inject faults

namespace Nerix::Test {

bool RunPlatformPeerCommand(const std::string &command, std::istringstream &words, PeerObjects &objects) {
    if (command == "starve-fds") {
        int lowestFree = dup(0);
        close(lowestFree);
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
        AnswerPeer(setrlimit(RLIMIT_NOFILE, &limit), 0);
    } else if (command == "crash") {
        raise(SIGKILL);
    } else if (command == "crash-holding-lock") {
        size_t index = 0;
        std::string kind;
        words >> index >> kind;
        auto object = Nerix::Posix::HandleTable::Instance().Find(
            objects.Handle(index), kind == "event" ? Nerix::Posix::ObjectKind::Event : Nerix::Posix::ObjectKind::Mapping,
            nullptr);
        if (!object) {
            AnswerPeer(-1, GetLastError());
            return true;
        }
        pthread_mutex_lock(&object->Header()->mutex);
        raise(SIGKILL);
    } else {
        return false;
    }
    return true;
}

}  // namespace Nerix::Test
