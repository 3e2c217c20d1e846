// The maker's stamp, the same on every platform.
#include "process_identity.h"

namespace Nerix::Process {

std::string MakerStamp(uint64_t processId, uint64_t startTime) {
    return std::to_string(processId) + "-" + std::to_string(startTime) + "-";
}

std::string OwnMakerStamp() {
    const uint32_t self = CurrentProcessId();
    return MakerStamp(self, StartTime(self));
}

// Reading "12-345-" from cursor 0 gives 12 and 345 and leaves the cursor at 7. On failure the
// cursor may have moved, but processId and startTime keep their values.
bool ReadMakerStamp(const std::string &name, size_t &cursor, uint64_t &processId, uint64_t &startTime) {
    uint64_t fields[2] = {0, 0};
    for (uint64_t &field : fields) {
        const size_t begin = cursor;
        // Twenty digits suffice for the largest uint64_t; a 21st stays unread and fails the test
        // for '-' below.
        while (cursor < name.size() && name[cursor] >= '0' && name[cursor] <= '9' && cursor - begin < 20)
            field = field * 10 + static_cast<uint64_t>(name[cursor++] - '0');
        if (cursor == begin || cursor >= name.size() || name[cursor] != '-') return false;
        ++cursor;
    }
    processId = fields[0];
    startTime = fields[1];
    return true;
}

}  // namespace Nerix::Process
