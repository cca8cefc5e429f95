#pragma once
// NuraClient: a client of the game debugging server's wire protocol for tools
// (`nura dbg`, `nura dap`). It connects over TCP, identifies itself, attaches to
// modules and learns their declarations by name, and offers one typed call per
// request of the protocol. Values travel as typed items; the functions below turn
// them into text and back, so that a front end deals in names and text only.
//
// Threads: a Client owns one receive thread. It matches answers to the request
// that waits for them, keeps the module models up to date from the server's
// announcements, serves the bytes of registered network streams, and queues the
// asynchronous server messages as events (nextEvent) or hands them to a callback.
// Requests may be made from any thread; they are sent one at a time (a second
// caller waits for the first answer). Every request is bounded by the client's
// timeout, and a lost connection ends every waiting request at once with
// Status::ConnectionLost.
//
// The condition helpers use the library's text translator: the process must have
// initialised the library and its reflection layer (LibraryScope does both).
#include <nura/common/debugger/answercode.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/network/message/streamids.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NuraClient {

// The protocol version this client announces: the library's.
constexpr std::uint32_t ProtocolVersion = NURA::Common::Debugger::ProtocolVersion;
// "No element": a top-level group's parent, "any breakpoint type" for makeStep.
constexpr std::uint32_t NoID = 0xFFFFFFFFu;
// The codes of the server's answers (Result::code).
using AnswerCode = NURA::Common::Debugger::AnswerCode;

// The names a tool gives the server when the person names none: this computer's
// host name, and the login name ($USER, else the account's).
std::string defaultComputerName();
std::string defaultUserName();

// ---- values ---------------------------------------------------------------

// The item tags of the wire (see docs/protocol.md "Typed items"): the library's
// ItemTag values under shorter names.
namespace Tag {
namespace Item = NURA::Common::Network::Message;
enum : std::uint8_t {
    Bool = Item::STREAM_TYPE_BOOL,
    Int8 = Item::STREAM_TYPE_INT08,
    Int16 = Item::STREAM_TYPE_INT16,
    Int32 = Item::STREAM_TYPE_INT32,
    Int64 = Item::STREAM_TYPE_INT64,
    UInt8 = Item::STREAM_TYPE_UINT08,
    UInt16 = Item::STREAM_TYPE_UINT16,
    UInt32 = Item::STREAM_TYPE_UINT32,
    UInt64 = Item::STREAM_TYPE_UINT64,
    Float32 = Item::STREAM_TYPE_FLOAT32,
    Float64 = Item::STREAM_TYPE_FLOAT64,
    BString = Item::STREAM_TYPE_BSTRING,
    WString = Item::STREAM_TYPE_WSTRING,
    Vec2Float32 = Item::STREAM_TYPE_VEC_2_FLOAT32,
    Vec2Float64 = Item::STREAM_TYPE_VEC_2_FLOAT64,
    Vec2Int32 = Item::STREAM_TYPE_VEC_2_INT32,
    Vec2UInt32 = Item::STREAM_TYPE_VEC_2_UINT32,
    Vec3Float32 = Item::STREAM_TYPE_VEC_3_FLOAT32,
    Vec3Float64 = Item::STREAM_TYPE_VEC_3_FLOAT64,
    Vec3Int32 = Item::STREAM_TYPE_VEC_3_INT32,
    Vec3UInt32 = Item::STREAM_TYPE_VEC_3_UINT32,
    Array = Item::STREAM_TYPE_ARRAY,  // added to a scalar tag
};
}  // namespace Tag

// True for the 42 tags that name a value type.
bool isValueTag(std::uint8_t tag);
// The array tags (128 + an element's tag).
inline bool isArrayTag(std::uint8_t tag) { return (tag & Tag::Array) != 0; }
// The eight vector tags (VEC_2_FLOAT32 ... VEC_3_UINT32); not arrays of them.
inline bool isVectorTag(std::uint8_t tag) { return tag >= Tag::Vec2Float32 && tag <= Tag::Vec3UInt32; }
// An array's element tag; any other tag itself.
inline std::uint8_t elementTag(std::uint8_t tag) { return static_cast<std::uint8_t>(tag & ~Tag::Array); }
// The tag of one part of a value: an array's element, a vector's component (FLOAT32
// for VEC_3_FLOAT32); a scalar's own tag.
std::uint8_t partTag(std::uint8_t tag);
// "INT32", "ARRAY_UINT32", "VEC_3_FLOAT32" ...; "?" and the number for others.
std::string tagName(std::uint8_t tag);
// The reflection datatype name a value of this tag has ("Integer32", "Float",
// "Vec3f"; arrays give their element's name); empty when there is none.
std::string datatypeOfTag(std::uint8_t tag);
// The item tag of a datatype name ("Integer32" -> INT32); false when unknown.
bool tagOfDatatype(const std::string& datatype, std::uint8_t& tag);

// One typed value as it travels: the item's tag and its bytes after the tag.
struct Value {
    std::uint8_t tag = 0;
    std::vector<std::uint8_t> bytes;
};

// The value as text, in the form parseValue reads back:
//   BOOL true|false; integers in decimal; floats in the shortest form that reads
//   back to the same number (nan, inf, -inf); strings in double quotes with
//   backslash escapes (\" \\ \n \t \r \xHH); vectors (x, y[, z]); arrays
//   [a, b, ...] of their elements.
std::string formatValue(const Value& value);
// `text` made safe to print on a terminal: control characters (but line ends and
// tabs), DEL, the C1 controls and bytes that are not UTF-8 become \xHH (\u00HH for a
// C1 control), so names and texts another client chose cannot clear the screen,
// set the window title or move the cursor.
std::string terminalText(const std::string& text);
// The elements of a vector or an array as text (one per component/element); a
// scalar gives itself alone. Empty for bytes that do not read.
std::vector<std::string> formatElements(const Value& value);
// Reads `text` as a value of item tag `tag`. Strings may be given quoted (with the
// escapes above) or bare (taken as they are); vectors and arrays accept their
// brackets or none, elements separated by commas or blanks. Integers must fit the
// tag's range. False with a message in `error` otherwise.
bool parseValue(std::uint8_t tag, const std::string& text, Value& out, std::string& error);
// Reads one tagged item from `data`; `used` is set to its length. False when the
// bytes do not hold a whole item of a known tag.
bool readItem(const std::uint8_t* data, std::size_t size, Value& out, std::size_t& used);
// Appends the tagged item.
void writeItem(std::vector<std::uint8_t>& out, const Value& value);

// ---- the model of an attached module --------------------------------------

struct VariableInfo {
    std::uint32_t id = NoID;
    std::string name;
    std::uint8_t tag = 0;  // the item tag its values carry
    bool readOnly = false;
};

struct BreakpointInfo {
    std::uint32_t id = NoID;
    std::string name;           // "think"
    std::uint32_t type = NoID;  // breakpoint type identifier
    std::string typeName;       // "Think" (from the attach answer)
    std::uint32_t objectType = NoID;
    std::vector<std::uint32_t> stored;  // variables a passage records, in record order
};

struct TypeInfo {
    std::uint32_t id = NoID;
    std::string name;
    std::uint32_t group = NoID;  // NoID when the server does not say
    std::vector<VariableInfo> variables;
    std::vector<BreakpointInfo> breakpoints;
};

struct GroupInfo {
    std::uint32_t id = NoID;
    std::string name;
    std::uint32_t parent = NoID;
};

struct InstanceInfo {
    std::uint32_t id = NoID;
    std::string name;
    std::uint32_t type = NoID;
    bool clientOnly = false;
};

struct FunctionInfo {
    std::string scope;  // "server" or "module"
    std::string name;
    std::string result;  // datatype name, "void" for none
    std::vector<std::string> arguments;
};

struct BreakpointTypeInfo {
    std::uint32_t id = NoID;
    std::string name;
};

// A snapshot of what the client knows about one attached module: the attach
// answer, the description, and the groups and instances announced since.
struct ModuleModel {
    std::uint32_t id = NoID;
    std::string name;
    std::uint32_t version = 0;
    std::vector<BreakpointTypeInfo> breakpointTypes;
    std::vector<GroupInfo> groups;        // in announcement order
    std::vector<TypeInfo> types;          // in identifier order
    std::vector<InstanceInfo> instances;  // in announcement order
    std::vector<FunctionInfo> functions;  // server's first, as calls resolve them

    // Lookups by name (null when absent) and by identifier.
    const InstanceInfo* findInstance(const std::string& name) const;
    const InstanceInfo* findInstance(std::uint32_t id) const;
    const TypeInfo* findType(const std::string& name) const;
    const TypeInfo* findType(std::uint32_t id) const;
    const GroupInfo* findGroup(std::uint32_t id) const;
    // The type of an instance.
    const TypeInfo* typeOf(const InstanceInfo& instance) const;
    // A variable of an object type, by name or identifier.
    static const VariableInfo* findVariable(const TypeInfo& type, const std::string& name);
    static const VariableInfo* findVariable(const TypeInfo& type, std::uint32_t id);
    // A variable by identifier in any type (identifiers are unique in a module).
    const VariableInfo* findVariable(std::uint32_t id) const;
    // "Type.breakpoint", or a breakpoint name alone when only one type has it.
    const BreakpointInfo* findBreakpoint(const std::string& name) const;
    const BreakpointInfo* findBreakpoint(std::uint32_t id) const;
    // "Type.breakpoint" of an identifier, or the number as text.
    std::string breakpointName(std::uint32_t id) const;
    const BreakpointTypeInfo* findBreakpointType(const std::string& name) const;
    const BreakpointTypeInfo* findBreakpointType(std::uint32_t id) const;
    const FunctionInfo* findFunction(const std::string& name) const;
    // "World/Agents" for a group identifier (empty when unknown).
    std::string groupPath(std::uint32_t group) const;
};

// ---- results and records --------------------------------------------------

enum class Status {
    Ok,              // the server did it
    Refused,         // the server answered with a failure code (code, text)
    Invalid,         // refused before sending: unknown name, bad value, not attached ... (text)
    Timeout,         // no answer within the timeout (an unknown remote function is not answered)
    ConnectionLost,  // not connected, or the connection ended while waiting
};

struct Result {
    Status status = Status::Ok;
    int code = 0;      // the server's answer code (0 for success)
    std::string text;  // the server's text on refusal, or the client's own message
    bool ok() const { return status == Status::Ok; }
    // The server refused with this code.
    bool refused(AnswerCode answer) const { return status == Status::Refused && code == static_cast<int>(answer); }
    static Result success() { return Result(); }
    static Result fail(Status status, const std::string& text, int code = 0) { return Result{status, code, text}; }
};
// "ok", "refused", "invalid", "timeout", "connection lost".
const char* statusName(Status status);
// Why the server refused a write of `variable` when the answer code alone does not
// say (its ValueMismatch covers several causes): "hp is read-only", or that strings
// and arrays are written only while a thread is held (`held`); empty otherwise.
std::string writeRefusalReason(const Result& result, const VariableInfo& variable, bool held);

// One stored variable of a passage.
struct StoredValue {
    std::uint32_t variable = NoID;
    Value value;
};

// A passage through a breakpoint, as BreakpointHit and GetHistoryAnswer carry it.
struct HistoryRecord {
    std::uint32_t gameTime = 0;
    std::uint32_t wallTime = 0;
    std::uint32_t breakpoint = NoID;
    bool pinned = false;
    std::vector<StoredValue> values;  // may end early (variables the instance has not registered)
};

struct History {
    std::uint32_t gameTime = 0;  // the server's times when it answered
    std::uint32_t wallTime = 0;
    std::vector<HistoryRecord> records;  // oldest first
};

// An asynchronous server message (or the end of the connection).
struct Event {
    enum class Kind {
        BreakpointHit,         // module, instance, record
        GroupAnnounced,        // module, group, parent, name
        InstanceAnnounced,     // module, type, instance, name, clientOnly
        InstanceReleased,      // module, instance, name (when known)
        InstanceOwnerChanged,  // module, instance, clientOnly
        TypeRemoved,           // module, type
        ModuleTakenOver,       // module, name (the other client's computer), user
        ModuleDestroyed,       // module
        Disconnected,          // the connection ended; text says why
    };
    Kind kind = Kind::Disconnected;
    std::uint32_t module = NoID;
    std::uint32_t instance = NoID;
    std::uint32_t type = NoID;
    std::uint32_t group = NoID;
    std::uint32_t parent = NoID;
    bool clientOnly = false;
    std::string name;
    std::string user;
    std::string text;
    HistoryRecord record;
};
// "BreakpointHit", "InstanceAnnounced" ...
const char* eventKindName(Event::Kind kind);

// The result of a remote call.
struct CallResult {
    std::string function;
    bool hasValue = false;  // false for a function that returns nothing
    Value value;
};

// ---- the client -----------------------------------------------------------

class Client {
public:
    Client();
    ~Client();  // disconnects
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The bound of every request's wait (default 5000 ms).
    void setTimeout(int milliseconds);
    int timeout() const;
    // Ends the wait of the request under way at once, as if its time were up (a
    // person gave up on it); its answer, should it come, is dropped. Any thread.
    void abandonRequest();

    // The access token the next connect gives the server (Authenticate) after its
    // identity; empty (the default) for none. A server without a token accepts one.
    void setAccessToken(const std::string& token);

    // Connects to "HOST:PORT" (a name or an IPv4 address) within the timeout and
    // sends IdentityReply, then the access token if one is set; Ok when the server
    // accepted both. A refused identity (the server's text) leaves the connection
    // open; a refused token or connection (protected mode, the server's connection
    // limit) gives Refused with the server's text, and the server closes the
    // connection. ConnectionLost when the connection cannot be made.
    Result connect(const std::string& address, const std::string& computerName, const std::string& user);
    // Closes the connection; waiting requests end with ConnectionLost.
    void disconnect();
    bool isConnected() const;

    // ModuleConnect and then Describe: on Ok, `moduleID` names the module and its
    // model is complete (the instances the attach announced included).
    Result attach(const std::string& module, std::uint32_t version, bool force, std::uint32_t& moduleID);
    Result detach(std::uint32_t moduleID);
    // Asks again for the module's description (the model's types and functions).
    Result describe(std::uint32_t moduleID);
    // A copy of the module's model; false when the client is not attached to it.
    bool model(std::uint32_t moduleID, ModuleModel& out) const;
    // The modules this client is attached to, in attach order.
    std::vector<std::uint32_t> modules() const;

    Result getVariable(std::uint32_t module, std::uint32_t instance, std::uint32_t variable, Value& out);
    // One read of getVariables: what to read, and its value and outcome.
    struct VariableRead {
        VariableRead(std::uint32_t instanceID, std::uint32_t variableID) : instance(instanceID), variable(variableID) {}
        std::uint32_t instance;
        std::uint32_t variable;
        Value value;
        Result result;
    };
    // Reads many variables of a module with the requests sent together, so that the game
    // serves them in a few turns instead of one turn per read. Each read's own refusal is
    // in its `result`; the answer fails only when the connection ends or answers do not
    // come in time.
    Result getVariables(std::uint32_t module, std::vector<VariableRead>& reads);
    Result setVariable(std::uint32_t module, std::uint32_t instance, std::uint32_t variable, const Value& value);
    // Parses `text` with the variable's declared type (from the model) and sets it.
    Result setVariableText(std::uint32_t module, std::uint32_t instance, std::uint32_t variable,
                           const std::string& text);

    Result setBreakpoint(std::uint32_t module, std::uint32_t breakpoint, bool on);
    // `text` is a condition written as text over the variables of the breakpoint's
    // object type ("hp < 10 and state == 3"), translated into the formula XML;
    // an empty text removes the condition. A text the translator refuses gives
    // Invalid with the translator's message (which names the column).
    Result setBreakpointCondition(std::uint32_t module, std::uint32_t breakpoint, const std::string& text);
    // The same with the formula XML as it is sent (empty: no condition).
    Result setBreakpointConditionXml(std::uint32_t module, std::uint32_t breakpoint, const std::string& xml);
    Result setBreakpointObjectInstance(std::uint32_t module, std::uint32_t instance, bool on);
    // SetBreakpointClient: every passage in this client's modules stops until
    // continueRun (no answer: Ok once sent).
    Result breakAll();
    // MakeStep: lets the held thread go and stops the next passage (of the same
    // instance, and of breakpoint type `breakpointType` unless NoID).
    Result makeStep(bool sameInstance, std::uint32_t breakpointType = NoID);
    // Continue: lets the held thread go and drops the step and breakAll.
    Result continueRun();

    Result getHistory(std::uint32_t module, std::uint32_t instance, History& out);
    Result setWatch(std::uint32_t module, std::uint32_t instance, std::uint32_t variable, bool on);

    // Calls a remote function with arguments given as text, typed by the
    // signature of the attached modules' descriptions.
    Result call(const std::string& function, const std::vector<std::string>& arguments, CallResult& out);
    // Calls with arguments already typed (for example a `Vec3f::GetLength` member
    // call, which no description lists).
    Result callTyped(const std::string& function, const std::vector<Value>& arguments, CallResult& out);

    // Lends the server the file at `path` as a network stream called `name`; the
    // receive thread serves its bytes until it is deregistered or the client
    // disconnects. `streamID` is the identifier the client chose.
    Result registerStream(const std::string& name, const std::string& path, std::uint32_t& streamID);
    Result deregisterStream(std::uint32_t streamID);
    // How far the server has read a registered stream: `served` is the furthest
    // byte position answered so far, of `length`. False for a stream this client
    // does not serve (never registered, deregistered, or the connection ended).
    bool streamProgress(std::uint32_t streamID, std::uint32_t& served, std::uint32_t& length) const;

    // The next queued event within `timeoutMs` (0: do not wait); false when none
    // came. Events queue up to a bound (the oldest are dropped past it) unless a
    // callback takes them.
    bool nextEvent(Event& out, int timeoutMs);
    // Hands every event to `callback` on the receive thread instead of the queue
    // (an empty function restores the queue). The callback must return quickly and
    // must not make requests of this client (their answers come on that thread).
    void setEventCallback(std::function<void(const Event&)> callback);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// ---- access tokens ----------------------------------------------------------

// The shortest access token the tools and the server take (Server::MIN_ACCESS_TOKEN_LENGTH).
constexpr std::size_t MinAccessTokenLength = 16;

// The access token for a tool, read the same way by every tool: the first line of
// `tokenFile` (without its line end and surrounding blanks) when a file is named,
// else the environment variable `environmentVariable` (NURA_TOKEN, the game's), else
// none (empty). False with a message in `error` when the file cannot be read, is not
// a regular file (a FIFO is refused, not waited on), or when the file or the variable
// holds no token or one shorter than MinAccessTokenLength bytes. A file that users
// other than its owner may read or write gets a warning on standard error (Linux:
// its group and other permission bits). On Windows the check is that the file is a
// regular disk file (a device, a pipe or a directory is refused); there are no such
// permission bits and the access control list is not inspected, so no warning.
bool readAccessToken(const std::string& tokenFile, std::string& token, std::string& error,
                     const char* environmentVariable = "NURA_TOKEN");

// ---- conditions -------------------------------------------------------------

// Translates a condition written as text into the formula XML for the object type
// `type` (its variables' datatypes type the literals). Besides operators, a
// condition reaches into values: position.x (a vector's component), inventory[2]
// (an array's element), inventory.Size() or Size(inventory), position.GetLength().
// False with the translator's message (naming the column) in `error`.
bool translateCondition(const TypeInfo& type, const std::string& text, std::string& xml, std::string& error);
// The datatype a condition knows a variable of item tag `tag` by: "Integer32",
// "Vec3f", for an array the container of its element ("Container[Integer32]");
// empty when there is none.
std::string conditionDatatype(std::uint8_t tag);

// Initialises the library and its reflection layer for the life of the object
// (counted by the library, so nesting is harmless).
class LibraryScope {
public:
    LibraryScope();
    ~LibraryScope();
    LibraryScope(const LibraryScope&) = delete;
    LibraryScope& operator=(const LibraryScope&) = delete;
};

}  // namespace NuraClient
