// Prints kqmon's bash completion; the build installs what it prints.
#include <cstdio>

#include "Completion.h"

int main()
{
    std::fputs(BashCompletion().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
