/*
 * Answers every call with a message on stderr and status 1.
 */
#include <cstdio>

#include "skerryd/control.h"

int skerryctl_main(int argc, char **argv)
{
    fprintf(stderr, "%s: the control commands are not available in this build\n",
            program_invocation_short_name);
    return 1;
}
