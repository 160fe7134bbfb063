// The round trip of entities as tests drive it: each written form, each class of a dictionary.
#pragma once

#include <expat.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SKFixture.h"
#include "T2XFixture.h"
#include "T2XRoundTrip.h"

namespace t2xround {

// The document forms that carry an entity's fields as elements: the sub-node form of the entity
// node itself, and the with-procedure form (element procedure) of a document holding it, without
// and with line feeds.
enum class Form { SubNode, WithProc, WithProcLines };
inline const Form kForms[] = {Form::SubNode, Form::WithProc, Form::WithProcLines};

inline const char* NameOf(Form f) {
    return f == Form::SubNode ? "sub-node" : f == Form::WithProc ? "with-procedure" : "with-procedure, lines";
}

// Texts that must come back as written.
inline const char* const kTexts[] = {"\t", "\n", "\r", "\r\n", "a\tb", "1\n2", "x\ry", " \t \n ", "\n\t\n",
                                     "<&>\"'%", "\xE9\n\xD1"};

// Writes the entity in of class obj in every form (write(sk, id, entity, form) gives the document),
// reads each document back (read(sk, id, document) gives the entity) and expects every carried
// field to hold what expected holds.
template <class Write, class Read>
void ExpectRoundTrip(SkeletonPtr sk, ObjPtr obj, const void* in, const void* expected, Reader r, Write write,
                     Read read) {
    for (Form form : kForms) {
        SCOPED_TRACE(NameOf(form));
        std::string xml = write(sk, obj->TypeID, in, form);
        std::vector<char> out = read(sk, obj->TypeID, xml);
        std::vector<std::string> diff;
        Differences(sk, obj, static_cast<const char*>(expected), out.data(), r, diff);
        std::string names;
        for (const std::string& d : diff) names += d + " ";
        EXPECT_TRUE(diff.empty()) << names << "\n" << testing::PrintToString(xml);
    }
}

// The round trip of every class of the large test dictionary with sample values in every field
// (prepare(obj, entity, seed) may change them); returns the number of classes.
template <class Write, class Read, class Prepare>
int EveryClass(SkeletonPtr sk, Reader r, Write write, Read read, Prepare prepare) {
    int classes = 0;
    for (unsigned long c = 0; c < sk->NumObjs; c++) {
        ObjPtr obj = sk->Obj[c];
        if (obj == nullptr || obj->Type != StructType || obj->TypeID == 0) continue;
        classes++;
        SCOPED_TRACE(obj->ObjName);
        for (unsigned seed = 1; seed <= 2; seed++) {
            std::vector<char> in(obj->ObjSize, '\0');
            Sample(sk, obj, in.data(), seed);
            prepare(obj, in.data(), seed);
            ExpectRoundTrip(sk, obj, in.data(), in.data(), r, write, read);
        }
    }
    return classes;
}

// Whether expat takes the text as a whole document.
inline bool WellFormed(const std::string& xml) {
    XML_Parser p = XML_ParserCreate(nullptr);
    bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

// The bytes of a text that XML 1.0 can carry: tab, line feed, carriage return and all from the
// blank on (0x7F among them). The writers leave the other control bytes out.
inline bool Writable(unsigned char c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\r'; }

// An entity whose texts hold control bytes, between two numbers.
struct Controls {
    int32_t Before;
    char Str[48];
    char Chars[48];
    char One;
    double After;
};
constexpr long kControlsId = 901;

// Writes entities holding every byte 0x00-0x1F and 0x7F, each alone as the lone character and
// between two letters in the string and the character array (but the zero, which ends a C text),
// then all of them in one text, and reads them back: the bytes XML cannot carry are left out of the texts (a lone one leaves the
// character zero) and every other field reads back as written. The flat form, which no fill reads,
// must still be a document a parser takes.
template <class Write, class Read, class Flat>
void ExpectControlBytesLeftOut(Reader r, Write write, Read read, Flat flat) {
    t2xfix::Dict d(qvtest::BuildDictionary({qvtest::ClassSpec{
        StructType, kControlsId, "Controls", sizeof(Controls),
        {QVT_PRIM(Controls, Before, TypeINT), QVT_STR(Controls, Str), QVT_PRIM(Controls, Chars, TypeCHAR),
         QVT_PRIM(Controls, One, TypeCHAR), QVT_PRIM(Controls, After, TypeDOUBLE)}}}));
    ObjPtr obj = SKFindObj(d.sk, nullptr, kControlsId);
    struct Case {
        std::string text;  // of the string and the character array
        char one;          // the lone character
    };
    std::vector<Case> cases;
    for (int c = 0; c < 0x20; c++)
        cases.push_back({c == 0 ? std::string("az") : std::string("a") + static_cast<char>(c) + "z", static_cast<char>(c)});
    cases.push_back({"a\x7Fz", '\x7F'});
    std::string all;
    for (int c = 1; c < 0x20; c++) all += static_cast<char>(c);
    all += '\x7F';
    cases.push_back({all, 'x'});
    cases.push_back({"q" + all + "q", '\x1F'});
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.text) + " " + std::to_string(static_cast<unsigned char>(k.one)));
        Controls in{}, expected{};
        in.Before = expected.Before = -123456;
        in.After = expected.After = 2.5;
        std::memcpy(in.Str, k.text.data(), k.text.size());
        std::memcpy(in.Chars, k.text.data(), k.text.size());
        in.One = k.one;
        std::string kept;
        for (char c : k.text)
            if (Writable(static_cast<unsigned char>(c))) kept += c;
        std::memcpy(expected.Str, kept.data(), kept.size());
        std::memcpy(expected.Chars, kept.data(), kept.size());
        expected.One = Writable(static_cast<unsigned char>(k.one)) ? k.one : '\0';
        ExpectRoundTrip(d.sk, obj, &in, &expected, r, write, read);
        const std::string doc = flat(d.sk, kControlsId, &in);
        EXPECT_TRUE(WellFormed(doc)) << testing::PrintToString(doc);
    }
}

}  // namespace t2xround
