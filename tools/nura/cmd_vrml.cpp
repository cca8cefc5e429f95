// `nura vrml2obj [--skip-unknown] IN.wrl OUT.obj`: reads a VRML 2.0 scene, builds
// its triangle mesh in world coordinates and writes it as a Wavefront OBJ file
// ("v x y z" lines, then "f a b c" lines with 1-based indices). A malformed file
// gives "FILE:LINE:COLUMN: MESSAGE" on standard error and exit status 1.
#include "command.h"

#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/io/filesystem.h>
#include <nura/common/library.h>
#include <nura/common/parser/vrml2/meshgen.h>
#include <nura/common/parser/vrml2/parser.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace NURA::Common;
namespace VRML2 = NURA::Common::Parser::VRML2;

namespace {

// %.9g prints nine significant digits, enough to read a float back unchanged. Indices are shifted
// by one because OBJ counts vertices from 1.
bool writeObj(const std::string& path, const Container::Vector<Math::Vec3<float>>& vertices,
              const Container::Vector<Geom::IndexedTriangle>& triangles) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    for (const Math::Vec3<float>& v : vertices) std::fprintf(out, "v %.9g %.9g %.9g\n", v.x, v.y, v.z);
    for (const Geom::IndexedTriangle& t : triangles) std::fprintf(out, "f %u %u %u\n", t[0] + 1, t[1] + 1, t[2] + 1);
    // A write error is remembered before closing; fclose may also fail when it flushes buffered
    // data, so both must succeed.
    const bool ok = !std::ferror(out);
    return std::fclose(out) == 0 && ok;
}

int convert(const std::string& in, const std::string& out, bool skipUnknown) {
    // Declared outside the try block so that the mesh outlives the parser and scene and reaches
    // writeObj.
    Container::Vector<Math::Vec3<float>> vertices;
    Container::Vector<Geom::IndexedTriangle> triangles;
    try {
        IO::FileSystem fileSystem;
        VRML2::Parser parser;
        parser.setSkipUnknownNodes(skipUnknown);
        parser.setLogSkippedNodes(false);
        // The unique_ptr deletes the scene when the try block ends, also when createMesh throws.
        std::unique_ptr<VRML2::SceneNode> scene(parser.parse(in.c_str(), &fileSystem));
        VRML2::MeshGen().createMesh(vertices, triangles, scene.get());
    } catch (VRML2::VRML2ParserException* e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s:%u:%u: %s\n", e->getFileName().c_str(), e->getLine(), e->getRow(),
                     e->getMessage().c_str());
        delete e;
        return 1;
    } catch (Exceptions::Exception* e) {
        std::fflush(stdout);
        std::string detail;
        // A file error names the file it concerns, which is added in parentheses after the
        // message.
        if (auto* file = dynamic_cast<IO::FileException*>(e))
            detail = std::string(" (") + file->getFilename().c_str() + ")";
        std::fprintf(stderr, "nura vrml2obj: %s: %s%s\n", in.c_str(), e->getMessage().c_str(), detail.c_str());
        delete e;
        return 1;
    }
    // Reached only after a successful parse and mesh build, so a malformed scene never creates the
    // output file.
    if (!writeObj(out, vertices, triangles)) {
        std::fprintf(stderr, "nura vrml2obj: cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("vertices %zu triangles %zu\n", vertices.size(), triangles.size());
    std::fflush(stdout);
    return 0;
}

// The --skip-unknown flag may stand anywhere among the arguments; every other argument counts as a
// file name.
int runVrml2Obj(const nuratool::Args& args) {
    bool skipUnknown = false;
    std::vector<std::string> files;
    for (const std::string& a : args) {
        if (a == "--skip-unknown")
            skipUnknown = true;
        else
            files.push_back(a);
    }
    // Exactly one input and one output are required; a usage error returns 2 before the library is
    // started.
    if (files.size() != 2) {
        std::fprintf(stderr, "usage: nura vrml2obj [--skip-unknown] IN.wrl OUT.obj\n");
        return 2;
    }
    Interface::initLibrary();
    const int status = convert(files[0], files[1], skipUnknown);
    Interface::closeLibrary();
    return status;
}

// Demo of three runs, each checked against the exit status it must give: the plain run of
// scene.wrl must fail with 1, the run with --skip-unknown must succeed, and broken.wrl must fail
// with 1. Each mismatch adds one failure.
int demoVrml2Obj(const nuratool::Args&) {
    const std::string tmp = nuratool::makeDemoDirectory("vrml");
    if (tmp.empty()) return 1;
    const std::string data = nuratool::dataDirectory() + "/vrml2";
    int failures = 0;

    std::printf("$ nura vrml2obj <data>/vrml2/scene.wrl <tmp>/scene.obj\n");
    std::fflush(stdout);
    const int plain = runVrml2Obj({data + "/scene.wrl", tmp + "/scene.obj"});
    std::printf("(exit status %d: the scene holds a WorldInfo node, which is not read)\n", plain);
    if (plain != 1) ++failures;

    std::printf("$ nura vrml2obj --skip-unknown <data>/vrml2/scene.wrl <tmp>/scene.obj\n");
    std::fflush(stdout);
    if (runVrml2Obj({"--skip-unknown", data + "/scene.wrl", tmp + "/scene.obj"}) != 0) ++failures;

    std::printf("$ nura vrml2obj <data>/vrml2/broken.wrl <tmp>/broken.obj\n");
    std::fflush(stdout);
    const int broken = runVrml2Obj({data + "/broken.wrl", tmp + "/broken.obj"});
    // Flushes the parser's error message so that it appears before the status line printed next.
    std::fflush(stderr);
    std::printf("(exit status %d)\n", broken);
    if (broken != 1) ++failures;

    // Only scene.obj is removed, because the failed runs stop before writeObj;
    // removeEmptyDirectory then deletes the demo directory if nothing else is left in it.
    std::remove((tmp + "/scene.obj").c_str());
    nuratool::removeEmptyDirectory(tmp);
    return failures == 0 ? 0 : 1;
}

}  // namespace

// Registers the command with demoVrml2Obj as its demo function.
NURA_TOOL_COMMAND(nuratool::Command{"vrml2obj",
                                    "vrml2obj [--skip-unknown] IN.wrl OUT.obj  mesh of a VRML 2.0 scene as OBJ",
                                    runVrml2Obj, 60, demoVrml2Obj});
NURA_TOOL_HELP("vrml2obj",
               "Reads a VRML 2.0 scene and writes its meshes as a Wavefront OBJ file.\n\n"
               "options:\n"
               "  --skip-unknown  skip nodes of unknown types instead of refusing the scene\n\n"
               "example: nura vrml2obj --skip-unknown data/vrml2/scene.wrl scene.obj\n");
