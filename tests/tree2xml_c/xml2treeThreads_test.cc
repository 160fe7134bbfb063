// Two threads parse documents into C trees at once: each parse keeps its own parser and stack.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "Tree2XmlC.h"

namespace {

// Written documents open with their declaration.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

std::string Doc(char tag, int children) {
    std::string s = std::string("<") + tag + ">";
    for (int i = 0; i < children; i++) s += std::string("<") + tag + "c>" + std::to_string(i) + "</" + tag + "c>";
    return s + "</" + tag + ">";
}

void ParseMany(char tag, int rounds, int* mismatches) {
    std::string xml = Doc(tag, 20);
    for (int r = 0; r < rounds; r++) {
        TreeNodeTag* root = TreeNode_Create_From_XML(xml.data(), xml.size());
        char* out = TreeNode_GetStream(root, OutputSubNode);
        if (out == nullptr || kDecl + xml != out) ++*mismatches;
        std::free(out);
        TreeNode_Destroy(root);
    }
}

TEST(XmlToTreeCThreads, TwoThreadsParseAtOnce) {
    int badA = 0, badB = 0;
    std::thread a(ParseMany, 'a', 300, &badA);
    std::thread b(ParseMany, 'b', 300, &badB);
    a.join();
    b.join();
    EXPECT_EQ(badA, 0);
    EXPECT_EQ(badB, 0);
}

}  // namespace
