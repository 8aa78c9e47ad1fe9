// xjqhost: the program.
#include "host/hostmain.h"

// In sanitizer builds: the toolkit's and the web engine's own caches live until the process ends; only leaks of this
// program's code are reported.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libpango\nleak:libcairo.so\nleak:libX11.so\nleak:libatk-bridge\nleak:libdbus\nleak:libgio-2.0.so\n"
           "leak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libsoup\nleak:libgdk_pixbuf\nleak:libharfbuzz\n"
           "leak:libEGL\nleak:libGL\nleak:libgst\n";
}

int main(int argc, char **argv) {
    return Host_Main(argc, argv);
}
