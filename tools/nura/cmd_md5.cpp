// `nura md5 FILE...`: MD5 digests in the format of md5sum, computed by the
// library's MD5 builder over its file streams.
#include "command.h"

#include <nura/common/crypto/md5builder.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/io/filestream.h>
#include <nura/common/library.h>

#include <cstdio>
#include <string>

using namespace NURA::Common;

namespace {

// md5sum escapes names holding a backslash or a line break and marks the line
// with a leading backslash; do the same so the output can be checked by it.
std::string escapeName(const std::string& name, bool& escaped) {
    // The flag is reset first, so a name without either character leaves it false.
    escaped = false;
    std::string out;
    for (char c : name) {
        if (c == '\\') {
            out += "\\\\";
            escaped = true;
        } else if (c == '\n') {
            out += "\\n";
            escaped = true;
        } else {
            out += c;
        }
    }
    return out;
}

// Reads standard input in 64 KiB pieces until fread returns 0, at end of file or on an error;
// ferror tells the two apart.
bool digestStdin(Crypto::MD5Builder& builder) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) builder.add(buffer, static_cast<unsigned int>(n));
    return !std::ferror(stdin);
}

int digestFiles(const nuratool::Args& args) {
    // A copy, so that no arguments can be turned into the single name "-" (standard input), as
    // md5sum does.
    nuratool::Args files = args;
    if (files.empty()) files.push_back("-");
    int status = 0;
    // One builder serves every file and is reset at the start of each.
    Crypto::MD5Builder builder(Library::getTempAlloc());
    for (const std::string& file : files) {
        builder.reset();
        if (file == "-") {
            if (!digestStdin(builder)) {
                std::fprintf(stderr, "nura md5: -: read error\n");
                status = 1;
                // A failed file sets status 1 but the loop goes on with the rest.
                continue;
            }
        } else {
            try {
                IO::FileStream stream(file.c_str(), IO::FileStream::FACCESS_READ, IO::FileStream::FMODE_OPEN);
                builder.addStream(&stream, -1);
            } catch (Exceptions::Exception* e) {
                // Flushes the digests already printed, so that they come before this error where
                // both streams share a terminal.
                std::fflush(stdout);
                std::fprintf(stderr, "nura md5: %s: %s\n", file.c_str(), e->getMessage().c_str());
                // The library throws exceptions as heap pointers, so the catcher owns and deletes
                // them.
                delete e;
                status = 1;
                continue;
            }
        }
        bool escaped = false;
        const std::string name = escapeName(file, escaped);
        // The leading backslash marks an escaped name, as md5sum does, and goes before the digest.
        std::printf("%s%s  %s\n", escaped ? "\\" : "", builder.computeSum().toHexString().c_str(), name.c_str());
    }
    std::fflush(stdout);
    return status;
}

int runMd5(const nuratool::Args& args) {
    Interface::initLibrary();
    int status = digestFiles(args);
    Interface::closeLibrary();
    return status;
}

// Demo run: the missing file must give status 1 while the other two are still digested; the demo
// reports success only in that case.
int demoMd5(const nuratool::Args&) {
    const std::string dir = nuratool::dataDirectory() + "/io";
    std::printf("$ nura md5 <data>/io/hello.txt <data>/io/empty.txt <data>/io/missing.txt\n");
    std::fflush(stdout);
    int status = runMd5({dir + "/hello.txt", dir + "/empty.txt", dir + "/missing.txt"});
    std::printf("(exit status %d: the missing file is reported, the others are still done)\n", status);
    return status == 1 ? 0 : 1;
}

}  // namespace

NURA_TOOL_COMMAND(nuratool::Command{"md5", "md5 FILE...        print MD5 digests as md5sum does", runMd5, 20, demoMd5});
NURA_TOOL_HELP("md5",
               "Prints the MD5 digest and the name of each FILE, as md5sum does.\n\n"
               "example: nura md5 data/vrml2/scene.wrl\n");
