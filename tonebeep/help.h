// What --help prints.
#pragma once

#include <string>

namespace command {

// The usage, every option with its range and default, and the exit statuses.
std::string HelpText();

}  // namespace command
