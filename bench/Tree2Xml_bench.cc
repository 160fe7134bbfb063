// The C XML tree against baselines in the same run: escapeData against a one-pass escape into a
// pre-sized buffer; writing a 10,000-node tree against one snprintf pass over the same content;
// parsing a 1 MB document into a tree against expat with empty handlers.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Tree2XmlC.h"

namespace {

// Repeats the 59-character text until it holds at least n characters, then cuts it to exactly n:
// for 1024 that is 18 copies, 1062 characters, trimmed by 38. Even the 32-character sample holds
// each of the six characters that the baseline escapes, since the last of them, the apostrophe,
// comes at position 29.
std::string Sample(size_t n) {
    static const char kText[] = "Price <limit> & \"qty\" 100% o'clock, plain text runs longer ";
    std::string s;
    while (s.size() < n) s += kText;
    s.resize(n);
    return s;
}

void EscapeData(benchmark::State& state) {
    std::string in = Sample(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        char* out = nullptr;
        // Each pass gets a new buffer through out and must free it, or memory would grow with the
        // iteration count. The allocation is therefore part of the measured time, while the
        // baseline reuses one buffer.
        escapeData(in.data(), &out, static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    // Counts input bytes, not the longer escaped output, so the rate can be set beside the
    // baseline's.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(EscapeData)->Arg(32)->Arg(1024)->Arg(16384);

// Baseline: one pass with a switch, into a buffer sized for the worst case once.
void EscapeBaseline(benchmark::State& state) {
    std::string in = Sample(static_cast<size_t>(state.range(0)));
    // The longest replacements, for the double quote and the apostrophe, take six characters, and
    // one more byte holds the terminator: 32 input bytes need at most 193. The loop below has no
    // bounds check and relies on this size.
    std::vector<char> out(in.size() * 6 + 1);
    for (auto _ : state) {
        char* d = out.data();
        for (char c : in) {
            switch (c) {
                // In each case the copied length and the step of d must agree. The terminator of
                // the literal is left out, as the next character overwrites that place.
                case '"': std::memcpy(d, "&quot;", 6); d += 6; break;
                case '%': std::memcpy(d, "&#37;", 5); d += 5; break;
                case '&': std::memcpy(d, "&amp;", 5); d += 5; break;
                case '\'': std::memcpy(d, "&apos;", 6); d += 6; break;
                case '<': std::memcpy(d, "&lt;", 4); d += 4; break;
                case '>': std::memcpy(d, "&gt;", 4); d += 4; break;
                default: *d++ = c;
            }
        }
        *d = '\0';
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(EscapeBaseline)->Arg(32)->Arg(1024)->Arg(16384);

constexpr int kNodes = 10000;

// Names repeat every 97 nodes, so node 98 is again "node1", while the texts stay distinct.
std::string NodeName(int i) { return "node" + std::to_string(i % 97); }
std::string NodeText(int i) { return "value-" + std::to_string(i); }

// A root with 100 children of 99 children each: 10,000 named nodes.
TreeNodeTag* BigTree() {
    // made starts at 1 for the root. Each outer pass adds one child and up to 99 leaves, so it
    // normally advances by 100: 1, 101, 201 and so on. The hundredth pass starts at 9901 and stops
    // after 98 leaves, when made reaches kNodes.
    TreeNodeTag* root = TreeNode_Create_From_Name(const_cast<char*>("root"), nullptr, nullptr);
    int made = 1;
    while (made < kNodes) {
        std::string n = NodeName(made), t = NodeText(made);
        TreeNodeTag* mid = TreeNode_AddChild_From_Name(root, n.data(), t.data(), const_cast<char*>("k=\"v\""));
        made++;
        for (int j = 0; j < 99 && made < kNodes; j++, made++) {
            std::string cn = NodeName(made), ct = NodeText(made);
            TreeNode_AddChild_From_Name(mid, cn.data(), ct.data(), nullptr);
        }
    }
    return root;
}

void WriteTree(benchmark::State& state) {
    // The tree is built once, outside the timing, and only read by the loop. Each pass returns a
    // new string that has to be freed.
    TreeNodeTag* root = BigTree();
    size_t bytes = 0;
    for (auto _ : state) {
        char* out = TreeNode_GetStream(root, OutputSubNode);
        // The length scan is inside the timed loop. Only the last value is used, which is enough
        // because the tree does not change between passes.
        bytes = std::strlen(out);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    TreeNode_Destroy(root);
}
BENCHMARK(WriteTree)->Unit(benchmark::kMicrosecond);

// Baseline: the same elements written by one snprintf pass into a buffer sized once.
void WriteTreeBaseline(benchmark::State& state) {
    std::vector<std::string> names, texts;
    for (int i = 0; i < kNodes; i++) {
        names.push_back(NodeName(i));
        texts.push_back(NodeText(i));
    }
    // The longest element, such as node 96 k="v" with a four-digit value, takes 33 characters, so
    // 64 per node leaves room. This matters because snprintf returns the length it wanted to
    // write: after a truncation, d would move past end.
    std::vector<char> out(64 * kNodes);
    size_t bytes = 0;
    for (auto _ : state) {
        char* d = out.data();
        char* end = d + out.size();
        for (int i = 0; i < kNodes; i++)
            d += std::snprintf(d, static_cast<size_t>(end - d), "<%s k=\"v\">%s</%s>", names[i].c_str(),
                               texts[i].c_str(), names[i].c_str());
        bytes = static_cast<size_t>(d - out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(WriteTreeBaseline)->Unit(benchmark::kMicrosecond);

// Appends whole orders until the text reaches 1,048,576 bytes, so the result runs over by less
// than one order plus the closing tag. The entity in each note gives the parser something to
// decode besides plain text.
std::string BigDocument() {
    std::string s = "<book>";
    int i = 0;
    while (s.size() < (1u << 20)) {
        s += "<order id=\"" + std::to_string(i) + "\"><qty>" + std::to_string(i * 7) + "</qty><price>1" +
             std::to_string(i % 1000) + ".25</price><note>plain text &amp; more</note></order>\n";
        i++;
    }
    return s + "</book>";
}

void ParseTree(benchmark::State& state) {
    std::string doc = BigDocument();
    for (auto _ : state) {
        // The document is built once and parsed again on each pass; only the tree is new.
        TreeNodeTag* root = TreeNode_Create_From_XML(doc.data(), doc.size());
        benchmark::DoNotOptimize(root);
        // Freeing the tree is not parsing: the baseline builds nothing to free.
        state.PauseTiming();
        TreeNode_Destroy(root);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(ParseTree)->Unit(benchmark::kMillisecond);

// Baseline: expat over the same document with empty handlers.
void ParseBaseline(benchmark::State& state) {
    std::string doc = BigDocument();
    for (auto _ : state) {
        // An expat parser takes one document and cannot go on after the final buffer without a
        // reset, so creating and freeing it belongs to each pass.
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetElementHandler(p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
        // The closing 1 marks this buffer as the last, so the whole document is parsed in a single
        // call. At about 1 MB its size fits the int parameter.
        benchmark::DoNotOptimize(XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1));
        XML_ParserFree(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(ParseBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
