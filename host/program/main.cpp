// xjqhost: the program.
#include "host/hostmain.h"

int main(int argc, char **argv) {
    return Host_Main(argc, argv);
}
