/*
 * Finds the region name inside an argument string and builds alive and event names from a region
 * name. Nothing is kept between calls; the builders write into the caller's array, whose content
 * counts only when they return true.
 */
#include "names.h"

#include <stdio.h>
#include <string.h>

namespace Nerix {

namespace {

constexpr char AliveSuffix[] = ".alive";
// 93 characters of name plus 7 for the suffix, its terminator included, make 100.
static_assert(ChannelMaxRegionName + sizeof AliveSuffix == ChannelAliveNameSize,
              "the longest region name and the suffix fill the alive name exactly");

const char *const EventRoleNames[EventRoleCount] = {"space", "data", "command", "reply"};

}  // namespace

const char *RegionNameOfArguments(const char *argumentString) {
    if (argumentString == nullptr || strncmp(argumentString, ArgumentPrefix, ArgumentPrefixLength) != 0)
        return nullptr;
    return argumentString + ArgumentPrefixLength;
}

bool MakeAliveName(const char *regionName, char (&aliveName)[ChannelAliveNameSize]) {
    aliveName[0] = '\0';
    if (regionName == nullptr) regionName = "";
    // Looks at 94 characters at most, enough to tell that a name is too long.
    size_t length = strnlen(regionName, ChannelMaxRegionName + 1);
    if (length > static_cast<size_t>(ChannelMaxRegionName)) return false;
    memcpy(aliveName, regionName, length);
    memcpy(aliveName + length, AliveSuffix, sizeof AliveSuffix);
    return true;
}

bool MakeEventName(const char *regionName, int32_t blockIndex, EventRole role,
                   char (&eventName)[ChannelEventNameSize]) {
    int32_t roleIndex = static_cast<int32_t>(role);
    if (roleIndex < 0 || roleIndex >= EventRoleCount) return false;
    int written = snprintf(eventName, ChannelEventNameSize, "%s.b%d.%s", regionName, static_cast<int>(blockIndex),
                           EventRoleNames[roleIndex]);
    // snprintf returns the length the whole name needs, so 199 still fits and 200 means it was
    // cut.
    return written > 0 && written < ChannelEventNameSize;
}

}  // namespace Nerix
