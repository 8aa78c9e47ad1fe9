// Facts about the machine and the user: system version, processor, memory, display adapters, graphics interfaces,
// the machine's identity, the colour theme and the user name. Each fact is read when asked; an empty text or false
// means the fact is not available.
#pragma once

#include <cstdint>
#include <string>

// Reads the system's facts below `root` in place of "/" (for tests); null or empty restores "/".
void Platform_SetMachineFactsRoot(const char *root);

// The four numbers of the system version (major, minor, build, revision); false when they cannot be read.
bool Platform_GetOSVersion(uint32_t version[4]);
// The system version as "%d.%d.%d.%d"; empty (logged) when it cannot be read.
std::string Platform_GetOSVersionText();

// The processor's name; empty when unknown.
std::string Platform_GetCpuName();
// The processor's vendor; empty when unknown.
std::string Platform_GetCpuVendor();
// The processor's (maximum) speed in MHz; 0 and false when unknown. The out-parameter is required.
bool Platform_GetCpuSpeed(uint32_t *megahertz);
// The physical memory in bytes; 0 and false when unknown. The out-parameter is required.
bool Platform_GetMemorySize(uint64_t *bytes);

// The DirectX level: none on this system, so empty.
std::string Platform_GetDirectXVersion();
// The OpenGL version text of the default display; empty when there is no OpenGL.
std::string Platform_QueryOpenGLVersion();

// The name of the n-th (0-based) primary display adapter; empty when there is none.
std::string Platform_GetVideoCardType(int32_t index);
// The video memory in bytes of the n-th (0-based) primary adapter that reports it; 0 and false when none does.
bool Platform_GetVideoCardMemory(int32_t index, uint64_t *bytes);
// The memory sizes of all adapters that report one, joined with ','; empty when none does.
std::string Str_JoinDisplayDevices();

// This machine's identity for this program as GUID text, derived so that the system's own id is never disclosed;
// empty when the system has no id.
std::string Platform_GetMachineGuid();
// "dark" when the desktop prefers a dark colour scheme, else "light".
std::string Platform_GetThemeName();
// The user name of the process; empty when the password database has no entry.
std::string Platform_GetUserName();
