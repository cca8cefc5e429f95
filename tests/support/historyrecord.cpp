/*
 * Decodes one history record from a message reader: the fixed header fields first, then `count`
 * pairs of identifier and value stream, appended to `out.values`.
 */
#include "support/historyrecord.h"

#include <nura/common/io/memorystream.h>

#include <memory>

namespace nuratest {

bool readHistoryRecord(NURA::Common::Network::Message::MessageReader& r, HistoryRecord& out) {
    if (!r.read(out.gameTime) || !r.read(out.wallTime) || !r.read(out.breakpointID) || !r.read(out.pinned) ||
        !r.read(out.count))
        return false;
    for (unsigned int i = 0; i < out.count; ++i) {
        unsigned int id = 0;
        std::unique_ptr<NURA::Common::Memory::MemoryStream> value(makeStream({}));
        // Stops at the first short read or bad value, leaving any pairs already read in `out`.
        if (!r.read(id) || !r.readStream(value.get())) return false;
        out.values.emplace_back(id, streamBytes(*value));
    }
    return true;
}

}  // namespace nuratest
