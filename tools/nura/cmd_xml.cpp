// `nura xml check FILE` and `nura xml fmt FILE`: the library's XML parser on a
// file (with its xi:includes) and its writer.
#include "command.h"

#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/io/filesystem.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/library.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/parser/xml/xmlwriter.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace NURA::Common;
using Parser::XML::XMLParser;

namespace {

// Relative names (the file and its includes) are taken relative to the directory
// of the file named on the command line, so the tool works from any directory.
class BaseDirectoryFileSystem : public IO::FileSystem {
public:
    explicit BaseDirectoryFileSystem(const BasicString<char>& base) : m_base(base) {}
    FileStreamPtr openFile(const BasicString<char>& name) override { return IO::FileSystem::openFile(resolve(name)); }
    BasicString<char> getFullPath(const BasicString<char>& path) const override {
        return IO::FileSystem::getFullPath(resolve(path));
    }

private:
    BasicString<char> resolve(const BasicString<char>& name) const {
        if (name.empty() || name[0] == '/' || m_base.empty()) return name;
        return m_base + name;
    }
    BasicString<char> m_base;
};

// Parses `file`; on failure prints FILE:LINE:ROW: MESSAGE and returns false.
bool parse(XMLParser& parser, const std::string& file) {
    IO::FileSystem plain;
    BaseDirectoryFileSystem fs(plain.getDirectoryName(file.c_str()));
    const BasicString<char> name = plain.getFileName(file.c_str());
    try {
        parser.parseFile(name, &fs);
        return true;
    } catch (Exceptions::Exception* e) {
        unsigned int line = 0, row = 0;
        const std::string message = parser.getError(line, row);
        std::string where = parser.getErrorDocument().str();
        where = where.empty() || where == name.str() ? file : plain.getDirectoryName(file.c_str()).str() + where;
        if (line)
            std::printf("%s:%u:%u: %s\n", where.c_str(), line, row, message.c_str());
        else
            std::printf("%s: %s\n", where.c_str(), e->getMessage().c_str());
        delete e;
        return false;
    }
}

int check(const std::string& file) {
    XMLParser parser;
    if (!parse(parser, file)) return 1;
    std::printf("ok\n");
    return 0;
}

int format(const std::string& file) {
    XMLParser parser;
    if (!parse(parser, file)) return 1;
    try {
        Memory::MemoryStream out("stdout", 65536);
        Parser::XML::XMLWriter writer;
        writer.writeHeader(&out);
        writer.writeTree(&out, parser.getRootNode());
        std::vector<char> text(out.getLength());
        out.seek(0, IO::Stream::SORIGIN_BEGIN);
        out.read(text.data(), text.size());
        std::fwrite(text.data(), 1, text.size(), stdout);
    } catch (Exceptions::Exception* e) {
        std::fprintf(stderr, "nura xml fmt: %s\n", e->getMessage().c_str());
        delete e;
        return 1;
    }
    return 0;
}

int runXml(const nuratool::Args& args) {
    if (args.size() != 2 || (args[0] != "check" && args[0] != "fmt")) {
        std::fprintf(stderr, "usage: nura xml check FILE | nura xml fmt FILE\n");
        return 2;
    }
    Interface::initLibrary();
    const int status = args[0] == "check" ? check(args[1]) : format(args[1]);
    std::fflush(stdout);
    Interface::closeLibrary();
    return status;
}

int demoXml(const nuratool::Args&) {
    const std::string dir = nuratool::dataDirectory() + "/xml";
    int failures = 0;
    auto step = [&](const char* verb, const char* file, int expected) {
        std::printf("$ nura xml %s <data>/xml/%s\n", verb, file);
        std::fflush(stdout);
        const int status = runXml({verb, dir + "/" + file});
        std::printf("(exit status %d)\n", status);
        if (status != expected) ++failures;
    };
    step("check", "scene.xml", 0);   // includes materials.xml
    step("fmt", "scene.xml", 0);     // the included root stands where the xi:include stood
    step("check", "broken.xml", 1);  // a mismatched end tag, reported with its line and row
    step("check", "cycle.xml", 1);   // an include cycle ends in an error
    return failures ? 1 : 0;
}

}  // namespace

NURA_TOOL_COMMAND(nuratool::Command{
    "xml", "xml check|fmt FILE  check an XML file (with includes) or print it formatted", runXml, 50, demoXml});
NURA_TOOL_HELP("xml",
               "check: parses FILE (with its includes) and reports the first error with its line and\n"
               "column; fmt: prints the tree formatted.\n\n"
               "example: nura xml check data/xml/scene.xml\n");
