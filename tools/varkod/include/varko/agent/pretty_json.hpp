// The agent's files for people and other programs: JSON indented by two
// spaces, one member per line, members in the order they were added, an empty
// array or object written "[]" / "{}", non-ASCII text as UTF-8, no line end
// after the last brace. (The project's writer is compact and sorts free-form
// objects.)
#pragma once

#include <string>

#include "varko/base/json.hpp"

namespace varko::agent {

std::string pretty_json(const json::Value& v);

// Reading helpers for the agent's own records: member `name` of an object as
// the wanted type. A missing member or null gives none; a member of another
// type is an error naming it.
namespace json_field {
Result<std::optional<std::string>, std::string> text(const json::Value& obj, std::string_view name);
Result<std::optional<bool>, std::string> boolean(const json::Value& obj, std::string_view name);
Result<std::optional<std::uint64_t>, std::string> u64(const json::Value& obj, std::string_view name);
// The error for a required member that is missing.
std::string missing(std::string_view name);
}  // namespace json_field

}  // namespace varko::agent
