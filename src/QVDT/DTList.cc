// Doubly linked lists whose elements own a byte copy of the caller's data.
#include "DTList.h"

#include <cstdlib>
#include <cstring>

#include "DTAlloc.h"
#include "DTInternal.h"

namespace {

// A new unlinked element; null when memory runs out or there is nothing to copy from.
DTLPtr NewElem(const void* datapntr, DTDWORD size, DTDWORD elemtype) {
    // Size 0 is valid and gives an element whose Data is null; a negative size is refused.
    if (size < 0 || (size > 0 && datapntr == nullptr)) return nullptr;
    auto* elem = static_cast<DTLPtr>(qvdt::Alloc(sizeof(DTLDesc)));
    if (elem == nullptr) return nullptr;
    elem->NextList = nullptr;
    elem->PrevList = nullptr;
    elem->ElemType = elemtype;
    elem->Data = nullptr;
    if (size > 0) {
        elem->Data = qvdt::Alloc(static_cast<std::size_t>(size));
        if (elem->Data == nullptr) {
            // The element goes too, so a caller gets either a complete element or null.
            std::free(elem);
            return nullptr;
        }
        std::memcpy(elem->Data, datapntr, static_cast<std::size_t>(size));
    }
    return elem;
}

DTLPtr LinkAtHead(DTLPtr* headpntr, DTLPtr elem) {
    elem->PrevList = nullptr;
    elem->NextList = *headpntr;
    if (*headpntr != nullptr) (*headpntr)->PrevList = elem;
    *headpntr = elem;
    return elem;
}

// Needs no head pointer, because an element placed after another never becomes the head. where
// must not be null.
DTLPtr LinkAfter(DTLPtr where, DTLPtr elem) {
    elem->PrevList = where;
    elem->NextList = where->NextList;
    if (where->NextList != nullptr) where->NextList->PrevList = elem;
    where->NextList = elem;
    return elem;
}

// elem must belong to this list. Its links are cleared last, after the neighbours and the head
// have taken them over, so a caller that needs a neighbour must read it beforehand.
void Unlink(DTLPtr* headpntr, DTLPtr elem) {
    if (elem->PrevList != nullptr) elem->PrevList->NextList = elem->NextList;
    if (elem->NextList != nullptr) elem->NextList->PrevList = elem->PrevList;
    if (*headpntr == elem) *headpntr = elem->NextList;
    elem->NextList = nullptr;
    elem->PrevList = nullptr;
}

// After elempntr, or at the head when the list is empty or elempntr is null.
DTLPtr Insert(DTLPtr* headpntr, DTLPtr elempntr, const void* datapntr, DTDWORD size, DTDWORD elemtype) {
    if (headpntr == nullptr) return nullptr;
    DTLPtr elem = NewElem(datapntr, size, elemtype);
    if (elem == nullptr) return nullptr;
    if (*headpntr == nullptr || elempntr == nullptr) return LinkAtHead(headpntr, elem);
    return LinkAfter(elempntr, elem);
}

}  // namespace

namespace qvdt {

// Links the caller's own element without allocating or copying, which lets the queues reuse pooled
// elements. A null after puts it at the head.
DTLPtr LinkElem(DTLPtr* head, DTLPtr after, DTLPtr elem) {
    if (*head == nullptr || after == nullptr) return LinkAtHead(head, elem);
    return LinkAfter(after, elem);
}

// Frees neither the element nor its data; both stay with the caller.
void UnlinkElem(DTLPtr* head, DTLPtr elem) { Unlink(head, elem); }

}  // namespace qvdt

extern "C" {

// Adds at the head, so elements added as 1, 2, 3 are read back as 3, 2, 1.
DTLPtr DTAddList(DTLPtr* headpntr, void* datapntr, DTDWORD size, DTDWORD elemtype) {
    return Insert(headpntr, nullptr, datapntr, size, elemtype);
}

DTLPtr DTInsList(DTLPtr* headpntr, DTLPtr elempntr, void* datapntr, DTDWORD size, DTDWORD elemtype) {
    return Insert(headpntr, elempntr, datapntr, size, elemtype);
}

// Walks the whole list to find its end, so the cost grows with the length. On an empty list the
// last element is null and Insert links at the head.
DTLPtr DTAppendList(DTLPtr* headpntr, void* datapntr, DTDWORD size, DTDWORD elemtype) {
    if (headpntr == nullptr) return nullptr;
    return Insert(headpntr, DTGetLastElem(*headpntr), datapntr, size, elemtype);
}

DTLPtr DTAddElemList(DTLPtr* headpntr, DTDWORD elemtype) { return Insert(headpntr, nullptr, nullptr, 0, elemtype); }

DTLPtr DTInsElemList(DTLPtr* headpntr, DTLPtr elempntr, DTDWORD elemtype) {
    return Insert(headpntr, elempntr, nullptr, 0, elemtype);
}

// listelem must be in this list and is gone afterwards, so a loop has to read its NextList first.
void DTDelElemList(DTLPtr* headpntr, DTLPtr listelem, DisposeProcPtr DisposeProc) {
    if (headpntr == nullptr || *headpntr == nullptr || listelem == nullptr) return;
    Unlink(headpntr, listelem);
    if (listelem->Data != nullptr) {
        // DisposeProc releases what the data refers to, not the data block itself, which is freed
        // right after.
        if (DisposeProc != nullptr) DisposeProc(listelem->Data);
        std::free(listelem->Data);
    }
    std::free(listelem);
}

// Takes the head off until none is left, so *listhead ends null. Returns the number of elements
// deleted.
DTDWORD DTDelList(DTLPtr* listhead, DisposeProcPtr DisposeProc) {
    if (listhead == nullptr) return 0;
    DTDWORD deleted = 0;
    while (*listhead != nullptr) {
        DTDelElemList(listhead, *listhead, DisposeProc);
        ++deleted;
    }
    return deleted;
}

// Only links change: the element keeps its address and data, so pointers to it stay valid.
DTLPtr DTMoveElemListToHead(DTLPtr* headpntr, DTLPtr listelem) {
    if (headpntr == nullptr || *headpntr == nullptr || listelem == nullptr) return nullptr;
    if (*headpntr == listelem) return listelem;
    Unlink(headpntr, listelem);
    return LinkAtHead(headpntr, listelem);
}

DTLPtr DTGetNextList(DTLPtr elempntr) { return elempntr != nullptr ? elempntr->NextList : nullptr; }

DTLPtr DTGetPrevList(DTLPtr elempntr) { return elempntr != nullptr ? elempntr->PrevList : nullptr; }

// For a null element the type is set to 0 as well, so the caller's variable is never left unset.
void* DTGetElemList(DTLPtr elempntr, DTDWORD* elemtype) {
    if (elemtype != nullptr) *elemtype = elempntr != nullptr ? elempntr->ElemType : 0;
    return elempntr != nullptr ? elempntr->Data : nullptr;
}

// The search includes elempntr itself; to go on after a match, pass the match's NextList. TestFunc
// gets a null first argument for elements made without data.
DTLPtr DTSearchInList(DTLPtr elempntr, TestProcPtr TestFunc, void* Data) {
    if (TestFunc == nullptr) return nullptr;
    for (DTLPtr elem = elempntr; elem != nullptr; elem = elem->NextList) {
        if (TestFunc(elem->Data, Data) != 0) return elem;
    }
    return nullptr;
}

// Counts from the given element to the end, so an element in mid-list gives the length of the
// rest.
DTDWORD DTGetNumElems(DTLPtr headpntr) {
    DTDWORD count = 0;
    for (DTLPtr elem = headpntr; elem != nullptr; elem = elem->NextList) ++count;
    return count;
}

DTLPtr DTGetLastElem(DTLPtr headpntr) {
    if (headpntr == nullptr) return nullptr;
    DTLPtr elem = headpntr;
    while (elem->NextList != nullptr) elem = elem->NextList;
    return elem;
}

}  // extern "C"
