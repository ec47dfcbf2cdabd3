// The control tool: skerryd's executable under the name skerryctl.
#ifndef SKERRYD_SKERRYCTL_H
#define SKERRYD_SKERRYCTL_H

// Returns the exit status.
int skerryctl_main(int argc, char **argv);

#endif
