#pragma once
// The files `nura dbg` lent the game as streams, and how far the game has read each:
// progress is said at most once a second a stream, and its end at once.
#include "client/client.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nuradbg {

class LentStreams {
public:
    struct Progress {
        std::string name;
        std::uint32_t served = 0;
        std::uint32_t length = 0;
    };

    void add(std::uint32_t id, const std::string& name) {
        m_streams.push_back(Stream{id, name, 0, std::chrono::steady_clock::now()});
    }

    // Whether some progress is due to be said.
    bool news(const NuraClient::Client& client) const {
        for (const Stream& s : m_streams) {
            std::uint32_t served = 0, length = 0;
            if (client.streamProgress(s.id, served, length) && due(s, served, length)) return true;
        }
        return false;
    }

    // The progress to say now; a stream read to its end, or no longer served, is forgotten.
    std::vector<Progress> take(const NuraClient::Client& client) {
        std::vector<Progress> out;
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            std::uint32_t served = 0, length = 0;
            if (!client.streamProgress(it->id, served, length)) {
                it = m_streams.erase(it);
                continue;
            }
            if (due(*it, served, length)) {
                out.push_back(Progress{it->name, served, length});
                it->shown = served;
                it->when = std::chrono::steady_clock::now();
            }
            if (served == length) {
                it = m_streams.erase(it);
                continue;
            }
            ++it;
        }
        return out;
    }

private:
    struct Stream {
        std::uint32_t id = 0;
        std::string name;
        std::uint32_t shown = 0;  // bytes served when last said
        std::chrono::steady_clock::time_point when;
    };
    static bool due(const Stream& s, std::uint32_t served, std::uint32_t length) {
        return served != s.shown &&
               (served == length || std::chrono::steady_clock::now() - s.when > std::chrono::seconds(1));
    }

    std::vector<Stream> m_streams;
};

}  // namespace nuradbg
