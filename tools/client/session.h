#pragma once
// What the three debugger tools (`nura dbg`, `nura dap`, `nura web`) share above the
// client library: the game's address as a person types it, the held thread, variables
// addressed down to a vector's component or an array's element, passages as text, and
// remote calls, datatype members included. Each tool keeps its own presentation (lines,
// DAP messages, JSON for tabs); what a request means and what it answers is decided here
// once, so the same input gives the same answer in every tool.
#include "client.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NuraClient {

// ---- the game's address -------------------------------------------------------

// "HOST:PORT" as given, or a port alone meaning 127.0.0.1:PORT. False with `error` for
// anything else (no port, a port that is not a number from 1 to 65535).
bool gameAddress(const std::string& text, std::string& address, std::string& error);
// gameAddress, then Client::connect; Invalid with the address's error.
Result connectGame(Client& client, const std::string& text, const std::string& computerName, const std::string& user,
                   std::string& address);

// ---- the held thread ------------------------------------------------------------

// The game thread held at a breakpoint: the last hit until a step or continue lets it go.
class HeldThread {
public:
    bool held() const { return m_held; }
    // The last hit; an empty event (NoID everywhere) once let go.
    const Event& hit() const { return m_hit; }
    std::uint32_t module() const { return m_hit.module; }
    std::uint32_t instance() const { return m_hit.instance; }
    const HistoryRecord& record() const { return m_hit.record; }
    void hold(const Event& hit) {
        m_hit = hit;
        m_held = true;
    }
    void release() {
        m_held = false;
        m_hit = Event();
    }
    // "agent0 is still held at Agent.think"; empty when no thread is held.
    std::string where(const ModuleModel& model) const;

private:
    bool m_held = false;
    Event m_hit;
};

// ---- names and records ----------------------------------------------------------

// An instance's name, or "#ID" when the model does not know it.
std::string instanceName(const ModuleModel& model, std::uint32_t id);
// A variable's name, or "#ID".
std::string variableName(const ModuleModel& model, std::uint32_t id);
// The values a passage recorded as "hp=9<separator>distance=4".
std::string recordText(const ModuleModel& model, const HistoryRecord& record, const std::string& separator);

// ---- variables addressed below their value ----------------------------------------

// A variable as addressed: its name and the parts below it ("position.x" is position and
// part 0, "inventory[2]" inventory and part 2).
struct VariableAddress {
    std::string variable;
    std::vector<std::size_t> parts;
    std::string text;
};
bool parseVariableAddress(const std::string& word, VariableAddress& out, std::string& error);
// Part `index` of `value` (a vector's component, an array's element).
bool valuePart(const Value& value, std::size_t index, Value& part, std::string& error);
// `value` with part `index` replaced by `part`.
bool replacePart(Value& value, std::size_t index, const Value& part, std::string& error);
// Walks the address's parts down from `value`: `chain` gets every value on the way, the
// variable's first, the addressed part last. The error names the address.
bool walkParts(const Value& value, const VariableAddress& address, std::vector<Value>& chain, std::string& error);

// Reads "position", "position.x" or "inventory[2]" of an instance. Invalid with the
// message for an address that does not read or a variable the type lacks.
Result readAddressed(Client& client, const ModuleModel& model, const InstanceInfo& instance,
                     const std::string& addressText, Value& out);

// ---- remote calls ---------------------------------------------------------------

// The words from `first` on, those inside parentheses or brackets joined with a blank,
// so that "(3, 4, 0)" is one argument.
std::vector<std::string> bracketedWords(const std::vector<std::string>& words, std::size_t first);

// Calls a function of the game with arguments as text. A function the module's
// description lists is typed by its signature; a datatype's member ("Vec3f::GetLength")
// takes the value it is called on first, as a value of that datatype or as a variable
// of an instance ("agent0.position"), and its other arguments typed by their form.
// `model` may be null (not attached).
Result callFunction(Client& client, const ModuleModel* model, const std::string& function,
                    const std::vector<std::string>& arguments, CallResult& out);

}  // namespace NuraClient
