/* A host whose own functions carry one-letter names (E, T, S, F, as a host's short helpers often
 * do) and that includes every public header of the library: the headers declare none of these
 * names, so the host compiles, in C here and in C++ (HostLetterNames.cc, with C linkage as a
 * host's C-callable helpers have), and the library's expression evaluator still answers. */
#include <stdio.h>
#include <string.h>

#include "QVAllPublicHeaders.h"

#ifdef __cplusplus
extern "C" {
#endif
int E(int x) { return x + 1; }
double T(double t) { return t * 2; }
const char* S(void) { return "S"; }
long F(long a, long b) { return a - b; }
#ifdef __cplusplus
}
#endif

int main(void) {
    int failures = 0;
    char text[SK_EXPR_BUFSIZE] = "1+2*(3-1)";
    SYMBOLSPtr sp = allocSymbolTable();
    ExprValue v = parse_expression(text, sp);
    if (v.t != INT_EXPR || v.u.l != 5) {
        printf("the library's evaluator gave type %d, value %ld for %s\n", (int)v.t, v.u.l, text);
        ++failures;
    }
    freeSymbolTable(sp);
    if (E(1) != 2 || T(1.5) != 3.0 || strcmp(S(), "S") != 0 || F(5, 3) != 2) {
        printf("the host's own E, T, S or F did not answer as the host wrote it\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
