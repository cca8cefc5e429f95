// The requests that need the game: attach, threads, breakpoints, inspection, execution.
#include "adapter.h"

namespace nuradap {

using nlohmann::json;

void Adapter::onAttach(const json& request, const json&) { fail(request, "not yet"); }
void Adapter::onThreads(const json& request, const json&) { respond(request, json{{"threads", json::array()}}); }
void Adapter::onSetFunctionBreakpoints(const json& request, const json&) { fail(request, "not yet"); }
void Adapter::onStackTrace(const json& request, const json&) { fail(request, "not yet"); }
void Adapter::onScopes(const json& request, const json&) { fail(request, "not yet"); }
void Adapter::onVariables(const json& request, const json&) { fail(request, "not yet"); }
void Adapter::onSetVariable(const json& request, const json&) { fail(request, "not yet"); }
void Adapter::onEvaluate(const json& request, const json&) { fail(request, "not yet"); }
void Adapter::onContinue(const json& request, const json&) { fail(request, "not yet"); }
void Adapter::onNext(const json& request, const json&) { fail(request, "not yet"); }
void Adapter::onStepIn(const json& request, const json&) { fail(request, "not yet"); }
void Adapter::onPause(const json& request, const json&) { fail(request, "not yet"); }
void Adapter::onInputEnd() {}
void Adapter::closeGame() {}

}  // namespace nuradap
