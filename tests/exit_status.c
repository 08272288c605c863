/* Exits with the status given as its argument: checks that a failing test
 * program fails its test, also when it runs under an emulator. */
#include <stdlib.h>

int main(int argc, char **argv)
{
    return argc > 1 ? atoi(argv[1]) : 0;
}
