// The name a received file is stored under.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varko::core {

// The name to store an offered file under, or nothing when the offered name
// is not a file name at all. The result names no folder, hides nothing
// (no format characters: invisible, bidirectional or other layout controls
// that could disguise its extension), has no characters that other systems
// refuse, does not start or end with a dot or a space, is at most 200 bytes
// (keeping a short extension) and is not one of the device names other
// systems reserve.
std::optional<std::string> sanitize_file_name(std::string_view offered);

// Stem and extension: the extension starts at the last '.', unless that dot
// is the first or the last byte or the extension (dot included) is 22 bytes
// or longer; then the whole name is the stem.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name);

// A name cut to at most 200 bytes without splitting a character, keeping
// its extension (as split_extension finds it); a stem left empty becomes
// "archivo". Shorter names are returned as they are.
std::string shorten_file_name(std::string name);

// Whether the code point is a format character (Unicode category Cf).
bool is_format_char(char32_t c);

}  // namespace varko::core
