// The walker's internal entry points of the C build.
#pragma once

#include "Tree2XmlC.h"

extern "C" {
// Walks the class named MsgID (without a name, the class TypeID): 1 for an enumeration class.
long _ScanEntity(MyPrivData* priv, SkeletonDesc* SK, char* MsgID, long TypeID, void* Entity, MyScanProcPtr ScanProc);
// 1 when field i of Obj names a class that is an enumeration or is missing.
int IsEnum(SkeletonDesc* skel, ObjDesc* Obj, long i);
}

// Entity2XML over a class already found (an entity node keeps its class).
char* T2XCEntityText(MyPrivData* priv, SkeletonPtr SK, ObjPtr obj, void* Entity, MyScanProcPtr ScanFunc);
