// Entities written by the C tree in each document form and read back by its parser and fill.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "SKFixture.h"
#include "T2XFixture.h"
#include "T2XRoundTripTest.h"
#include "Tree2XmlC.h"

namespace {

using namespace t2xfix;
using t2xround::Form;
using t2xround::Reader;

std::string Take(char* p) {
    std::string s = p != nullptr ? p : "(null)";
    std::free(p);
    return s;
}

std::string Write(SkeletonPtr sk, long id, const void* entity, Form form) {
    void* image = const_cast<void*>(entity);
    if (form == Form::SubNode) {
        TreeNodeTag* e = TreeNode_Create_From_Skeleton(sk, static_cast<unsigned long>(id), image);
        std::string s = Take(TreeNode_GetStream(e, OutputSubNode));
        TreeNode_Destroy(e);
        return s;
    }
    TreeNodeTag* doc = TreeNode_Create_From_Name(const_cast<char*>("Doc"), nullptr, nullptr);
    TreeNode_AddChild_From_Skeleton(doc, sk, static_cast<unsigned long>(id), image);
    std::string s = Take(TreeNode_GetStreamExt(doc, ScanProcExt, form == Form::WithProcLines ? 1 : 0));
    TreeNode_Destroy(doc);
    return s;
}

// The document parsed and filled into a zeroed entity of exactly the class's size.
std::vector<char> ReadBack(SkeletonPtr sk, long id, const std::string& xml) {
    ObjPtr obj = SKFindObj(sk, nullptr, id);
    std::vector<char> out(obj->ObjSize, '\0');
    TreeNodeTag* root = TreeNode_Create_From_XML(xml.data(), xml.size());
    TreeNode_GetEntity(root, sk, static_cast<unsigned long>(id), out.data());
    TreeNode_Destroy(root);
    return out;
}

// A password, a secret token and ISO-8859-1 letters are written as their bytes: the documents
// declare that encoding, so the whole entity reads back, the secrets as their mask.
TEST(RoundTripC, PasswordsAndLatin1TextsReadBack) {
    Dict d(qvtest::BuildDictionary(AllClasses()));
    AllRec in = SampleAll();
    std::strcpy(in.Str, "\xE9t\xE9\xFF");
    AllRec expected = in;
    std::memset(expected.Password, 0, sizeof expected.Password);
    std::memcpy(expected.Password, kMask.data(), kMask.size());
    std::memset(expected.SessionToken, 0, sizeof expected.SessionToken);
    std::memcpy(expected.SessionToken, kMask.data(), kMask.size());
    EXPECT_NE(Write(d.sk, kAllId, &in, Form::SubNode).find(kMask), std::string::npos);
    t2xround::ExpectRoundTrip(d.sk, SKFindObj(d.sk, nullptr, kAllId), &in, &expected, Reader::C, Write, ReadBack);
}

// Tab, line feed and carriage return are the control characters XML admits: texts keep them,
// whether alone, at either end or among other characters.
TEST(RoundTripC, TextsKeepTabsLineFeedsAndCarriageReturns) {
    struct Texts {
        char Str[16];
        char Chars[16];
        char One;
    };
    constexpr long kId = 900;
    Dict d(qvtest::BuildDictionary({qvtest::ClassSpec{
        StructType, kId, "Texts", sizeof(Texts),
        {QVT_STR(Texts, Str), QVT_PRIM(Texts, Chars, TypeCHAR), QVT_PRIM(Texts, One, TypeCHAR)}}}));
    for (const char* v : t2xround::kTexts) {
        SCOPED_TRACE(testing::PrintToString(std::string(v)));
        Texts in{};
        std::strcpy(in.Str, v);
        std::strcpy(in.Chars, v);
        in.One = v[0];
        t2xround::ExpectRoundTrip(d.sk, SKFindObj(d.sk, nullptr, kId), &in, &in, Reader::C, Write, ReadBack);
    }
}

std::string WriteFlat(SkeletonPtr sk, long id, const void* entity) {
    TreeNodeTag* e = TreeNode_Create_From_Skeleton(sk, static_cast<unsigned long>(id), const_cast<void*>(entity));
    char* b = nullptr;
    int bl = 0, ix = 0;
    TreeNode_GetStreamFlat(e, &b, &bl, &ix);
    TreeNode_Destroy(e);
    return Take(b);
}

// The control bytes XML cannot carry are left out of the texts; the rest of the entity reads back.
TEST(RoundTripC, ControlBytesAreLeftOutAndTheRestReadsBack) {
    t2xround::ExpectControlBytesLeftOut(Reader::C, Write, ReadBack, WriteFlat);
}

// Every class of the large test dictionary, with values in every field, written in each form and
// read back: every field the form carries holds the value written.
TEST(RoundTripC, EveryClassOfTheLargeDictionary) {
    Dict d(qvtest::BuildLargeFixture());
    int classes = t2xround::EveryClass(d.sk, Reader::C, Write, ReadBack, [](ObjPtr, char*, unsigned) {});
    EXPECT_EQ(classes, qvtest::kFxClassCount - 2 - qvtest::kFxEnums - qvtest::kFxUnions - 1);
}

}  // namespace
