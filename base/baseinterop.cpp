// The content repository's built-in class library.
#include "base/baseinterop.h"

#include "base/repository.h"

InteropLibrary *BaseInterop_RegisterLibrary() {
    return Interop_RegisterLibrary("base", nullptr, nullptr, Repository_CreateScriptInstance, nullptr, nullptr);
}
