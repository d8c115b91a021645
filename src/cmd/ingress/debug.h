// Start-up steps of the Edge's side services: the loopback debug server and the bandwidth flush task.
#pragma once

#include "cmd/ingress/startup.h"
#include "ingress/sync.h"

namespace kavren::cmd {

// Builds the Edge's debug server on "localhost:8444" and starts it with the stop signal: info
// "debug_server_started" {"addr"}, or error "debug_server_error" {"error"} and start-up goes on without it.
// Runs after the TLS front door's serve task is started and before the SNI router task (both TLS modes).
void StartDebugServer(Process& p);

// The bandwidth accumulator's flush task, for SyncOptions::backgroundTasks of the Edge's sync (Run of the
// Edge starts it and its stop context ends it). The accumulator is built from the settings' coordinator URL
// and API token.
ingress::SyncTask BandwidthFlushTask(Process& p);

}  // namespace kavren::cmd
