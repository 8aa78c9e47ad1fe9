// What the skin needs of the system that differs between platforms: the scheme of the virtual content origin, which
// the web view must be able to intercept in the process.
#pragma once

#include <cstdint>

// The scheme of the virtual content origin, without "://".
const char *SkinPlatform_ContentScheme();
// The effective user id of this process.
uint32_t SkinPlatform_GetUserId();
