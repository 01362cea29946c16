// The words of a systemd unit's ExecStart= line: written by the agent when it
// installs itself, read back by the installer to learn which program the
// installed agent runs. One pair, so that what one writes the other reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varko::base {

// Where a word goes on the line: the program, in which systemd expands
// specifiers (%h) but no variables and takes no quotes, backslashes or
// control characters; or an argument, in which it expands both.
enum class UnitWord { Program, Argument };

// The text as one double-quoted word that systemd reads back unchanged:
// a program with "%" doubled; an argument with "\" and "\"" escaped, "$"
// and "%" doubled, a tab as "\t" and any other byte below 0x20 or 0x7F as
// "\xNN". UTF-8 stays as it is. None when systemd cannot take the text
// there: a newline anywhere; in a program also "\"", "'", "\", a byte below
// 0x20 or 0x7F.
std::optional<std::string> unit_quote(std::string_view text, UnitWord word);

// The program of a unit's first ExecStart= line (leading blanks allowed):
// a double-quoted word up to its closing quote, or a bare word up to the
// first blank, with "\\", "\"", "\t", "\xNN" and "%%" undone. None without
// such a line, with an empty value or an unclosed quote.
std::optional<std::string> exec_start_program(std::string_view unit_text);

}  // namespace varko::base
