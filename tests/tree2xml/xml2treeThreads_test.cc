// Two threads build tree objects from XML and fill entities at once: each object parses with its
// own parser and stack.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "Tree2Xml.h"

namespace {

// Written documents open with their declaration.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

void ParseMany(char tag, int rounds, int* mismatches) {
    std::string xml = std::string("<") + tag + ">";
    for (int i = 0; i < 20; i++) xml += std::string("<c>") + std::to_string(i) + "</c>";
    xml += std::string("</") + tag + ">";
    for (int r = 0; r < rounds; r++) {
        tree2xml::X2TErrStructRec err{};
        tree2xml::TreeNode root(xml.data(), xml.size(), &err);
        char* out = root.GetStream(tree2xml::OutputSubNode);
        if (out == nullptr || kDecl + xml != out || err.errNum != 0) ++*mismatches;
        std::free(out);
    }
}

TEST(XmlToTreeClassThreads, TwoThreadsParseAtOnce) {
    int badA = 0, badB = 0;
    std::thread a(ParseMany, 'a', 300, &badA);
    std::thread b(ParseMany, 'b', 300, &badB);
    a.join();
    b.join();
    EXPECT_EQ(badA, 0);
    EXPECT_EQ(badB, 0);
}

// The input encoding is one name for the process: a host that changes it while another thread
// parses must leave that parse with a whole name, the old one or the new one.
TEST(XmlToTreeClassThreads, EncodingChangedWhileAnotherThreadParses) {
    std::atomic<bool> done{false};
    std::thread setter([&] {
        char latin[] = "ISO-8859-1";
        char utf8[] = "UTF-8";
        for (int i = 0; !done.load(); i++) tree2xml::X2TSetInputEncoding(i % 2 == 0 ? latin : utf8);
    });
    int bad = 0;
    ParseMany('e', 300, &bad);
    done.store(true);
    setter.join();
    tree2xml::X2TSetInputEncoding(nullptr);
    EXPECT_EQ(bad, 0);
}

// The decimal digits setting is one for the process: setting it while another thread converts
// leaves that conversion whole.
TEST(XmlToTreeClassThreads, DecimalDigitsSetWhileAnotherThreadConverts) {
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 0; !done.load(); i++) Tree2XmlSetDNDigits(i % 2 == 0 ? 5 : 34);
    });
    int bad = 0;
    for (int r = 0; r < 300; r++) {
        unsigned char number[16];
        char text[64];
        Xml2TreeDN_String2DN(number, "1234567.891");
        Xml2TreeDN_DN2String(number, text);
        if (std::string(text) != "1234567.891") bad++;
    }
    done.store(true);
    setter.join();
    Tree2XmlSetDNDigits(34);
    EXPECT_EQ(bad, 0);
}

}  // namespace
