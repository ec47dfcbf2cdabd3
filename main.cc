#include <cstring>

#include "skerryctl/skerryctl.h"
#include "skerryd/skerryd.h"

// One executable: under the name skerryctl it is the control tool, under
// any other name the daemon.
int main(int argc, char **argv)
{
    const char *name = argc > 0 ? argv[0] : "skerryd";
    const char *slash = strrchr(name, '/');
    if (strcmp(slash != nullptr ? slash + 1 : name, "skerryctl") == 0)
        return skerryctl_main(argc, argv);
    return skerryd_main(argc, argv);
}
