// The control tool: skerryd's executable under the name skerryctl.
#ifndef SKERRYCTL_SKERRYCTL_H
#define SKERRYCTL_SKERRYCTL_H

// Returns the exit status.
int skerryctl_main(int argc, char **argv);

#endif
