#include "MacControlCore/Responses.hpp"

#include "MacControlCore/Requests.hpp"
#include "MacControlCore/Text.hpp"

#include <cmath>

namespace orvik::mac {

namespace {

constexpr const char* genericFailure = "accessibility call failed";
constexpr const char* resultNotEncoded = "could not encode the result";
constexpr const char* errorNotEncodedLine =
    R"({"id":"","ok":false,"code":"ax_failed","message":"could not encode the error"})";

struct EncodeFailure {};

void rejectNonFinite(const Json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) throw EncodeFailure{};
    if (value.is_structured())
        for (const Json& item : value) rejectNonFinite(item);
}

// Compact, slashes unescaped, keys in writing order; invalid UTF-8 or a non-finite number fails.
std::string encode(const Json& value) {
    rejectNonFinite(value);
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        throw EncodeFailure{};
    }
}

}  // namespace

std::string successLine(const std::string& id, const OpResult& result) {
    try {
        Json line = Json::object();
        line["id"] = id;
        line["ok"] = true;
        line["result"] = toJson(result);
        return encode(line);
    } catch (const EncodeFailure&) {
        return failureLine(id, OpError(ErrorCode::axFailed, resultNotEncoded));
    }
}

std::string failureLine(const std::string& id, const OpError& error) {
    try {
        Json line = Json::object();
        line["id"] = id;
        line["ok"] = false;
        line["code"] = wireText(error.code);
        line["message"] = clip(error.message(), Limits::message);
        return encode(line);
    } catch (const EncodeFailure&) {
        return errorNotEncodedLine;
    }
}

std::optional<std::string> responseLine(std::string_view line, Engine& engine) {
    const ParsedLine parsedLine = parseRequestLine(line);
    if (std::holds_alternative<parsed::Ignored>(parsedLine)) return std::nullopt;
    if (const auto* invalid = std::get_if<parsed::Invalid>(&parsedLine))
        return failureLine(invalid->id, OpError(ErrorCode::invalid, invalid->message));
    const auto& valid = std::get<parsed::Valid>(parsedLine);
    try {
        return successLine(valid.id, engine.handle(valid.request));
    } catch (const OpError& error) {
        return failureLine(valid.id, error);
    } catch (const AXFailure& failure) {
        return failureLine(valid.id, OpError(ErrorCode::axFailed, failure.message()));
    } catch (...) {
        return failureLine(valid.id, OpError(ErrorCode::axFailed, genericFailure));
    }
}

}  // namespace orvik::mac
