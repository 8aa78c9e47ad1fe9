// The content repository's built-in class library: the host registers it with the interop registry at start, and
// pages reach "XJQ.Repository" through it.
#pragma once

#include "core/interop.h"

// Registers the library "base", whose one class is "XJQ.Repository" (Repository_CreateScriptInstance); the library,
// or null when the registry refuses it.
InteropLibrary *BaseInterop_RegisterLibrary();
