// Reads arbitrary bytes as a VRML 2.0 file through an in-memory file system and
// builds the mesh of whatever scene comes out. Checked besides the absence of
// crashes, hangs, leaks and overruns:
//   - the only exceptions are VRML2ParserException, a missing inlined file and
//     the copy limit's refusal (all parse errors), never anything else;
//   - every triangle of the mesh refers to existing vertices.
// The input is also served as "self.wrl" and its second half as "half.wrl", so
// Inline urls naming them exercise inlined files and cycles.
#include "../tests/parser/vrml2/memoryfilesystem.h"

#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/parser/vrml2/meshgen.h>
#include <nura/common/parser/vrml2/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

using namespace NURA::Common;
namespace VRML2 = NURA::Common::Parser::VRML2;

namespace {
void check(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Interface::initLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nuratest::MemoryFileSystem files;
    files.add("self.wrl", text);
    files.add("half.wrl", text.substr(size / 2));
    files.add("box.wrl", "#VRML V2.0 utf8\nShape { geometry Box { size 1 2 3 } }\n");
    try {
        VRML2::Parser parser;
        parser.setSkipUnknownNodes(size % 2 == 1);
        parser.setLogSkippedNodes(false);
        // Keeps a few lines of DEF/USE doubling from asking for gigabytes.
        parser.setCopyLimit(1u << 20);
        std::unique_ptr<VRML2::SceneNode> scene(parser.parse("self.wrl", &files));
        check(scene != nullptr);
        Container::Vector<Math::Vec3<float>> vertices;
        Container::Vector<Geom::IndexedTriangle> triangles;
        VRML2::MeshGen().createMesh(vertices, triangles, scene.get());
        for (const Geom::IndexedTriangle& t : triangles)
            check(t[0] < vertices.size() && t[1] < vertices.size() && t[2] < vertices.size());
    } catch (VRML2::VRML2ParserException* e) {
        check(!e->getFileName().empty());
        delete e;
    } catch (IO::FileNotFoundException* e) {
        delete e;
    } catch (Exceptions::Exception* e) {
        delete e;
        std::abort();
    }
    return 0;
}
