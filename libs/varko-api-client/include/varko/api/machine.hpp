// What a registration says about the computer: its name and its operating
// system, each optional.
//
// On Linux the computer's name is the pretty host name that
// "hostnamectl --pretty" reports (the user-facing name, in place of the
// computer name of other desktops), else the static host name; the operating
// system is PRETTY_NAME of os-release, in place of a system version file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varko::api {

struct Machine {
  std::optional<std::string> hostname;    // at most 64 characters
  std::optional<std::string> os_version;  // at most 64 characters

  // Never fails; blocks (runs a program, reads a file): call it on the
  // runtime's blocking pool.
  static Machine detect();
};

// The form of a value that may be sent: invalid UTF-8 replaced, control
// characters dropped, at most 64 characters kept, white space trimmed; none
// when nothing is left.
std::optional<std::string> clean(std::string_view text);

// The operating system named by an os-release text: PRETTY_NAME, else NAME
// (default "Linux"), a space and VERSION_ID; none without either. Values may
// be quoted and escaped as the format allows.
std::optional<std::string> parse_os_release(std::string_view text);

// The host name from the output of "hostnamectl --pretty" (none when the
// program could not run or failed) and the static host name.
std::optional<std::string> pick_hostname(std::optional<std::string_view> pretty_output, std::string_view static_name);

}  // namespace varko::api
