/* Placeholder demo; replaced once the toolkits stand. */
#include <stdio.h>
int main(void) { puts("QVApi30 demo"); return 0; }
