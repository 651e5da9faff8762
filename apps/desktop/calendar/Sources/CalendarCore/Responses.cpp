/*
 * Answers one input line with one output line. A refused line gets an invalid failure at once. A
 * valid request goes to the engine, whose outcome is encoded as a success or failure line under
 * the request's id.
 */
#include "CalendarCore/Responses.hpp"

#include <nlohmann/json.hpp>

namespace orvik::calendar {
namespace {

using nlohmann::json;

// nlohmann's default object keeps keys sorted and never escapes the slash.
std::string encodeLine(const json& value) { return value.dump(); }

} // namespace

// If encoding the result throws, the reply becomes a failed line with the same id.
std::string successLine(const std::string& id, const OpResult& result) {
    try {
        return encodeLine(json{{"id", id}, {"ok", true}, {"result", encode(result)}});
    } catch (const std::exception&) {
        return failureLine(id, OpError(ErrorCode::failed, "could not encode the result"));
    }
}

// The message is clipped to Limits::message. If even this encoding throws, a fixed line with a
// null id is returned.
std::string failureLine(const std::optional<std::string>& id, const OpError& error) {
    try {
        return encodeLine(json{{"id", id ? json(*id) : json(nullptr)},
                               {"ok", false},
                               {"code", rawValue(error.code)},
                               {"message", clip(error.message, Limits::message)}});
    } catch (const std::exception&) {
        return R"({"id":null,"ok":false,"code":"failed","message":"could not encode the error"})";
    }
}

void respond(std::string_view line, Engine& engine, const std::function<void(const std::string&)>& write) {
    auto parsed = parseRequestLine(line);
    if (auto* invalid = std::get_if<ParsedLine::Invalid>(&parsed.value)) {
        write(failureLine(invalid->id, OpError(ErrorCode::invalid, invalid->message)));
        return;
    }
    auto& valid = std::get<ParsedLine::Valid>(parsed.value);
    // The lambda copies id and write because the engine may reply later, from the store's
    // completion, after parsed is gone.
    engine.handle(valid.request, [id = valid.id, write](const Outcome& outcome) {
        if (const auto* result = std::get_if<OpResult>(&outcome))
            write(successLine(id, *result));
        else
            write(failureLine(id, std::get<OpError>(outcome)));
    });
}

} // namespace orvik::calendar
