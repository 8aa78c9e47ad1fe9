// The replaceable steps of the machine module, so that tests can watch what would reach the session manager and the
// system without restarting or inhibiting anything.
#pragma once

// Takes the keep-awake inhibitor lock: a descriptor that holds it while open, or -1 when none could be had.
typedef int (*PlatformInhibitFunction)();

// Replaces the step that takes the inhibitor lock (null restores the session manager's); the previous step.
PlatformInhibitFunction PlatformMachine_SetInhibitFunction(PlatformInhibitFunction function);
// Replaces the program run to restart the machine with "<program> reboot" (null restores "systemctl").
void PlatformMachine_SetRebootProgram(const char *program);
