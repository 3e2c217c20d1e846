// The names that tie the server to its client: the argument string that
// starts a server on a region, the alive event that tells the server its
// client is still there, and the names the region builder gives the events.
#ifndef NERIX_PROTOCOL_NAMES_H
#define NERIX_PROTOCOL_NAMES_H

#include <cstddef>
#include <cstdint>

#include "channel_block.h"

namespace Nerix {

// The server's argument string is this prefix followed by the region's name.
constexpr char ArgumentPrefix[] = "protocol=SHMEM.0 shmem=";
constexpr size_t ArgumentPrefixLength = sizeof ArgumentPrefix - 1;
static_assert(ArgumentPrefixLength == 23, "the prefix is compared over all 23 characters");

// The argument string's region name, or null when it does not start a server.
const char *RegionNameOfArguments(const char *argumentString);

// The four events of a block, in the order of their name fields.
enum class EventRole : int32_t { Space = 0, Data = 1, Command = 2, Reply = 3 };
constexpr int32_t EventRoleCount = 4;

// The region's name followed by the alive suffix. False (and an empty name)
// when the region's name is longer than ChannelMaxRegionName: such a client
// could never be told apart from one that has gone.
bool MakeAliveName(const char *regionName, char (&aliveName)[ChannelAliveNameSize]);

// "REGION.bB.ROLE", the name the region builder gives an event. The server
// never relies on it: it opens whatever names the block holds. False when
// the name does not fit the block's field.
bool MakeEventName(const char *regionName, int32_t blockIndex, EventRole role,
                   char (&eventName)[ChannelEventNameSize]);

}  // namespace Nerix

#endif
