// Entities written by the tree class in each document form and read back by its parser and fill,
// with texts given back in ISO-8859-1 and dates read as the numbers the walker writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "SKFixture.h"
#include "Switches.h"
#include "T2XFixture.h"
#include "T2XRoundTripTest.h"
#include "Tree2Xml.h"

namespace {

using namespace t2xfix;
using t2xround::Form;
using t2xround::Reader;
using tree2xml::TreeNode;

void Fields(tree2xml::MyPrivData* p, PrimitiveType t, char* n, void* e, int s, int k, char* tn) {
    tree2xml::ScanProcExt(p, t, n, e, s, k, tn);
}

std::string Write(SkeletonPtr sk, long id, const void* entity, Form form) {
    void* image = const_cast<void*>(entity);
    char* text;
    if (form == Form::SubNode) {
        TreeNode e(sk, static_cast<unsigned long>(id), image);
        text = e.GetStream(tree2xml::OutputSubNode);
    } else {
        TreeNode doc(const_cast<char*>("Doc"), nullptr, nullptr);
        doc.AddChild(sk, static_cast<unsigned long>(id), image);
        text = doc.GetStreamExt(Fields, form == Form::WithProcLines ? 1 : 0);
    }
    std::string s = text != nullptr ? text : "(null)";
    std::free(text);
    return s;
}

std::vector<char> ReadBack(SkeletonPtr sk, long id, const std::string& xml) {
    ObjPtr obj = SKFindObj(sk, nullptr, id);
    std::vector<char> out(obj->ObjSize, '\0');
    tree2xml::X2TErrStructRec err{};
    TreeNode root(xml.data(), xml.size(), &err);
    EXPECT_EQ(err.errNum, 0) << (err.errMsg != nullptr ? err.errMsg : "");
    std::free(err.errMsg);
    root.GetEntity(sk, static_cast<unsigned long>(id), out.data());
    return out;
}

// The reader of the round trip: texts back in ISO-8859-1, dates as numbers.
struct Reading : T2XSwitches {
    Reading() {
        tree2xml::X2TSetOutputAsLatin1(1);
        tree2xml::SetDateTimeAsLong(1);
    }
};

TEST(RoundTripClass, PasswordsAndLatin1TextsReadBack) {
    Reading reading;
    Dict d(qvtest::BuildDictionary(AllClasses()));
    AllRec in = SampleAll();
    std::strcpy(in.Str, "\xE9t\xE9\xFF");
    Xml2TreeDN_String2DN(in.Dec, "-12.75");
    AllRec expected = in;
    std::memset(expected.Password, 0, sizeof expected.Password);
    std::memcpy(expected.Password, kMask.data(), kMask.size());
    std::memset(expected.SessionToken, 0, sizeof expected.SessionToken);
    std::memcpy(expected.SessionToken, kMask.data(), kMask.size());
    t2xround::ExpectRoundTrip(d.sk, SKFindObj(d.sk, nullptr, kAllId), &in, &expected, Reader::Class, Write,
                              ReadBack);
}

TEST(RoundTripClass, TextsKeepTabsLineFeedsAndCarriageReturns) {
    Reading reading;
    struct Texts {
        char Str[16];
        char One;
    };
    constexpr long kId = 900;
    Dict d(qvtest::BuildDictionary(
        {qvtest::ClassSpec{StructType, kId, "Texts", sizeof(Texts), {QVT_STR(Texts, Str), QVT_PRIM(Texts, One, TypeCHAR)}}}));
    for (const char* v : t2xround::kTexts) {
        SCOPED_TRACE(testing::PrintToString(std::string(v)));
        Texts in{};
        std::strcpy(in.Str, v);
        in.One = v[0];
        t2xround::ExpectRoundTrip(d.sk, SKFindObj(d.sk, nullptr, kId), &in, &in, Reader::Class, Write, ReadBack);
    }
}

// Reaches the flat form, which the class keeps for derived classes.
struct FlatNode : TreeNode {
    using TreeNode::TreeNode;
    using TreeNode::GetStreamFlat;
};

std::string WriteFlat(SkeletonPtr sk, long id, const void* entity) {
    FlatNode e(sk, static_cast<unsigned long>(id), const_cast<void*>(entity));
    char* b = nullptr;
    int bl = 0, ix = 0;
    e.GetStreamFlat(&b, &bl, &ix);
    std::string s = b != nullptr ? b : "(null)";
    std::free(b);
    return s;
}

// The control bytes XML cannot carry are left out of the texts; the rest of the entity reads back.
TEST(RoundTripClass, ControlBytesAreLeftOutAndTheRestReadsBack) {
    Reading reading;
    t2xround::ExpectControlBytesLeftOut(Reader::Class, Write, ReadBack, WriteFlat);
}

// Every class of the large test dictionary, written in each form and read back; decimal fields
// hold numbers whose text has no trailing zero, as the element form writes them.
TEST(RoundTripClass, EveryClassOfTheLargeDictionary) {
    Reading reading;
    Dict d(qvtest::BuildLargeFixture());
    int classes = t2xround::EveryClass(d.sk, Reader::Class, Write, ReadBack, [](ObjPtr obj, char* in, unsigned seed) {
        for (unsigned long i = 0; i < obj->NumFields; i++)
            if (obj->Field[i].PType == TypeDECNUM)
                Xml2TreeDN_String2DN(in + obj->Field[i].Offset, seed == 1 ? "1234.5" : "-0.001");
    });
    EXPECT_EQ(classes, qvtest::kFxClassCount - 2 - qvtest::kFxEnums - qvtest::kFxUnions - 1);
}

}  // namespace
