#pragma once

// SIGTERM and SIGINT end the host by the signal, after a clean-up that runs to its end first.
// main() blocks both signals before any thread starts, so every thread inherits the block; one
// thread of its own takes them with sigwaitinfo, runs the clean-up synchronously (system proxy
// settings cleared, in-process cores stopped), restores the default action and raises the signal
// again.

#include <functional>

namespace kelvra::host {

// Blocks SIGTERM and SIGINT in the calling thread. Call first thing in main().
void blockTerminationSignals();

// Starts the thread that takes the signals (once; later calls do nothing).
void startTerminationSignalThread();

// What runs when a signal arrives, on the signal thread while the rest of the process goes on:
// it must be safe to call from any thread. Replaces an earlier clean-up; empty removes it.
void setTerminationCleanup(std::function<void(int signal)> cleanup);

} // namespace kelvra::host
