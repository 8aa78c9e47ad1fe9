// The Linux web view cannot intercept https requests, so the virtual content origin uses a secure scheme of its own
// that the view registers as one.
#include "skin/skinplatform.h"

const char *SkinPlatform_ContentScheme() {
    return "xjqskin";
}
