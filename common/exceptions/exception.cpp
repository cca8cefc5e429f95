// Exception hierarchy: construction from the exception allocator, type names,
// parameters and the text shown to the user.
#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>
#include "common/platform/system.h"

#include <cstdint>
#include <cstdio>
#include <new>

#include "common/memory/ownedblock.h"

namespace NURA { namespace Common {

namespace Exceptions {

// The call stack list takes its storage from the debug allocator. The exception allocator is
// installed only when no allocator has been set yet.
Exception::Exception(const BasicString<char>& message)
    : m_callStack(Memory::STLAllocator<CallStackEntry>(Library::getDebugAlloc())),
      m_message(message) {
    if (!getAllocator()) setAllocator(Library::getExceptionAlloc());
}

// An exception owns its inner exception. Deleting the outer one therefore frees the whole chain,
// one level per destructor.
Exception::~Exception() { delete m_inner; }

void* Exception::operator new(std::size_t size) {
    // Failing to make an exception must not throw another one: when the exception
    // allocator has nothing left, the process heap takes over.
    const SharedPtr<Memory::Allocator>& allocator = Library::getExceptionAlloc();
    if (allocator)
        if (void* p = Memory::Detail::tryAllocateOwned(size, allocator.get())) return p;
    if (void* p = Memory::Detail::tryAllocateOwned(size, nullptr)) return p;
    // This is reached only when both the exception allocator and the fallback fail.
    throw std::bad_alloc();
}

// Both branches of operator new allocate through tryAllocateOwned, so one freeOwned call serves
// for either.
void Exception::operator delete(void* p) { Memory::Detail::freeOwned(p); }

BasicString<char> Exception::getName() const { return "Exception"; }

// Takes ownership of inner and deletes the previous one. Passing nullptr drops the chain.
void Exception::setInnerException(Exception* inner) {
    // Passing the pointer already held would otherwise delete it and then keep the dangling
    // pointer.
    if (inner == m_inner) return;
    delete m_inner;
    m_inner = inner;
}

void Exception::addCallStackEntry(const BasicString<char>& function, const BasicString<char>& file, unsigned int line,
                                  const BasicString<char>& text) {
    // Entries are appended, so the listing in formatText follows the order in which callers added
    // them.
    m_callStack.push_back(CallStackEntry{function, file, line, text});
}

// The base class adds no parameters. Subclasses override this to append their name/value pairs.
void Exception::getExceptionParameter(ParameterList&) const {}

ParameterList Exception::getParameters() const {
    // The list is filled through the virtual hook, so each subclass contributes its own fields.
    ParameterList parameters{Memory::STLAllocator<ParameterList::value_type>(Library::getDebugAlloc())};
    getExceptionParameter(parameters);
    return parameters;
}

// The text is built as the message, then the names of the inner chain, then the parameters. Option
// 0 stops there. Any other value adds one call stack line per entry, made from the flags set in
// option. For example, CallStackText|CallStackFileLine gives "text, file (42)". Each line ends
// with a newline and indent. A non-zero option with an empty stack still adds the "CallStack:"
// heading.
BasicString<char> Exception::formatText(unsigned int option) const {
    BasicString<char> text = "Error: " + m_message;
    if (m_inner) {
        text += "\nInner Exceptions:";
        // Only the names of inner exceptions are listed, not their messages, down to the last
        // link.
        for (const Exception* e = m_inner; e; e = e->m_inner) text += "\n   " + e->getName();
    }
    ParameterList parameters = getParameters();
    if (!parameters.empty()) {
        text += "\nParameters:";
        for (const auto& p : parameters) text += "\n   " + p.first + ": " + p.second;
    }
    if (option == 0) return text;
    BasicString<char> listing;
    for (const CallStackEntry& entry : m_callStack) {
        BasicString<char> line;
        if (option & CallStackText) line += entry.text;
        if (option & CallStackFileLine) {
            if (!line.empty()) line += ", ";
            char number[16];
            // 16 bytes hold the ten digits of any 32-bit unsigned value plus the terminator.
            std::snprintf(number, sizeof(number), "%u", entry.line);
            line += entry.file + " (" + number + ")";
        }
        if (option & CallStackFunction) {
            if (!line.empty()) line += ": ";
            line += entry.function;
        }
        listing += line + "\n   ";
    }
    return text + "\nCallStack:\n   " + listing;
}

void Exception::showException(unsigned int option) const {
    // The formatted text becomes the box body, and the type name becomes its title.
    Platform::showMessageBox(formatText(option).c_str(), getName().c_str());
}

ArgumentException::ArgumentException(const BasicString<char>& message, const BasicString<char>& argumentName)
    : Exception(message),
      m_argumentName(argumentName) {}
BasicString<char> ArgumentException::getName() const { return "ArgumentException"; }
void ArgumentException::getExceptionParameter(ParameterList& parameters) const {
    // The argument name is reported as the single parameter of this type.
    parameters.push_back({"ArgumentName", m_argumentName});
}
// These types only override getName, so their text differs from the parent only in the name.
BasicString<char> ArgumentNullException::getName() const { return "ArgumentNullException"; }
BasicString<char> ArgumentOutOfRangeException::getName() const { return "ArgumentOutOfRangeException"; }
BasicString<char> InvalidStateException::getName() const { return "InvalidStateException"; }
BasicString<char> NotSupportedException::getName() const { return "NotSupportedException"; }
BasicString<char> UnAuthorizedAccessException::getName() const { return "UnAuthorizedAccessException"; }

}  // namespace Exceptions

namespace IO {

BasicString<char> IOException::getName() const { return "IOException"; }
BasicString<char> OutOfSpaceException::getName() const { return "OutOfSpaceException"; }

FileException::FileException(const BasicString<char>& message, const BasicString<char>& filename,
                             const BasicString<char>& fullFilename)
    : IOException(message),
      m_filename(filename),
      m_fullFilename(fullFilename) {}
BasicString<char> FileException::getName() const { return "FileException"; }
void FileException::getExceptionParameter(Exceptions::ParameterList& parameters) const {
    // Both the given name and the full name are reported, in this order.
    parameters.push_back({"Filename", m_filename});
    parameters.push_back({"FullFilename", m_fullFilename});
}
BasicString<char> FileNotFoundException::getName() const { return "FileNotFoundException"; }
BasicString<char> FileExistException::getName() const { return "FileExistException"; }

DirectoryException::DirectoryException(const BasicString<char>& message, const BasicString<char>& directory)
    : IOException(message),
      m_directory(directory) {}
BasicString<char> DirectoryException::getName() const { return "DirectoryException"; }
void DirectoryException::getExceptionParameter(Exceptions::ParameterList& parameters) const {
    // The directory is the only parameter this type adds.
    parameters.push_back({"Directory", m_directory});
}
BasicString<char> DirectoryExistsException::getName() const { return "DirectoryExistsException"; }
BasicString<char> DirectoryNotEmptyException::getName() const { return "DirectoryNotEmptyException"; }
BasicString<char> DirectoryNotFoundException::getName() const { return "DirectoryNotFoundException"; }

}  // namespace IO

namespace Memory {
BasicString<char> OutOfMemoryException::getName() const { return "OutOfMemoryException"; }
}  // namespace Memory

namespace Serialize {

BasicString<char> SerializeException::getName() const { return "SerializeException"; }

TypeMismatchException::TypeMismatchException(const BasicString<char>& message, const BasicString<char>& foundType,
                                             const BasicString<char>& expectedType)
    : SerializeException(message),
      m_foundType(foundType),
      m_expectedType(expectedType) {}
BasicString<char> TypeMismatchException::getName() const { return "TypeMismatchException"; }
void TypeMismatchException::getExceptionParameter(Exceptions::ParameterList& parameters) const {
    // Found type comes before expected type in the listing.
    parameters.push_back({"FoundType", m_foundType});
    parameters.push_back({"ExpectedType", m_expectedType});
}

}  // namespace Serialize

namespace Parser {

ParserException::ParserException(const BasicString<char>& message, unsigned int line, unsigned int row)
    : Exceptions::Exception(message),
      m_line(line),
      m_row(row) {}
BasicString<char> ParserException::getName() const { return "ParserException"; }
void ParserException::getExceptionParameter(Exceptions::ParameterList& parameters) const {
    // The numbers are turned into text because parameter values are strings.
    char line[16], row[16];
    std::snprintf(line, sizeof(line), "%u", m_line);
    std::snprintf(row, sizeof(row), "%u", m_row);
    parameters.push_back({"Line", line});
    parameters.push_back({"Row", row});
}

}  // namespace Parser

}}  // namespace NURA::Common
