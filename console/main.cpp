// kestrin: the parent's console.
#include "console/uStartup.h"

int main(int argc, char** argv) { return ks::console::RunConsole(argc, argv); }
