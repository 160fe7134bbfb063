// The round trip of entities as tests drive it: each written form, each class of a dictionary.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace t2xround
