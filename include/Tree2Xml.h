/* The XML tree class (namespace tree2xml, Linux library only): XML elements and entity nodes in
 * memory, parsed from XML text with per-object parsers, written out as XML text, and entities
 * filled back element by element; the class build of the entity-to-XML walker; and the decimal
 * text conversions of the 16-byte DECNUM fields (C linkage).
 * Names, attribute names and values, and node texts are written as stored: nothing is escaped
 * unless the escape switch (sub-node form) or the escaping builders ask for it. Every written text
 * (and escapeData) leaves out the control bytes XML 1.0 cannot carry, all below 0x20 but tab, line
 * feed and carriage return: a parser refuses a whole document that holds one.
 *
 * Encoding: texts are written as their bytes, which are ISO-8859-1 (the password mask is four
 * 0xD1 bytes); GetStream and GetStreamExt open the document they return with an XML declaration
 * that names ISO-8859-1. The parser hands texts over in UTF-8: X2TSetOutputAsLatin1(1) gives them
 * back in ISO-8859-1, as written. Entity values written in the element form read back as written
 * (with SetDateTimeAsLong(1) for the date and time fields), but for the control bytes left out
 * (tab, line feed and carriage return are written as references and kept; a lone character
 * holding another control byte is not written: the fill leaves that field as it finds it). A
 * lone tab or line feed of a document's layout is dropped unless SetSkipNewLine(1); one written
 * as a reference is kept. */
#ifndef TREE2XML_H
#define TREE2XML_H

#include "QVTypes.h"

QV_BEGIN_DECLS

/* ---- Decimal text conversion (DECNUM fields: decimal128, densely packed) ---- */

/* Digits of the conversion context (default 34). */
QV_EXPORT void Tree2XmlSetDNDigits(int digits);
/* The text (null or empty: 0) into the 16-byte field; a text that is no number gives a NaN. */
QV_EXPORT void Xml2TreeDN_String2DN(void* number, const char* buffer);
/* The field's text into buffer (at least 43 bytes), trailing zeros of a fraction without
 * exponent removed; returns the text's length. */
QV_EXPORT int Xml2TreeDN_DN2String(void* number, char* buffer);

QV_END_DECLS

#ifdef __cplusplus

#include <expat.h>

#include "DTHash.h"
#include "DTList.h"
#include "Skeleton.h"

namespace tree2xml {

/* ---- Entity to XML text, class build ---- */

/* The state of one conversion; zero it before first use and free ScanStr when done. */
typedef struct MyPrivDataTag {
    char* ScanStr;      /* text buffer of 65536 bytes, allocated by the first conversion */
    long LenScanStr;
    long ActNFields;
    long ScanNFields;   /* 0: no limit; else the items that may write (reset by every conversion) */
    long strcatpos;
} MyPrivData;

/* Per-item callback; TypeName is the field's type name. */
typedef void (*MyScanProcPtr)(MyPrivData* priv, PrimitiveType Type, char* Name, void* Elem, int subnode, int numelem,
                              char* TypeName);

/* As the C build, with a 65536-byte text (no piece starts past 64512 bytes), DECNUM values in the
 * element form, and the two switches below. */
QV_EXPORT char* Entity2XML(MyPrivData* PrivData, SkeletonDesc* SK, long EntityID, void* Entity, MyScanProcPtr ScanFunc);
QV_EXPORT void ScanProc(MyPrivData* priv, PrimitiveType Type, char* Name, void* Elem, int subnode, int numelem,
                        char* TypeName);
QV_EXPORT void ScanProcExt(MyPrivData* priv, PrimitiveType Type, char* Name, void* Elem, int subnode, int numelem,
                           char* TypeName);
QV_EXPORT long escapeData(char* inputData, char** outData, int len);
QV_EXPORT void appendstr(int lenstr, char** buff, int* blen, int* idx, char* fmt, ...);
/* Enumeration values written as numbers (default 0). */
QV_EXPORT void SetEnumValueAsInt(int OnOff);
/* 0: the element form writes an empty element for an empty string (default 1: nothing). */
QV_EXPORT void SetSkipEmptyField(int OnOff);

/* ---- The tree class ---- */

typedef enum { OutputFlat = 0, OutputSubNode = 1 } OutputEnum;

typedef struct AttrRec {
    char* Name;
    char* Value;
} AttrRec;

/* Where a parse failed: expat's code and text (heap copy, caller frees), line and column. */
typedef struct X2TErrStructRec {
    long errNum;
    char* errMsg;
    long row;
    long col;
} X2TErrStructRec;

/* The array cursor of the entity fill. */
typedef struct SubStructRec {
    int IsSubStructArray;
    int SubStructArrayIdx;
    char SubStructName[256];
} SubStructRec, *SubStructPtr;

class TreeNode;
typedef void (*NodeEnumProc)(TreeNode* node, void* data);

class QV_EXPORT TreeNode {
public:
    TreeNode();
    ~TreeNode();
    TreeNode(SkeletonPtr Sk, unsigned long ClassId, void* ClassImage);
    TreeNode(char* Name, char* msg, char* attr);
    /* Parses the text; a document nested deeper than 256 elements stops as malformed. */
    TreeNode(const char* XMLStream, unsigned long XMLStreamLen);
    TreeNode(const char* XMLStream, unsigned long XMLStreamLen, X2TErrStructRec* errinfo);
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    TreeNode& AddChild(SkeletonPtr Sk, unsigned long ClassId, void* ClassImage);
    TreeNode& AddChild(char* Name, char* msg, char* attr);
    TreeNode& AddChild(const char* XMLStream, unsigned long XMLStreamLen);
    TreeNode& AddChildExt(char* Name, long n);
    TreeNode& AddChildEscaped(char* Name, char* msg, char* attr);
    /* Takes ownership of a heap node. */
    void AddChild(TreeNode* node);
    TreeNode& AddChildXMLEscaped(const char* XMLStream, unsigned long XMLStreamLen);
    void DelChild(TreeNode* pChild);
    char* GetStream(OutputEnum modeOutput);
    char* GetStreamExt(MyScanProcPtr ScanFunc, int slash_n);
    void* GetClassImage();
    int SetClassImage(char* Value);
    char* GetName();
    long GetNumChild();
    /* Each child's text is read whole, whether the parser or a builder made the node. */
    int GetEntity(SkeletonPtr pSK, unsigned long ClassID, char* buff);
    int FillField(SkeletonPtr pSK, ObjPtr pObjPtr, char* buff, SubStructPtr SubStruct, SubStructPtr PArray);
    void EnumChilds(NodeEnumProc enumProc, void* data);
    void setAttr(char* attr);
    DTLPtr getLAttr();
    TreeNode* SearchChildByName(char* Name);
    int GetEntity(SkeletonPtr pSK, char* Name, char* buff);
    char* AttrHashGetValue(char* key);
    TreeNode* SearchOnlyChildByName(char* Name);

protected:
    void GetStreamFlat(char** buff, int* blen, int* idx);
    void GetStreamSubNode(char** buff, int* blen, int* idx);
    void GetStreamWithProc(char** buff, int* blen, int* idx, MyScanProcPtr ScanFunc, int slash_n);

private:
    static void XMLCALL _start(void* userData, const XML_Char* name, const XML_Char** atts);
    static void XMLCALL _end(void* userData, const XML_Char* name);
    static void XMLCALL _datahandler(void* userData, const XML_Char* s, int len);

    void Parse(const char* XMLStream, unsigned long XMLStreamLen, X2TErrStructRec* errinfo);
    TreeNode& Adopt(TreeNode* child);
    void RecordAttributes(const XML_Char** atts);
    void Write(char** buff, int* blen, int* idx, int form, MyScanProcPtr ScanFunc, int slash_n);
    int FillIn(SkeletonPtr pSK, ObjPtr pObjPtr, char* buff, unsigned long limit, SubStructPtr SubStruct,
               SubStructPtr PArray, int depth);
    void FillChildren(SkeletonPtr pSK, ObjPtr obj, char* buff, unsigned long limit, int depth);

    DTLPtr mLNodes;
    XML_Parser m_pParser;
    int m_First;
    unsigned long mClassId;
    void* mClassImage;
    unsigned long mSize;
    char* mName;
    char* mAttr;
    SkeletonPtr mSk;
    ObjPtr mObj;
    DTLPtr mLChild;
    DTLPtr mLChildLast;
    DTLPtr mLAttr;
    DTHashPtr mHAttr;
    int mDepth;  /* while this object parses: open elements */
};

QV_EXPORT void T2X_SetEscapeData(int onoff);
QV_EXPORT int HashEnumToKillInstSeries(DTHashPtr h, char* key, void* data, void* ud);

QV_EXPORT void DisposeProc(void* Data);
QV_EXPORT void CopyXML2Field(char* XMLField, unsigned long XMLField_Len, FieldPtr pField, char* buff, ObjPtr pObjPtr,
                             SubStructPtr PArray);
QV_EXPORT int HashAdd(DTHashPtr* hash, char* key, char* value);
QV_EXPORT char* UTF8ToISO_8859_1(const char* src, int srclen, char* dest, int* destlen_ptr);
QV_EXPORT void SetNewManageAttribute(int _newmanageattr);
QV_EXPORT int GetNewManageAttr();
QV_EXPORT void SetManageHshAttribute(int _managehshattr);
QV_EXPORT void SetSkipNewLine(int _skip);
QV_EXPORT void X2TSetOutputAsLatin1(int i);
QV_EXPORT void SetDateTimeAsLong(int _datetimeaslong);
QV_EXPORT void X2TSetInputEncoding(char* encoding);

}  // namespace tree2xml

#endif /* __cplusplus */

#endif
