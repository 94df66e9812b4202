// The desktop program's entry; it takes no arguments.
#include "desktop/run.h"

#include <cstdio>
#include <cstdlib>

int main() {
    int code = quillmar::desktop::run();
    // Synchronisations started by a sign-in are not waited for and end with
    // the process; leaving without static destructors keeps them from
    // touching process-wide state that is already gone.
    std::fflush(nullptr);
    std::_Exit(code);
}
