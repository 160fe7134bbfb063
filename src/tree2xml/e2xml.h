// The class build walker's internal entry points.
#pragma once

#include "Tree2Xml.h"

namespace tree2xml {
long _ScanEntity(MyPrivData* priv, SkeletonDesc* SK, char* MsgID, long TypeID, void* Entity, MyScanProcPtr ScanProc);
int IsEnum(SkeletonDesc* skel, ObjDesc* Obj, long i);
// Entity2XML over a class already found (an entity node keeps its class).
char* EntityText(MyPrivData* priv, SkeletonPtr SK, ObjPtr obj, void* Entity, MyScanProcPtr ScanFunc);
}  // namespace tree2xml
