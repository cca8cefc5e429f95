#pragma once
// The record of a breakpoint passage as a client reads it (in a BreakpointHit and in a
// GetHistoryAnswer): the one decoder of the tests that look at records.
#include "support/wire_client.h"

#include <nura/common/network/message/messagereader.h>

#include <utility>
#include <vector>

namespace nuratest {

struct HistoryRecord {
    unsigned int gameTime = 0, wallTime = 0, breakpointID = 0, count = 0;
    bool pinned = true;
    // The stored variables the record carries: identifier and value stream.
    std::vector<std::pair<unsigned int, Bytes>> values;
};

// Reads one record; false when the reader runs out or a value is malformed.
bool readHistoryRecord(NURA::Common::Network::Message::MessageReader& r, HistoryRecord& out);

}  // namespace nuratest
