// Signal: the one-bit wake-up object that threads and services wait on, with manual or automatic reset.
// Built on a mutex and a condition variable: no descriptor is held, so a Signal cannot join a poll set.
#pragma once

struct Signal;

// A new signal (manual reset, not set); null when the system cannot make one.
Signal *Signal_Create();
// Frees the signal and clears the caller's variable; true. Both the variable and the signal are required.
bool Signal_Close(Signal **signal);
// Switches between manual and automatic reset; a change leaves the signal not set. True.
bool Signal_SetAutoReset(Signal *signal, bool autoReset);
// Sets (set true) or resets the signal; always true. A null signal is fatal at the caller's file and line.
bool Signal_Set(Signal *signal, bool set, const char *file, int line);
// Waits up to ms milliseconds (negative: without limit); true with *signalled telling whether the signal came (an
// automatic-reset signal is consumed by it), true with *signalled false on a time-out. A null signal is fatal at the
// caller's file and line.
bool Signal_Wait(Signal *signal, bool *signalled, int ms, const char *file, int line);

// The usual calls, naming the caller's location.
#define SIGNAL_SET(signal, set) Signal_Set((signal), (set), __FILE__, __LINE__)
#define SIGNAL_WAIT(signal, signalled, ms) Signal_Wait((signal), (signalled), (ms), __FILE__, __LINE__)
