// Packed stream dictionaries from the command line:
//   nura pack ARCHIVE FILE...   nura ls ARCHIVE   nura cat ARCHIVE NAME
//   nura unpack ARCHIVE DIR
// A damaged archive gives one line on standard error and exit status 1.
#include "command.h"

#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/io/bufferedstream.h>
#include <nura/common/io/filestream.h>
#include <nura/common/io/filesystem.h>
#include <nura/common/io/packedstreamdictionary.h>
#include <nura/common/library.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace NURA::Common;

namespace {

// Buffer size, in bytes, for every buffered file stream here and for each read chunk in `cat`.
const unsigned int kFileBuffer = 65536;

// The library for one command, with its error log collected so that a failure
// can be told in one line.
class Session : public Debug::LogDispatcher {
public:
    // Starts the library and registers for its Error logs, so that the library's errors during a
    // command are collected. Each command makes one of these before it does any library work. The
    // destructor undoes both steps in reverse order.
    Session() {
        Interface::initLibrary();
        Library::getLogManager()->registerLogDispatcher(Debug::Error, this, false);
    }
    ~Session() override {
        Library::getLogManager()->removeLogDispatcher(Debug::Error, this);
        Interface::closeLibrary();
    }
    // Every error message is kept in arrival order, so `failure` can pick out the first and the
    // last.
    void dispatchLog(const Debug::LogEntry& entry) override { errors.push_back(entry.message.str()); }

    // "last: first" (the outer failure, then its cause), or `fallback`.
    std::string failure(const std::string& fallback) const {
        // With the errors ["x", "y"], the result is "y: x". A single error is returned alone.
        if (errors.empty()) return fallback;
        if (errors.size() == 1) return errors.front();
        return errors.back() + ": " + errors.front();
    }
    std::vector<std::string> errors;
};

// The library throws exceptions as pointers, and the catcher owns them. The message is copied out
// before the exception is deleted.
std::string describe(Exceptions::Exception* e) {
    std::string text = e->getMessage().str();
    delete e;
    return text;
}

// An archive opened for reading: file, buffer and dictionary.
struct OpenArchive {
    // Members are destroyed in reverse order of declaration. So the dictionary goes first, then
    // the buffer it reads through, then the file under that buffer.
    IO::FileStream file;
    std::unique_ptr<IO::BufferedStream> buffered;
    IO::PackedStreamDictionary dictionary{false, 8192};
};

// Opens `path`; on failure prints "nura CMD: PATH: reason" and returns false.
bool openArchive(Session& session, const char* command, const std::string& path, OpenArchive& archive) {
    try {
        archive.file.open(path.c_str(), IO::FileStream::FACCESS_READ, IO::FileStream::FMODE_OPEN);
        archive.buffered.reset(new (Library::getTempAlloc()) IO::BufferedStream(&archive.file, kFileBuffer));
        // The empty file is checked before the dictionary is opened, so this case gets its own
        // message instead of a generic damage report.
        if (archive.file.getLength() == 0) {
            std::fprintf(stderr, "nura %s: %s: empty file, not a packed stream dictionary\n", command, path.c_str());
            return false;
        }
        // The reason shown is taken from the collected error log, or "cannot open" when nothing
        // was logged.
        if (!archive.dictionary.open(archive.buffered.get(), false)) {
            std::fprintf(stderr, "nura %s: %s: damaged archive: %s\n", command, path.c_str(),
                         session.failure("cannot open").c_str());
            return false;
        }
        return true;
    } catch (Exceptions::Exception* e) {
        std::fprintf(stderr, "nura %s: %s: %s\n", command, path.c_str(), describe(e).c_str());
        return false;
    }
}

// Exits with 2 for a usage error, 1 for any failure and 0 for success. The dictionary is opened
// for writing, and each FILE is added under its path as given. The first failure stops the loop.
int runPack(const nuratool::Args& args) {
    if (args.empty()) {
        std::fprintf(stderr, "usage: nura pack ARCHIVE FILE...\n");
        return 2;
    }
    Session session;
    const std::string& archivePath = args[0];
    bool ok = true;
    try {
        IO::FileStream file(archivePath.c_str(), IO::FileStream::FACCESS_READWRITE, IO::FileStream::FMODE_CREATE);
        IO::BufferedStream out(&file, kFileBuffer);
        IO::PackedStreamDictionary dictionary;
        if (!dictionary.open(&out, true)) {
            std::fprintf(stderr, "nura pack: %s: %s\n", archivePath.c_str(), session.failure("cannot create").c_str());
            ok = false;
        }
        for (std::size_t i = 1; ok && i < args.size(); ++i) {
            // Adding the archive to itself is refused before any read of it.
            if (IO::FileSystem().isSameFile(args[i].c_str(), archivePath.c_str())) {
                std::fprintf(stderr, "nura pack: %s: is the archive being written\n", args[i].c_str());
                ok = false;
                break;
            }
            try {
                IO::FileStream in(args[i].c_str(), IO::FileStream::FACCESS_READ, IO::FileStream::FMODE_OPEN);
                IO::BufferedStream buffered(&in, kFileBuffer);
                // The log is cleared so that a failure names only this file's errors and none left
                // from earlier files.
                session.errors.clear();
                if (!dictionary.addStream(&buffered, args[i].c_str())) {
                    std::fprintf(stderr, "nura pack: %s: %s\n", args[i].c_str(), session.failure("cannot add").c_str());
                    ok = false;
                }
            } catch (Exceptions::Exception* e) {
                std::fprintf(stderr, "nura pack: %s: %s\n", args[i].c_str(), describe(e).c_str());
                ok = false;
            }
        }
        if (ok) {
            // The dictionary is closed before the flush, so whatever the close writes reaches the
            // file too.
            dictionary.close();
            out.flush();
        }
    } catch (Exceptions::Exception* e) {
        std::fprintf(stderr, "nura pack: %s: %s\n", archivePath.c_str(), describe(e).c_str());
        ok = false;
    }
    // No half-written archive is left behind.
    if (!ok) IO::FileSystem().deleteFile(archivePath.c_str());
    return ok ? 0 : 1;
}

// Prints each entry's name, a tab, and its size as end minus start. Names are written with fwrite,
// by length, so their bytes go out whatever they hold.
int runLs(const nuratool::Args& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: nura ls ARCHIVE\n");
        return 2;
    }
    Session session;
    OpenArchive archive;
    if (!openArchive(session, "ls", args[0], archive)) return 1;
    Container::List<BasicString<char>> names;
    archive.dictionary.getStreamNames(names);
    for (const BasicString<char>& name : names) {
        std::uint64_t start = 0, end = 0;
        archive.dictionary.getEntryRange(name, start, end);
        std::fwrite(name.data(), 1, name.size(), stdout);
        std::printf("\t%llu\n", static_cast<unsigned long long>(end - start));
    }
    std::fflush(stdout);
    return 0;
}

int runCat(const nuratool::Args& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: nura cat ARCHIVE NAME\n");
        return 2;
    }
    Session session;
    OpenArchive archive;
    if (!openArchive(session, "cat", args[0], archive)) return 1;
    try {
        // A null stream means the archive has no entry of that name. The unique_ptr owns the entry
        // stream once it is opened.
        std::unique_ptr<IO::Stream> entry(archive.dictionary.openStream(args[1].c_str()));
        if (!entry) {
            std::fprintf(stderr, "nura cat: %s: no entry '%s'\n", args[0].c_str(), args[1].c_str());
            return 1;
        }
        std::vector<char> buffer(kFileBuffer);
        while (std::uint64_t n = entry->read(buffer.data(), buffer.size())) std::fwrite(buffer.data(), 1, n, stdout);
        std::fflush(stdout);
    } catch (Exceptions::Exception* e) {
        std::fprintf(stderr, "nura cat: %s: %s\n", args[0].c_str(), describe(e).c_str());
        return 1;
    }
    return 0;
}

// Splits an entry name into path components, or explains why it may not be
// written below the target directory.
bool safeComponents(const std::string& name, std::vector<std::string>& parts, std::string& why) {
    // Refuses empty names, names with a NUL byte, names starting with a slash or backslash, names
    // whose second character is a colon, and names with any ".." part. Both slash kinds separate
    // parts. Empty and "." parts are dropped: "a//./b\c.txt" gives a, b and c.txt, while "./"
    // gives no parts and is refused.
    if (name.empty()) {
        why = "empty name";
        return false;
    }
    if (name.find('\0') != std::string::npos) {
        why = "name holds a NUL byte";
        return false;
    }
    if (name[0] == '/' || name[0] == '\\' || (name.size() >= 2 && name[1] == ':')) {
        why = "absolute name";
        return false;
    }
    std::string part;
    // The loop runs one step past the end, so the last part is handled like the rest.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (part == "..") {
                why = "name climbs out of the directory";
                return false;
            }
            if (!part.empty() && part != ".") parts.push_back(part);
            part.clear();
        } else {
            part += name[i];
        }
    }
    if (parts.empty()) {
        why = "name names no file";
        return false;
    }
    return true;
}

// Makes DIR if it is missing. A refused or failed entry sets the exit status to 1 and does not
// stop the other entries. The path of each written file is printed on standard output.
int runUnpack(const nuratool::Args& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: nura unpack ARCHIVE DIR\n");
        return 2;
    }
    Session session;
    OpenArchive archive;
    if (!openArchive(session, "unpack", args[0], archive)) return 1;
    IO::FileSystem fs;
    const std::string root = args[1];
    int status = 0;
    try {
        if (!fs.existsDirectory(root.c_str())) fs.createDirectory(root.c_str());
    } catch (Exceptions::Exception* e) {
        std::fprintf(stderr, "nura unpack: %s: %s\n", root.c_str(), describe(e).c_str());
        return 1;
    }
    Container::List<BasicString<char>> names;
    archive.dictionary.getStreamNames(names);
    for (const BasicString<char>& entryName : names) {
        const std::string name = entryName.str();
        std::vector<std::string> parts;
        std::string why;
        if (!safeComponents(name, parts, why)) {
            std::fprintf(stderr, "nura unpack: refusing entry '%s': %s\n", name.c_str(), why.c_str());
            status = 1;
            continue;
        }
        try {
            std::string path = root;
            bool refused = false;
            // Every part but the last is a directory, made in order. Each one is checked for a
            // link before anything is made or written below it.
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                path += "/" + parts[i];
                // A link in the way could lead out of the directory.
                if (fs.isSymbolicLink(path.c_str())) {
                    std::fprintf(stderr, "nura unpack: refusing entry '%s': %s is a link\n", name.c_str(),
                                 path.c_str());
                    refused = true;
                    break;
                }
                if (!fs.existsDirectory(path.c_str())) fs.createDirectory(path.c_str());
            }
            if (refused) {
                status = 1;
                continue;
            }
            path += "/" + parts.back();
            // Writing through a link already there could land outside the directory.
            if (fs.isSymbolicLink(path.c_str())) {
                std::fprintf(stderr, "nura unpack: refusing entry '%s': %s is a link\n", name.c_str(), path.c_str());
                status = 1;
                continue;
            }
            std::unique_ptr<IO::Stream> entry(archive.dictionary.openStream(entryName));
            IO::FileStream out(path.c_str(), IO::FileStream::FACCESS_WRITE, IO::FileStream::FMODE_CREATE);
            // The whole length of the entry is copied into the new file.
            entry->readToStream(&out, entry->getLength());
            std::printf("%s\n", path.c_str());
        } catch (Exceptions::Exception* e) {
            std::fprintf(stderr, "nura unpack: %s: %s\n", name.c_str(), describe(e).c_str());
            status = 1;
        }
    }
    std::fflush(stdout);
    return status;
}

// Runs `fn` with the working directory set to `dir`, then goes back.
int inDirectory(const std::string& dir, int (*fn)(const nuratool::Args&), const nuratool::Args& args) {
    IO::FileSystem fs;
    BasicString<char> before;
    try {
        before = fs.getCurrentWorkingDir();
        fs.setCurrentWorkingDir(dir.c_str());
    } catch (Exceptions::Exception* e) {
        delete e;
        return 1;
    }
    int status = fn(args);
    try {
        fs.setCurrentWorkingDir(before);
    } catch (Exceptions::Exception* e) {
        delete e;
    }
    return status;
}

// The md5 sub-command lives in its own file; reach it through the registry.
int runMd5(const nuratool::Args& args) {
    // The command is looked up by name. If no command named md5 is registered, the result is 1.
    for (const nuratool::Command& c : nuratool::commands())
        if (std::string(c.name) == "md5") return c.run(args);
    return 1;
}

// Echoes a command as a shell line. The flush keeps it ahead of the output that follows.
void show(const std::string& line) {
    std::printf("$ %s\n", line.c_str());
    std::fflush(stdout);
}

// Copies the source less its last `cut` bytes; a source no longer than `cut` gives an empty copy.
// False only when a file cannot be opened.
bool copyPrefix(const std::string& from, const std::string& to, long cut) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) return false;
    std::vector<char> bytes(1 << 20);
    std::size_t n = std::fread(bytes.data(), 1, bytes.size(), in);
    std::fclose(in);
    FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) return false;
    std::fwrite(bytes.data(), 1, n > static_cast<std::size_t>(cut) ? n - static_cast<std::size_t>(cut) : 0, out);
    std::fclose(out);
    return true;
}

// Runs pack, ls, cat and unpack in a fresh directory, with the working directory set as each
// echoed line says. The md5 of the original is printed beside the md5 of the unpacked copy so the
// two can be compared. A copy with its end cut off is then expected to be refused with status 1.
// Each unexpected result is printed and counted, and any count gives exit status 1.
int demoArchive(const nuratool::Args&) {
    const std::string tmp = nuratool::makeDemoDirectory("demo");
    if (tmp.empty()) return 1;
    const std::string data = nuratool::dataDirectory();
    const std::string archive = tmp + "/samples.pack";
    int failures = 0;
    auto expect = [&](bool ok, const char* what) {
        if (!ok) {
            std::printf("(unexpected result: %s)\n", what);
            ++failures;
        }
    };

    show("cd <data> && nura pack <tmp>/samples.pack io/hello.txt io/empty.txt io/notes/lorem.txt io/notes/values.csv");
    expect(inDirectory(data, runPack,
                       {archive, "io/hello.txt", "io/empty.txt", "io/notes/lorem.txt", "io/notes/values.csv"}) == 0,
           "pack");
    show("nura ls <tmp>/samples.pack");
    expect(runLs({archive}) == 0, "ls");
    show("nura cat <tmp>/samples.pack io/hello.txt");
    expect(runCat({archive, "io/hello.txt"}) == 0, "cat");
    show("cd <tmp> && nura unpack samples.pack out");
    expect(inDirectory(tmp, runUnpack, {"samples.pack", "out"}) == 0, "unpack");
    show("cd <data> && nura md5 io/notes/lorem.txt");
    expect(inDirectory(data, runMd5, {"io/notes/lorem.txt"}) == 0, "md5 of the original");
    show("cd <tmp> && nura md5 out/io/notes/lorem.txt");
    expect(inDirectory(tmp, runMd5, {"out/io/notes/lorem.txt"}) == 0, "md5 of the unpacked copy");
    show("nura ls <tmp>/damaged.pack   (the same archive with its last 30 bytes cut off)");
    expect(copyPrefix(archive, tmp + "/damaged.pack", 30), "copy");
    // Standard output is flushed before and standard error after the damaged run, so its error
    // line falls between the echoed command and the status line.
    std::fflush(stdout);
    const int damaged = runLs({tmp + "/damaged.pack"});
    std::fflush(stderr);
    std::printf("(exit status %d)\n", damaged);
    expect(damaged == 1, "damaged archive refused");

    // Each command's Session has closed the library again by this point, so it is opened just to
    // remove the demo directory.
    Interface::initLibrary();
    try {
        IO::FileSystem fs;
        fs.deleteDirectory(tmp.c_str(), true);
    } catch (Exceptions::Exception* e) {
        delete e;
    }
    Interface::closeLibrary();
    return failures == 0 ? 0 : 1;
}

}  // namespace

// Registers the four commands and their help texts. Only pack carries a demo; the others give
// null.
NURA_TOOL_COMMAND(nuratool::Command{"pack", "pack ARCHIVE FILE... write a packed stream dictionary of the files",
                                    runPack, 21, demoArchive});
NURA_TOOL_COMMAND(nuratool::Command{"ls", "ls ARCHIVE         list the entries of a packed stream dictionary", runLs,
                                    -1, nullptr});
NURA_TOOL_COMMAND(nuratool::Command{"cat", "cat ARCHIVE NAME   write one entry to standard output", runCat, -1,
                                    nullptr});
NURA_TOOL_COMMAND(nuratool::Command{"unpack", "unpack ARCHIVE DIR write every entry below DIR", runUnpack, -1,
                                    nullptr});
NURA_TOOL_HELP("pack",
               "Writes the FILEs into ARCHIVE as a packed stream dictionary, each under its path as given.\n\n"
               "example: nura pack level.pak data/vrml2/scene.wrl data/README\n");
NURA_TOOL_HELP("ls",
               "Lists the entries of a packed stream dictionary: name and size, one a line.\n\n"
               "example: nura ls level.pak\n");
NURA_TOOL_HELP("cat",
               "Writes the entry NAME of ARCHIVE to standard output, byte for byte.\n\n"
               "example: nura cat level.pak data/README\n");
NURA_TOOL_HELP("unpack",
               "Writes every entry of ARCHIVE to a file below DIR (made as needed); names that would\n"
               "leave DIR are refused.\n\nexample: nura unpack level.pak out\n");
