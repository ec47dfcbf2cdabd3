/*
 * Allocates zeroed memory and string copies for free(), aborting when the C library returns null.
 */
#include <cstdlib>
#include <cstring>

#include "skerryd/skerryd.h"

void *calloc_or_abort(std::size_t count, std::size_t size)
{
    void *p = calloc(count, size);
    if (p == nullptr)
        abort();
    return p;
}

char *strdup_or_abort(const char *s)
{
    char *p = strdup(s);
    if (p == nullptr)
        abort();
    return p;
}
