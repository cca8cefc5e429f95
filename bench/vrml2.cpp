// Throughput of reading a VRML 2.0 scene and extracting its mesh, on a generated
// scene of about 10 MB (nested transforms over indexed face sets, elevation grids
// and boxes, with DEF/USE), served from memory so that only the parser and the
// mesh generation are measured. Reports MB/s of input and triangles per second.
#include "tests/parser/vrml2/memoryfilesystem.h"

#include <nura/common/interface.h>
#include <nura/common/parser/vrml2/meshgen.h>
#include <nura/common/parser/vrml2/parser.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

using namespace NURA::Common;
namespace VRML2 = NURA::Common::Parser::VRML2;

namespace {

// Appends whole blocks until the text reaches `targetBytes`, so the result overshoots by up to one
// block. Each block is a Transform placed on a grid 100 blocks wide (block 250 sits at translation
// 50 0 2) and turned 0.01 more about Y than the previous block, holding a quad mesh, an elevation
// grid and a USE of the shared box.
std::string generateScene(std::size_t targetBytes) {
    std::string s = "#VRML V2.0 utf8\n# generated benchmark scene\n";
    s += "DEF Crate Shape { appearance Appearance { } geometry Box { size 1 1 1 } }\n";
    // Scratch for one formatted line; the longest format here, the Transform header, fits well
    // within 256 characters.
    char line[256];
    for (int block = 0; s.size() < targetBytes; ++block) {
        std::snprintf(line, sizeof(line),
                      "Transform {\n  translation %d 0 %d\n  rotation 0 1 0 %.4f\n  scale 1 1.5 1\n  children [\n",
                      block % 100, block / 100, 0.01 * block);
        s += line;
        // A 12 x 12 quad mesh as an indexed face set.
        s += "    Shape { geometry IndexedFaceSet {\n      coord Coordinate { point [\n";
        // 13 x 13 = 169 vertices give the corners of the 12 x 12 cells indexed below.
        for (int z = 0; z < 13; ++z)
            for (int x = 0; x < 13; ++x) {
                std::snprintf(line, sizeof(line), "        %.3f %.4f %.3f,\n", x * 0.25, std::sin(x * 0.7 + z * 0.3),
                              z * 0.25);
                s += line;
            }
        s += "      ] }\n      coordIndex [\n";
        for (int z = 0; z < 12; ++z)
            for (int x = 0; x < 12; ++x) {
                const int a = z * 13 + x;
                // Cell (x, z) has corners a, a + 1, a + 14 and a + 13 in a row width of 13; for x
                // = 0, z = 0 that is 0 1 14 13, and -1 ends the face.
                std::snprintf(line, sizeof(line), "        %d %d %d %d -1,\n", a, a + 1, a + 14, a + 13);
                s += line;
            }
        s += "      ]\n    } }\n";
        // A 16 x 16 elevation grid.
        s += "    Transform { translation 0 1 0 children Shape { geometry ElevationGrid {\n"
             "      xDimension 16 zDimension 16 xSpacing 0.2 zSpacing 0.2 height [\n";
        for (int i = 0; i < 256; ++i) {
            // 256 heights fill the 16 x 16 grid, with a line break after every 16th value.
            std::snprintf(line, sizeof(line), " %.4f%s", std::cos(i * 0.37), (i % 16 == 15) ? "\n" : "");
            s += line;
        }
        // `USE Crate` refers back to the box DEF'd once at the top, so every block exercises the
        // reuse path.
        s += "      ] } } }\n    USE Crate\n  ]\n}\n";
    }
    return s;
}

class Scene {
public:
    // About 10 MiB of text; the library is initialised before the text is registered as
    // `bench.wrl` in the in-memory file system.
    Scene() : text(generateScene(10u << 20)) {
        Interface::initLibrary();
        files.add("bench.wrl", text);
    }
    ~Scene() { Interface::closeLibrary(); }
    std::string text;
    nuratest::MemoryFileSystem files;
};

// A function-local static, so the scene is generated and registered once, before the first timed
// loop, and shared by all three benchmarks; its destructor closes the library at program exit.
Scene& scene() {
    static Scene s;
    return s;
}

void BM_ParseAndMesh(benchmark::State& state) {
    Scene& s = scene();
    std::size_t triangles = 0;
    for (auto _ : state) {
        VRML2::Parser parser;
        // A fresh parser per iteration, so each run parses from scratch; the root is freed at the
        // end of the iteration inside the timed part.
        std::unique_ptr<VRML2::SceneNode> root(parser.parse("bench.wrl", &s.files));
        Container::Vector<Math::Vec3<float>> v;
        Container::Vector<Geom::IndexedTriangle> t;
        VRML2::MeshGen().createMesh(v, t, root.get());
        // Every iteration parses the same text, so the count from the last one stands for all.
        triangles = t.size();
        benchmark::DoNotOptimize(t.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
    state.counters["triangles"] = static_cast<double>(triangles);
    // The rate counter multiplies the per-iteration count by the iterations and divides by the
    // elapsed time.
    state.counters["triangles/s"] =
        benchmark::Counter(static_cast<double>(triangles), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MB"] = static_cast<double>(s.text.size()) / 1e6;
}
BENCHMARK(BM_ParseAndMesh)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ParseOnly(benchmark::State& state) {
    Scene& s = scene();
    for (auto _ : state) {
        VRML2::Parser parser;
        std::unique_ptr<VRML2::SceneNode> root(parser.parse("bench.wrl", &s.files));
        benchmark::DoNotOptimize(root.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_MeshOnly(benchmark::State& state) {
    Scene& s = scene();
    VRML2::Parser parser;
    // Parsed once outside the loop, so only mesh generation is timed; the same tree is meshed on
    // every iteration.
    std::unique_ptr<VRML2::SceneNode> root(parser.parse("bench.wrl", &s.files));
    std::size_t triangles = 0;
    for (auto _ : state) {
        Container::Vector<Math::Vec3<float>> v;
        Container::Vector<Geom::IndexedTriangle> t;
        VRML2::MeshGen().createMesh(v, t, root.get());
        triangles = t.size();
        benchmark::DoNotOptimize(t.data());
    }
    state.counters["triangles/s"] =
        benchmark::Counter(static_cast<double>(triangles), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MeshOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
