#pragma once
#include <string>

// The bash completion of kqmon, made from its table of options: the options
// after "-", each option's choices, folders after --record and --replay,
// N= and then the serial ports (kqmon --list) and files after --box.
std::string BashCompletion();
