/* A plug-in dictionary library: one class, built on the heap as the join expects, under the
 * entry-point names of the library's suffix; the version entry only when asked for. */
#include <stdlib.h>
#include <string.h>

#include "Skeleton.h"

#define QV_JOIN2(a, b) a##b
#define QV_JOIN(a, b) QV_JOIN2(a, b)

__attribute__((visibility("default"))) SkeletonPtr QV_JOIN(InitSkeleton, PLUGIN_SUFFIX)(void) {
    SkeletonPtr sk = calloc(1, sizeof *sk);
    ObjPtr obj = calloc(1, sizeof *obj);
    FieldPtr field = calloc(1, sizeof *field);
    sk->Obj = calloc(1, sizeof(ObjPtr));
    sk->ST = calloc(1, sizeof(STableDesc));
    memcpy(&sk->Signature, "SK01", 4);
    field->FieldName = strdup("n");
    field->FieldType = strdup("INT");
    field->PType = TypeINT;
    field->Len = 4;
    field->NumElems = 1;
    obj->Type = StructType;
    obj->TypeID = PLUGIN_CLASS;
    obj->ObjName = strdup(PLUGIN_CLASS_NAME);
    obj->ObjSize = 4;
    obj->NumFields = 1;
    obj->Field = field;
    obj->Align = 4;
    sk->Obj[0] = obj;
    sk->ST[0].TypeID = PLUGIN_CLASS;
    sk->NumObjs = 1;
    return sk;
}

#ifdef PLUGIN_VERSION
__attribute__((visibility("default"))) char* QV_JOIN(GetSkeletonVersion, PLUGIN_SUFFIX)(void) {
    return (char*)PLUGIN_VERSION;
}
#endif
