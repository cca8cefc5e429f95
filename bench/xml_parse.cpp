// Parse throughput on two generated documents, a catalogue of about 20 MB
// (longer texts, few attributes) and game data of about 16 MB (many short
// elements with several numeric attributes each and a short text with an
// entity, as level files, behaviour trees and agent configurations are): the library's
// in-place parser against pugixml (in place as well; with its default options,
// which decode entities, and with its minimal ones, which do not, as ours), and
// against tinyxml2 and libxml2, which copy the text into their trees.
// Every run parses a fresh copy of the bytes (the copy is not timed) and the
// previous tree is freed inside the timed part, for each parser alike.
// The process heap is told to keep freed memory (no trimming, no mapping of
// large blocks): otherwise each run pays for faulting in tens of megabytes of
// fresh pages, which measures the kernel rather than the parsers (and hits the
// parsers that allocate large blocks hardest).
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/parser/xml/xmlparser.h>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <tinyxml2.h>
#include <pugixml.hpp>

#include <malloc.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string& document() {
    static const std::string text = [] {
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated catalogue -->\n<catalog>\n";
        s.reserve(21 << 20);
        unsigned int state = 12345;
        auto next = [&] { return (state = state * 214013u + 2531011u) >> 16 & 0x7FFF; };
        for (unsigned int i = 0; s.size() < (20u << 20); ++i) {
            s += "\t<item id=\"" + std::to_string(i) + "\" name=\"item" + std::to_string(next()) + "\" price=\"" +
                 std::to_string(next() % 1000) + "." + std::to_string(next() % 100) + "\" available=\"true\">\n";
            s += "\t\t<title>A rather plain title for item number " + std::to_string(i) + "</title>\n";
            s += "\t\t<position>" + std::to_string(next()) + "/" + std::to_string(next()) + "/" +
                 std::to_string(next()) + "</position>\n";
            s += "\t\t<tags>\n";
            for (unsigned int t = next() % 4; t; --t)
                s += "\t\t\t<tag kind=\"k" + std::to_string(t) + "\">tag" + std::to_string(next()) + "</tag>\n";
            s += "\t\t</tags>\n";
            if (i % 3 == 0) s += "\t\t<!-- every third item is marked -->\n\t\t<marked/>\n";
            s += "\t\t<description>Some longer description text that goes on for a while, as descriptions "
                 "do, with numbers like " +
                 std::to_string(next()) + " in it.</description>\n";
            s += "\t</item>\n";
        }
        s += "</catalog>\n";
        return s;
    }();
    return text;
}

const std::string& gameData() {
    static const std::string text = [] {
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<level name=\"generated\">\n";
        s.reserve(17 << 20);
        unsigned int state = 54321;
        auto next = [&] { return (state = state * 214013u + 2531011u) >> 16 & 0x7FFF; };
        auto coordinate = [&] { return std::to_string(next() % 2000) + "." + std::to_string(next() % 100); };
        for (unsigned int i = 0; s.size() < (16u << 20); ++i) {
            s += "<agent id=\"" + std::to_string(i) + "\" type=\"" + std::to_string(next() % 12) + "\" x=\"" +
                 coordinate() + "\" y=\"" + coordinate() + "\" z=\"" + coordinate() + "\" hp=\"" +
                 std::to_string(next() % 200) + "\">\n";
            s += " <name>Guard &amp; patrol " + std::to_string(i) + "</name>\n";
            for (unsigned int w = 2 + next() % 4; w; --w)
                s += " <waypoint x=\"" + coordinate() + "\" y=\"" + coordinate() + "\" z=\"" + coordinate() +
                     "\" wait=\"" + std::to_string(next() % 10) + "\"/>\n";
            s += " <sense range=\"" + std::to_string(next() % 50) + "\" angle=\"" + std::to_string(next() % 360) +
                 "\" memory=\"" + std::to_string(next() % 30) + ".5\"/>\n";
            s += "</agent>\n";
        }
        s += "</level>\n";
        return s;
    }();
    return text;
}

// A fresh copy of the document for an in-place parser, made outside the timing.
void refill(benchmark::State& state, std::vector<char>& buffer, const std::string& text) {
    state.PauseTiming();
    buffer.assign(text.begin(), text.end());
    buffer.push_back(0);
    state.ResumeTiming();
}

void nura(benchmark::State& state, const std::string& text) {
    NURA::Common::Interface::initLibrary();
    {
        NURA::Common::Parser::XML::XMLParser parser;
        std::vector<char> buffer;
        for (auto _ : state) {
            refill(state, buffer, text);
            auto* root = parser.parseBuffer(buffer.data(), static_cast<unsigned int>(buffer.size()), false);
            benchmark::DoNotOptimize(root);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    }
    NURA::Common::Interface::closeLibrary();
}

void pugi(benchmark::State& state, const std::string& text, unsigned int options) {
    pugi::xml_document doc;
    std::vector<char> buffer;
    for (auto _ : state) {
        refill(state, buffer, text);
        pugi::xml_parse_result result = doc.load_buffer_inplace(buffer.data(), buffer.size() - 1, options);
        if (!result) state.SkipWithError("pugixml refused the document");
        benchmark::DoNotOptimize(doc.first_child());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Nura(benchmark::State& state) { nura(state, document()); }
void BM_PugixmlDefault(benchmark::State& state) { pugi(state, document(), pugi::parse_default); }
void BM_PugixmlMinimal(benchmark::State& state) { pugi(state, document(), pugi::parse_minimal); }
void BM_GameDataNura(benchmark::State& state) { nura(state, gameData()); }
void BM_GameDataPugixmlMinimal(benchmark::State& state) { pugi(state, gameData(), pugi::parse_minimal); }
void BM_GameDataPugixmlDefault(benchmark::State& state) { pugi(state, gameData(), pugi::parse_default); }

void BM_Tinyxml2(benchmark::State& state) {
    tinyxml2::XMLDocument doc;
    const std::string& text = document();
    for (auto _ : state) {
        if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) state.SkipWithError("tinyxml2 refused");
        benchmark::DoNotOptimize(doc.RootElement());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Libxml2(benchmark::State& state) {
    xmlInitParser();
    const std::string& text = document();
    for (auto _ : state) {
        xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "doc.xml", nullptr,
                                    XML_PARSE_NONET | XML_PARSE_COMPACT);
        if (!doc) state.SkipWithError("libxml2 refused");
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_Nura)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PugixmlDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PugixmlMinimal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tinyxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameDataNura)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameDataPugixmlMinimal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameDataPugixmlDefault)->Unit(benchmark::kMillisecond);
