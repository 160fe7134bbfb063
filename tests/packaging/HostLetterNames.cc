// The host of HostLetterNames.c, compiled as C++.
#include "HostLetterNames.c"
