// Fills the core's slots for this tier before main: executables' version data, the version, hash and HMAC macro
// functions and the authentication switch.
#include "crypto/coreslots.h"

#include "core/interop.h"
#include "core/strexpand.h"
#include "core/version.h"
#include "crypto/authenticate.h"
#include "crypto/elffile.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/pefile.h"
#include "crypto/versioninfo.h"

namespace {

bool ReadPeVersion(const char *path, VersionInfoValues *values) {
    if (!PeFile_IsPe(path))
        return false;
    PeFile_ReadVersionInfo(path, values);
    return true;
}

constexpr ExecutableFileOps kExecutableFileOps = {
    ReadPeVersion,
    ElfFile_ReadVersionJson,
    VersionInfo_RequiresAdministrator,
};

int FillCoreSlots() {
    VersionInfo_SetFileOps(&kExecutableFileOps);
    Str_SetMacroFunction(MACRO_FUNCTION_VERSIONINFO, VersionInfo_MacroProvider);
    Str_SetMacroFunction(MACRO_FUNCTION_HASH, Hash_MacroProvider);
    Str_SetMacroFunction(MACRO_FUNCTION_HMAC, HMAC_MacroProvider);
    Interop_SetAuthenticateQuery(Authenticate_Enabled);
    return 1;
}

} // namespace

extern "C" const int XjqCrypto_CoreSlots = FillCoreSlots();
