// Window records of a fake window module for tests that need open skin windows without a window layer: the skin
// application lists them and the interop bridge finds them by id. Install with SkinApp_SetWindowOps.
#pragma once

#include <cstdio>
#include <string>

#include "skin/skinapp.h"

namespace xjqtest {

struct FakeSkinWindow {
    std::string id;
};
inline int gFakeSkinWindowsMade = 0;

inline SkinWindow *AsSkinWindow(FakeSkinWindow *window) {
    return reinterpret_cast<SkinWindow *>(window);
}
inline FakeSkinWindow *AsFakeSkinWindow(SkinWindow *window) {
    return reinterpret_cast<FakeSkinWindow *>(window);
}

inline const SkinAppWindowOps kFakeSkinWindowOps = {
    [] {
        char id[33];
        snprintf(id, sizeof id, "%032d", ++gFakeSkinWindowsMade);
        return AsSkinWindow(new FakeSkinWindow{id});
    },
    [](SkinWindow *, Dictionary *) { return true; },
    [](SkinWindow *) { return true; },
    [](SkinWindow *) { return true; },
    [](SkinWindow *window) { return AsFakeSkinWindow(window)->id; },
    [](SkinWindow **window) {
        delete AsFakeSkinWindow(*window);
        *window = nullptr;
    },
    [](const char *) { return true; },
    [] { return true; },
    [](SkinWindow *) { return true; },
};

} // namespace xjqtest
