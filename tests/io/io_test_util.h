#pragma once
// Helpers of the stream tests: exceptions as "Type: message" text, a log capture,
// and a deterministic random source.
#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>

#include <cstdint>
#include <string>
#include <vector>

namespace iotest {

using namespace NURA::Common;

// "TypeName: message" of the exception `f` throws, or "" when it throws nothing.
template <typename F>
std::string thrown(F f, Exceptions::ParameterList* parameters = nullptr) {
    try {
        f();
    } catch (Exceptions::Exception* e) {
        std::string text = e->getName().str() + ": " + e->getMessage().str();
        if (parameters) *parameters = e->getParameters();
        delete e;
        return text;
    }
    return "";
}

// Collects the Error entries of the library's log while it lives.
class LogCapture : public Debug::LogDispatcher {
public:
    LogCapture() { Library::getLogManager()->registerLogDispatcher(Debug::Error, this, false); }
    ~LogCapture() override { Library::getLogManager()->removeLogDispatcher(Debug::Error, this); }
    void dispatchLog(const Debug::LogEntry& entry) override {
        messages.push_back(entry.message.str());
        functions.push_back(entry.function.str());
        files.push_back(entry.file.str());
    }
    bool contains(const std::string& text) const {
        for (const std::string& m : messages)
            if (m.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> messages, functions, files;
};

// xorshift: the same sequence on every run and platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }
    // In [0, bound).
    std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
    std::vector<unsigned char> bytes(std::size_t n) {
        std::vector<unsigned char> out(n);
        for (auto& b : out) b = static_cast<unsigned char>(next() >> 24);
        return out;
    }

private:
    std::uint64_t m_state;
};

}  // namespace iotest
