// XML text to a C tree (expat, one parser and stack per call) and a tree back into an entity.
#include <expat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "T2XCore.h"
#include "Tree2XmlC.h"

namespace {

// One parse: the root at stack[0], open elements above it. Elements are attached to their parent
// only when they close, so whatever is still open when the parse stops is freed here.
struct Parse {
    XML_Parser parser;
    const char* doc;
    unsigned long docLen;
    // A document declared in ISO-8859-1 keeps its texts and names in ISO-8859-1, as written: the
    // parser hands them over in UTF-8. A character that ISO-8859-1 lacks (a reference) becomes a
    // question mark, not a byte that stands for another one or ends the text.
    bool latin1;
    TreeNodeTag* stack[t2xcore::kMaxDepth + 1];
    int top;
    bool first;
};

constexpr char kBeyondLatin1 = '?';

void XMLCALL TreeNode__decl(void* ud, const XML_Char*, const XML_Char* encoding, int) {
    static_cast<Parse*>(ud)->latin1 = t2xcore::IsLatin1Encoding(encoding);
}

// A name as the tree keeps it: a copy, in the document's own encoding.
char* NameOf(const Parse* st, const XML_Char* name) {
    char* copy = t2xcore::CopyText(name);
    if (st->latin1) t2xcore::Utf8ToLatin1InPlace(copy, kBeyondLatin1);
    return copy;
}

void XMLCALL TreeNode__start(void* ud, const XML_Char* name, const XML_Char** atts) {
    Parse* st = static_cast<Parse*>(ud);
    if (st->top < 0) return;
    if (st->first) {
        TreeNodeTag* root = st->stack[0];
        std::free(root->mName);
        root->mName = NameOf(st, name);
        st->first = false;
        return;
    }
    if (st->top + 1 >= t2xcore::kMaxDepth) {
        XML_StopParser(st->parser, XML_FALSE);
        return;
    }
    TreeNodeTag* n = static_cast<TreeNodeTag*>(std::calloc(1, sizeof(TreeNodeTag)));
    if (n == nullptr) {
        XML_StopParser(st->parser, XML_FALSE);
        return;
    }
    n->mName = NameOf(st, name);
    if (atts != nullptr) n->mAttr = NameOf(st, atts[0]);
    st->stack[++st->top] = n;
}

void XMLCALL TreeNode__datahandler(void* ud, const XML_Char* s, int len) {
    Parse* st = static_cast<Parse*>(ud);
    if (st->top < 0 || len <= 0) return;
    // expat hands every line feed of the content over alone: those never join a text, unless
    // the document wrote it as a reference.
    if (t2xcore::IsLayoutChunk(st->parser, st->doc, st->docLen, s, len)) return;
    TreeNodeTag* n = st->stack[st->top];
    char* text = static_cast<char*>(n->mClassImage);
    char* place = t2xcore::GrowText(&text, &n->mSize, static_cast<size_t>(len));
    if (place == nullptr) {
        XML_StopParser(st->parser, XML_FALSE);
        return;
    }
    int written = len;
    if (st->latin1)
        written = t2xcore::Utf8ToLatin1(s, len, place, len, kBeyondLatin1);
    else
        std::memcpy(place, s, static_cast<size_t>(len));
    n->mClassImage = text;
    n->mSize += static_cast<unsigned long>(written);
    text[n->mSize - 1] = '\0';
}

void XMLCALL TreeNode__end(void* ud, const XML_Char*) {
    Parse* st = static_cast<Parse*>(ud);
    if (st->top < 0) return;
    TreeNodeTag* n = st->stack[st->top--];
    if (st->top < 0) return;
    TreeNodeTag* parent = st->stack[st->top];
    DTLPtr e = DTInsList(&parent->mLChild, parent->mLChildLast, &n, sizeof n, 0);
    if (e == nullptr) {
        TreeNode_Destroy(n);
        XML_StopParser(st->parser, XML_FALSE);
        return;
    }
    parent->mLChildLast = e;
}

TreeNodeTag* ParseInto(TreeNodeTag* root, const char* XMLStream, unsigned long XMLStreamLen) {
    if (XMLStream == nullptr || XMLStreamLen > static_cast<unsigned long>(INT_MAX)) return root;
    Parse st;
    st.parser = XML_ParserCreate(nullptr);
    if (st.parser == nullptr) return root;
    st.doc = XMLStream;
    st.docLen = XMLStreamLen;
    st.latin1 = false;
    st.stack[0] = root;
    st.top = 0;
    st.first = true;
    XML_SetUserData(st.parser, &st);
    XML_SetXmlDeclHandler(st.parser, TreeNode__decl);
    XML_SetElementHandler(st.parser, TreeNode__start, TreeNode__end);
    XML_SetCharacterDataHandler(st.parser, TreeNode__datahandler);
    XML_Parse(st.parser, XMLStream, static_cast<int>(XMLStreamLen), 1);
    for (; st.top > 0; st.top--) TreeNode_Destroy(st.stack[st.top]);
    XML_ParserFree(st.parser);
    return root;
}

TreeNodeTag* Child(DTLPtr e) {
    TreeNodeTag** p = static_cast<TreeNodeTag**>(DTGetElemList(e, nullptr));
    return p != nullptr ? *p : nullptr;
}

int FillIn(TreeNodeTag* node, SkeletonPtr SK, ObjPtr obj, char* buff, unsigned long limit, int depth);

// Fills the fields of obj at buff, which holds limit bytes, from the children of node.
void FillChildren(TreeNodeTag* node, SkeletonPtr SK, ObjPtr obj, char* buff, unsigned long limit, int depth) {
    // A bag keeps its members where its own area says, and an enumeration has no fields to fill.
    if (obj->Type != StructType && obj->Type != UnionType) return;
    for (DTLPtr e = node->mLChild; e != nullptr; e = DTGetNextList(e)) {
        TreeNodeTag* c = Child(e);
        if (c != nullptr) FillIn(c, SK, obj, buff, limit, depth);
    }
}

PrimitiveType ReadAs(PrimitiveType t) { return t == TypeLDATE ? TypeULONG : t; }

int FillIn(TreeNodeTag* node, SkeletonPtr SK, ObjPtr obj, char* buff, unsigned long limit, int depth) {
    if (node->mName == nullptr || obj == nullptr) return -1;
    const FieldDesc* f = t2xcore::FieldByName(obj, node->mName);
    if (f == nullptr) return -1;
    if (!t2xcore::FieldFits(*f, limit)) return 0;
    char* text = static_cast<char*>(node->mClassImage);
    unsigned long textSize = t2xcore::NodeTextSize(text);
    if (f->PType != TypeNONE) {
        CopyXML2Field(text, textSize, const_cast<FieldPtr>(f), buff, obj);
        return 0;
    }
    // The nested class is the one the field names, found by name: nested structures often have
    // no identifier of their own, and the class that answers for identifier 0 is another one.
    ObjPtr cls = f->FieldType != nullptr ? SKFindObj(SK, f->FieldType, 0) : nullptr;
    if (cls == nullptr) return 0;
    if (cls->Type == EnumType) {
        CopyXML2Field(text, textSize, const_cast<FieldPtr>(f), buff, cls);
        return 0;
    }
    unsigned long n = f->NumElems == 0 ? 1 : f->NumElems;
    if (depth < t2xcore::kMaxDepth) FillChildren(node, SK, cls, buff + f->Offset, f->Len / n, depth + 1);
    return 0;
}

}  // namespace

extern "C" {

TreeNodeTag* TreeNode_Create_From_XML(const char* XMLStream, unsigned long XMLStreamLen) {
    TreeNodeTag* root = static_cast<TreeNodeTag*>(std::calloc(1, sizeof(TreeNodeTag)));
    if (root == nullptr) return nullptr;
    return ParseInto(root, XMLStream, XMLStreamLen);
}

TreeNodeTag* TreeNode_AddChild(TreeNodeTag* treeNode, const char* XMLStream, unsigned long XMLStreamLen) {
    if (treeNode == nullptr) return nullptr;
    TreeNodeTag* child = TreeNode_Create_From_XML(XMLStream, XMLStreamLen);
    if (child == nullptr) return nullptr;
    DTLPtr e = DTInsList(&treeNode->mLChild, treeNode->mLChildLast, &child, sizeof child, 0);
    if (e == nullptr) {
        TreeNode_Destroy(child);
        return nullptr;
    }
    treeNode->mLChildLast = e;
    return child;
}

TreeNodeTag* TreeNode_SearchChildByName(TreeNodeTag* treeNode, char* Name) {
    if (treeNode == nullptr || Name == nullptr) return nullptr;
    if (treeNode->mName != nullptr && std::strcmp(treeNode->mName, Name) == 0) return treeNode;
    for (DTLPtr e = treeNode->mLChild; e != nullptr; e = DTGetNextList(e)) {
        TreeNodeTag* found = TreeNode_SearchChildByName(Child(e), Name);
        if (found != nullptr) return found;
    }
    return nullptr;
}

void TreeNode_EnumChilds(TreeNodeTag* treeNode, NodeEnumProc enumProc, void* data) {
    if (treeNode == nullptr || enumProc == nullptr) return;
    for (DTLPtr e = treeNode->mLChild; e != nullptr;) {
        DTLPtr next = DTGetNextList(e);
        TreeNodeTag* c = Child(e);
        if (c != nullptr) enumProc(c, data);
        e = next;
    }
}

void TreeNode_DelChild(TreeNodeTag* treeNode, TreeNodeTag* pChild) {
    if (treeNode == nullptr || pChild == nullptr) return;
    for (DTLPtr e = treeNode->mLChild; e != nullptr;) {
        DTLPtr next = DTGetNextList(e);
        if (Child(e) == pChild) {
            if (e == treeNode->mLChildLast) treeNode->mLChildLast = DTGetPrevList(e);
            DTDelElemList(&treeNode->mLChild, e, DisposeProc);
            return;
        }
        e = next;
    }
}

void DisposeProc(void* Data) {
    if (Data != nullptr) TreeNode_Destroy(*static_cast<TreeNodeTag**>(Data));
}

int TreeNode_GetEntity(TreeNodeTag* treeNode, SkeletonPtr pSK, unsigned long ClassID, char* buff) {
    if (treeNode == nullptr || buff == nullptr) return 0;
    ObjPtr obj = SKFindObj(pSK, nullptr, static_cast<long>(ClassID));
    if (obj == nullptr || treeNode->mLChild == nullptr) return 0;
    FillChildren(treeNode, pSK, obj, buff, obj->ObjSize, 0);
    return 0;
}

int TreeNode_FillField(TreeNodeTag* treeNode, SkeletonPtr pSK, ObjPtr pObjPtr, char* buff) {
    if (treeNode == nullptr || pObjPtr == nullptr || buff == nullptr) return -1;
    return FillIn(treeNode, pSK, pObjPtr, buff, pObjPtr->ObjSize, 0);
}

void CopyXML2Field(char* XMLField, unsigned long XMLField_Len, FieldPtr pField, char* buff, ObjPtr pObjPtr) {
    if (pField == nullptr || buff == nullptr) return;
    // No array support here: a number or enumeration value goes into the first element alone.
    t2xcore::ConvertText(buff + pField->Offset, t2xcore::ValueRoom(*pField), XMLField, XMLField_Len,
                         ReadAs(pField->PType), pObjPtr);
}

}  // extern "C"
