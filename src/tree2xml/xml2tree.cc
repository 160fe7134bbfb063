// XML text into the tree class (a parser and an open-element stack per object), searching and
// removing children, and the element-by-element entity fill.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "T2XCore.h"
#include "T2XSwitches.h"
#include "Tree2Xml.h"

namespace tree2xml {

namespace sw {
std::atomic<int> newmanageattr{0};
std::atomic<int> managehshattr{0};
std::atomic<int> skipnewline{0};
std::atomic<int> outputlatin1{0};
std::atomic<int> datetimeaslong{0};
}  // namespace sw

namespace {

// The input encoding name handed to every new parser. A host may set it while other threads parse:
// the lock keeps a parser from reading a name that is being freed.
std::mutex encodingLock;
// Null lets expat take the encoding from the document itself. Read and replaced under
// encodingLock.
char* privinputencoding = nullptr;

XML_Parser NewParser() {
    std::lock_guard<std::mutex> hold(encodingLock);
    // expat keeps its own copy of the name.
    return XML_ParserCreate(privinputencoding);
}

// Relaxed order is enough, because each switch is a number on its own and guards no other data.
int Get(const std::atomic<int>& s) { return s.load(std::memory_order_relaxed); }

TreeNode* Child(DTLPtr e) {
    TreeNode** p = static_cast<TreeNode**>(DTGetElemList(e, nullptr));
    return p != nullptr ? *p : nullptr;
}

// The copy comes from malloc and is released with free. Null input and a failed allocation both
// give null, so a caller that cares has to check.
char* Dup(const char* s) {
    if (s == nullptr) return nullptr;
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p != nullptr) std::memcpy(p, s, n);
    return p;
}

// What the handlers of one parse see: the object under construction and the text it parses.
struct ParseContext {
    // Lives on the stack of Parse, so the handlers may use it just while XML_Parse runs. The
    // document's start and length are kept for the layout test in _datahandler.
    TreeNode* master;
    const char* doc;
    unsigned long len;
};

// DTAddList puts new entries at the head, so the list's first element is the innermost open
// element. An empty stack gives null.
TreeNode* Top(DTLPtr stack) {
    TreeNode** p = static_cast<TreeNode**>(DTGetElemList(stack, nullptr));
    return p != nullptr ? *p : nullptr;
}

}  // namespace

TreeNode::TreeNode(const char* XMLStream, unsigned long XMLStreamLen)
    : mLNodes(nullptr), m_pParser(nullptr), m_First(0), mClassId(0), mClassImage(nullptr), mSize(0), mName(nullptr),
      mAttr(nullptr), mSk(nullptr), mObj(nullptr), mLChild(nullptr), mLChildLast(nullptr), mLAttr(nullptr),
      mHAttr(nullptr), mDepth(0) {
    Parse(XMLStream, XMLStreamLen, nullptr);
}

TreeNode::TreeNode(const char* XMLStream, unsigned long XMLStreamLen, X2TErrStructRec* errinfo)
    : mLNodes(nullptr), m_pParser(nullptr), m_First(0), mClassId(0), mClassImage(nullptr), mSize(0), mName(nullptr),
      mAttr(nullptr), mSk(nullptr), mObj(nullptr), mLChild(nullptr), mLChildLast(nullptr), mLAttr(nullptr),
      mHAttr(nullptr), mDepth(0) {
    Parse(XMLStream, XMLStreamLen, errinfo);
}

// Runs the whole text through expat in one call, with this object as the root. _start pushes a
// node for each element, _datahandler adds text to the top one, and _end pops it and hangs it on
// its parent. After an error the tree keeps what was finished: if b is closed and its sibling c
// still open, b stays under the root and c is deleted. errMsg is a malloc copy for the caller to
// free.
void TreeNode::Parse(const char* XMLStream, unsigned long XMLStreamLen, X2TErrStructRec* errinfo) {
    if (errinfo != nullptr) *errinfo = X2TErrStructRec{0, nullptr, 0, 0};
    // A text longer than the parser can be handed gives an empty root.
    if (XMLStream == nullptr || XMLStreamLen > static_cast<unsigned long>(INT_MAX)) return;
    m_pParser = NewParser();
    if (m_pParser == nullptr) return;
    TreeNode* self = this;
    // The list copies the pointer, not the node. The root lies at the bottom of the stack so that
    // first-level elements find it as their parent.
    if (DTAddList(&mLNodes, &self, sizeof self, 0) == nullptr) {
        XML_ParserFree(m_pParser);
        m_pParser = nullptr;
        return;
    }
    // Counts the entries on the stack, the root included, and has to change with each push and
    // pop.
    mDepth = 1;
    ParseContext ctx{this, XMLStream, XMLStreamLen};
    XML_SetUserData(m_pParser, &ctx);
    XML_SetElementHandler(m_pParser, _start, _end);
    XML_SetCharacterDataHandler(m_pParser, _datahandler);
    m_First = 1;
    // The last argument marks the text as complete, so elements left open count as an error. A
    // handler that calls XML_StopParser also makes this return XML_STATUS_ERROR, so running out of
    // memory or exceeding the depth limit reaches errinfo too.
    if (XML_Parse(m_pParser, XMLStream, static_cast<int>(XMLStreamLen), 1) == XML_STATUS_ERROR && errinfo != nullptr) {
        XML_Error code = XML_GetErrorCode(m_pParser);
        errinfo->errNum = static_cast<long>(code);
        errinfo->errMsg = Dup(XML_ErrorString(code));
        errinfo->row = static_cast<long>(XML_GetCurrentLineNumber(m_pParser));
        errinfo->col = static_cast<long>(XML_GetCurrentColumnNumber(m_pParser));
    }
    // Elements still open are attached to nothing: they go with the stack.
    while (mLNodes != nullptr) {
        TreeNode* n = Top(mLNodes);
        // After a parse error the root may still be on the stack, but it belongs to whoever built
        // it. After a full parse _end has emptied the stack and the loop does nothing.
        if (n != this) delete n;
        DTDelElemList(&mLNodes, mLNodes, nullptr);
    }
    mDepth = 0;
    XML_ParserFree(m_pParser);
    m_pParser = nullptr;
}

// expat passes names and values alternately, closed by a null, hence the step of two. Each pair is
// copied, as the parser's strings do not outlive the handler call.
void TreeNode::RecordAttributes(const XML_Char** atts) {
    if (atts == nullptr) return;
    for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
        AttrRec rec{Dup(atts[i]), nullptr};
        // List mode keeps the value in UTF-8 even when the Latin-1 switch is on; the conversion
        // applies to the hash mode below.
        if (Get(sw::newmanageattr) != 0) {
            rec.Value = Dup(atts[i + 1]);
        } else if (Get(sw::outputlatin1) != 0) {
            rec.Value = UTF8ToISO_8859_1(atts[i + 1], static_cast<int>(std::strlen(atts[i + 1])), nullptr, nullptr);
        } else {
            rec.Value = Dup(atts[i + 1]);
        }
        if (rec.Name == nullptr || rec.Value == nullptr) {
            std::free(rec.Name);
            std::free(rec.Value);
            continue;
        }
        // List and hash share the same two strings. The result is ignored on purpose: a refused
        // record lives in the list alone, and the destructor tells the two cases apart.
        if (Get(sw::newmanageattr) == 0) HashAdd(&mHAttr, rec.Name, rec.Value);
        // The strings are freed here when neither container took them. If the hash holds them,
        // they stay and go with it.
        if (DTAddList(&mLAttr, &rec, sizeof rec, 0) == nullptr && DTHashFind(mHAttr, rec.Name) != rec.Value) {
            std::free(rec.Name);
            std::free(rec.Value);
        }
    }
}

void XMLCALL TreeNode::_start(void* userData, const XML_Char* name, const XML_Char** atts) {
    TreeNode* master = static_cast<ParseContext*>(userData)->master;
    bool record = Get(sw::newmanageattr) != 0 || Get(sw::managehshattr) != 0;
    // The document's first element is the object under construction: it gives its name to the root
    // that Parse has already pushed, so no node is created.
    if (master->m_First != 0) {
        std::free(master->mName);
        master->mName = Dup(name);
        master->m_First = 0;
        if (record) master->RecordAttributes(atts);
        return;
    }
    // With the root counted as 1, at most kMaxDepth elements can be open at once. This also bounds
    // the recursion of Write, the search and the destructor over a parsed tree.
    if (master->mDepth >= t2xcore::kMaxDepth) {
        XML_StopParser(master->m_pParser, XML_FALSE);
        return;
    }
    // atts[0] is the name of the first attribute, or null when the element has none. With
    // recording on, the attributes go into the list instead and this stays null.
    char* firstAttr = !record && atts != nullptr ? const_cast<char*>(atts[0]) : nullptr;
    TreeNode* n = new (std::nothrow) TreeNode(const_cast<char*>(name), nullptr, firstAttr);
    // A node that did not reach the stack would be missed by the cleanup in Parse, so it is
    // deleted here; deleting null is harmless.
    if (n == nullptr || DTAddList(&master->mLNodes, &n, sizeof n, 0) == nullptr) {
        delete n;
        XML_StopParser(master->m_pParser, XML_FALSE);
        return;
    }
    master->mDepth++;
    if (record) n->RecordAttributes(atts);
}

// expat may deliver one text in several pieces, so each piece is appended to the image of the
// innermost open element.
void XMLCALL TreeNode::_datahandler(void* userData, const XML_Char* s, int len) {
    const ParseContext* ctx = static_cast<ParseContext*>(userData);
    TreeNode* master = ctx->master;
    TreeNode* n = Top(master->mLNodes);
    if (n == nullptr || len <= 0) return;
    if (Get(sw::skipnewline) == 0 && t2xcore::IsLayoutChunk(master->m_pParser, ctx->doc, ctx->len, s, len)) return;
    char* text = static_cast<char*>(n->mClassImage);
    // GrowText may move the text, so the pointer it leaves in the local is stored back into the
    // node before anything else happens.
    char* place = t2xcore::GrowText(&text, &n->mSize, static_cast<size_t>(len));
    if (place == nullptr) {
        XML_StopParser(master->m_pParser, XML_FALSE);
        return;
    }
    n->mClassImage = text;
    // Goes in as the room at place and comes back as the bytes produced. In Latin-1 mode an e with
    // acute accent arrives as 2 bytes and leaves 1, so mSize must grow by written, not by len.
    int written = len;
    if (Get(sw::outputlatin1) != 0)
        UTF8ToISO_8859_1(s, len, place, &written);
    else
        std::memcpy(place, s, static_cast<size_t>(len));
    n->mSize += static_cast<unsigned long>(written);
    // mSize counts the terminator: two characters give 3, and the zero goes to index 2.
    text[n->mSize - 1] = '\0';
}

// Pops the finished element first, so that the new top is its parent. For the root no parent is
// left and nothing more happens, as the root belongs to the caller.
void XMLCALL TreeNode::_end(void* userData, const XML_Char*) {
    TreeNode* master = static_cast<ParseContext*>(userData)->master;
    TreeNode* n = Top(master->mLNodes);
    if (n == nullptr) return;
    DTDelElemList(&master->mLNodes, master->mLNodes, nullptr);
    master->mDepth--;
    TreeNode* parent = Top(master->mLNodes);
    if (parent == nullptr) return;
    // Attached when it closes, not when it opens. Siblings close in document order, so appending
    // at the end keeps that order. The node is already off the stack, so on failure it has to be
    // deleted here.
    DTLPtr e = DTInsList(&parent->mLChild, parent->mLChildLast, &n, sizeof n, 0);
    if (e == nullptr) {
        delete n;
        XML_StopParser(master->m_pParser, XML_FALSE);
        return;
    }
    parent->mLChildLast = e;
}

// A text that cannot be parsed still adds a child, holding whatever was built before the error;
// this form gives no error details.
TreeNode& TreeNode::AddChild(const char* XMLStream, unsigned long XMLStreamLen) {
    return Adopt(new TreeNode(XMLStream, XMLStreamLen));
}

// Depth first, starting with the node itself. If a holds b with an inner c, followed by a c of its
// own, searching a for c returns the one inside b; SearchOnlyChildByName returns the second.
TreeNode* TreeNode::SearchChildByName(char* Name) {
    if (Name == nullptr) return nullptr;
    if (mName != nullptr && std::strcmp(mName, Name) == 0) return this;
    for (DTLPtr e = mLChild; e != nullptr; e = DTGetNextList(e)) {
        TreeNode* c = Child(e);
        TreeNode* found = c != nullptr ? c->SearchChildByName(Name) : nullptr;
        if (found != nullptr) return found;
    }
    return nullptr;
}

// Looks at the node itself and its direct children, no deeper.
TreeNode* TreeNode::SearchOnlyChildByName(char* Name) {
    if (Name == nullptr) return nullptr;
    if (mName != nullptr && std::strcmp(mName, Name) == 0) return this;
    for (DTLPtr e = mLChild; e != nullptr; e = DTGetNextList(e)) {
        TreeNode* c = Child(e);
        if (c != nullptr && c->mName != nullptr && std::strcmp(c->mName, Name) == 0) return c;
    }
    return nullptr;
}

// Visits direct children; a visitor that wants the whole tree calls this again itself, as
// EscapeLeafTexts does. The successor is fetched before the call, so the visitor may delete the
// node it is given, but not the one after it.
void TreeNode::EnumChilds(NodeEnumProc enumProc, void* data) {
    if (enumProc == nullptr) return;
    for (DTLPtr e = mLChild; e != nullptr;) {
        DTLPtr next = DTGetNextList(e);
        TreeNode* c = Child(e);
        if (c != nullptr) enumProc(c, data);
        e = next;
    }
}

// Finds the child by address among the direct children and destroys it with its subtree, so pChild
// is invalid afterwards. A node that is no direct child is ignored.
void TreeNode::DelChild(TreeNode* pChild) {
    if (pChild == nullptr) return;
    for (DTLPtr e = mLChild; e != nullptr; e = DTGetNextList(e)) {
        if (Child(e) != pChild) continue;
        // Has to come before the element is removed, while its predecessor can still be read.
        // Removing the sole child leaves null, which is what Adopt needs for an empty list.
        if (e == mLChildLast) mLChildLast = DTGetPrevList(e);
        DTDelElemList(&mLChild, e, DisposeProc);
        return;
    }
}

// Data is the address of the pointer held in the list element, not the node, hence the extra
// dereference.
void DisposeProc(void* Data) {
    if (Data != nullptr) delete *static_cast<TreeNode**>(Data);
}

// ---- entity fill ----

namespace {

void ResetCursor(SubStructPtr c) {
    c->IsSubStructArray = 0;
    c->SubStructArrayIdx = 0;
    c->SubStructName[0] = '\0';
}

// Moves the cursor to the next element of an array. The first call starts a run and notes the
// field name, by which FillIn recognizes that a later child belongs to another field.
void Advance(SubStructPtr c, const char* name) {
    c->SubStructArrayIdx++;
    if (c->IsSubStructArray == 0) {
        c->IsSubStructArray = 1;
        std::strncpy(c->SubStructName, name, sizeof c->SubStructName - 1);
        c->SubStructName[sizeof c->SubStructName - 1] = '\0';
    }
}

// The element a running cursor points at (0 when not running); -1 past the field's elements.
long ElementIndex(SubStructPtr c, unsigned long numElems) {
    // The cursor counts from 1, elements from 0. For a field of 3 elements the counts 1, 2 and 3
    // give 0, 1 and 2, and a fourth child gives -1. A field with 0 elements is treated as having
    // one.
    if (c == nullptr || c->IsSubStructArray == 0) return 0;
    unsigned long n = numElems == 0 ? 1 : numElems;
    long k = c->SubStructArrayIdx - 1;
    return k >= 0 && static_cast<unsigned long>(k) < n ? k : -1;
}

// LDATE and LTIME are read as plain numbers in either mode; the switch adds the other date and
// time types.
PrimitiveType ReadAs(PrimitiveType t) {
    if (Get(sw::datetimeaslong) != 0) {
        switch (t) {
            case TypeDATE: case TypeTIME: case TypeTDATE: case TypeLTIME: case TypeLDATE: case TypeMTIME:
            case TypeDTIME: return TypeULONG;
            default: return t;
        }
    }
    return t == TypeLDATE || t == TypeLTIME ? TypeULONG : t;
}

}  // namespace

void CopyXML2Field(char* XMLField, unsigned long XMLField_Len, FieldPtr pField, char* buff, ObjPtr pObjPtr,
                   SubStructPtr PArray) {
    if (pField == nullptr || buff == nullptr) return;
    unsigned long n = pField->NumElems == 0 ? 1 : pField->NumElems;
    unsigned long size = pField->Len;
    unsigned long place = pField->Offset;
    // A string field is filled as a whole, whatever its element count. For other arrays the length
    // is shared out: with Len 12, 3 elements and Offset 8, the second child has size 4 and k 1 and
    // goes to offset 12.
    if (pField->PType != TypeSTRING && n > 1) {
        size = pField->Len / n;
        long k = ElementIndex(PArray, n);
        if (k < 0) return;  // more same-named children than the field has elements
        place += static_cast<unsigned long>(k) * size;
    }
    if (pField->PType == TypeDECNUM) {
        // The conversion writes 16 bytes whatever the text, so a smaller field is left untouched.
        if (size >= 16) Xml2TreeDN_String2DN(buff + place, XMLField);
        return;
    }
    t2xcore::ConvertText(buff + place, size, XMLField, XMLField_Len, ReadAs(pField->PType), pObjPtr);
}

// Returns -1 when class, buffer, node name or a matching field is missing, and 0 otherwise, even
// if the field was skipped. buff must hold ObjSize bytes, the limit for the fields.
int TreeNode::FillField(SkeletonPtr pSK, ObjPtr pObjPtr, char* buff, SubStructPtr SubStruct, SubStructPtr PArray) {
    if (pObjPtr == nullptr || buff == nullptr) return -1;
    return FillIn(pSK, pObjPtr, buff, pObjPtr->ObjSize, SubStruct, PArray, 0);
}

int TreeNode::FillIn(SkeletonPtr pSK, ObjPtr obj, char* buff, unsigned long limit, SubStructPtr SubStruct,
                     SubStructPtr PArray, int depth) {
    if (mName == nullptr) return -1;
    // A child with another name ends a run. For children x, x, y, x the first two fill elements 0
    // and 1, y resets the cursor, and the last x starts at element 0 again.
    for (SubStructPtr c : {SubStruct, PArray})
        if (c != nullptr && c->IsSubStructArray != 0 && std::strcmp(c->SubStructName, mName) != 0) ResetCursor(c);
    const FieldDesc* f = t2xcore::FieldByName(obj, mName);
    if (f == nullptr) return -1;
    // Checked before anything is written, so a field that reaches beyond the enclosing area is
    // skipped.
    if (!t2xcore::FieldFits(*f, limit)) return 0;
    char* text = static_cast<char*>(mClassImage);
    unsigned long textLen = t2xcore::NodeTextSize(text);
    unsigned long n = f->NumElems == 0 ? 1 : f->NumElems;
    if (f->PType != TypeNONE) {
        // Must come before the copy, which takes the element from the cursor. Without a cursor the
        // copy goes to element 0.
        if (f->PType != TypeSTRING && n > 1 && PArray != nullptr) Advance(PArray, mName);
        CopyXML2Field(text, textLen, const_cast<FieldPtr>(f), buff, obj, PArray);
        return 0;
    }
    ObjPtr cls = f->FieldType != nullptr ? SKFindObj(pSK, f->FieldType, 0) : nullptr;
    if (cls == nullptr) return 0;
    if (cls->Type == EnumType) {
        // Every child of an enumeration array's name writes its first element.
        FieldDesc first = *f;
        // Narrows a copy of the descriptor to one element; the skeleton's own must stay as it is.
        // The conversion gets the enumeration class instead of the enclosing one.
        first.Len = f->Len / n;
        first.NumElems = 1;
        CopyXML2Field(text, textLen, &first, buff, cls, nullptr);
        return 0;
    }
    if (depth >= t2xcore::kMaxDepth) return 0;
    unsigned long size = f->Len / n;
    // A class with a type id is filled at the start of the field without a cursor; those with id 0
    // can run through an array below.
    if (cls->TypeID != 0) {
        FillChildren(pSK, cls, buff + f->Offset, size, depth + 1);
        return 0;
    }
    long k = 0;
    if (SubStruct != nullptr) {
        Advance(SubStruct, mName);
        k = ElementIndex(SubStruct, n);
    }
    if (k < 0) return 0;
    // With Len 40 and 2 elements, size is 20: the second child is filled at Offset + 20 and a
    // third is dropped above. Passing size as the limit keeps nested fields within their own
    // element.
    FillChildren(pSK, cls, buff + f->Offset + static_cast<unsigned long>(k) * size, size, depth + 1);
    return 0;
}

void TreeNode::FillChildren(SkeletonPtr pSK, ObjPtr obj, char* buff, unsigned long limit, int depth) {
    // A bag keeps its members where its own area says, and an enumeration has no fields to fill.
    if (obj->Type != StructType && obj->Type != UnionType) return;
    if (mLChild == nullptr) return;
    // New zeroed cursors for each parent, shared by its children, so that array runs at one level
    // do not disturb those at another.
    SubStructRec subStruct{}, pArray{};
    for (DTLPtr e = mLChild; e != nullptr; e = DTGetNextList(e)) {
        TreeNode* c = Child(e);
        // The result is ignored, so children whose names match no field are passed over.
        if (c != nullptr) c->FillIn(pSK, obj, buff, limit, &subStruct, &pArray, depth);
    }
}

// Matches the children of this node to fields; the node's own name plays no part. Fields without a
// child keep what buff held before. The result is 0 even for an unknown class or a null buffer, so
// it does not show whether anything was filled.
int TreeNode::GetEntity(SkeletonPtr pSK, unsigned long ClassID, char* buff) {
    ObjPtr obj = SKFindObj(pSK, nullptr, static_cast<long>(ClassID));
    if (obj != nullptr && buff != nullptr) FillChildren(pSK, obj, buff, obj->ObjSize, 0);
    return 0;
}

int TreeNode::GetEntity(SkeletonPtr pSK, char* Name, char* buff) {
    ObjPtr obj = Name != nullptr ? SKFindObj(pSK, Name, 0) : nullptr;
    if (obj != nullptr && buff != nullptr) FillChildren(pSK, obj, buff, obj->ObjSize, 0);
    return 0;
}

// ---- attributes, text conversion and switches ----

int HashAdd(DTHashPtr* hash, char* key, char* value) {
    if (hash == nullptr) return -1;
    // The table is made at the first attribute, so nodes without attributes have none. On -1 the
    // strings were not taken and still belong to the caller.
    if (*hash == nullptr) {
        *hash = DTHashCreateEx(1031, 0, 0, 0);
        if (*hash == nullptr) return -1;
    }
    return DTHashAdd(*hash, key, value) == 0 ? 0 : -1;
}

// With a null dest the result comes from malloc and the caller frees it. Otherwise destlen_ptr
// brings in the room and takes back the bytes written; without it dest must have srclen bytes.
char* UTF8ToISO_8859_1(const char* src, int srclen, char* dest, int* destlen_ptr) {
    int room = destlen_ptr != nullptr ? *destlen_ptr : srclen;
    if (dest == nullptr) {
        if (srclen < 0) return nullptr;
        dest = static_cast<char*>(std::malloc(static_cast<size_t>(srclen) + 1));
        if (dest == nullptr) return nullptr;
        // One byte more than the source, leaving room for the terminator.
        room = srclen + 1;
    }
    int out = t2xcore::Utf8ToLatin1(src, srclen, dest, room);
    // A dest filled to the last byte gets no terminator, so such a caller has to rely on the
    // returned length, as _datahandler does.
    if (out < room) dest[out] = '\0';
    if (destlen_ptr != nullptr) *destlen_ptr = out;
    return dest;
}

void SetNewManageAttribute(int _newmanageattr) { sw::newmanageattr.store(_newmanageattr, std::memory_order_relaxed); }
int GetNewManageAttr() { return Get(sw::newmanageattr); }
void SetManageHshAttribute(int _managehshattr) { sw::managehshattr.store(_managehshattr, std::memory_order_relaxed); }
void SetSkipNewLine(int _skip) { sw::skipnewline.store(_skip, std::memory_order_relaxed); }
void X2TSetOutputAsLatin1(int i) { sw::outputlatin1.store(i, std::memory_order_relaxed); }
void SetDateTimeAsLong(int _datetimeaslong) { sw::datetimeaslong.store(_datetimeaslong, std::memory_order_relaxed); }

// Affects parsers created afterwards. Null goes back to the encoding the document declares.
void X2TSetInputEncoding(char* encoding) {
    char* copy = encoding != nullptr ? Dup(encoding) : nullptr;
    {
        std::lock_guard<std::mutex> hold(encodingLock);
        // Copying and freeing stay outside the lock, which covers just the exchange. The old name
        // can then be freed, because NewParser reads it under the same lock and expat has its own
        // copy.
        std::swap(copy, privinputencoding);
    }
    std::free(copy);
}

}  // namespace tree2xml
