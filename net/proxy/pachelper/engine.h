// The PAC helper's engine: it keeps the compiled scripts the proxy library sends it, each in a Duktape heap of its
// own with its memory cap, and runs their FindProxyForURL for each evaluation it is asked for. Its platform part
// gives it the channel and a backstop timer.
#pragma once

#include <cstddef>
#include <cstdint>

// The channel to the library (the platform part's): reads exactly size bytes, blocking; false once it has ended.
bool PacEngine_Read(void *buffer, size_t size);
// Writes all the bytes; false once the other end has gone.
bool PacEngine_Write(const void *data, size_t size);
// Ends the process when the milliseconds pass before the next call (0: never), so that a helper whose library has
// gone does not run on in a script without end.
void PacEngine_ArmBackstop(uint32_t milliseconds);
// Pauses the thread.
void PacEngine_Sleep(uint32_t milliseconds);

// Serves evaluations until the channel ends; the process's exit code.
int PacEngine_Serve();
