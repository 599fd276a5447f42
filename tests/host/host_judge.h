// The judge of what a case's program wrote to the device: the tones in its capture against what
// it logged they must be.
#pragma once

#include <string>

namespace service_host {

// Reads the tones in the captures parent.raw* in `folder` and checks them against the log:
// their number, each one's least length, the spacing of onsets and where tones begin. Prints one
// line of figures for `mode` and a line per failure; 0 when everything held.
int Judge(const std::string& mode, const std::string& log, const std::string& folder);

}  // namespace service_host
