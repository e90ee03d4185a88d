// Waiting for the console's end signals: interrupt and terminate on Linux,
// the console control events (Ctrl+C, Ctrl+Break, close, log-off, shut-down)
// on Windows.
#pragma once

namespace zulConsole {

// Installs the handlers on first use and blocks until such a signal arrives.
// Any number of threads may wait; one signal wakes them all.
void WaitForExit();

// Installs the handlers without waiting, so that a signal that comes before
// the first WaitForExit is not lost (and does not end the process).
void Prepare();

}  // namespace zulConsole
