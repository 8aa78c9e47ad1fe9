// placeholder
#include "skin/ui/uidriver.h"
UIDriver *UIDriver_OpenDesktop() { return nullptr; }
