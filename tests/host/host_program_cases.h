// The host table: programs that do what the service cannot see coming: threads, forks, exit
// handlers, signal handlers, reaping and fd reuse of their own.
#pragma once

#include <span>

#include "host_harness.h"

namespace service_host {

// Its rows, in the order they are listed.
std::span<const HostCase> HostProgramCases();

}  // namespace service_host
