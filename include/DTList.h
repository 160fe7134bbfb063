/* Doubly linked lists: every element carries a numeric type and, normally, a private
 * heap copy of the caller's data. A list is the pointer to its head element. */
#ifndef DTLIST_H
#define DTLIST_H

#include "QVTypes.h"

QV_BEGIN_DECLS

typedef struct DTLDesc DTLDesc, *DTLPtr;

/* Field order is part of the interface: callers walk elements directly. */
struct DTLDesc {
    DTLPtr NextList;   /* null at the tail */
    DTLPtr PrevList;   /* null at the head */
    DTDWORD ElemType;  /* free number chosen by the list's user */
    void* Data;        /* heap copy owned by the element, or null */
};

/* Releases what an element's data refers to, just before the list frees the data. The element is
   already unlinked: the procedure may add or delete elements of the list, or delete it whole. */
typedef void (*DisposeProcPtr)(void* data);
/* Nonzero when the element's data matches the search data. It may add elements and search again,
   but must not delete or move an element of the list being searched: the search goes on from the
   element it handed over. */
typedef DTBYTE (*TestProcPtr)(void* elemdata, void* searchdata);

QV_EXPORT DTLPtr DTAddList(DTLPtr* headpntr, void* datapntr, DTDWORD size, DTDWORD elemtype);
QV_EXPORT DTLPtr DTInsList(DTLPtr* headpntr, DTLPtr elempntr, void* datapntr, DTDWORD size, DTDWORD elemtype);
QV_EXPORT DTLPtr DTAppendList(DTLPtr* headpntr, void* datapntr, DTDWORD size, DTDWORD elemtype);
QV_EXPORT DTLPtr DTAddElemList(DTLPtr* headpntr, DTDWORD elemtype);
QV_EXPORT DTLPtr DTInsElemList(DTLPtr* headpntr, DTLPtr elempntr, DTDWORD elemtype);
QV_EXPORT void DTDelElemList(DTLPtr* headpntr, DTLPtr listelem, DisposeProcPtr DisposeProc);
QV_EXPORT DTDWORD DTDelList(DTLPtr* listhead, DisposeProcPtr DisposeProc);
QV_EXPORT DTLPtr DTMoveElemListToHead(DTLPtr* headpntr, DTLPtr listelem);
QV_EXPORT DTLPtr DTGetNextList(DTLPtr elempntr);
QV_EXPORT DTLPtr DTGetPrevList(DTLPtr elempntr);
QV_EXPORT void* DTGetElemList(DTLPtr elempntr, DTDWORD* elemtype);
QV_EXPORT DTLPtr DTSearchInList(DTLPtr elempntr, TestProcPtr TestFunc, void* Data);
QV_EXPORT DTDWORD DTGetNumElems(DTLPtr headpntr);
QV_EXPORT DTLPtr DTGetLastElem(DTLPtr headpntr);

QV_END_DECLS

#endif
