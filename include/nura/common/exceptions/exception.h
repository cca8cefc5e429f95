#pragma once
// The library's exception hierarchy. Exceptions are made from the exception
// allocator and thrown and caught BY POINTER; the catcher owns the object:
//     try { ... } catch (Exceptions::Exception* e) { report(e->getMessage()); delete e; }
// An exception carries a message, named parameters given by its class, a call-stack
// list and an optional chain of inner exceptions, and can show itself to the user.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>

namespace NURA { namespace Common {

namespace Exceptions {

// Bit set selecting what showException lists of each call-stack entry.
enum CallStackListingOption : unsigned int {
    NoCallStack = 0,
    CallStackFunction = 1,
    CallStackFileLine = 2,
    CallStackText = 8,
};

struct CallStackEntry {
    BasicString<char> function;
    BasicString<char> file;
    unsigned int line = 0;
    BasicString<char> text;
};

using ParameterList = Container::List<Container::Pair<BasicString<char>, BasicString<char>>>;

class NURA_API Exception : public Memory::MemoryManaged {
public:
    explicit Exception(const BasicString<char>& message);
    ~Exception() override;
    Exception(const Exception&) = delete;
    Exception& operator=(const Exception&) = delete;

    virtual BasicString<char> getName() const;
    // Shows the exception through the platform's message box (Platform::showMessageBox).
    virtual void showException(unsigned int option) const;
    // The text and caption that showException shows.
    BasicString<char> formatText(unsigned int option) const;

    const BasicString<char>& getMessage() const { return m_message; }
    Exception* getInnerException() const { return m_inner; }
    // Destroys a previously held inner exception and takes ownership of `inner`.
    void setInnerException(Exception* inner);

    void addCallStackEntry(const BasicString<char>& function, const BasicString<char>& file, unsigned int line,
                           const BasicString<char>& text = BasicString<char>());
    const Container::List<CallStackEntry>& getCallStack() const { return m_callStack; }

    // The named parameters of this exception, in order.
    ParameterList getParameters() const;

    // Exceptions always come from the exception allocator (the process heap while
    // the library is not initialised or that allocator is exhausted).
    static void* operator new(std::size_t size);
    static void operator delete(void* p);

protected:
    virtual void getExceptionParameter(ParameterList& parameters) const;

private:
    Container::List<CallStackEntry> m_callStack;
    BasicString<char> m_message;
    Exception* m_inner = nullptr;
};

class NURA_API ArgumentException : public Exception {
public:
    ArgumentException(const BasicString<char>& message, const BasicString<char>& argumentName);
    BasicString<char> getName() const override;
    const BasicString<char>& getArgumentName() const { return m_argumentName; }

protected:
    void getExceptionParameter(ParameterList& parameters) const override;

private:
    BasicString<char> m_argumentName;
};

class NURA_API ArgumentNullException : public ArgumentException {
public:
    using ArgumentException::ArgumentException;
    BasicString<char> getName() const override;
};

class NURA_API ArgumentOutOfRangeException : public ArgumentException {
public:
    using ArgumentException::ArgumentException;
    BasicString<char> getName() const override;
};

#define NURA_SIMPLE_EXCEPTION(Class, Base)                                  \
    class NURA_API Class : public Base {                                    \
    public:                                                                 \
        explicit Class(const BasicString<char>& message) : Base(message) {} \
        BasicString<char> getName() const override;                         \
    }

NURA_SIMPLE_EXCEPTION(InvalidStateException, Exception);
NURA_SIMPLE_EXCEPTION(NotSupportedException, Exception);
NURA_SIMPLE_EXCEPTION(UnAuthorizedAccessException, Exception);

}  // namespace Exceptions

namespace IO {

NURA_SIMPLE_EXCEPTION(IOException, Exceptions::Exception);
NURA_SIMPLE_EXCEPTION(OutOfSpaceException, IOException);

class NURA_API FileException : public IOException {
public:
    FileException(const BasicString<char>& message, const BasicString<char>& filename,
                  const BasicString<char>& fullFilename);
    BasicString<char> getName() const override;
    const BasicString<char>& getFilename() const { return m_filename; }
    const BasicString<char>& getFullFilename() const { return m_fullFilename; }

protected:
    void getExceptionParameter(Exceptions::ParameterList& parameters) const override;

private:
    BasicString<char> m_filename;
    BasicString<char> m_fullFilename;
};

class NURA_API FileNotFoundException : public FileException {
public:
    using FileException::FileException;
    BasicString<char> getName() const override;
};

class NURA_API FileExistException : public FileException {
public:
    using FileException::FileException;
    BasicString<char> getName() const override;
};

class NURA_API DirectoryException : public IOException {
public:
    DirectoryException(const BasicString<char>& message, const BasicString<char>& directory);
    BasicString<char> getName() const override;
    const BasicString<char>& getDirectory() const { return m_directory; }

protected:
    void getExceptionParameter(Exceptions::ParameterList& parameters) const override;

private:
    BasicString<char> m_directory;
};

#define NURA_DIRECTORY_EXCEPTION(Class)                \
    class NURA_API Class : public DirectoryException { \
    public:                                            \
        using DirectoryException::DirectoryException;  \
        BasicString<char> getName() const override;    \
    }

NURA_DIRECTORY_EXCEPTION(DirectoryExistsException);
NURA_DIRECTORY_EXCEPTION(DirectoryNotEmptyException);
NURA_DIRECTORY_EXCEPTION(DirectoryNotFoundException);

}  // namespace IO

namespace Memory {

// Base of memory failures; its type name is that of the concrete subclass.
class NURA_API MemoryException : public Exceptions::Exception {
public:
    using Exceptions::Exception::Exception;
};

NURA_SIMPLE_EXCEPTION(OutOfMemoryException, MemoryException);

}  // namespace Memory

namespace Serialize {

NURA_SIMPLE_EXCEPTION(SerializeException, Exceptions::Exception);

class NURA_API TypeMismatchException : public SerializeException {
public:
    TypeMismatchException(const BasicString<char>& message, const BasicString<char>& foundType,
                          const BasicString<char>& expectedType);
    BasicString<char> getName() const override;
    const BasicString<char>& getFoundType() const { return m_foundType; }
    const BasicString<char>& getExpectedType() const { return m_expectedType; }

protected:
    void getExceptionParameter(Exceptions::ParameterList& parameters) const override;

private:
    BasicString<char> m_foundType;
    BasicString<char> m_expectedType;
};

}  // namespace Serialize

namespace Parser {

// Base of the parsers' exceptions (XML, VRML2): carries the line and row of the
// failure and lists them as the parameters "Line" and "Row".
class NURA_API ParserException : public Exceptions::Exception {
public:
    ParserException(const BasicString<char>& message, unsigned int line, unsigned int row);
    BasicString<char> getName() const override;
    unsigned int getLine() const { return m_line; }
    unsigned int getRow() const { return m_row; }

protected:
    void getExceptionParameter(Exceptions::ParameterList& parameters) const override;

private:
    unsigned int m_line;
    unsigned int m_row;
};

}  // namespace Parser

}}  // namespace NURA::Common
