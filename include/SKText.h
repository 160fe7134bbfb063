/* Text forms of entities kept by the dictionary library: the one-line debug texts
 * (name:(number) and name:[text] items), the leaf-field scan, the reading of a debug text back
 * into an entity, and the password-field test that every text renderer honours. */
#ifndef SKTEXT_H
#define SKTEXT_H

#include "QVTypes.h"
#include "Skeleton.h"

QV_BEGIN_DECLS

/* ---- Password fields ---- */

/* Nonzero when a field of this name holds a password and must be masked in every text form. */
typedef int (*TFIsPasswordFieldFunc)(const char* FieldName);

/* The built-in test: "Password", "NewPassword", "OldPassword", "EncryptedPassword",
 * "NewEncryptedPassword", "AuthToken" (exact) and "mrkpwd" in any case. */
QV_EXPORT int tlib_default_SKIsPasswordField(const char* FieldName);
/* Installs fn (not null) and returns the test installed before. */
QV_EXPORT TFIsPasswordFieldFunc TFSetIsPasswordFieldFunc(TFIsPasswordFieldFunc fn);
#if defined(QVAPI30_BUILD) || defined(QV_LIBRARY_INTERNALS)
/* Asks the installed test (library-internal, used by the renderers; not exported). */
int SKIsPasswordField(const char* FieldName);
#endif

/* ---- Debug text ---- */

/* The text of one entity, in a buffer of the renderer that the next rendering overwrites.
 * "(NULL)" for a null entity, the empty text for a class the dictionary does not hold. */
QV_EXPORT char* SKEntity2String(SkeletonPtr SK, long EntityID, void* Entity);
/* Limits the next SKEntity2String to its first NFields named items (0: no limit). */
QV_EXPORT void SKSetEntity2StringNFields(long NFields);
/* The item writer of SKEntity2String: (TypeNONE, NULL, NULL) empties the text; any other call
 * appends one item and returns the text, or NULL when the item was dropped. */
QV_EXPORT char* SKDefaultScanProc(PrimitiveType Type, char* Name, void* Elem);

/* As SKEntity2String with its own buffer, and MTIME/DTIME fields written. */
QV_EXPORT char* BTEntity2String(SkeletonPtr SK, long EntityID, void* Entity);
QV_EXPORT void BTSetEntity2StrNFileds(long NFields);

/* ---- Leaf-field scan ---- */

typedef int (*SKScanFieldFunc)(char* fieldname, int offset, int len, PrimitiveType type, ObjPtr objenum,
                               void* userdata);
/* Reports every leaf field of class entityname with its dotted, indexed name, its offset and its
 * length. Callers pass a null name and an offset of 0; within a scan, a scanfunz may pass a
 * position inside the reported name (after a "." it wrote there) to report the fields of another
 * class below that name, offsets counted from offset. 1 for a missing argument or class, or a
 * name position outside the name of a scan in progress; otherwise the result of the last call of
 * scanfunz. */
QV_EXPORT int SKScanField(SkeletonPtr skel, char* entityname, char* name, int offset, SKScanFieldFunc scanfunz,
                          void* userdata);

/* ---- Debug text back to an entity ---- */

/* Reads the text that BTEntity2String writes into the entity, item by item in field order.
 * Fields that the text does not reach keep their values. Buffer must be zero-terminated. */
QV_EXPORT void BTString2Entity(SkeletonPtr SK, long EntityID, void* Entity, char* Buffer);
/* Converts the text src (slen characters) to a value of type and stores at most dlen bytes of
 * it at dst. 0 when a value was stored, 1 when not. */
QV_EXPORT int DSString2KeySeg(char* dst, int dlen, char* src, int slen, PrimitiveType type, ObjPtr Enum);

QV_END_DECLS

#endif
