// Exception texts as the user sees them, and log filtering and dispatch.
#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include "common/platform/system.h"

#include "support/library_fixture.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace NURA::Common;

namespace {

// Text and caption of one message box that the library would have shown.
struct Shown {
    std::string text, caption;
};

// Message box handler installed by the fixture. Its context is the fixture's vector, and each call
// appends one entry instead of showing a box.
void capture(const char* text, const char* caption, void* context) {
    static_cast<std::vector<Shown>*>(context)->push_back({text, caption});
}

class ExceptionTest : public nuratest::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Installed after the library is up, so every showException in a test lands in shown.
        // TearDown clears it before the library closes.
        Platform::setMessageBoxHandler(&capture, &shown);
    }
    void TearDown() override {
        Platform::setMessageBoxHandler(nullptr, nullptr);
        LibraryTest::TearDown();
    }
    std::vector<Shown> shown;
};

}  // namespace

TEST_F(ExceptionTest, ArgumentNullShowsItsParameter) {
    Exceptions::Exception* e = new Exceptions::ArgumentNullException("m", "dstBuffer");
    // Flags 0 ask for no call stack, so the text holds only the message and the parameters.
    e->showException(0);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Error: m\nParameters:\n   ArgumentName: dstBuffer");
    EXPECT_EQ(shown[0].caption, "ArgumentNullException");
    // The exception reports the library's exception allocator as its own.
    EXPECT_EQ(e->getAllocator().get(), Library::getExceptionAlloc().get());
    delete e;
}

TEST_F(ExceptionTest, InnerChainAndCallStackListing) {
    auto* outer = new IO::FileNotFoundException("cannot open", "a.txt", "/tmp/a.txt");
    auto* middle = new Exceptions::InvalidStateException("middle");
    // Inner exceptions are listed by name from the outermost inward: middle's
    // InvalidStateException comes before its own inner TypeMismatchException.
    middle->setInnerException(new Serialize::TypeMismatchException("deep", "Int32", "Float"));
    outer->setInnerException(middle);
    outer->addCallStackEntry("NURA::Common::IO::FileSystem::openFile", "common/io/filesystem", 12, "opening");
    outer->addCallStackEntry("main", "", 0);
    EXPECT_EQ(outer->formatText(0),
              "Error: cannot open\nInner Exceptions:\n   InvalidStateException\n   TypeMismatchException"
              "\nParameters:\n   Filename: a.txt\n   FullFilename: /tmp/a.txt");
    // With all three call stack flags each entry reads "text, file (line): function", in the order
    // the entries were added. The entry with an empty file and no text becomes just " (0): main",
    // and the list ends with a newline and an indent.
    EXPECT_EQ(
        outer->formatText(Exceptions::CallStackFunction | Exceptions::CallStackFileLine | Exceptions::CallStackText),
        outer->formatText(0) +
            "\nCallStack:\n   opening, common/io/filesystem (12): NURA::Common::IO::FileSystem::openFile\n   "
            " (0): main\n   ");
    // With only CallStackFunction set, each entry shows just the function name.
    EXPECT_EQ(outer->formatText(Exceptions::CallStackFunction),
              outer->formatText(0) + "\nCallStack:\n   NURA::Common::IO::FileSystem::openFile\n   main\n   ");
    outer->showException(Exceptions::CallStackFunction);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "FileNotFoundException");
    // Replacing the inner exception destroys the old chain (the fixture would see a leak).
    outer->setInnerException(nullptr);
    delete outer;
}

TEST_F(ExceptionTest, TypeNamesAndParameters) {
    struct Case {
        Exceptions::Exception* e;
        const char* name;
        std::vector<std::string> parameters;
    };
    std::vector<Case> cases = {
        {new Exceptions::Exception("x"), "Exception", {}},
        {new Exceptions::ArgumentException("x", "a"), "ArgumentException", {"ArgumentName=a"}},
        {new Exceptions::ArgumentOutOfRangeException("x", "i"), "ArgumentOutOfRangeException", {"ArgumentName=i"}},
        {new Exceptions::NotSupportedException("x"), "NotSupportedException", {}},
        {new Exceptions::UnAuthorizedAccessException("x"), "UnAuthorizedAccessException", {}},
        {new IO::IOException("x"), "IOException", {}},
        {new IO::FileExistException("x", "f", "g"), "FileExistException", {"Filename=f", "FullFilename=g"}},
        {new IO::OutOfSpaceException("x"), "OutOfSpaceException", {}},
        {new IO::DirectoryNotEmptyException("x", "d"), "DirectoryNotEmptyException", {"Directory=d"}},
        {new IO::DirectoryExistsException("x", "d"), "DirectoryExistsException", {"Directory=d"}},
        {new IO::DirectoryNotFoundException("x", "d"), "DirectoryNotFoundException", {"Directory=d"}},
        {new Memory::OutOfMemoryException("x"), "OutOfMemoryException", {}},
        {new Serialize::SerializeException("x"), "SerializeException", {}},
        {new Serialize::TypeMismatchException("x", "A", "B"),
         "TypeMismatchException",
         {"FoundType=A", "ExpectedType=B"}},
        {new Parser::ParserException("x", 3, 14), "ParserException", {"Line=3", "Row=14"}},
    };
    // Each case checks the name that getName reports and the parameters in the order the
    // constructor takes them, then frees the exception.
    for (Case& c : cases) {
        EXPECT_EQ(c.e->getName(), c.name);
        std::vector<std::string> parameters;
        // Parameters come back as name and value pairs, joined here as "name=value", e.g.
        // ParserException's 3 and 14 become "Line=3" and "Row=14".
        for (const auto& p : c.e->getParameters()) parameters.push_back(p.first.str() + "=" + p.second.str());
        EXPECT_EQ(parameters, c.parameters) << c.name;
        delete c.e;
    }
}

TEST_F(ExceptionTest, ThrownByPointerAcrossTheLibrary) {
    try {
        // Exceptions are thrown as heap pointers. A handler for the base DirectoryException still
        // catches the derived type and must delete it.
        throw new IO::DirectoryNotFoundException("gone", "/nowhere");
    } catch (IO::DirectoryException* e) {
        EXPECT_EQ(e->getDirectory(), "/nowhere");
        delete e;
    }
}

namespace {

// Records each entry as label|message|reporter|function|file|line, e.g.
// "Warning|w|Common|f|common/x|3".
struct Recorder : Debug::LogDispatcher {
    void dispatchLog(const Debug::LogEntry& entry) override {
        entries.push_back(std::string(Debug::getLogTypeLabel(entry.type)) + "|" + entry.message.str() + "|" +
                          entry.reporter.str() + "|" + entry.function.str() + "|" + entry.file.str() + "|" +
                          std::to_string(entry.line));
    }
    std::vector<std::string> entries;
};

}  // namespace

using LogTest = nuratest::LibraryTest;

TEST_F(LogTest, ReportersFilterAndDispatchPerTypeBit) {
    Debug::LogManager* manager = Library::getLogManager();
    ASSERT_NE(manager, nullptr);
    Debug::LogReporter* common = Library::getLogReporter();
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(common->getName(), "Common");
    // The library's own reporter starts with all 255 log bits on and no assert bits.
    EXPECT_EQ(common->getLogMask(), 255u);
    EXPECT_EQ(common->getAssertMask(), 0u);
    // Names are unique: creating a second "Common" returns null, and the existing reporter is
    // still found.
    EXPECT_EQ(manager->createLogReporter("Common"), nullptr);
    EXPECT_EQ(manager->getLogReporter("Common"), common);
    EXPECT_EQ(manager->getOwnReporter()->getName(), "LogManager");

    Recorder warnings, errors;
    manager->registerLogDispatcher(Debug::Warning, &warnings, false);
    manager->registerLogDispatcher(Debug::Warning, &warnings, false);
    // errors is registered once, under both the Error and the Warning bit.
    manager->registerLogDispatcher(Debug::Error | Debug::Warning, &errors, false);
    common->reportLog(Debug::Warning, "w", "f", "common/x", 3);
    EXPECT_EQ(warnings.entries.size(), 2u);  // registered twice: delivered twice
    EXPECT_EQ(warnings.entries[0], "Warning|w|Common|f|common/x|3");
    EXPECT_EQ(errors.entries.size(), 1u);
    // An entry with two type bits reaches the dispatcher of each bit.
    common->reportLog(static_cast<Debug::LogType>(Debug::Warning | Debug::Error), "both", "f", "x", 1);
    // errors is registered under both bits, so the two-bit entry reaches it twice, giving 1 + 2 =
    // 3. warnings likewise grows to 4, as checked below.
    EXPECT_EQ(errors.entries.size(), 3u);
    // A combined type has no single label, so getLogTypeLabel gives "UNKNOWN".
    EXPECT_EQ(errors.entries.back(), "UNKNOWN|both|Common|f|x|1");
    // A mask of 15 filters errors out.
    common->setLogMask(15);
    common->reportLog(Debug::Error, "e", "f", "x", 1);
    // Error's bit, 16 as the assert mask shows later, is outside 15, so this entry reaches no
    // dispatcher.
    EXPECT_EQ(errors.entries.size(), 3u);
    // Sets the global log types back to all 255 bits, so the mask of 15 no longer filters the
    // entries below.
    manager->setGlobalLogTypes(255);
    // Exclusive registration leaves only the new dispatcher for that type.
    manager->registerLogDispatcher(Debug::Warning, &errors, true);
    common->reportLog(Debug::Warning, "w2", "f", "x", 1);
    // warnings stays at 4 from "w" and "both": the exclusive registration dropped it for Warning,
    // so only errors got "w2".
    EXPECT_EQ(warnings.entries.size(), 4u);
    EXPECT_EQ(errors.entries.size(), 4u);
    manager->removeLogDispatcher(Debug::Warning | Debug::Error, &errors);
    common->reportLog(Debug::Warning, "w3", "f", "x", 1);
    // errors is removed from both bits and warnings was already dropped, so "w3" reaches no
    // recorder.
    EXPECT_EQ(errors.entries.size(), 4u);

    Debug::LogReporter* mine = manager->createLogReporter("Game");
    ASSERT_NE(mine, nullptr);
    manager->enableGlobalLogType(Debug::DbgMsg, false);
    // The new reporter follows the global change: 254 is 255 with DbgMsg's bit cleared.
    EXPECT_EQ(mine->getLogMask(), 254u);
    manager->enableGlobalAssertType(Debug::Error, true);
    // The global assert change also reaches the existing reporter and sets only Error's bit, 16.
    EXPECT_EQ(common->getAssertMask(), 16u);
    manager->deleteLogReporter(mine);
    EXPECT_EQ(manager->getLogReporter("Game"), nullptr);
}

TEST_F(LogTest, DispatchersComeAndGoWhileAnotherThreadLogs) {
    // A dispatcher removed while another thread logs must not be reached again once
    // removeLogDispatcher returns: each one is destroyed right after its removal.
    // Masks change meanwhile too.
    Debug::LogManager* manager = Library::getLogManager();
    Debug::LogReporter* common = Library::getLogReporter();
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    // Logs Warning entries as fast as it can until stop is set, counting each call.
    std::thread logger([&] {
        while (!stop.load()) {
            common->reportLog(Debug::Warning, "busy", "f", "x", 1);
            ++logged;
        }
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logged.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
        auto* recorder = new Recorder;
        manager->registerLogDispatcher(Debug::Warning, recorder, false);
        manager->enableGlobalLogType(Debug::DbgMsg, i % 2 == 0);  // masks change while entries are filtered
        std::this_thread::yield();
        manager->removeLogDispatcher(Debug::Warning, recorder);
        // If the logger thread could still reach a recorder after its removal, it would touch this
        // deleted object.
        delete recorder;
    }
    stop = true;
    logger.join();
    // Confirms that the logger actually ran, or the loop would have checked nothing.
    EXPECT_GT(logged.load(), 0) << "the logging thread never ran";
}

TEST_F(LogTest, EntryPointNamesFunctionAndSourceAndSkipsMaskedTexts) {
    nuratest::LogRecorder recorder;
    int built = 0;
    // Counts how often the message text is built, to show that a masked entry skips it.
    auto text = [&built] {
        ++built;
        return BasicString<char>("built");
    };
    NURA_LOG(Debug::Message, "NURA::Common::Test::run", text());
    ASSERT_EQ(recorder.entries().size(), 1u);
    const std::string entry = recorder.entries()[0];
    // rfind from position 0 tests that the entry starts with the type, the message and the
    // function.
    EXPECT_EQ(entry.rfind("Message|built|NURA::Common::Test::run|", 0), 0u) << entry;
    // Outside the library tree the source keeps its path, without the extension.
    const std::string source = "tests/exceptions/exception_log_test";
    EXPECT_EQ(entry.substr(entry.size() - source.size()), source) << entry;
    // Masking Message on the library reporter makes isLogged false, and NURA_LOG checks this
    // before it evaluates its text argument.
    Library::getLogReporter()->enableLogType(Debug::Message, false);
    EXPECT_FALSE(Debug::isLogged(Debug::Message));
    NURA_LOG(Debug::Message, "NURA::Common::Test::run", text());
    EXPECT_EQ(built, 1) << "a masked entry must not build its text";
    EXPECT_EQ(recorder.entries().size(), 1u);

    // sourceName keeps the path from the last "common/" onward and drops the file extension, e.g.
    // "/home/common/x/common/io/stream.cpp" gives "common/io/stream".
    EXPECT_EQ(Debug::sourceName("/src/nura/common/debugger/server.cpp"), "common/debugger/server");
    EXPECT_EQ(Debug::sourceName("/home/common/x/common/io/stream.cpp"), "common/io/stream");
    EXPECT_EQ(Debug::sourceName("include/nura/common/network/message/reader.h"), "common/network/message/reader");
    // A dot in a directory name is not an extension, so a file name with no dot is kept whole.
    EXPECT_EQ(Debug::sourceName("common/a.b/noext"), "common/a.b/noext");
    // A path with no "common/" keeps its name without the extension.
    EXPECT_EQ(Debug::sourceName("plain.cpp"), "plain");
}
