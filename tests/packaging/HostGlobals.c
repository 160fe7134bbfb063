/* Globals of a host program that happen to carry names the library exports: a data table named
 * like the library's primitive type table and a function named like one the library calls
 * inside itself. This file knows nothing of the library's headers, as such a host would not. */
#include <string.h>

int AS[200];

char* MLDecodeStep(int step) {
    static char host[] = "HOST";
    (void)step;
    return host;
}

int HostTableUntouched(void) {
    static const int zeros[200];
    return memcmp(AS, zeros, sizeof AS) == 0;
}
