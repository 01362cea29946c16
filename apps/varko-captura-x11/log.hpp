// The helper's lines on standard error, each with the program's name first.
#pragma once

#include <string>

namespace captura {

void log_line(const std::string& text);
// Writes the failure line and ends the program with status 1.
[[noreturn]] void fail(const std::string& text);

}  // namespace captura
