// Evaluations per second of a breakpoint-style condition over host variables,
//   ((hp < 10) and (distance > 5.5)) or (state == 3)
// with int hp, float distance and int state living in host memory:
//   - Formula:        the library's tree, parsed once from the XML dialect;
//   - MuParser:       muparser evaluating the same expression; its variables are
//                     doubles, so the host values are copied in before each
//                     evaluation, as a host holding ints and floats must;
//   - MuParserDoubles: muparser's best case, host variables already doubles;
//   - Native:         the same test written in C++ (the limit).
// The host values change every iteration (from a table) so nothing folds.
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/parser/formula/expressionvariables.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/reflection/reflectioninterface.h>

#include <benchmark/benchmark.h>
#include <muParser.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace NURA::Common;
using namespace NURA::Common::Parser::Formula;

namespace {

const char kFormula[] =
    "<condition datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"or\">"
    " <lhs datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"and\">"
    "  <lhs datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"smaller\">"
    "   <lhs datatype=\"Integer32\" expressiontype=\"variable\"><name>hp</name></lhs>"
    "   <rhs datatype=\"Integer32\" expressiontype=\"value\"><value>10</value></rhs>"
    "  </lhs>"
    "  <rhs datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"greater\">"
    "   <lhs datatype=\"Float\" expressiontype=\"variable\"><name>distance</name></lhs>"
    "   <rhs datatype=\"Float\" expressiontype=\"value\"><value>5.5</value></rhs>"
    "  </rhs>"
    " </lhs>"
    " <rhs datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"equal\">"
    "  <lhs datatype=\"Integer32\" expressiontype=\"variable\"><name>state</name></lhs>"
    "  <rhs datatype=\"Integer32\" expressiontype=\"value\"><value>3</value></rhs>"
    " </rhs>"
    "</condition>";

const char kMuExpression[] = "((hp < 10) && (distance > 5.5)) || (state == 3)";

// Host values that change every iteration.
struct Inputs {
    int hp[256];
    float distance[256];
    int state[256];
    Inputs() {
        unsigned int seed = 12345;
        auto next = [&seed]() {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) & 0x7FFF;
        };
        for (int i = 0; i < 256; ++i) {
            hp[i] = static_cast<int>(next() % 20);
            distance[i] = static_cast<float>(next() % 100) / 10.0f;
            state[i] = static_cast<int>(next() % 5);
        }
    }
};
const Inputs kInputs;

// The host's variables.
struct Host {
    int hp = 0;
    float distance = 0.0f;
    int state = 0;
    void load(unsigned int i) {
        hp = kInputs.hp[i & 255];
        distance = kInputs.distance[i & 255];
        state = kInputs.state[i & 255];
    }
};

void Formula(benchmark::State& state) {
    Interface::initLibrary();
    Reflection::ReflectionInterface::init();
    {
        Host host;
        const SharedPtr<Memory::Allocator>& alloc = Library::getDebugAlloc();
        AddressVariableResolver resolver(alloc);
        resolver.addVariable(BasicString<char>("hp"), &host.hp);
        resolver.addVariable(BasicString<char>("distance"), &host.distance);
        resolver.addVariable(BasicString<char>("state"), &host.state);
        Parser::XML::XMLParser* parser = new (alloc) Parser::XML::XMLParser(alloc);
        std::vector<char> text(kFormula, kFormula + sizeof kFormula - 1);
        Expression::ErrorMsg error;
        MathValue* tree =
            Expression::parse(parser->parseBuffer(text.data(), static_cast<unsigned int>(text.size()), true), &resolver,
                              nullptr, alloc, error, true);
        TypedMathValue<bool>* condition = dynamic_cast<TypedMathValue<bool>*>(tree);
        if (!condition) {
            state.SkipWithError(error.message.c_str());
        } else {
            unsigned int i = 0, hits = 0;
            for (auto _ : state) {
                host.load(i++);
                bool out;
                hits += condition->evaluate(out, nullptr);
                benchmark::ClobberMemory();
            }
            benchmark::DoNotOptimize(hits);
            state.SetItemsProcessed(state.iterations());
        }
        delete tree;
        delete parser;
    }
    Reflection::ReflectionInterface::close();
    Interface::closeLibrary();
}
BENCHMARK(Formula);

void MuParser(benchmark::State& state) {
    Host host;
    double hp = 0, distance = 0, st = 0;
    mu::Parser parser;
    parser.DefineVar("hp", &hp);
    parser.DefineVar("distance", &distance);
    parser.DefineVar("state", &st);
    parser.SetExpr(kMuExpression);
    parser.Eval();  // compiles to bytecode
    unsigned int i = 0, hits = 0;
    for (auto _ : state) {
        host.load(i++);
        hp = host.hp;
        distance = host.distance;
        st = host.state;
        hits += parser.Eval() != 0.0;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MuParser);

void MuParserDoubles(benchmark::State& state) {
    double hp = 0, distance = 0, st = 0;
    mu::Parser parser;
    parser.DefineVar("hp", &hp);
    parser.DefineVar("distance", &distance);
    parser.DefineVar("state", &st);
    parser.SetExpr(kMuExpression);
    parser.Eval();
    unsigned int i = 0, hits = 0;
    for (auto _ : state) {
        hp = kInputs.hp[i & 255];
        distance = kInputs.distance[i & 255];
        st = kInputs.state[i & 255];
        ++i;
        hits += parser.Eval() != 0.0;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MuParserDoubles);

void Native(benchmark::State& state) {
    Host host;
    unsigned int i = 0, hits = 0;
    for (auto _ : state) {
        host.load(i++);
        benchmark::ClobberMemory();  // the values come from memory, as host variables do
        hits += ((host.hp < 10) && (host.distance > 5.5f)) || (host.state == 3);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Native);

}  // namespace
