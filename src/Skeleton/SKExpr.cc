// The numeric expressions of the definition language: a symbol table of named texts, the textual
// substitution of names, and a recursive-descent evaluator of + - * / with parentheses and signs.
// Every value an expression cannot have (unknown name, self-referring definition, integer division
// by zero, a long overflow, a literal out of range) is UNDEF_EXPR, never a trap or a hang.
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SKExprEval.h"
#include "SKParse.h"

namespace {

constexpr size_t kMaxName = 255;          // longest name read during substitution or evaluation
constexpr int kMaxDepth = 1000;           // nesting of parentheses and signs
constexpr unsigned kMaxReplacements = 1u << 16;
constexpr size_t kTableBytes = SK_EXPR_MAXSYMBOLS * sizeof(SYMBOL);

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isOp(char c) { return c != 0 && std::strchr("+-*/()", c) != nullptr; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) { return isDigit(c) || (c >= 'A' && c <= 'z'); }
bool isElemEnd(char c) { return c == 0 || isSpace(c) || isOp(c); }

char* skipSpaces(char* p) {
    while (isSpace(*p)) ++p;
    return p;
}

size_t elemLen(const char* p) {
    size_t n = 0;
    while (!isElemEnd(p[n])) ++n;
    return n;
}

ExprValue undef() {
    ExprValue v{};
    v.t = UNDEF_EXPR;
    return v;
}

enum class Lit { None, Ok, Overflow };

// An integer literal of exactly n characters: decimal, 0x hexadecimal or 0 octal.
Lit readInteger(const char* p, size_t n, long* out) {
    if (n == 0 || !isDigit(p[0])) return Lit::None;
    int base = 10;
    size_t i = 0;
    if (p[0] == '0') {
        if (n >= 2 && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            i = 2;
        } else {
            base = 8;
            i = 1;
        }
    }
    unsigned long long acc = 0;
    bool overflow = false;
    for (; i < n; ++i) {
        int d;
        char c = p[i];
        if (isDigit(c)) d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return Lit::None;
        if (d >= base) return Lit::None;
        // Checked before the step: a wrapped accumulator (2^64 + 1 reads as 1) would look valid.
        if (!overflow) {
            const unsigned long long limit = static_cast<unsigned long long>(LONG_MAX);
            if (acc > (limit - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) overflow = true;
            else acc = acc * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        }
    }
    if (overflow) return Lit::Overflow;
    *out = static_cast<long>(acc);
    return Lit::Ok;
}

// A decimal literal: digits with at most one point, which a digit follows.
Lit readFloat(const char* p, size_t n, double* out) {
    if (n == 0 || !isDigit(p[0])) return Lit::None;
    bool point = false;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '.') {
            if (point || i + 1 >= n || !isDigit(p[i + 1])) return Lit::None;
            point = true;
        } else if (!isDigit(p[i])) {
            return Lit::None;
        }
    }
    double d = std::strtod(p, nullptr);
    if (!std::isfinite(d)) return Lit::Overflow;
    *out = d;
    return Lit::Ok;
}

// Reads a whole element made only of name characters into buf; its length, or 0 when it is none.
size_t readName(const char* p, char (&buf)[kMaxName + 1]) {
    size_t n = elemLen(p);
    if (n == 0 || n > kMaxName) return 0;
    for (size_t i = 0; i < n; ++i)
        if (!isNameChar(p[i])) return 0;
    std::memcpy(buf, p, n);
    buf[n] = 0;
    return n;
}

bool combine(char op, const ExprValue a, const ExprValue b, ExprValue* out) {
    *out = undef();
    if (a.t == UNDEF_EXPR || b.t == UNDEF_EXPR) return false;
    if (a.t == INT_EXPR && b.t == INT_EXPR) {
        long x = a.u.l, y = b.u.l, r = 0;
        bool bad = false;
        switch (op) {
        case '+':
            bad = y > 0 ? x > LONG_MAX - y : x < LONG_MIN - y;
            if (!bad) r = x + y;
            break;
        case '-':
            bad = y < 0 ? x > LONG_MAX + y : x < LONG_MIN + y;
            if (!bad) r = x - y;
            break;
        case '*':
            if (x > 0) bad = y > 0 ? x > LONG_MAX / y : y < LONG_MIN / x;
            else if (x < 0) bad = y > 0 ? x < LONG_MIN / y : y != 0 && y < LONG_MAX / x;
            if (!bad) r = x * y;
            break;
        default:
            bad = y == 0 || (x == LONG_MIN && y == -1);
            if (!bad) r = x / y;
            break;
        }
        if (bad) return false;
        out->t = INT_EXPR;
        out->u.l = r;
        return true;
    }
    double x = a.t == INT_EXPR ? static_cast<double>(a.u.l) : a.u.d;
    double y = b.t == INT_EXPR ? static_cast<double>(b.u.l) : b.u.d;
    out->t = FLOAT_EXPR;
    switch (op) {
    case '+': out->u.d = x + y; break;
    case '-': out->u.d = x - y; break;
    case '*': out->u.d = x * y; break;
    default: out->u.d = x / y; break;
    }
    return true;
}

char* fail(ExprValue* v) {
    *v = undef();
    return nullptr;
}

char* evalE(ExprValue* v, char* tok, SYMBOLSPtr sp, int depth);

char* evalF(ExprValue* v, char* tok, SYMBOLSPtr sp, int depth) {
    if (!v || !tok) return nullptr;
    size_t n = elemLen(tok);
    long l = 0;
    switch (readInteger(tok, n, &l)) {
    case Lit::Ok: return isInteger(v, tok, sp);
    case Lit::Overflow: return fail(v);
    case Lit::None: break;
    }
    double d = 0;
    switch (readFloat(tok, n, &d)) {
    case Lit::Ok: return isFloat(v, tok, sp);
    case Lit::Overflow: return fail(v);
    case Lit::None: break;
    }
    if (char* p = isSYMBOL(v, tok, sp)) return v->t == UNDEF_EXPR ? fail(v) : p;
    if (*tok != '(' || depth >= kMaxDepth) return fail(v);
    char* p = evalE(v, skipSpaces(tok + 1), sp, depth + 1);
    if (!p || *p != ')') return fail(v);
    return skipSpaces(p + 1);
}

char* evalS(ExprValue* v, char* tok, SYMBOLSPtr sp, int depth) {
    if (!v || !tok) return nullptr;
    char sign = 0;
    if (*tok == '+' || *tok == '-') sign = *tok++;
    tok = skipSpaces(tok);
    char* p = evalF(v, tok, sp, depth);
    if (!p) return fail(v);
    if (sign == '-') {
        if (v->t == INT_EXPR) {
            if (v->u.l == LONG_MIN) return fail(v);
            v->u.l = -v->u.l;
        } else {
            v->u.d = -v->u.d;
        }
    }
    return p;
}

char* evalT(ExprValue* v, char* tok, SYMBOLSPtr sp, int depth) {
    if (!v || !tok) return nullptr;
    char* p = evalS(v, tok, sp, depth);
    while (p && (*p == '*' || *p == '/')) {
        char op = *p;
        ExprValue r;
        p = evalS(&r, skipSpaces(p + 1), sp, depth);
        if (!p || !combine(op, *v, r, v)) return fail(v);
    }
    return p ? p : fail(v);
}

char* evalE(ExprValue* v, char* tok, SYMBOLSPtr sp, int depth) {
    if (!v || !tok) return nullptr;
    char* p = evalT(v, tok, sp, depth);
    while (p && (*p == '+' || *p == '-')) {
        char op = *p;
        ExprValue r;
        p = evalT(&r, skipSpaces(p + 1), sp, depth);
        if (!p || !combine(op, *v, r, v)) return fail(v);
    }
    return p ? p : fail(v);
}

// The textual substitution over a buffer of cap bytes. An expansion that would name a symbol
// whose own expansion is still being scanned is a cycle and fails.
int substitute(char* buf, size_t cap, SYMBOLSPtr sp, skexpr::SymbolFinder find, void* ctx) {
    // An expansion being scanned, its end kept as the distance from the end of the text, which
    // replacements inside it do not change.
    struct Active {
        size_t sym;
        size_t tail;
    };
    std::vector<Active> stack;
    std::vector<unsigned char> active;  // by symbol position: 1 while its expansion is scanned
    size_t len = std::strlen(buf);
    if (len >= cap) return 1;
    size_t pos = 0;
    unsigned replacements = 0;
    for (;;) {
        while (isSpace(buf[pos])) ++pos;
        while (!stack.empty() && len - stack.back().tail <= pos) {
            active[stack.back().sym] = 0;
            stack.pop_back();
        }
        if (buf[pos] == 0) return 0;
        size_t n = elemLen(buf + pos);
        long l;
        double d;
        if (readInteger(buf + pos, n, &l) != Lit::None || readFloat(buf + pos, n, &d) != Lit::None) {
            pos += n;
            continue;
        }
        if (isOp(buf[pos])) {
            ++pos;
            continue;
        }
        char name[kMaxName + 1];
        if (readName(buf + pos, name) == 0) return 1;
        SYMBOLPtr sym = find ? find(ctx, name) : findSYMBOLRec(sp, name);
        if (!sym || !sp || sym < sp->SYarray || sym >= sp->SYarray + sp->n) return 1;
        size_t at = static_cast<size_t>(sym - sp->SYarray);
        if (active.empty()) active.assign(sp->n, 0);
        if (active[at]) return 1;
        if (++replacements > kMaxReplacements) return 1;
        size_t tl = strnlen(sym->text, sizeof sym->text);
        if (len - n + tl + 1 > cap) return 1;
        std::memmove(buf + pos + tl, buf + pos + n, len - pos - n + 1);
        std::memcpy(buf + pos, sym->text, tl);
        len = len - n + tl;
        active[at] = 1;
        stack.push_back(Active{at, len - (pos + tl)});
    }
}

// The last released table array is kept for the next table: a parse creates one table and touches
// only its first entries, and allocating and releasing the whole block each time costs more than
// the parse itself (most under the address sanitizer).
std::atomic<SYMBOLPtr> gSpareArray{nullptr};

SYMBOLPtr takeArray() {
    SYMBOLPtr p = gSpareArray.exchange(nullptr);
    return p ? p : static_cast<SYMBOLPtr>(std::malloc(kTableBytes));
}

void releaseArray(SYMBOLPtr p) {
    SYMBOLPtr none = nullptr;
    if (p && !gSpareArray.compare_exchange_strong(none, p)) std::free(p);
}

}  // namespace

extern "C" {

SYMBOLSPtr allocSymbolTable(void) {
    auto* t = static_cast<SYMBOLSPtr>(std::calloc(1, sizeof(SYMBOLS)));
    if (!t) return nullptr;
    // Not cleared: only the first n entries are ever read.
    t->SYarray = takeArray();
    if (!t->SYarray) {
        std::free(t);
        return nullptr;
    }
    return t;
}

void freeSymbolTable(SYMBOLSPtr SY) {
    if (!SY) return;
    releaseArray(SY->SYarray);
    std::free(SY);
}

SYMBOLPtr findSYMBOLRec(SYMBOLSPtr SY, char* name) {
    if (!SY || !SY->SYarray || !name) return nullptr;
    for (size_t i = 0; i < SY->n; ++i)
        if (std::strcmp(SY->SYarray[i].name, name) == 0) return &SY->SYarray[i];
    return nullptr;
}

int setSYMBOLRec(SYMBOLSPtr SY, SYMBOLPtr rec) {
    if (!SY || !SY->SYarray || !rec || SY->n >= SK_EXPR_MAXSYMBOLS) return 1;
    SYMBOL& s = SY->SYarray[SY->n++];
    s = *rec;
    s.name[sizeof s.name - 1] = 0;
    s.text[sizeof s.text - 1] = 0;
    return 0;
}

int Substitution(char* input, SYMBOLSPtr sp) {
    if (!input) return 1;
    return substitute(input, SK_EXPR_BUFSIZE, sp, nullptr, nullptr);
}

ExprValue parse_expression(char* expr, SYMBOLSPtr sp) { return skexpr::Evaluate(expr, sp, nullptr, nullptr); }

char* isInteger(ExprValue* v, char* tok, SYMBOLSPtr) {
    if (!v || !tok) return nullptr;
    size_t n = elemLen(tok);
    long l = 0;
    if (readInteger(tok, n, &l) != Lit::Ok) return fail(v);
    v->t = INT_EXPR;
    v->u.l = l;
    return skipSpaces(tok + n);
}

char* isFloat(ExprValue* v, char* tok, SYMBOLSPtr) {
    if (!v || !tok) return nullptr;
    size_t n = elemLen(tok);
    double d = 0;
    if (readFloat(tok, n, &d) != Lit::Ok) return fail(v);
    v->t = FLOAT_EXPR;
    v->u.d = d;
    return skipSpaces(tok + n);
}

char* isSYMBOL(ExprValue* v, char* tok, SYMBOLSPtr sp) {
    if (!v || !tok) return nullptr;
    char name[kMaxName + 1];
    size_t n = readName(tok, name);
    if (n == 0) return fail(v);
    SYMBOLPtr s = findSYMBOLRec(sp, name);
    if (!s) return fail(v);
    *v = s->value;
    return skipSpaces(tok + n);
}

char* getNextTok(char* buf) { return buf ? skipSpaces(buf) : nullptr; }

}  // extern "C"

char* skexpr::E(ExprValue* v, char* tok, SYMBOLSPtr sp) { return evalE(v, tok, sp, 0); }
char* skexpr::T(ExprValue* v, char* tok, SYMBOLSPtr sp) { return evalT(v, tok, sp, 0); }
char* skexpr::S(ExprValue* v, char* tok, SYMBOLSPtr sp) { return evalS(v, tok, sp, 0); }
char* skexpr::F(ExprValue* v, char* tok, SYMBOLSPtr sp) { return evalF(v, tok, sp, 0); }

ExprValue skexpr::Evaluate(char* expr, SYMBOLSPtr sp, SymbolFinder find, void* ctx) {
    char buf[SK_EXPR_BUFSIZE];
    if (!expr) return undef();
    size_t n = strnlen(expr, sizeof buf);
    if (n >= sizeof buf) return undef();
    std::memcpy(buf, expr, n + 1);
    if (substitute(buf, sizeof buf, sp, find, ctx) != 0) return undef();
    ExprValue v;
    char* p = evalE(&v, skipSpaces(buf), sp, 0);
    if (!p || *p != 0) return undef();
    return v;
}
