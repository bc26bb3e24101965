// base/json.h: JSON through nlohmann/json, decoded without exceptions.
//
// Outside input is matched to field names without regard to letter case and unknown keys are
// ignored; a value of the wrong type drops the whole message. Times are RFC 3339 texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Only the names: a file that builds or reads JSON values includes <nlohmann/json.hpp> itself.
// The full header costs about two seconds in every unit, and most that reach this one only pass
// JSON along or need Time.
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace orvane {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace json {

// Parses text; an error for anything that is not JSON.
Result<Json> Parse(std::string_view text);
// Parses text that must hold one JSON object.
Result<Json> ParseObject(std::string_view text);

// The member of obj whose key equals key without regard to ASCII letter case (an exact match
// wins); none when absent or when obj is not an object.
const Json* Find(const Json& obj, std::string_view key);

// Typed readers over Find. Absent or null: leaves out unchanged and succeeds. Present with the
// wrong type (or an integer with a fraction, or out of range): an error naming the key.
Result<> Read(const Json& obj, std::string_view key, std::string& out);
Result<> Read(const Json& obj, std::string_view key, bool& out);
Result<> Read(const Json& obj, std::string_view key, int64_t& out);
Result<> Read(const Json& obj, std::string_view key, int& out);
Result<> Read(const Json& obj, std::string_view key, double& out);

// Integer value of a JSON number that is whole (1, 1.0, 1e3), else none.
std::optional<int64_t> WholeNumber(const Json& v);

}  // namespace json

// Wall-clock time with microsecond resolution; the zero time is 0001-01-01T00:00:00Z.
using Time = std::chrono::sys_time<std::chrono::microseconds>;
Time ZeroTime();
Time Now();
// RFC 3339 in UTC with fractional seconds as needed: 2024-03-01T18:05:09.25Z.
std::string FormatTime(Time t);
// RFC 3339 with any offset; none when the text is not that.
std::optional<Time> ParseTime(std::string_view text);

}  // namespace orvane
