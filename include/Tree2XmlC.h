/* The C XML tree: a tree of XML elements and entity nodes built in memory or parsed from XML
 * text, written out as XML text, and entities filled back from it; and the entity-to-XML walker
 * behind it.
 * Names, attribute texts and node texts are written as stored: the tree escapes nothing of its
 * own; entity string values are escaped by the walker. Parsed texts hold the characters
 * (references resolved), so a parsed tree written back is not escaped either. Every written text
 * (and escapeData) leaves out the control bytes XML 1.0 cannot carry, all below 0x20 but tab, line
 * feed and carriage return: a parser refuses a whole document that holds one.
 *
 * Encoding: texts are written as their bytes, which are ISO-8859-1 (the password mask is four
 * 0xD1 bytes). The two functions that return a whole document, TreeNode_GetStream and
 * TreeNode_GetStreamExt, open it with an XML declaration that names ISO-8859-1; the appending
 * forms write no declaration. A document declared in ISO-8859-1 is read back with its texts,
 * names and attribute names in ISO-8859-1, as written; any other document gives them as the
 * parser hands them over, in UTF-8 (a character reference beyond ISO-8859-1 in a Latin-1
 * document becomes a question mark).
 *
 * Entity values written in the element form read back as written, with these exceptions: the
 * walker writes the reserved characters and tab, line feed and carriage return of a value as
 * references and leaves the other control bytes out (a lone character holding one is not
 * written: the fill leaves that field as it finds it), and the rest of the entity reads back. A lone tab or line
 * feed of a document's layout is dropped by the parser; one written as a character reference is
 * kept. */
#ifndef TREE2XMLC_H
#define TREE2XMLC_H

#include "DTList.h"
#include "Skeleton.h"
#include "QVTypes.h"

QV_BEGIN_DECLS

/* Exported by the Linux library; the Windows library carries the same code unexported. */
#if defined(_WIN32)
#  define T2XC_API
#else
#  define T2XC_API QV_EXPORT
#endif

/* ---- Entity to XML text ---- */

/* The state of one conversion; zero it before first use and free ScanStr when done. */
typedef struct MyPrivDataTag {
    char* ScanStr;      /* text buffer of 12288 bytes, allocated by the first conversion */
    long LenScanStr;    /* bytes of text written */
    long ActNFields;    /* items counted in the current conversion */
    long ScanNFields;   /* 0: no limit; else the items that may write (reset by every conversion) */
    long strcatpos;     /* where the next piece goes; equals LenScanStr */
} MyPrivData;

/* Per-item callback: subnode 0 a value, 1 a nested structure opens, 2 it closes; numelem 0 for a
 * field of one element, else the element's number from 1. */
typedef void (*MyScanProcPtr)(MyPrivData* priv, PrimitiveType Type, char* Name, void* Elem, int subnode, int numelem);

/* The text of the entity of class EntityID as written by ScanFunc (ScanProc: attribute form,
 * ScanProcExt: element form); the state's buffer, valid until its next conversion. A piece that
 * does not fit in the buffer is left out; no piece starts once the text is past 11264 bytes. */
T2XC_API char* Entity2XML(MyPrivData* PrivData, SkeletonDesc* SK, long EntityID, void* Entity, MyScanProcPtr ScanFunc);
T2XC_API void ScanProc(MyPrivData* priv, PrimitiveType Type, char* Name, void* Elem, int subnode, int numelem);
T2XC_API void ScanProcExt(MyPrivData* priv, PrimitiveType Type, char* Name, void* Elem, int subnode, int numelem);
/* A new escaped copy of len bytes in *outData (caller frees): 0; -1 for a null argument. */
T2XC_API long escapeData(char* inputData, char** outData, int len);
/* Formats a piece of at most lenstr - 1 bytes and appends it to *buff at *idx, growing it by
 * lenstr bytes (*blen) when the room left is not larger than the piece. */
T2XC_API void appendstr(int lenstr, char** buff, int* blen, int* idx, char* fmt, ...);

/* ---- The tree ---- */

typedef struct TreeNodeTag TreeNodeTag;
#ifndef TREE2XMLC_NO_TREENODE_NAME
/* The name host programs of the C interface use for the record. */
typedef struct TreeNodeTag TreeNode;
#endif

struct TreeNodeTag {
    unsigned long mClassId;   /* entity node: its class; 0 otherwise */
    void* mClassImage;        /* named node: its text (owned); entity node: its copy of the entity */
    unsigned long mSize;      /* parsed text: length plus one; 0 otherwise */
    char* mName;              /* element name (owned); null for entity and empty nodes */
    char* mAttr;              /* raw attribute text written in the start tag (owned) */
    SkeletonPtr mSk;          /* dictionary of an entity node (borrowed) */
    ObjPtr mObj;              /* class of an entity node (borrowed); set only on entity nodes */
    DTLPtr mLChild;           /* children, in order of appending */
    DTLPtr mLChildLast;       /* last element of mLChild */
};

typedef enum { OutputFlat = 0, OutputSubNode = 1 } OutputEnum;

typedef void (*NodeEnumProc)(TreeNodeTag* node, void* data);

T2XC_API TreeNodeTag* TreeNode_Create(void);
T2XC_API TreeNodeTag* TreeNode_Create_From_Name(char* Name, char* msg, char* attr);
T2XC_API TreeNodeTag* TreeNode_Create_From_Skeleton(SkeletonPtr Sk, unsigned long ClassId, void* ClassImage);
T2XC_API TreeNodeTag* TreeNode_AddChild_From_Skeleton(TreeNodeTag* treeNode, SkeletonPtr Sk, unsigned long ClassId,
                                                     void* ClassImage);
T2XC_API TreeNodeTag* TreeNode_AddChild_From_Name(TreeNodeTag* treeNode, char* Name, char* msg, char* attr);
T2XC_API void TreeNode_setAttr(TreeNodeTag* treeNode, char* attr);
T2XC_API void TreeNode_Destroy(TreeNodeTag* treeNode);
T2XC_API void TreeNode_GetStreamFlat(TreeNodeTag* treeNode, char** buff, int* blen, int* idx);
T2XC_API void TreeNode_GetStreamSubNode(TreeNodeTag* treeNode, char** buff, int* blen, int* idx);
T2XC_API void TreeNode_GetStreamWithProc(TreeNodeTag* treeNode, char** buff, int* blen, int* idx, MyScanProcPtr ScanFunc,
                                         int slash_n);
T2XC_API char* TreeNode_GetStream(TreeNodeTag* treeNode, OutputEnum modeOutput);
T2XC_API char* TreeNode_GetStreamExt(TreeNodeTag* treeNode, MyScanProcPtr ScanFunc, int slash_n);
T2XC_API void* TreeNode_GetClassImage(TreeNodeTag* treeNode);
T2XC_API char* TreeNode_GetName(TreeNodeTag* treeNode);

/* ---- XML text to tree, tree to entity ---- */

/* Parses XMLStreamLen bytes (no terminator needed). A malformed document keeps the elements
 * closed before the error; one nested deeper than 256 elements stops there as malformed; a
 * length above INT_MAX gives an empty root. Each call has its own parser. */
T2XC_API TreeNodeTag* TreeNode_Create_From_XML(const char* XMLStream, unsigned long XMLStreamLen);
T2XC_API TreeNodeTag* TreeNode_AddChild(TreeNodeTag* treeNode, const char* XMLStream, unsigned long XMLStreamLen);
T2XC_API TreeNodeTag* TreeNode_SearchChildByName(TreeNodeTag* treeNode, char* Name);
T2XC_API void TreeNode_EnumChilds(TreeNodeTag* treeNode, NodeEnumProc enumProc, void* data);
T2XC_API void TreeNode_DelChild(TreeNodeTag* treeNode, TreeNodeTag* pChild);
T2XC_API void DisposeProc(void* Data);
/* Fills the fields of an entity of class ClassID named by the children; never writes outside the
 * class's size. Each child's text is read whole, whether the parser or a creator made the node.
 * No array support: a number or enumeration value goes into a field's first element, the other
 * elements keep their values; a character or byte array takes the text as one string. */
T2XC_API int TreeNode_GetEntity(TreeNodeTag* treeNode, SkeletonPtr pSK, unsigned long ClassID, char* buff);
T2XC_API int TreeNode_FillField(TreeNodeTag* treeNode, SkeletonPtr pSK, ObjPtr pObjPtr, char* buff);
T2XC_API void CopyXML2Field(char* XMLField, unsigned long XMLField_Len, FieldPtr pField, char* buff, ObjPtr pObjPtr);

QV_END_DECLS

#endif
