// The records of the codec's field benchmarks: groups of ten scalar fields (int, double, int,
// long, a 16-byte char field, int, double, short, long, int), the usual shape of market data,
// with the char field as a fixed opaque or as a length-prefixed STRING.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "SKFixture.h"

struct Group {
    int a;
    double b;
    int c;
    long d;
    char text[16];
    int e;
    double f;
    short g;
    long h;
    int i;
};

inline qvtest::ClassSpec GroupClass(long id, const std::string& name, int groups, bool str) {
    using namespace qvtest;
    ClassSpec c{StructType, id, name, sizeof(Group) * groups, {}};
    for (int k = 0; k < groups; ++k) {
        const unsigned long base = sizeof(Group) * k;
        const std::string s = std::to_string(k);
        auto at = [&](size_t off) { return base + off; };
        c.fields.push_back(Prim(("a" + s).c_str(), TypeINT, at(offsetof(Group, a))));
        c.fields.push_back(Prim(("b" + s).c_str(), TypeDOUBLE, at(offsetof(Group, b))));
        c.fields.push_back(Prim(("c" + s).c_str(), TypeINT, at(offsetof(Group, c))));
        c.fields.push_back(Prim(("d" + s).c_str(), TypeLONG, at(offsetof(Group, d))));
        c.fields.push_back(str ? Str(("t" + s).c_str(), at(offsetof(Group, text)), 16)
                               : Prim(("t" + s).c_str(), TypeCHAR, at(offsetof(Group, text)), 16));
        c.fields.push_back(Prim(("e" + s).c_str(), TypeINT, at(offsetof(Group, e))));
        c.fields.push_back(Prim(("f" + s).c_str(), TypeDOUBLE, at(offsetof(Group, f))));
        c.fields.push_back(Prim(("g" + s).c_str(), TypeSHORT, at(offsetof(Group, g))));
        c.fields.push_back(Prim(("h" + s).c_str(), TypeLONG, at(offsetof(Group, h))));
        c.fields.push_back(Prim(("i" + s).c_str(), TypeINT, at(offsetof(Group, i))));
    }
    return c;
}

// A group of values from v: every value in range, a text of 3 to 13 characters.
inline void FillGroup(Group& g, int v) {
    std::memset(&g, 0, sizeof g);
    g.a = v;
    g.b = v * 0.25;
    g.c = -v;
    g.d = 1000L * v - 7;
    std::snprintf(g.text, sizeof g.text, "%.*s", 3 + (v % 11), "ABCDEFGHIJKLMNOP");
    g.e = v ^ 0x5555;
    g.f = -v * 1.5;
    g.g = static_cast<short>(v);
    g.h = v * 3L;
    g.i = ~v;
}
