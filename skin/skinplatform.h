// What the skin needs of the system that differs between platforms: the scheme of the virtual content origin, which
// the web view must be able to intercept in the process.
#pragma once

// The scheme of the virtual content origin, without "://".
const char *SkinPlatform_ContentScheme();
