/* The entity trace text: one entity of a dictionary class as one compact line,
 * ClassName{Field=[value]Sub{A=[1]}...}, with zero and empty fields left out and password fields
 * masked. The password test is installed with TFSetIsPasswordFieldFunc (SKText.h), which the
 * debug texts honour too. */
#ifndef TFENTITY_H
#define TFENTITY_H

#include "QVTypes.h"
#include "SKText.h"
#include "Skeleton.h"

QV_BEGIN_DECLS

/* A host renderer put in front of the built-in one: a nonzero result is the length of the text
 * it has written itself; 0 leaves the rendering to TFe2s. */
typedef int (*MyTFe2sProcPtr)(char* str, unsigned long len, unsigned long EntityID, void* Entity);

/* Renders the entity of class EntityID at Entity into str (len bytes) and returns the number of
 * characters written. An item is written only while at least 1024 characters of the buffer are
 * free, so a buffer under 1024 bytes gets no items. */
QV_EXPORT int TFe2s(char* str, int len, SkeletonPtr SK, long EntityID, void* Entity);
/* Installs the host renderer; null removes it. */
QV_EXPORT void setUserQVe2s(MyTFe2sProcPtr userQVe2sProc);

QV_END_DECLS

#endif
