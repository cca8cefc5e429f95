// Evaluations per second of breakpoint-style conditions over host variables:
//   Three terms: ((hp < 10) and (distance > 5.5)) or (state == 3)
//   Ten terms:   ten comparisons of five int and five float host variables with
//                constants, joined by "and" and "or" (see kTenTerms)
// with the variables living in host memory:
//   - Tree:           the library's formula tree, parsed once from the XML dialect;
//   - Compiled:       the same tree compiled (CompiledFormula);
//   - MuParser:       muparser evaluating the same expression; its variables are
//                     doubles, so the host values are copied in before each
//                     evaluation, as a host holding ints and floats must;
//   - MuParserDoubles: muparser's best case, host variables already doubles;
//   - Native:         the same test written in C++ (the limit).
// The host values change every iteration (from a table) so nothing folds.
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/parser/formula/compiledformula.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/parser/formula/expressionvariables.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/reflection/reflectioninterface.h>

#include <benchmark/benchmark.h>
#include <muParser.h>

#include <string>
#include <vector>

using namespace NURA::Common;
using namespace NURA::Common::Parser::Formula;

namespace {

// The host's variables: hp = i[0], state = i[1], distance = f[0].
struct Host {
    int i[5] = {};
    float f[5] = {};
};

// Host values that change every iteration.
struct Inputs {
    Host values[256];
    Inputs() {
        unsigned int seed = 12345;
        auto next = [&seed]() {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) & 0x7FFF;
        };
        for (Host& h : values) {
            for (int& v : h.i) v = static_cast<int>(next() % 20);
            for (float& v : h.f) v = static_cast<float>(next() % 100) / 10.0f;
            h.i[1] %= 5;
        }
    }
};
const Inputs kInputs;

// A comparison term: variable `name` (int when `isInt`) against a constant.
struct Term {
    const char* name;
    bool isInt;
    const char* op;  // the XML operator name
    const char* mu;  // the muparser operator
    const char* constant;
};
struct Condition {
    std::vector<Term> terms;
    std::vector<const char*> joins;  // "and"/"or", left to right, one fewer than terms
};

const Condition kThreeTerms = {{{"hp", true, "smaller", "<", "10"},
                                {"distance", false, "greater", ">", "5.5"},
                                {"state", true, "equal", "==", "3"}},
                               {"and", "or"}};

const Condition kTenTerms = {{{"i0", true, "smaller", "<", "10"},
                              {"f0", false, "greater", ">", "5.5"},
                              {"i1", true, "unequal", "!=", "3"},
                              {"f1", false, "smallerequal", "<=", "7.25"},
                              {"i2", true, "greaterequal", ">=", "4"},
                              {"f2", false, "smaller", "<", "9.5"},
                              {"i3", true, "equal", "==", "12"},
                              {"f3", false, "greater", ">", "1.5"},
                              {"i4", true, "smaller", "<", "15"},
                              {"f4", false, "greaterequal", ">=", "3"}},
                             {"and", "or", "and", "and", "or", "and", "or", "and", "and"}};

std::string termXML(const char* tag, const Term& t) {
    const char* type = t.isInt ? "Integer32" : "Float";
    return std::string("<") + tag + " datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"" + t.op +
           "\"><lhs datatype=\"" + type + "\" expressiontype=\"variable\"><name>" + t.name +
           "</name></lhs><rhs datatype=\"" + type + "\" expressiontype=\"value\"><value>" + t.constant +
           "</value></rhs></" + tag + ">";
}

// Joins the terms left to right: (((t0 j0 t1) j1 t2) ...).
std::string conditionXML(const Condition& c, const char* tag, size_t count) {
    if (count == 1) return termXML(tag, c.terms[0]);
    return std::string("<") + tag + " datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"" +
           c.joins[count - 2] + "\">" + conditionXML(c, "lhs", count - 1) + termXML("rhs", c.terms[count - 1]) + "</" +
           tag + ">";
}

std::string muExpression(const Condition& c) {
    std::string text;
    for (size_t k = 0; k < c.terms.size(); ++k) {
        const Term& t = c.terms[k];
        const std::string term = std::string("(") + t.name + " " + t.mu + " " + t.constant + ")";
        text = k == 0 ? term : "(" + text + (std::string(c.joins[k - 1]) == "and" ? " && " : " || ") + term + ")";
    }
    return text;
}

// Where each named variable lives in the host.
void* addressOf(Host& host, const char* name) {
    const std::string n(name);
    if (n == "hp") return &host.i[0];
    if (n == "state") return &host.i[1];
    if (n == "distance") return &host.f[0];
    return n[0] == 'i' ? static_cast<void*>(&host.i[n[1] - '0']) : static_cast<void*>(&host.f[n[1] - '0']);
}

template <bool Compile>
void library(benchmark::State& state, const Condition& c) {
    Interface::initLibrary();
    Reflection::ReflectionInterface::init();
    {
        Host host;
        const SharedPtr<Memory::Allocator>& alloc = Library::getDebugAlloc();
        AddressVariableResolver resolver(alloc);
        for (const Term& t : c.terms) {
            if (t.isInt)
                resolver.addVariable(BasicString<char>(t.name), static_cast<int*>(addressOf(host, t.name)));
            else
                resolver.addVariable(BasicString<char>(t.name), static_cast<float*>(addressOf(host, t.name)));
        }
        Parser::XML::XMLParser* parser = new (alloc) Parser::XML::XMLParser(alloc);
        const std::string xml = conditionXML(c, "condition", c.terms.size());
        std::vector<char> text(xml.begin(), xml.end());
        Expression::ErrorMsg error;
        MathValue* tree =
            Expression::parse(parser->parseBuffer(text.data(), static_cast<unsigned int>(text.size()), true), &resolver,
                              nullptr, alloc, error, true);
        TypedMathValue<bool>* condition = dynamic_cast<TypedMathValue<bool>*>(tree);
        if (!condition) {
            state.SkipWithError(error.message.c_str());
        } else {
            CompiledFormula compiled(tree);
            unsigned int i = 0, hits = 0;
            for (auto _ : state) {
                host = kInputs.values[i++ & 255];
                if constexpr (Compile) {
                    hits += compiled.test(nullptr);
                } else {
                    bool out;
                    hits += condition->evaluate(out, nullptr);
                }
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

// `copyIn`: the host's ints and floats are copied into muparser's doubles each
// time; otherwise the host keeps doubles.
void muparser(benchmark::State& state, const Condition& c, bool copyIn) {
    Host host;
    std::vector<double> values(c.terms.size());
    mu::Parser parser;
    for (size_t k = 0; k < c.terms.size(); ++k) parser.DefineVar(c.terms[k].name, &values[k]);
    parser.SetExpr(muExpression(c));
    parser.Eval();  // compiles to bytecode
    std::vector<std::vector<double>> doubles(256, std::vector<double>(c.terms.size()));
    for (size_t n = 0; n < 256; ++n) {
        Host h = kInputs.values[n];
        for (size_t k = 0; k < c.terms.size(); ++k) {
            const void* p = addressOf(h, c.terms[k].name);
            doubles[n][k] = c.terms[k].isInt ? *static_cast<const int*>(p) : *static_cast<const float*>(p);
        }
    }
    std::vector<const void*> addresses;
    for (const Term& t : c.terms) addresses.push_back(addressOf(host, t.name));
    unsigned int i = 0, hits = 0;
    for (auto _ : state) {
        if (copyIn) {
            host = kInputs.values[i++ & 255];
            for (size_t k = 0; k < c.terms.size(); ++k)
                values[k] = c.terms[k].isInt ? *static_cast<const int*>(addresses[k])
                                             : *static_cast<const float*>(addresses[k]);
        } else {
            const std::vector<double>& d = doubles[i++ & 255];
            for (size_t k = 0; k < c.terms.size(); ++k) values[k] = d[k];
        }
        hits += parser.Eval() != 0.0;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}

void Tree(benchmark::State& state) { library<false>(state, kThreeTerms); }
void Compiled(benchmark::State& state) { library<true>(state, kThreeTerms); }
void MuParser(benchmark::State& state) { muparser(state, kThreeTerms, true); }
void MuParserDoubles(benchmark::State& state) { muparser(state, kThreeTerms, false); }
void Native(benchmark::State& state) {
    Host host;
    unsigned int i = 0, hits = 0;
    for (auto _ : state) {
        host = kInputs.values[i++ & 255];
        benchmark::ClobberMemory();  // the values come from memory, as host variables do
        hits += ((host.i[0] < 10) && (host.f[0] > 5.5f)) || (host.i[1] == 3);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Tree);
BENCHMARK(Compiled);
BENCHMARK(MuParser);
BENCHMARK(MuParserDoubles);
BENCHMARK(Native);

void TenTermsTree(benchmark::State& state) { library<false>(state, kTenTerms); }
void TenTermsCompiled(benchmark::State& state) { library<true>(state, kTenTerms); }
void TenTermsMuParser(benchmark::State& state) { muparser(state, kTenTerms, true); }
void TenTermsNative(benchmark::State& state) {
    Host h;
    unsigned int i = 0, hits = 0;
    for (auto _ : state) {
        h = kInputs.values[i++ & 255];
        benchmark::ClobberMemory();
        // kTenTerms, joined left to right as the formula joins them.
        bool v = (h.i[0] < 10) && (h.f[0] > 5.5f);
        v = v || (h.i[1] != 3);
        v = v && (h.f[1] <= 7.25f);
        v = v && (h.i[2] >= 4);
        v = v || (h.f[2] < 9.5f);
        v = v && (h.i[3] == 12);
        v = v || (h.f[3] > 1.5f);
        v = v && (h.i[4] < 15);
        v = v && (h.f[4] >= 3.0f);
        hits += v;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TenTermsTree);
BENCHMARK(TenTermsCompiled);
BENCHMARK(TenTermsMuParser);
BENCHMARK(TenTermsNative);

}  // namespace
