// The Linux web view cannot intercept https requests, so the virtual content origin uses a secure scheme of its own
// that the view registers as one.
#include "skin/skinplatform.h"

#include <unistd.h>

const char *SkinPlatform_ContentScheme() {
    return "xjqskin";
}

uint32_t SkinPlatform_GetUserId() {
    return static_cast<uint32_t>(geteuid());
}
