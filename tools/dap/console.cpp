// The Debug Console's commands (`.call add 2 3`, `.history agent1 5`, `.tree`) and the
// completions the console offers while typing: command names, instance and function
// names after a command, and the variables of the instance an expression runs over.
#include "adapter.h"

#include <client/commands.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

namespace nuradap {

using nlohmann::json;
using NuraClient::Result;

namespace {

// Words separated by blanks; a double-quoted word keeps its quotes (and the blanks in it),
// as the client library reads string values.
std::vector<std::string> splitWords(const std::string& line) {
    // Blanks outside quotes end a word, and runs of blanks make no empty words; for example `.call
    // f "a b" 3` gives `.call`, `f`, `"a b"` and `3`.
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        word += c;
        // Inside quotes a backslash is kept together with the character after it, so a
        // backslash-quote does not close the quotes; outside quotes a backslash is an ordinary
        // character.
        if (c == '\\' && quoted && i + 1 < line.size())
            word += line[++i];
        else if (c == '"')
            quoted = !quoted;
    }
    // An unclosed quote leaves the rest of the line, blanks included, in this last word.
    if (inWord) words.push_back(word);
    return words;
}

std::string errorText(const Result& result) {
    // Prefers the result's own text; an empty text falls back to the status name.
    return result.text.empty() ? std::string(NuraClient::statusName(result.status)) : result.text;
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string Adapter::summarize(const NuraClient::HistoryRecord& record) const {
    return NuraClient::recordText(m_model, record, ", ");
}

// Returns true with the output in `shown`, or false with `error` set. Each verb is matched
// together with its word count, and a known verb with the wrong count falls through to its usage
// line.
bool Adapter::runConsoleCommand(const std::string& line, std::string& shown, std::string& error) {
    const std::vector<std::string> words = splitWords(line);
    const std::string verb = words.empty() ? std::string() : words[0];
    if (verb == ".help") {
        // Only table entries marked for the console are listed, one usage line each, joined by
        // newlines.
        for (const NuraClient::CommandInfo& command : NuraClient::commandTable())
            if (command.console) shown += (shown.empty() ? "" : "\n") + std::string(command.consoleUsage);
        return true;
    }
    if (verb == ".call" && words.size() >= 2) {
        NuraClient::CallResult called;
        // Each command that reads m_model first passes it to the client's model() for the current
        // module.
        m_client->model(m_module, m_model);
        // The model is passed only while attached, otherwise a null model; the words from the
        // third on go through bracketedWords.
        const Result result = NuraClient::callFunction(*m_client, m_attached ? &m_model : nullptr, words[1],
                                                       NuraClient::bracketedWords(words, 2), called);
        // A failed call puts the function's name before the error, e.g. `add: ` followed by the
        // status name when the result has no text.
        if (!result.ok()) {
            error = words[1] + ": " + errorText(result);
            return false;
        }
        shown = called.hasValue ? NuraClient::formatValue(called.value) : words[1] + " returned no value";
        return true;
    }
    if (verb == ".history" && (words.size() == 2 || words.size() == 3)) {
        m_client->model(m_module, m_model);
        const NuraClient::InstanceInfo* instance = m_model.findInstance(words[1]);
        if (!instance) {
            error = "no instance '" + words[1] + "'";
            return false;
        }
        std::size_t count = 10;
        if (words.size() == 3) {
            const std::string& text = words[2];
            // The count must be one to six digits, so strtoul never returns more than 999999;
            // signed or quoted counts are refused.
            if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
                error = "the count must be a number, not '" + text + "'";
                return false;
            }
            count = std::strtoul(text.c_str(), nullptr, 10);
        }
        NuraClient::History history;
        const Result result = m_client->getHistory(m_module, instance->id, history);
        if (!result.ok()) {
            error = errorText(result);
            return false;
        }
        // Walks the records newest first, from the end of the list, labelling each with its index:
        // with 25 records and a count of 3 it shows [24], [23] and [22].
        for (std::size_t i = history.records.size(), shownCount = 0; i-- > 0 && shownCount < count; ++shownCount) {
            const NuraClient::HistoryRecord& record = history.records[i];
            shown += (shown.empty() ? "" : "\n") + ("[" + std::to_string(i) + "] ") +
                     m_model.breakpointName(record.breakpoint) + " at " + std::to_string(record.gameTime) + ": " +
                     summarize(record);
        }
        // When no line was added, the output names the instance instead.
        if (shown.empty()) shown = instance->name + " has no recorded passages";
        return true;
    }
    if (verb == ".tree" && words.size() == 1) {
        m_client->model(m_module, m_model);
        // Each group once, below its parent; object types under their group, with their instances.
        std::set<std::uint32_t> seen;
        std::function<void(std::uint32_t, const std::string&)> show = [&](std::uint32_t group,
                                                                          const std::string& indent) {
            // At each level the types of this group come first, with their instances, then the
            // child groups, each indented two spaces more than its parent.
            for (const NuraClient::TypeInfo& type : m_model.types) {
                if (type.group != group) continue;
                std::string names;
                for (const NuraClient::InstanceInfo& instance : m_model.instances)
                    if (instance.type == type.id) names += (names.empty() ? "" : ", ") + instance.name;
                shown += indent + type.name + ": " + (names.empty() ? "no instances" : names) + "\n";
            }
            for (const NuraClient::GroupInfo& child : m_model.groups) {
                // A group whose own id is NoID is skipped, since NoID stands for the top level
                // passed to the first call.
                if (child.parent != group || child.id == NuraClient::NoID || !seen.insert(child.id).second) continue;
                shown += indent + child.name + "\n";
                show(child.id, indent + "  ");
            }
        };
        shown = m_model.name + " version " + std::to_string(m_model.version) + "\n";
        // The output starts with the model's name and version; top-level types and groups sit two
        // spaces in.
        show(NuraClient::NoID, "  ");
        // Every line was added with a trailing newline; the last one is dropped.
        if (!shown.empty() && shown.back() == '\n') shown.pop_back();
        return true;
    }
    // Reached for a console verb whose words fit no branch above, e.g. `.history` with no instance
    // name.
    if (const NuraClient::CommandInfo* command = NuraClient::findConsoleCommand(verb)) {
        error = "usage: " + std::string(command->consoleUsage);
        return false;
    }
    // This also covers an empty line, whose verb is empty.
    error = "unknown command '" + verb + "' (.help lists the commands)";
    return false;
}

// The word being typed is the run of name characters just before the cursor, and each offered
// label replaces the range from its start up to the cursor.
void Adapter::onCompletions(const json& request, const json& arguments) {
    const CompletionsArguments given = arguments.get<CompletionsArguments>();
    const std::string& text = given.text;
    // The column counts from 1 (the editor's default) and points after the cursor.
    const long long column = given.column.value_or(static_cast<long long>(text.size()) + 1);
    // A column below 1 gives cursor 0, and one past the end is clamped to the text's length; for
    // `.hi` with no column the cursor is 3.
    const std::size_t cursor = column < 1 ? 0 : std::min(text.size(), static_cast<std::size_t>(column - 1));
    const std::string before = text.substr(0, cursor);
    std::size_t wordStart = cursor;
    while (wordStart > 0 && isNameCharacter(before[wordStart - 1])) --wordStart;
    const std::string word = before.substr(wordStart);

    json targets = json::array();
    auto offer = [&](const std::string& label, const char* type, std::size_t start) {
        // A label is offered only when it begins with the typed text from start to cursor, so a
        // label shorter than that text never matches. For command names start is 0, so `.hi`
        // offers `.history` with length 3.
        if (label.compare(0, cursor - start, before, start, cursor - start) != 0) return;
        targets.push_back(json{{"label", label}, {"type", type}, {"start", start}, {"length", cursor - start}});
    };
    const std::vector<std::string> words = splitWords(before);
    const bool command = !before.empty() && before[0] == '.';
    // Command names are offered only while the text starts with a dot and has no blank before the
    // cursor.
    if (command && words.size() <= 1 && before.find(' ') == std::string::npos) {
        for (const NuraClient::CommandInfo& entry : NuraClient::commandTable())
            if (entry.console) offer(entry.console, "keyword", 0);
    } else if (m_client && m_attached) {
        m_client->model(m_module, m_model);
        // The word under the cursor is the command's second word.
        const bool second = command && (words.size() == 1 || (words.size() == 2 && !word.empty()));
        if (second && words[0] == ".history") {
            for (const NuraClient::InstanceInfo& instance : m_model.instances)
                offer(instance.name, "variable", wordStart);
        } else if (second && words[0] == ".call") {
            for (const NuraClient::FunctionInfo& function : m_model.functions)
                offer(function.name, "function", wordStart);
        } else if (!command) {
            // The variables of the frame's instance, else of the stopped one, else of every type.
            const NuraClient::InstanceInfo* instance = given.frameId ? instanceOfThread(*given.frameId) : nullptr;
            if (!instance && m_held.held()) instance = m_model.findInstance(m_held.instance());
            // Without a known instance, or when its type is not found, `only` is null and the
            // variables of every type are offered.
            const NuraClient::TypeInfo* only = instance ? m_model.typeOf(*instance) : nullptr;
            // The set drops names that several types share and keeps them sorted.
            std::set<std::string> names;
            for (const NuraClient::TypeInfo& type : m_model.types)
                if (!only || only == &type)
                    for (const NuraClient::VariableInfo& variable : type.variables) names.insert(variable.name);
            for (const std::string& name : names) offer(name, "variable", wordStart);
        }
    }
    // The request is always answered, with an empty list when nothing matched.
    respond(request, json{{"targets", targets}});
}

}  // namespace nuradap
