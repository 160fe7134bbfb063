// The XML tree class: nodes, children, attributes and the three written forms.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LVersion.h"
#include "T2XCore.h"
#include "T2XSwitches.h"
#include "e2xml.h"

namespace tree2xml {

namespace sw {
std::atomic<int> escapedata{0};
}

namespace {

using t2xcore::CopyText;

// The list stores pointers to nodes, not nodes, so an element's data is dereferenced once more.
// Null means that the element has no data or holds a null pointer.
TreeNode* Child(DTLPtr e) {
    TreeNode** p = static_cast<TreeNode**>(DTGetElemList(e, nullptr));
    return p != nullptr ? *p : nullptr;
}

// The escaping visitor of AddChildXMLEscaped: texts of childless nodes reached through
// text-less ones.
void EscapeLeafTexts(TreeNode* node, void* data) {
    char* text = static_cast<char*>(node->GetClassImage());
    if (text == nullptr || text[0] == '\0') {
        // A node without text passes the visit on to its children; one with text ends the descent,
        // so nothing below it is visited.
        node->EnumChilds(EscapeLeafTexts, data);
        return;
    }
    char* escaped = nullptr;
    escapeData(text, &escaped, static_cast<int>(std::strlen(text)));
    // SetClassImage refuses a node that has children, so mixed content stays as parsed. For a node
    // with text x and a child b, the call returns 2, x is kept and b is not visited. The node
    // takes a copy, which is why escaped is freed below in either case.
    if (escaped != nullptr) node->SetClassImage(escaped);
    std::free(escaped);
}

}  // namespace

TreeNode::TreeNode()
    : mLNodes(nullptr), m_pParser(nullptr), m_First(0), mClassId(0), mClassImage(nullptr), mSize(0), mName(nullptr),
      mAttr(nullptr), mSk(nullptr), mObj(nullptr), mLChild(nullptr), mLChildLast(nullptr), mLAttr(nullptr),
      mHAttr(nullptr), mDepth(0) {
    static char banner[] = LV_BANNER("LIB", "TREE2XML", 2, 1, 9, 2, "06/04/2021");
    LVRegister(banner);
}

// An unknown class leaves the node without class, name and image; Write then gives it no tags and
// writes just its children. Sk and the class found are kept as plain pointers and have to outlive
// the node.
TreeNode::TreeNode(SkeletonPtr Sk, unsigned long ClassId, void* ClassImage)
    : mLNodes(nullptr), m_pParser(nullptr), m_First(0), mClassId(0), mClassImage(nullptr), mSize(0), mName(nullptr),
      mAttr(nullptr), mSk(nullptr), mObj(nullptr), mLChild(nullptr), mLChildLast(nullptr), mLAttr(nullptr),
      mHAttr(nullptr), mDepth(0) {
    ObjPtr obj = SKFindObj(Sk, nullptr, static_cast<long>(ClassId));
    if (obj == nullptr) return;
    mSk = Sk;
    mObj = obj;
    mClassId = ClassId;
    mClassImage = t2xcore::CopyImage(obj, ClassImage);
}

// The three strings are copied, so the caller keeps its own and may free them as soon as this
// returns.
TreeNode::TreeNode(char* Name, char* msg, char* attr)
    : mLNodes(nullptr), m_pParser(nullptr), m_First(0), mClassId(0), mClassImage(CopyText(msg)), mSize(0),
      mName(CopyText(Name)), mAttr(CopyText(attr)), mSk(nullptr), mObj(nullptr), mLChild(nullptr),
      mLChildLast(nullptr), mLAttr(nullptr), mHAttr(nullptr), mDepth(0) {}

namespace {
// Frees the two strings but not the record, whose storage belongs to the list element.
void FreeAttrRec(void* data) {
    AttrRec* a = static_cast<AttrRec*>(data);
    std::free(a->Name);
    std::free(a->Value);
}
}  // namespace

// Frees the whole subtree, as DisposeProc deletes each child and so runs this destructor again one
// level down. With a hash present, the attribute strings are shared between list and hash, and the
// order of steps below makes sure each is freed once.
TreeNode::~TreeNode() {
    std::free(mClassImage);
    std::free(mName);
    std::free(mAttr);
    DTDelList(&mLChild, DisposeProc);
    mLChildLast = nullptr;
    if (mHAttr != nullptr) {
        // A name that differs from an earlier one only in case was refused by the hash: its
        // strings live in the list alone.
        for (DTLPtr e = mLAttr; e != nullptr; e = DTGetNextList(e)) {
            AttrRec* a = static_cast<AttrRec*>(DTGetElemList(e, nullptr));
            // Compares pointers, not texts: the hash returns the very Value pointer it was given,
            // so a different result means this record was refused. It has to run while the hash
            // and its strings still exist.
            if (a != nullptr && DTHashFind(mHAttr, a->Name) != a->Value) FreeAttrRec(a);
        }
        // The callback deletes entries while the enumeration runs, hence the enumeration variant
        // made for that.
        DTHashEnumSafe(mHAttr, HashEnumToKillInstSeries, nullptr);
        DTHashDestroy(mHAttr);
        mHAttr = nullptr;
        // The strings are gone by now, through the loop or the hash, so the list is dropped
        // without a callback; FreeAttrRec here would free them twice.
        DTDelList(&mLAttr, nullptr);
    } else {
        DTDelList(&mLAttr, FreeAttrRec);
    }
    DTDelList(&mLNodes, nullptr);
}

// Takes ownership in every case: if the list cannot grow, the child is deleted before the
// exception leaves, so callers have nothing to clean up. Inserting at mLChildLast keeps the
// children in the order they were added without walking the list.
TreeNode& TreeNode::Adopt(TreeNode* child) {
    DTLPtr e = DTInsList(&mLChild, mLChildLast, &child, sizeof child, 0);
    if (e == nullptr) {
        delete child;
        throw std::bad_alloc();
    }
    mLChildLast = e;
    return *child;
}

TreeNode& TreeNode::AddChild(SkeletonPtr Sk, unsigned long ClassId, void* ClassImage) {
    return Adopt(new TreeNode(Sk, ClassId, ClassImage));
}

TreeNode& TreeNode::AddChild(char* Name, char* msg, char* attr) { return Adopt(new TreeNode(Name, msg, attr)); }

// 32 bytes are enough: the longest 64-bit value, -9223372036854775808, takes 20 characters and the
// terminator.
TreeNode& TreeNode::AddChildExt(char* Name, long n) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld", n);
    return Adopt(new TreeNode(Name, text, nullptr));
}

// The escaped text is a temporary: the constructor copies it, so it is freed before the node is
// adopted. A null msg has nothing to escape and goes the plain way.
TreeNode& TreeNode::AddChildEscaped(char* Name, char* msg, char* attr) {
    if (msg == nullptr) return AddChild(Name, msg, attr);
    char* escaped = nullptr;
    escapeData(msg, &escaped, static_cast<int>(std::strlen(msg)));
    TreeNode* node = new TreeNode(Name, escaped, attr);
    std::free(escaped);
    return Adopt(node);
}

// The node passes to this tree and is later destroyed with delete, so it must come from new and
// must not already be the child of another node.
void TreeNode::AddChild(TreeNode* node) {
    if (node != nullptr) Adopt(node);
}

// The parser has already turned entity references into plain characters, so the texts are escaped
// again after the parse. The visit starts at the children of the new node; its own text is left as
// it is.
TreeNode& TreeNode::AddChildXMLEscaped(const char* XMLStream, unsigned long XMLStreamLen) {
    TreeNode& child = AddChild(XMLStream, XMLStreamLen);
    child.EnumChilds(EscapeLeafTexts, nullptr);
    return child;
}

// Modes other than OutputSubNode give null. The caller owns the result and releases it with free.
// BeginDocument has to come first, because it sets the buffer, length and index that are
// uninitialized until then.
char* TreeNode::GetStream(OutputEnum modeOutput) {
    if (modeOutput != OutputSubNode) return nullptr;
    char* buff;
    int blen, idx;
    t2xcore::BeginDocument(&buff, &blen, &idx);
    GetStreamSubNode(&buff, &blen, &idx);
    if (!t2xcore::EndDocument(&buff, &idx)) {
        std::free(buff);
        return nullptr;
    }
    return buff;
}

char* TreeNode::GetStreamExt(MyScanProcPtr ScanFunc, int slash_n) {
    if (ScanFunc == nullptr) return nullptr;
    char* buff;
    int blen, idx;
    t2xcore::BeginDocument(&buff, &blen, &idx);
    GetStreamWithProc(&buff, &blen, &idx, ScanFunc, slash_n);
    // With slash_n set, a failed EndDocument does not discard the buffer; the text is returned
    // with a closing line feed. Without it the failure gives null, as in GetStream.
    if (!t2xcore::EndDocument(&buff, &idx) && slash_n == 0) {
        std::free(buff);
        return nullptr;
    }
    if (slash_n != 0) t2xcore::Append(2, &buff, &blen, &idx, "%s", "\n");
    return buff;
}

void* TreeNode::GetClassImage() { return mClassImage; }

// Returns 0 when the text is stored, 2 when the node has children and is left unchanged, and 1
// when there is no copy. The old image is freed before Value is copied, so Value must not point
// into it.
int TreeNode::SetClassImage(char* Value) {
    if (mLChild != nullptr) return 2;
    std::free(mClassImage);
    mClassImage = CopyText(Value);
    return mClassImage != nullptr ? 0 : 1;
}

char* TreeNode::GetName() { return mName; }

long TreeNode::GetNumChild() { return static_cast<long>(DTGetNumElems(mLChild)); }

// The copy is made before the old string is freed, so a failed allocation keeps the old
// attributes. Null or empty input is ignored and therefore cannot clear them.
void TreeNode::setAttr(char* attr) {
    if (attr == nullptr || attr[0] == '\0') return;
    char* copy = CopyText(attr);
    if (copy == nullptr) return;
    std::free(mAttr);
    mAttr = copy;
}

DTLPtr TreeNode::getLAttr() { return mLAttr; }

// The result still belongs to the node and is valid until the node is destroyed. Null also comes
// back when the attributes were not kept in a hash.
char* TreeNode::AttrHashGetValue(char* key) {
    if (mHAttr == nullptr || key == nullptr) return nullptr;
    return static_cast<char*>(DTHashFind(mHAttr, key));
}

void TreeNode::GetStreamFlat(char** buff, int* blen, int* idx) {
    if (buff == nullptr || blen == nullptr || idx == nullptr) return;
    Write(buff, blen, idx, static_cast<int>(t2xcore::Form::Flat), nullptr, 0);
}

void TreeNode::GetStreamSubNode(char** buff, int* blen, int* idx) {
    if (buff == nullptr || blen == nullptr || idx == nullptr) return;
    Write(buff, blen, idx, static_cast<int>(t2xcore::Form::SubNode), nullptr, 0);
}

void TreeNode::GetStreamWithProc(char** buff, int* blen, int* idx, MyScanProcPtr ScanFunc, int slash_n) {
    // Without a procedure the entity nodes have no field text; the elements are still written.
    if (buff == nullptr || blen == nullptr || idx == nullptr) return;
    Write(buff, blen, idx, static_cast<int>(t2xcore::Form::WithProc), ScanFunc, slash_n);
}

// Writes one node and its subtree: opening tag with fields or text, then the children by
// recursion, then the closing tag. An entity node takes its tag from the class name, a named node
// from mName; a node with neither adds no tags, but its children are still written.
void TreeNode::Write(char** b, int* bl, int* ix, int formCode, MyScanProcPtr proc, int slash_n) {
    using t2xcore::Form;
    Form form = static_cast<Form>(formCode);
    if (mObj != nullptr) {
        const char* cls = mObj->ObjName != nullptr ? mObj->ObjName : "";
        t2xcore::EntityOpen(b, bl, ix, form, cls);
        // The flat form writes fields as attributes, the sub-node form as elements, and the third
        // form leaves them to the caller's procedure, which may be null.
        MyScanProcPtr f = form == Form::Flat ? ScanProc : form == Form::SubNode ? ScanProcExt : proc;
        if (f != nullptr) {
            // Fresh zeroed data for each entity node, so its field text does not continue that of
            // an earlier one. The scan buffer is freed after EntityFields has used the text.
            MyPrivData pd{};
            t2xcore::EntityFields(b, bl, ix, form, EntityText(&pd, mSk, mObj, mClassImage, f));
            std::free(pd.ScanStr);
        }
    } else if (mName != nullptr) {
        const char* text = static_cast<const char*>(mClassImage);
        char* escaped = nullptr;
        // Escapes a temporary copy at write time, so the stored text is unchanged and a second
        // write does not escape twice. If no escaped text comes back, the stored one is written.
        if (form == Form::SubNode && sw::escapedata.load(std::memory_order_relaxed) != 0 && text != nullptr) {
            escapeData(const_cast<char*>(text), &escaped, static_cast<int>(std::strlen(text)));
            if (escaped != nullptr) text = escaped;
        }
        bool lead = form == Form::WithProc && slash_n != 0 && *b != nullptr;
        if (GetNewManageAttr() == 0) {
            t2xcore::StartTag(b, bl, ix, lead, mName, mAttr, text);
        } else if (mLAttr == nullptr) {
            t2xcore::StartTag(b, bl, ix, lead, mName, nullptr, text);
        } else {
            // The 8 covers the fixed characters around the name: line feed, bracket, space and
            // terminator make 4.
            int hint = t2xcore::Hint(std::strlen(mName) + 8);
            if (lead)
                t2xcore::Append(hint, b, bl, ix, "%c<%s ", '\n', mName);
            else
                t2xcore::Append(hint, b, bl, ix, "<%s ", mName);
            // The list holds the newest attribute first: document order is from its last element,
            // as every form but the with-procedure form without a line feed writes it.
            bool newestFirst = form == Form::WithProc && !lead;
            for (DTLPtr e = newestFirst ? mLAttr : DTGetLastElem(mLAttr); e != nullptr;
                 e = newestFirst ? DTGetNextList(e) : DTGetPrevList(e)) {
                AttrRec* a = static_cast<AttrRec*>(DTGetElemList(e, nullptr));
                if (a == nullptr) continue;
                const char* name = a->Name != nullptr ? a->Name : "";
                const t2xcore::DocumentText value(a->Value);
                t2xcore::Append(t2xcore::Hint(std::strlen(name) + std::strlen(value.get()) + 8), b, bl, ix,
                                "%s=\"%s\" ", name, value.get());
            }
            // Ends the start tag, which the code above left open for the attributes; it is needed
            // even when the list yielded none.
            const t2xcore::DocumentText body(text);
            t2xcore::Append(t2xcore::Hint(std::strlen(body.get()) + 8), b, bl, ix, ">%s", body.get());
        }
        std::free(escaped);
    }
    // Children follow the node's whole text. The parser gathers all text of an element into one
    // image, so text that stood after a child in the source is written before that child.
    for (DTLPtr e = mLChild; e != nullptr; e = DTGetNextList(e)) {
        TreeNode* c = Child(e);
        if (c != nullptr) c->Write(b, bl, ix, formCode, proc, slash_n);
    }
    if (mObj != nullptr)
        t2xcore::EndTag(b, bl, ix, form, true, mObj->ObjName != nullptr ? mObj->ObjName : "", slash_n);
    else if (mName != nullptr)
        t2xcore::EndTag(b, bl, ix, form, false, mName, slash_n);
}

void T2X_SetEscapeData(int onoff) { sw::escapedata.store(onoff, std::memory_order_relaxed); }

// DTHashDel still needs the key to find the entry, so the key is freed last. The value can go
// first, as the deletion does not use it here.
int HashEnumToKillInstSeries(DTHashPtr h, char* key, void* data, void*) {
    std::free(data);
    DTHashDel(h, key);
    std::free(key);
    return 0;
}

}  // namespace tree2xml
