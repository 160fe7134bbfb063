// The expression evaluator with a caller's own name lookup, for the definition parser, which keeps
// an index of its symbols so that a long chain of definitions costs no more than its length.
#ifndef SKEXPREVAL_H
#define SKEXPREVAL_H

#include "SKParse.h"

namespace skexpr {

// The first symbol of that name in the table, or null.
using SymbolFinder = SYMBOLPtr (*)(void* ctx, const char* name);

// parse_expression, with names looked up by find(ctx, name) instead of a scan of the table.
ExprValue Evaluate(char* expr, SYMBOLSPtr sp, SymbolFinder find, void* ctx);

// One level of the grammar each (expression, term, signed factor, factor), names looked up in the
// table: the position after what was read, spaces skipped, or null with UNDEF_EXPR.
char* E(ExprValue* v, char* tok, SYMBOLSPtr sp);
char* T(ExprValue* v, char* tok, SYMBOLSPtr sp);
char* S(ExprValue* v, char* tok, SYMBOLSPtr sp);
char* F(ExprValue* v, char* tok, SYMBOLSPtr sp);

}  // namespace skexpr

#endif
