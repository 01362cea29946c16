// The agent's unit as the agent writes it, and the program paths and data
// folders whose quoting the unit tests try.
#pragma once

#include <array>
#include <string>

#include "varko/base/unit_text.hpp"

namespace varko::base::testing {

// The whole unit with the two words quoted by unit_quote; empty when either
// is refused.
inline std::string agent_unit(const std::string& exe, const std::string& data) {
  const auto program = unit_quote(exe, UnitWord::Program);
  const auto argument = unit_quote(data, UnitWord::Argument);
  if (!program || !argument) return {};
  return "[Unit]\n"
         "Description=Agente de varko: este equipo disponible para acceso remoto\n"
         "PartOf=graphical-session.target\n"
         "After=graphical-session.target\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=exec\n"
         "ExecStart=" + *program + " agent --data " + *argument + "\n"
         "Restart=always\n"
         "RestartSec=2\n"
         "RestartPreventExitStatus=203\n"
         "KillMode=mixed\n"
         "\n"
         "[Install]\n"
         "WantedBy=graphical-session.target\n";
}

struct UnitRow {
  const char* what;
  std::string exe;   // below the folder the test chooses
  std::string data;  // likewise
};

inline const std::array<UnitRow, 7> kUnitRows{{
    {"plain", "/opt/varko/bin/varkod", "/home/ana/.local/share/varko"},
    {"blanks", "/mis programas/varko/bin/varkod", "/mis datos/varko"},
    {"percent signs and a specifier", "/100%/%h/varkod", "/100%/%h/datos"},
    {"dollar signs", "/$HOME/$1/varkod", "/$HOME/${USER}/datos"},
    {"UTF-8", "/años/ñandú/varkod", "/años/€/datos"},
    {"quotes and backslashes in the data folder", "/bin-q/varkod", "/da\"tos/a\\b/'c'"},
    {"tab and control bytes in the data folder", "/bin-c/varkod", "/da\ttos/\x01\x1f\x7f/fin"},
}};

}  // namespace varko::base::testing
