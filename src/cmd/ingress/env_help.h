// The environment section of the help output: after the flag listing of -h, every variable the node reads,
// each with its flag when it has one, its built-in default and what it does here.
//
// The settings of the record come from config::Settings and their defaults from config::BuiltInDefaults; the
// variables that components read on their own are listed in env_help.cpp, their defaults taken from the
// components' constants. No value is read from the environment for the listing (secrets included), only
// the configuration directory behind the default paths. tests/e2e/test_help.py compares the list with the
// names the code under src/ reads, so a variable added without an entry here fails it.
#pragma once

#include <string>

namespace kavren::cmd {

std::string EnvironmentHelp();

}  // namespace kavren::cmd
