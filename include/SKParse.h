/* The class-definition language: the expression evaluator it uses for numbers, the parser that
 * builds dictionary classes and keys from text (SKParseD), and the tab-separated entity load file. */
#ifndef SKPARSE_H
#define SKPARSE_H

#include <stddef.h>

#include "QVTypes.h"
#include "Skeleton.h"

QV_BEGIN_DECLS

/* ---- Expressions ---- */

typedef enum exprType {
    UNDEF_EXPR = 0, /* no valid value */
    INT_EXPR = 1,
    FLOAT_EXPR = 2
} exprType;

typedef union exprUni {
    double d; /* FLOAT_EXPR */
    long l;   /* INT_EXPR */
} exprUni;

typedef struct ExprValue {
    exprType t;
    exprUni u;
} ExprValue;

typedef struct SYMBOL {
    char name[64];   /* at most 63 characters */
    ExprValue value; /* the value of text, computed when the symbol was added */
    int isEvaluated;
    char text[128];  /* at most 127 characters */
} SYMBOL, *SYMBOLPtr;

typedef struct SYMBOLS {
    SYMBOLPtr SYarray; /* room for SK_EXPR_MAXSYMBOLS, never grown */
    size_t n;
} SYMBOLS, *SYMBOLSPtr;

#define SK_EXPR_MAXSYMBOLS 10000
/* Size of the working buffer of an evaluation; Substitution's input must have room for it. */
#define SK_EXPR_BUFSIZE 2048

QV_EXPORT SYMBOLSPtr allocSymbolTable(void);
QV_EXPORT void freeSymbolTable(SYMBOLSPtr SY);
QV_EXPORT SYMBOLPtr findSYMBOLRec(SYMBOLSPtr SY, char* name);
/* Appends a copy of rec; 0, or 1 when the table is full or an argument is null. */
QV_EXPORT int setSYMBOLRec(SYMBOLSPtr SY, SYMBOLPtr rec);
/* Replaces every name of input by its symbol's text, in place; input points to a buffer of at least
 * SK_EXPR_BUFSIZE bytes. 0, or 1 for an unknown name, a bad character, a definition that refers to
 * itself, or a result that does not fit. */
QV_EXPORT int Substitution(char* input, SYMBOLSPtr sp);
/* The evaluator's levels of the grammar are the library's own, not exported: their one-letter
 * names would take names a host is free to use. A host evaluates through parse_expression. */
QV_EXPORT ExprValue parse_expression(char* expr, SYMBOLSPtr sp);
QV_EXPORT char* isInteger(ExprValue* v, char* tok, SYMBOLSPtr sp);
QV_EXPORT char* isFloat(ExprValue* v, char* tok, SYMBOLSPtr sp);
QV_EXPORT char* isSYMBOL(ExprValue* v, char* tok, SYMBOLSPtr sp);
QV_EXPORT char* getNextTok(char* buf);

/* ---- Definition language ---- */

typedef struct ParseErrorRec {
    char error[256];     /* empty when the parse succeeded */
    char fileName[1024]; /* "<memory>" or the file name as given */
    int lineNum;         /* first line is 1 */
} ParseErrorRec, *ParseErrorPtr;

/* Parses a file (sourceMemory 0) or a text in memory and joins the classes it declares to SKorg.
 * The joined dictionary (or the new one when SKorg is null), or null on error with SKorg unchanged. */
QV_EXPORT SkeletonPtr SKParseD(char* source, int sourceMemory, SKInitFilterProcPtr filterProc, SkeletonPtr SKorg,
                               ParseErrorPtr parseError);

/* ---- Entity load file ---- */

typedef int (*SKUserLoadProc)(long user, long TypeID, long KeyID, void* entity);
/* 0 when a record has been placed in entity. */
typedef int (*SKUserScanProc)(long TypeID, long KeyID, void* entity);

/* Calls funz(usrd, TypeID, KeyID, entity) for every row; 0 when the file ends after a complete block
 * and nothing failed, else 1. */
QV_EXPORT int SKLoadConfigFile(char* name, SkeletonPtr skel, SKUserLoadProc funz, long usrd);
/* Empty, or the token at which the last load first failed. */
QV_EXPORT char* SKGetLoadLastErr(void);

/* Column arguments: field indexes of the class or addresses of field-path texts, ended by -1. */
QV_EXPORT int SKSaveConfig50(char* name, char* entname, long entid, SkeletonPtr skel, SKUserLoadProc filterfunz,
                             SKUserScanProc getfirst, SKUserScanProc getnext, long usrd, ...);
QV_EXPORT int SKSaveConfig50ByOffset(char* name, char* entname, long entid, SkeletonPtr skel,
                                     SKUserLoadProc filterfunz, SKUserScanProc getfirst, SKUserScanProc getnext,
                                     long usrd, int numelem, long* offlist);
/* bdptr is a ProcbasedatiPtr (Procbasedati.h). 0 when both are non-null, else 1. */
QV_EXPORT int SKSaveConfigInit(SkeletonPtr bdskel, void* bdptr);
QV_EXPORT int SKSaveConfigFile(char* name, char* EntName, long EntID, long BDModule, SKUserLoadProc funz, long usrd,
                               ...);
QV_EXPORT int SKSaveConfigFileByOffset(char* name, char* EntName, long EntID, long BDModule, SKUserLoadProc funz,
                                       long usrd, int numelem, long* offlist);
QV_EXPORT int SKSaveConfigNewFileByOffset(char* name, char* EntName, long EntID, long BDModule,
                                          SKUserLoadProc funz, long usrd, int numelem, long* offlist);

QV_END_DECLS

#endif
