// What the C XML tree and the XML tree class share: the entity walker, the piece writers of its
// two text forms, the growing buffer, escaping and the node-text helpers of the parsers and the
// fill. Private to the two tree components.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// Bytes of the escaped form of the n bytes at s (without terminator).
size_t EscapedLength(const char* s, size_t n);
// Writes the escaped form of the n bytes at s to dst; returns the end of what was written.
char* EscapeInto(char* dst, const char* s, size_t n);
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
// Start tag of a named node from its raw attribute text, with a leading line feed when lead.
void StartTag(char** b, int* bl, int* ix, bool lead, const char* name, const char* attr, const char* text);
// An entity node: its opening piece (flat "<class", sub-node "<class>") and its field text.
void EntityOpen(char** b, int* bl, int* ix, Form form, const char* cls);
void EntityFields(char** b, int* bl, int* ix, Form form, const char* text);
// End of an entity node (class name) or of a named node.
void EndTag(char** b, int* bl, int* ix, Form form, bool entity, const char* name, int slash_n);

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
