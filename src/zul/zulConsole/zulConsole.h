// Waiting for the console's end signals: interrupt and terminate on Linux,
// the console control events (Ctrl+C, Ctrl+Break, close, log-off, shut-down)
// on Windows.
//
// Signals are counted from Prepare on. A waiter names the count it has already
// seen and returns when a later signal arrives, or when its stop token is
// asked to stop (looked at every kStopPollInterval), so the owner of a waiting
// task can always end it.
//
// Windows ends the process as soon as the console handler returns from a
// close, log-off or shut-down event. So while a task waits in WaitForExitSignal,
// the handler returns only once that task has called ExitHandled with the
// signal's count (the program's clean-up is done), or after kExitHandledWait.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace zulConsole {

inline constexpr std::chrono::milliseconds kStopPollInterval{50};
// Longest time the Windows console handler holds the system's end of the
// process back (the system itself waits about five seconds before it ends a
// process whose handler has not returned).
inline constexpr std::chrono::milliseconds kExitHandledWait{4500};

// Installs the handlers once, without waiting, so that a signal that comes
// before the first wait is counted (and does not end the process).
void Prepare();

// End signals received since Prepare.
std::uint64_t ExitSignalCount();

// Installs the handlers when needed and blocks until more than `seen` end
// signals have arrived (returns true) or `stop` is asked to stop (false).
bool WaitForExitSignal(std::uint64_t seen, std::stop_token stop = {});

// Blocks until an end signal has arrived (at any time since Prepare).
void WaitForExit();

// Tells a waiting console handler that the end signal with this count has
// been dealt with. Nothing waits for it on Linux.
void ExitHandled(std::uint64_t count);

}  // namespace zulConsole
