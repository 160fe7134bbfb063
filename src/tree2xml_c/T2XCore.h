// What the C XML tree and the XML tree class share: the entity walker, the piece writers of its
// two text forms, the growing buffer, escaping and the node-text helpers of the parsers and the
// fill. Private to the two tree components.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <expat.h>

#include "SKText.h"
#include "Skeleton.h"

#if defined(__GNUC__)
#define T2X_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define T2X_PRINTF(f, a)
#endif

namespace t2xcore {

// Open elements a document may nest; deeper ones stop the parse as malformed, so that every
// recursive walk over a tree stays shallow.
constexpr int kMaxDepth = 256;
// Class nesting the walker follows (a malformed dictionary could name a class inside itself).
constexpr int kMaxClassDepth = 64;

// ---- growing buffer and escaping ----

// Formats one piece (at most lenstr - 1 bytes) and appends it at *idx, growing the buffer by
// lenstr when the room left is not larger than the piece. *blen counts the bytes granted to the
// caller; the allocation underneath grows geometrically so that long outputs stay linear.
void AppendV(int lenstr, char** buff, int* blen, int* idx, const char* fmt, va_list ap);
void Append(int lenstr, char** buff, int* blen, int* idx, const char* fmt, ...) T2X_PRINTF(5, 6);

// The control bytes that XML 1.0 cannot carry, not even as character references: all below 0x20
// but tab, line feed and carriage return. A parser refuses a whole document that holds one, so
// every written text leaves them out.
constexpr bool IsUnwritableControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// A text as a written document may hold it: without the control bytes above. Points at the text
// itself when it holds none, else at a copy of its own ("" for a null text).
class DocumentText {
public:
    explicit DocumentText(const char* s);
    ~DocumentText() { std::free(copy_); }
    DocumentText(const DocumentText&) = delete;
    DocumentText& operator=(const DocumentText&) = delete;
    const char* get() const { return text_; }

private:
    const char* text_;
    char* copy_ = nullptr;
};

// How a text is escaped: the six reserved characters alone, or also tab, line feed and carriage
// return as character references, so that a value keeps them through a parser (which drops a
// lone line feed or tab between elements, turns a carriage return into a line feed, and turns
// all three into blanks inside an attribute value). Either way the control bytes above are left
// out.
enum class Escape { Reserved, Value };

// Bytes of the escaped form of the n bytes at s (without terminator).
size_t EscapedLength(const char* s, size_t n, Escape how = Escape::Reserved);
// Writes the escaped form of the n bytes at s to dst; returns the end of what was written.
char* EscapeInto(char* dst, const char* s, size_t n, Escape how = Escape::Reserved);
// escapeData of both builds: a new zero-terminated escaped copy in *outData.
long EscapeData(const char* inputData, char** outData, int len);

// ---- the walker ----

// The password mask and the placeholder of long arrays.
extern const char kMask[];
extern const char kBufferText[];

// Whether a field of this name is a secret that no text form may show.
bool IsSecretField(const char* name);

struct WalkOptions {
    bool decnum = false;     // DECNUM fields are handed over (class build)
    bool enumAsInt = false;  // enumeration values as numbers
};

// The per-item sink of the walker.
struct WalkSink {
    virtual void Item(PrimitiveType type, char* name, void* elem, int subnode, int numelem, char* typeName) = 0;

protected:
    ~WalkSink() = default;
};

// Walks the class named MsgID (or, without a name, the class TypeID) over Entity: 1 when the
// class is an enumeration, 0 otherwise. Nothing outside the class's size is read.
long ScanEntity(SkeletonPtr SK, char* MsgID, long TypeID, void* Entity, const WalkOptions& opt, WalkSink& sink);
// The same over a class already found.
long ScanObject(SkeletonPtr SK, ObjPtr obj, void* Entity, const WalkOptions& opt, WalkSink& sink);

// IsEnum of both builds: field i of Obj names a class that is an enumeration or is missing.
int IsEnumField(SkeletonPtr SK, ObjPtr Obj, long i);

// ---- the two text forms of the walker's items ----

struct ScanText {
    char*& buf;
    long& len;
    long& pos;
    long& act;
    long& limitFields;
};

struct FormOptions {
    size_t cap;                            // bytes of the text buffer
    long limit;                            // no piece once the text is longer than this
    bool skipEmpty;                        // element form: nothing for an empty string
    int (*decToText)(void*, char*);        // element form of DECNUM values; null: not written
};

void AttributeItem(ScanText t, const FormOptions& o, PrimitiveType type, char* name, void* elem, int subnode);
void ElementItem(ScanText t, const FormOptions& o, PrimitiveType type, char* name, void* elem, int subnode);

// Entity2XML of both builds over the scan state's fields; with obj the class is not looked up.
char* Entity2XML(ScanText t, size_t cap, SkeletonPtr SK, long EntityID, ObjPtr obj, void* Entity,
                 const WalkOptions& opt, WalkSink& sink);

// ---- pieces of the written tree forms ----

enum class Form { Flat, SubNode, WithProc };

// A size hint that fits the appender's int.
int Hint(size_t n);
// Start tag of a named node from its raw attribute text, with a leading line feed when lead; the
// attribute text and the text are written as they are, but for the control bytes XML cannot carry.
void StartTag(char** b, int* bl, int* ix, bool lead, const char* name, const char* rawAttr, const char* rawText);
// The declaration that opens a written document: texts are written as their bytes, which are
// ISO-8859-1 (the password mask among them).
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
// Starts a document in a fresh buffer with the declaration.
void BeginDocument(char** b, int* bl, int* ix);
// Ends it: a document whose tree wrote nothing is no document; the declaration is taken back
// (the text is emptied, the buffer kept) and false is returned.
bool EndDocument(char** b, int* ix);

// An entity node: its opening piece (flat "<class", sub-node "<class>") and its field text.
void EntityOpen(char** b, int* bl, int* ix, Form form, const char* cls);
void EntityFields(char** b, int* bl, int* ix, Form form, const char* text);
// End of an entity node (class name) or of a named node.
void EndTag(char** b, int* bl, int* ix, Form form, bool entity, const char* name, int slash_n);

// ---- parsing ----

// Whether a document encoding name is ISO-8859-1 (the parser takes the name in any case).
bool IsLatin1Encoding(const char* encoding);

// UTF-8 to ISO-8859-1, at most room bytes: a code point above 0xFF becomes `beyond`, or keeps its
// low eight bits when `beyond` is 0. Returns the bytes written. dest may be src (the output never
// runs ahead of the input).
int Utf8ToLatin1(const char* src, int srclen, char* dest, int room, char beyond = 0);
// The same over a zero-terminated text, in place.
void Utf8ToLatin1InPlace(char* s, char beyond);

// Whether a chunk of character data is layout that the trees drop: a lone tab or line feed that
// the document holds as such. One written as a character reference is a value and is kept.
// doc and len are the whole text handed to the parser.
bool IsLayoutChunk(XML_Parser p, const char* doc, unsigned long len, const XML_Char* s, int n);

// ---- node texts ----

// A node's own copy of a text: null for a missing or empty one (and when memory runs out).
char* CopyText(const char* s);

// An entity node's own copy of an entity of obj: zero-filled when none is given.
void* CopyImage(ObjPtr obj, const void* image);

// Joins a chunk of character data to a node text whose size (length plus one) is *size.
// Returns the place where the chunk's bytes go (len bytes of room plus the terminator), or null
// when memory runs out (the text is then unchanged).
char* GrowText(char** text, unsigned long* size, size_t len);

// The text length a conversion may read: the stored size, but never past the text's end.
unsigned long ReadableLength(const char* text, unsigned long size);

// The size (length plus one) of a node's text as the fill reads it: the whole text, whatever made
// the node (the parser's size is not kept by nodes built in code, nor by replaced texts).
inline unsigned long NodeTextSize(const char* text) {
    return text != nullptr ? static_cast<unsigned long>(std::strlen(text) + 1) : 0;
}

// The bytes one value of the field takes: the whole field for a text or byte string, one element
// otherwise, so that a value written into an array leaves its other elements as they were.
unsigned long ValueRoom(const FieldDesc& f);

// Converts a text into one field or element with the dictionary's reader of the given type; a
// string ends inside the element. textLen counts the terminator, as node sizes do.
void ConvertText(char* place, unsigned long elemSize, const char* text, unsigned long textLen, PrimitiveType type,
                 ObjPtr cls);

// The field of obj that an element of this name fills; null when obj has none.
const FieldDesc* FieldByName(ObjPtr obj, const char* name);

// Whether the field's bytes [Offset, Offset + Len) lie inside the limit.
inline bool FieldFits(const FieldDesc& f, unsigned long limit) {
    return f.Offset <= limit && f.Len <= limit - f.Offset;
}

}  // namespace t2xcore
