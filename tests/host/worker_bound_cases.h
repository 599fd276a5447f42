// The worker's bounds: whatever its program or a fake worker does, every call comes back in time,
// and the worker ends with its program.
#pragma once

#include <span>
#include <string>

#include "host_harness.h"

namespace service_host {

// Its rows, in the order they are listed.
std::span<const HostCase> WorkerBoundCases();

// Acts as the fake worker of the lying_hello case, as SERVICE_HOST_FAKE_WORKER (`how`) tells it.
int ActAsLyingWorker(const std::string& how);

// The setuid_caller case's program, run setuid-root by another user with the case's `folder`
// (SERVICE_HOST_SETUID_CALL): 0 when its tone played and its sound files were opened with the
// user's rights; the case says which check failed by the status.
int CallRaised(const std::string& folder);

}  // namespace service_host
