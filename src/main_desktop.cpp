// The program's entry: the desktop program, which takes no arguments.
#include "desktop/run.h"

int main() { return quillmar::desktop::run(); }
