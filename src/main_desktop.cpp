// The desktop program's entry; it takes no arguments.
#include "desktop/run.h"

int main() { return quillmar::desktop::run(); }
