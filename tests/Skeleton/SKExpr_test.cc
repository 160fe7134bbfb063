// The expression evaluator of the definition language: literals, the grammar, integer and decimal
// arithmetic, textual substitution of names, and every value that must come out undefined.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "SKExprEval.h"
#include "SKParse.h"

namespace {

using Defs = std::vector<std::pair<std::string, std::string>>;

// Owns its symbol table from construction to destruction, so a test that stops at a failed
// assertion still frees it. Keep it a local: a copy would hold the same bare pointer and free it
// twice.
struct Table {
    SYMBOLSPtr sp = allocSymbolTable();
    ~Table() { freeSymbolTable(sp); }
    // Adds each definition in order, its value evaluated against the ones before it.
    void define(const Defs& defs) {
        for (const auto& [name, text] : defs) {
            SYMBOL s{};
            std::strcpy(s.name, name.c_str());
            std::strcpy(s.text, text.c_str());
            // The value is worked out before the record goes in, so a definition such as A = "A"
            // finds no A at this point. Its loop can show only later, when eval meets the stored
            // text.
            s.value = parse_expression(s.text, sp);
            s.isEvaluated = 1;
            // A failed ASSERT_EQ leaves define alone, not the calling test, which then goes on
            // with the definitions added so far.
            ASSERT_EQ(0, setSYMBOLRec(sp, &s));
        }
    }
    // The parser takes a writable char*, so it works on a copy, which must compare equal
    // afterwards.
    ExprValue eval(const std::string& text) {
        std::string copy = text;
        ExprValue v = parse_expression(copy.data(), sp);
        EXPECT_EQ(text, copy) << "the expression itself is not changed";
        return v;
    }
};

// The expected type decides what is compared: l for INT_EXPR, d for FLOAT_EXPR, and neither for
// UNDEF_EXPR. The definitions in defs are loaded in order before expr is evaluated.
struct Case {
    const char* expr;
    exprType type;
    long l;
    double d;
    Defs defs;
};

// Lets googletest name a parameter by its expression; otherwise it would print the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << '"' << c.expr << '"'; }

class ExprCases : public ::testing::TestWithParam<Case> {};

TEST_P(ExprCases, Evaluates) {
    const Case& c = GetParam();
    Table t;
    t.define(c.defs);
    ExprValue v = t.eval(c.expr);
    // This has to stop the case on a mismatch, because the type tells which member of v.u holds
    // the result.
    ASSERT_EQ(c.type, v.t);
    if (c.type == INT_EXPR) {
        EXPECT_EQ(c.l, v.u.l);
    } else if (c.type == FLOAT_EXPR) {
        // Infinity compares equal to infinity here, which the row 1.0/0 relies on.
        EXPECT_DOUBLE_EQ(c.d, v.u.d);
    }
}

// The text has no parentheses on purpose: pasted into SUM*2 it binds as 2+(3*2) = 8, while (SUM)*2
// gives 10.
const Defs kSum = {{"SUM", "2+3"}};

// A leading 0 means octal, so 017 is 1*8+7 = 15. 08 has a digit that octal lacks and comes out as
// the decimal 8.0. A decimal point needs digits on both sides. The LONG_MAX row assumes a 64-bit
// long.
INSTANTIATE_TEST_SUITE_P(
    Literals, ExprCases,
    ::testing::Values(Case{"12", INT_EXPR, 12, 0, {}}, Case{"0x1F", INT_EXPR, 31, 0, {}},
                      Case{"0X1f", INT_EXPR, 31, 0, {}}, Case{"0x", INT_EXPR, 0, 0, {}},
                      Case{"017", INT_EXPR, 15, 0, {}}, Case{"0", INT_EXPR, 0, 0, {}},
                      Case{"08", FLOAT_EXPR, 0, 8.0, {}}, Case{"09.5", FLOAT_EXPR, 0, 9.5, {}},
                      Case{"1.5", FLOAT_EXPR, 0, 1.5, {}}, Case{"  7  ", INT_EXPR, 7, 0, {}},
                      Case{"\t7\r\n", INT_EXPR, 7, 0, {}},
                      Case{"9223372036854775807", INT_EXPR, LONG_MAX, 0, {}},
                      // no literal forms
                      Case{"1.", UNDEF_EXPR, 0, 0, {}}, Case{".5", UNDEF_EXPR, 0, 0, {}},
                      Case{"1e3", UNDEF_EXPR, 0, 0, {}}, Case{"1.2.3", UNDEF_EXPR, 0, 0, {}},
                      Case{"0x1G", UNDEF_EXPR, 0, 0, {}}, Case{"", UNDEF_EXPR, 0, 0, {}},
                      Case{"   ", UNDEF_EXPR, 0, 0, {}}, Case{"1 2", UNDEF_EXPR, 0, 0, {}},
                      Case{"$", UNDEF_EXPR, 0, 0, {}}));

// An operand takes one sign: 2--3 is 2-(-3) = 5, but --5 has two and is undefined. Equal operators
// group from the left, (10-2)-3 = 5, and integer division cuts toward zero, so -7/2 is -3. One
// decimal operand makes the result decimal.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ExprCases,
    ::testing::Values(Case{"7/2", INT_EXPR, 3, 0, {}}, Case{"7/2.0", FLOAT_EXPR, 0, 3.5, {}},
                      Case{"-7/2", INT_EXPR, -3, 0, {}}, Case{"2*(3+4)", INT_EXPR, 14, 0, {}},
                      Case{"2+3*4", INT_EXPR, 14, 0, {}}, Case{"10-2-3", INT_EXPR, 5, 0, {}},
                      Case{"+5", INT_EXPR, 5, 0, {}}, Case{"--5", UNDEF_EXPR, 0, 0, {}},
                      Case{"2--3", INT_EXPR, 5, 0, {}}, Case{"-(2+3)", INT_EXPR, -5, 0, {}},
                      Case{"-1.5", FLOAT_EXPR, 0, -1.5, {}}, Case{"1+0.5", FLOAT_EXPR, 0, 1.5, {}},
                      Case{"( 1 + 2 ) * 3", INT_EXPR, 9, 0, {}}, Case{"2*", UNDEF_EXPR, 0, 0, {}},
                      Case{"2/", UNDEF_EXPR, 0, 0, {}}, Case{"2+", UNDEF_EXPR, 0, 0, {}},
                      Case{"(2+3", UNDEF_EXPR, 0, 0, {}}, Case{"2+3)", UNDEF_EXPR, 0, 0, {}},
                      Case{"()", UNDEF_EXPR, 0, 0, {}}, Case{"1.0/0", FLOAT_EXPR, 0, HUGE_VAL, {}}));

// Names inside definitions are replaced as well: A+B becomes 3+3+1 = 7. A definition that is empty
// or a quoted text makes the expression using it undefined.
INSTANTIATE_TEST_SUITE_P(
    Names, ExprCases,
    ::testing::Values(Case{"SUM*2", INT_EXPR, 8, 0, kSum},  // textual: 2+3*2
                      Case{"(SUM)*2", INT_EXPR, 10, 0, kSum}, Case{"SUM", INT_EXPR, 5, 0, kSum},
                      Case{"A+B", INT_EXPR, 7, 0, {{"A", "3"}, {"B", "A+1"}}},
                      Case{"N_1", INT_EXPR, 4, 0, {{"N_1", "4"}}},
                      Case{"0*MISSING", UNDEF_EXPR, 0, 0, {}},  // unknown even where its value does not matter
                      Case{"SUM+", UNDEF_EXPR, 0, 0, kSum}, Case{"Q", UNDEF_EXPR, 0, 0, {{"Q", "\"text\""}}},
                      Case{"E", UNDEF_EXPR, 0, 0, {{"E", ""}}},
                      Case{"1+E", UNDEF_EXPR, 0, 0, {{"E", ""}}}));

// Self-reference, division by zero, LONG_MIN / -1 and overflow are undefined: never a trap or a hang.
INSTANTIATE_TEST_SUITE_P(
    Undefined, ExprCases,
    ::testing::Values(Case{"A", UNDEF_EXPR, 0, 0, {{"A", "A"}}}, Case{"A+1", UNDEF_EXPR, 0, 0, {{"A", "A+1"}}},
                      Case{"A", UNDEF_EXPR, 0, 0, {{"A", "B"}, {"B", "A"}}},
                      Case{"X*2", UNDEF_EXPR, 0, 0, {{"X", "(X)"}}},
                      Case{"1/0", UNDEF_EXPR, 0, 0, {}}, Case{"5/(2-2)", UNDEF_EXPR, 0, 0, {}},
                      Case{"(-9223372036854775807-1)/-1", UNDEF_EXPR, 0, 0, {}},
                      Case{"(-9223372036854775807-1)/1", INT_EXPR, LONG_MIN, 0, {}},
                      Case{"-(-9223372036854775807-1)", UNDEF_EXPR, 0, 0, {}},
                      Case{"9223372036854775807+1", UNDEF_EXPR, 0, 0, {}},
                      Case{"-9223372036854775807-2", UNDEF_EXPR, 0, 0, {}},
                      Case{"4611686018427387904*2", UNDEF_EXPR, 0, 0, {}},
                      Case{"-4611686018427387904*2", INT_EXPR, LONG_MIN, 0, {}},
                      Case{"-3037000500*3037000500", UNDEF_EXPR, 0, 0, {}},
                      Case{"(-9223372036854775807-1)*-1", UNDEF_EXPR, 0, 0, {}},
                      Case{"-1*(-9223372036854775807-1)", UNDEF_EXPR, 0, 0, {}},
                      Case{"-1*9223372036854775807", INT_EXPR, -LONG_MAX, 0, {}},
                      Case{"0*(-9223372036854775807-1)", INT_EXPR, 0, 0, {}},
                      Case{"(-9223372036854775807-1)+-1", UNDEF_EXPR, 0, 0, {}},
                      Case{"(-9223372036854775807-1)-(-9223372036854775807-1)", INT_EXPR, 0, 0, {}},
                      Case{"9223372036854775808", UNDEF_EXPR, 0, 0, {}},
                      Case{"0xFFFFFFFFFFFFFFFF", UNDEF_EXPR, 0, 0, {}},
                      Case{"99999999999999999999999", UNDEF_EXPR, 0, 0, {}},
                      // 2^64 + 1 in each base: the accumulator must not wrap to 1 on the way.
                      Case{"18446744073709551617", UNDEF_EXPR, 0, 0, {}},
                      Case{"0x10000000000000001", UNDEF_EXPR, 0, 0, {}},
                      Case{"02000000000000000000001", UNDEF_EXPR, 0, 0, {}},
                      Case{"18446744073709551617+1", UNDEF_EXPR, 0, 0, {}}));

// A cycle is a name met again inside its own expansion. In A+A the first A is finished before the
// second starts, so a check that refused any name seen before would wrongly fail here.
TEST(Expr, AsymmetricReferenceIsNoCycle) {
    // The same name twice side by side is no self-reference.
    Table t;
    t.define({{"A", "1"}, {"B", "A+A"}});
    ExprValue v = t.eval("B*A");
    ASSERT_EQ(INT_EXPR, v.t);
    EXPECT_EQ(2, v.u.l);  // 1+1*1
}

// A has 59 characters, so B grows to 8*59+7 = 479 and C to 8*479+7 = 3839. B must still fit the
// buffer. C is accepted into the table although its value is undefined.
TEST(Expr, GrowingDefinitionFailsAtTheBufferLimit) {
    Table t;
    t.define({{"A", "1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1"}, {"B", "A+A+A+A+A+A+A+A"},
              {"C", "B+B+B+B+B+B+B+B"}});
    EXPECT_EQ(INT_EXPR, t.eval("B").t);
    EXPECT_EQ(UNDEF_EXPR, t.eval("C").t);  // about 3800 characters after substitution
}

// The first text fills the buffer and leaves no byte for the terminator. The second is one
// shorter, so what it tests is nesting as deep as the buffer allows, never closed.
TEST(Expr, LongExpressionIsUndefined) {
    Table t;
    std::string text(SK_EXPR_BUFSIZE, '1');
    EXPECT_EQ(UNDEF_EXPR, t.eval(text).t);
    std::string nested(SK_EXPR_BUFSIZE - 1, '(');
    EXPECT_EQ(UNDEF_EXPR, t.eval(nested).t);
}

// Calls the top grammar level directly, past parse_expression, so the nesting depth itself must be
// bounded. Failure shows twice: a null return and UNDEF_EXPR in a v that was not initialised.
TEST(Expr, DeepParenthesesFromTheHostFailWithoutRecursingWithoutEnd) {
    std::string text(100000, '(');
    text += "1";
    ExprValue v;
    EXPECT_EQ(nullptr, skexpr::E(&v, text.data(), nullptr));
    EXPECT_EQ(UNDEF_EXPR, v.t);
}

TEST(Expr, SymbolTable) {
    Table t;
    EXPECT_EQ(nullptr, findSYMBOLRec(t.sp, const_cast<char*>("A")));
    t.define({{"A", "1"}, {"A", "2"}});
    SYMBOLPtr s = findSYMBOLRec(t.sp, const_cast<char*>("A"));
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("1", s->text);  // the first occurrence is found
    EXPECT_EQ(nullptr, findSYMBOLRec(t.sp, const_cast<char*>("a")));
    // Both records named A are stored and counted; the second is merely hidden from the lookup.
    EXPECT_EQ(2u, t.sp->n);
    EXPECT_EQ(nullptr, findSYMBOLRec(nullptr, const_cast<char*>("A")));
}

TEST(Expr, TableHoldsTenThousandSymbols) {
    Table t;
    SYMBOL s{};
    std::strcpy(s.text, "1");
    for (int i = 0; i < SK_EXPR_MAXSYMBOLS; ++i) {
        std::snprintf(s.name, sizeof s.name, "S%d", i);
        ASSERT_EQ(0, setSYMBOLRec(t.sp, &s));
    }
    // s still carries the last name stored. Duplicate names are accepted, as the SymbolTable test
    // shows, so the 1 can only mean that the table is full.
    EXPECT_EQ(1, setSYMBOLRec(t.sp, &s));
    EXPECT_EQ(static_cast<size_t>(SK_EXPR_MAXSYMBOLS), t.sp->n);
}

// Several rounds matter because the allocator may hand out the memory of a freed table again, and
// a count left unset would then show old symbols. Two tables live at once to reveal shared
// storage.
TEST(Expr, EachTableStartsEmptyAndOwnsItsSymbols) {
    for (int round = 0; round < 3; ++round) {
        Table a, b;
        EXPECT_EQ(0u, a.sp->n);
        EXPECT_EQ(nullptr, findSYMBOLRec(a.sp, const_cast<char*>("A"))) << "nothing of an earlier table";
        EXPECT_NE(a.sp->SYarray, b.sp->SYarray);
        a.define({{"A", "1"}});
        b.define({{"A", "2"}});
        EXPECT_EQ(1, a.eval("A").u.l);
        EXPECT_EQ(2, b.eval("A").u.l);
    }
}

TEST(Expr, SubstitutionRewritesInPlace) {
    Table t;
    t.define(kSum);
    // The result grows inside the caller's array, so it has to be a full SK_EXPR_BUFSIZE long, not
    // just the length of the text.
    char buf[SK_EXPR_BUFSIZE] = "SUM * (1+SUM)";
    ASSERT_EQ(0, Substitution(buf, t.sp));
    EXPECT_STREQ("2+3 * (1+2+3)", buf);
    char bad[SK_EXPR_BUFSIZE] = "1+NOPE";
    EXPECT_EQ(1, Substitution(bad, t.sp));
    // A character that no expression uses is refused at this stage, before any parsing.
    char odd[SK_EXPR_BUFSIZE] = "1,2";
    EXPECT_EQ(1, Substitution(odd, t.sp));
}

// These functions store the value through the first argument and return the position after the
// token and the blanks behind it, or null when nothing fits. That position is how one level hands
// the text on to the next.
TEST(Expr, LevelFunctionsReturnThePositionAfterWhatWasRead) {
    Table t;
    t.define({{"K", "4"}});
    char text[] = "12  rest";
    ExprValue v;
    char* p = isInteger(&v, text, t.sp);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("rest", p);
    EXPECT_EQ(12, v.u.l);
    char f[] = "2.25)";
    p = isFloat(&v, f, t.sp);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ(")", p);
    EXPECT_DOUBLE_EQ(2.25, v.u.d);
    // f + 4 points at the closing parenthesis, where no number starts.
    EXPECT_EQ(nullptr, isFloat(&v, f + 4, t.sp));
    char k[] = "K *2";
    p = isSYMBOL(&v, k, t.sp);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("*2", p);
    EXPECT_EQ(4, v.u.l);
    // E stops at a parenthesis it did not open and leaves it to the caller, which must decide
    // whether it belongs there.
    char e[] = "1+2*3 )";
    p = skexpr::E(&v, e, t.sp);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ(")", p);
    EXPECT_EQ(7, v.u.l);
    char s[] = " \t\r\nx";
    EXPECT_STREQ("x", getNextTok(s));
}

}  // namespace
