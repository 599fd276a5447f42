// The placement table: a pause made by any means is heard as made; a stall inside the service's
// own calls is absorbed; a program's first tone is heard at once.
#pragma once

#include <span>

#include "host_harness.h"

namespace service_host {

// Its rows, in the order they are listed.
std::span<const HostCase> PlacementCases();

}  // namespace service_host
