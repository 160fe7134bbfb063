// The import configuration file: its sections and keys into the import descriptor, and the
// checks made against the class before any data is read.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QVImportInternal.h"
#include "SKText.h"

using qvimport::Trace;

namespace {

// Turns the text of an import configuration into a filled descriptor and refuses one that does not
// fit the class. ReadFileConfig cuts each line at '=', and AddTagValueToFileDesc passes the pair
// to the handler of the current section, which adds to the descriptor's lists. Sections must come
// in the order of the enum, because later ones look up names that earlier ones added. After the
// last line CheckFDescIntegrity scans the class and gives the named fields the offset, room and
// type that the row import relies on. A failed read leaves errorfound set.
enum Section { kNoSection = 0, kFile, kDepend, kDomain, kFixed, kJoin, kRule, kSectionCount };

const char* const kSectionNames[kSectionCount] = {"", "[FILE]", "[DEPEND]", "[DOMAIN]", "[FIXED]", "[JOIN]", "[RULE]"};

bool Same(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

bool IsYes(const char* value) { return Same(value, "Yes"); }

// A configured number of days, within a century either way.
bool ReadDays(FileImportDesc* fd, const char* key, const char* value, long* out) {
    int64_t v;
    if (!qvimport::ReadInt64(value, &v) || v < -qvimport::kMaxDays || v > qvimport::kMaxDays) {
        // Refuse returns 1, so comparing it with 0 reports the problem and yields false in one
        // expression. The list callbacks below use the same form to stop ForEachElement.
        return qvimport::Refuse(fd, "[%s]: [%s] value %s is beyond %ld days", fd->configname, key, value,
                                qvimport::kMaxDays) == 0;
    }
    *out = static_cast<long>(v);
    return true;
}

// The column at position n, added (unnamed) when the list is shorter.
FileImportFieldDescPtr Column(FileImportDesc* fd, long n) {
    // The size and field keys may come in either order: the first one read creates the columns and
    // the other fills in the same ones. The returned pointer holds only until the list grows
    // again, since growing may move the array.
    while (fd->fieldsnelem <= n)
        if (AddField(fd, &fd->fields, &fd->fieldsnelem, nullptr, 0) == nullptr) return nullptr;
    return &fd->fields[n];
}

// The arrays in the order of their idxvector numbers, then the rules.
struct ArrayRef {
    FileImportFieldDescPtr FileImportDesc::*array;
    long FileImportDesc::*count;
    const char* name;
};
// Positions 0 to 3 are stored as idxvector in the formulas and decoded by the switch in FieldAt of
// QVImportRow.cc. Reordering these rows without that switch would make formulas read other fields.
const ArrayRef kArrays[] = {
    {&FileImportDesc::fields, &FileImportDesc::fieldsnelem, "FILE"},
    {&FileImportDesc::dependfields, &FileImportDesc::dependfieldsnelem, "DEPEND"},
    {&FileImportDesc::fixedfields, &FileImportDesc::fixedfieldsnelem, "FIXED"},
    {&FileImportDesc::joinfields, &FileImportDesc::joinfieldsnelem, "JOIN"},
    {&FileImportDesc::rulefields, &FileImportDesc::rulefieldsnelem, "RULE"},
};
constexpr int kRuleArray = 4;

// What the field scan carries: the descriptor, the record's size, and where the array whose
// elements are being visited began (the scan reports each element with its whole field's length).
struct ScanState {
    FileImportDesc* fd;
    long recordSize;
    // Base name and offset of the last element seen with index 0; a start of -1 means no array has
    // been met yet.
    std::string arrayName;
    long arrayStart = -1;
};

void FreeField(FileImportFieldDescPtr* array, long* count) {
    for (long i = 0; i < *count; i++) DestroyFieldDesc(&(*array)[i]);
    std::free(*array);
    *array = nullptr;
    *count = 0;
}

}  // namespace

extern "C" {

// The block comes zeroed from Alloc and later code depends on it: null arrays go straight to
// realloc, and DestroyFDesc can run on a descriptor that was never configured. The skeleton and
// the callbacks are stored as given and not released by DestroyFDesc.
FileImportDescPtr QVImportNewDesc(char* configname, SkeletonPtr Sk, FileImportRowPtr RowProc,
                                  EndFileImportPtr EndProc) {
    auto* fd = static_cast<FileImportDescPtr>(qvimport::Alloc(sizeof(FileImportDesc)));
    if (fd == nullptr) return nullptr;
    if (configname != nullptr) {
        // A cut path would name another file: the configuration is refused at the first tick.
        fd->configpathtoolong = std::strlen(configname) > QVIMPORT_PATH_MAX;
        if (!fd->configpathtoolong) std::strcpy(fd->configname, configname);
    }
    fd->Sk = Sk;
    fd->rowproc = RowProc;
    fd->endproc = EndProc;
    return fd;
}

const char* GetSectionName(int section) {
    return section > kNoSection && section < kSectionCount ? kSectionNames[section] : "";
}

// Grows an array by one zeroed element and returns that element. Growing may move the block, so
// pointers to earlier elements must be taken again afterwards. If realloc fails, the old array and
// count stay as they were and can still be freed. The zeroing matters because pointers inside the
// new element are later handed to realloc and free.
void* AddElem(FileImportDesc* fd, void** array, long* nelem, size_t elemsize) {
    void* grown = std::realloc(*array, (static_cast<size_t>(*nelem) + 1) * elemsize);
    if (grown == nullptr) {
        QVIMPORT_CRITICAL("memory allocation failed");
        fd->errorfound = 1;
        return nullptr;
    }
    *array = grown;
    char* elem = static_cast<char*>(grown) + static_cast<size_t>(*nelem) * elemsize;
    std::memset(elem, 0, elemsize);
    ++*nelem;
    return elem;
}

FileImportFieldDescPtr AddField(FileImportDesc* fd, FileImportFieldDescPtr* array, long* nelem, char* name, long ndec) {
    void* p = *array;
    auto* field = static_cast<FileImportFieldDescPtr>(AddElem(fd, &p, nelem, sizeof(FileImportFieldDesc)));
    *array = static_cast<FileImportFieldDescPtr>(p);
    if (field == nullptr) return nullptr;
    field->ndec = ndec;
    if (name != nullptr && AddFieldName(fd, field, name) != 0) {
        // Takes the element out of the count again. The block stays larger, and the next AddElem
        // clears the slot before it is used.
        --*nelem;
        return nullptr;
    }
    return field;
}

// Copies before freeing, so a failed allocation leaves the old name in place and a repeated field
// key does not leak the first name.
int AddFieldName(FileImportDesc* fd, FileImportFieldDescPtr field, char* name) {
    char* copy;
    if (!qvimport::Dup(name, &copy)) {
        return qvimport::Refuse(fd, "insufficent memory");
    }
    std::free(field->fieldname);
    field->fieldname = copy;
    return 0;
}

int AddDependToField(FileImportDesc* fd, FileImportFieldDescPtr field, long dependidx) {
    void* p = field->dependidx;
    auto* slot = static_cast<long*>(AddElem(fd, &p, &field->dependelem, sizeof(long)));
    field->dependidx = static_cast<long*>(p);
    if (slot == nullptr) return 1;
    *slot = dependidx;
    return 0;
}

// Each element reads as text:stored. For "A:1,B:2" the entries are svalue "A" with value "1" and
// svalue "B" with value "2". Without a colon value stays null: a column that matches then leaves
// its field unset, while a fixed field takes svalue itself as its content.
int AddDomainValueToField(FileImportDesc* fd, FileImportFieldDescPtr field, char* list) {
    const bool ok = qvimport::ForEachElement(list, ",", [&](char* element) {
        char* stored = qvimport::SplitAtColon(element);
        void* p = field->domain;
        auto* entry = static_cast<FieldDomainDescPtr>(AddElem(fd, &p, &field->ndomainelem, sizeof(FieldDomainDesc)));
        field->domain = static_cast<FieldDomainDescPtr>(p);
        if (entry == nullptr) return false;
        // The entry already counts in ndomainelem, so if the second copy fails DestroyFieldDesc
        // still frees the first.
        if (!qvimport::Dup(element, &entry->svalue) || !qvimport::Dup(stored, &entry->value)) {
            return qvimport::Refuse(fd, "insufficent memory") == 0;
        }
        return true;
    });
    return ok ? 0 : 1;
}

// One element of a join or one condition of a rule, appended to field's formula; false when
// memory is short.
static bool AddFormula(FileImportDesc* fd, FileImportFieldDescPtr field, long idx, long vector, const char* text) {
    void* p = field->formula;
    auto* elem = static_cast<FieldFormulaPtr>(AddElem(fd, &p, &field->formulaelem, sizeof(FieldFormulaDesc)));
    field->formula = static_cast<FieldFormulaPtr>(p);
    if (elem == nullptr) return false;
    elem->idx = idx;
    elem->idxvector = vector;
    return qvimport::Dup(text, &elem->value) || qvimport::Refuse(fd, "insufficent memory") == 0;
}

// Builds the parts of a joined field in list order: NAME,"-",CODE gives a field reference, the
// literal - and a second reference. A literal cannot hold a comma, because the list is split
// before the quotes are looked at.
int AddJoinValueToField(FileImportDesc* fd, FileImportFieldDescPtr field, char* list) {
    const bool ok = qvimport::ForEachElement(list, ",", [&](char* element) {
        long vector = 3, idx = -1;
        char* literal = nullptr;
        if (element[0] == '"') {
            literal = element + 1;
            const size_t n = std::strlen(literal);
            if (n > 0 && literal[n - 1] == '"') literal[n - 1] = '\0';
        } else {
            // A name that is not found is kept with idx -1, for which GetJoinFieldValue yields an
            // empty text.
            idx = GetFieldIdx(fd, element, &vector);
        }
        return AddFormula(fd, field, idx, vector, literal);
    });
    return ok ? 0 : 1;
}

// Reads conditions>result. "SIDE:B;TYPE:LMT>7" is cut at '>', so Rulevalue becomes "7" and the
// formula gets SIDE with "B" and TYPE with "LMT". SetRuleFieldValue later requires all conditions
// to match.
int AddRuleValueToField(FileImportDesc* fd, FileImportFieldDescPtr field, char* value) {
    char* result = value != nullptr ? std::strchr(value, '>') : nullptr;
    if (result == nullptr) {
        return qvimport::Refuse(fd, "Rule with no value!! for %s", field->fieldname);
    }
    *result++ = '\0';
    if (char* further = std::strchr(result, '>')) *further = '\0';
    if (!qvimport::Dup(result, &field->Rulevalue)) {
        return qvimport::Refuse(fd, "insufficent memory");
    }
    const bool ok = qvimport::ForEachElement(value, ";", [&](char* condition) {
        char* text = qvimport::SplitAtColon(condition);
        if (text == nullptr) {
            return qvimport::Refuse(fd, "Rule with no value for field %s!! for %s", condition, field->fieldname) == 0;
        }
        long vector = 3;
        const long idx = GetFieldIdx(fd, condition, &vector);
        // Unlike a join element, a condition must name a known field. The search covers columns,
        // dependents, fixed and joined fields, but not the targets of other rules.
        if (idx < 0) {
            return qvimport::Refuse(fd, "Rule with no invalid field %s!! for %s", condition, field->fieldname) == 0;
        }
        return AddFormula(fd, field, idx, vector, text);
    });
    return ok ? 0 : 1;
}

// Returns the first match, so of two equal names in one list only the earlier is found. Elements
// without a name, such as columns created by a size list alone, are passed over.
long GetFieldIdxInVector(FileImportFieldDescPtr array, long nelem, char* name) {
    for (long i = 0; i < nelem; i++)
        if (array[i].fieldname != nullptr && QVSTRCMP(array[i].fieldname, name) == 0) return i;
    return -1;
}

// Searches columns, dependents, fixed fields and joins in that order, so a name present in several
// lists resolves to the earliest. Callers must test the index, since vector 3 is also a valid
// answer.
long GetFieldIdx(FileImportDesc* fd, char* name, long* vector) {
    for (int v = 0; v < kRuleArray; v++) {
        const long idx = GetFieldIdxInVector(fd->*kArrays[v].array, fd->*kArrays[v].count, name);
        if (idx >= 0) {
            *vector = v;
            return idx;
        }
    }
    *vector = 3;
    return -1;
}

// Called after the keys that set either flag, so the conflict is caught whichever comes first. The
// code 3 survives because ReadFileConfig writes 1 only where errorfound is still 0.
int checkNotCompatibleConf(FileImportDesc* fd) {
    if (fd->skipheader && fd->checkheadertrailer) {
        QVIMPORT_CRITICAL("[%s]: [skipheader] is not compatible with [checkheadertrailer] configuration",
                          fd->configname);
        fd->errorfound = 3;
        return 1;
    }
    return 0;
}

int AddFILETagValueToFileDesc(FileImportDesc* fd, char* tag, char* value, long* nsize, long* nfield) {
    // A key without "=" sets nothing.
    if (value == nullptr) return 0;
    if (Same(tag, "filename")) {
        if (std::strlen(value) > QVIMPORT_PATH_MAX) {
            return qvimport::Refuse(fd, "[%s]: [filename] longer than %d characters", fd->configname,
                                    QVIMPORT_PATH_MAX);
        }
        std::strcpy(fd->filename, value);
    } else if (Same(tag, "filenamedateoffset")) {
        if (!ReadDays(fd, "filenamedateoffset", value, &fd->filenamedateoffset)) return 1;
    } else if (Same(tag, "filenamedatemaxdaysdiff")) {
        if (!ReadDays(fd, "filenamedatemaxdaysdiff", value, &fd->filenamedatemaxdaysdiff)) return 1;
    } else if (Same(tag, "type")) {
        fd->isFixed = Same(value, "fixed");
    } else if (Same(tag, "class")) {
        // The name is upper-cased in a copy before the lookup. A class that is not found leaves
        // ClassID 0, which CheckFDescIntegrity refuses after the whole file is read.
        std::string name = value;
        QVTOUPPER(name.data());
        fd->Obj = fd->Sk != nullptr ? SKFindObj(fd->Sk, name.data(), 0) : nullptr;
        fd->ClassID = fd->Obj != nullptr ? fd->Obj->TypeID : 0;
    } else if (Same(tag, "sep")) {
        // strncpy writes no terminator when value reaches the limit, so the next line adds it.
        // Each character is a separator of its own: with ";|" both a;b and a|b split in two.
        std::strncpy(fd->sep, value, QVIMPORT_SEP_MAX);
        fd->sep[QVIMPORT_SEP_MAX] = '\0';
    } else if (Same(tag, "size")) {
        long n = 0;
        const bool ok = qvimport::ForEachElement(value, ",", [&](char* element) {
            int64_t width;
            if (!qvimport::ReadInt64(element, &width) || width < 0 || width > QVIMPORT_LINE_MAX) {
                return qvimport::Refuse(fd, "[%s]: [size] %s of column %ld is no width", fd->configname, element,
                                        n + 1) == 0;
            }
            FileImportFieldDescPtr col = Column(fd, n++);
            if (col == nullptr) return false;
            col->size = static_cast<int>(width);
            return true;
        });
        if (!ok) return 1;
        *nsize = n;
    } else if (Same(tag, "field")) {
        long n = 0;
        const bool ok = qvimport::ForEachElement(value, ",", [&](char* element) {
            // "PRICE:2" names the column PRICE with two implied decimals, so a floating-point
            // field turns the text 12345 into 123.45. Without a colon ndec is 0.
            char* decimals = qvimport::SplitAtColon(element);
            int64_t ndec = 0;
            if (decimals != nullptr &&
                (!qvimport::ReadInt64(decimals, &ndec) || ndec < 0 || ndec > QVIMPORT_NDEC_MAX)) {
                return qvimport::Refuse(fd, "[%s]: implied decimals %s of field %s are outside 0 to %d", fd->configname,
                                        decimals, element, QVIMPORT_NDEC_MAX) == 0;
            }
            FileImportFieldDescPtr col = Column(fd, n++);
            if (col == nullptr || AddFieldName(fd, col, element) != 0) return false;
            col->ndec = static_cast<long>(ndec);
            return true;
        });
        if (!ok) return 1;
        *nfield = n;
    } else if (Same(tag, "skipheader")) {
        fd->skipheader = IsYes(value);
        // A larger count already given by the headerlen key is kept; otherwise skipping the header
        // means one line.
        if (fd->skipheader && fd->headerLen < 1) fd->headerLen = 1;
        return checkNotCompatibleConf(fd);
    } else if (Same(tag, "recordtype")) {
        char* copy;
        if (!qvimport::Dup(value, &copy)) {
            return qvimport::Refuse(fd, "insufficent memory");
        }
        std::free(fd->recordtype);
        fd->recordtype = copy;
    } else if (Same(tag, "incrfiletimer")) {
        int64_t seconds;
        // The interval is kept in milliseconds in an int.
        if (!qvimport::ReadInt64(value, &seconds) || seconds < 0 || seconds > INT32_MAX / 1000) {
            return qvimport::Refuse(fd, "[%s]: [incrfiletimer] %s is no interval in seconds", fd->configname, value);
        }
        // The largest accepted value is 2147483 seconds: times 1000 that is 2147483000, which
        // still fits, while one second more would overflow.
        fd->incrfiletimer = static_cast<int>(seconds * 1000);
    } else if (Same(tag, "headerlen")) {
        int64_t lines;
        if (!qvimport::ReadInt64(value, &lines) || lines > INT32_MAX || lines < INT32_MIN) {
            return qvimport::Refuse(fd, "[%s]: [headerlen] %s is no line count", fd->configname, value);
        }
        fd->headerLen = static_cast<int>(lines);
        fd->skipheader = 1;
        return checkNotCompatibleConf(fd);
    } else if (Same(tag, "checkheadertrailer")) {
        fd->checkheadertrailer = IsYes(value);
        return checkNotCompatibleConf(fd);
    }
    return 0;
}

// Reads dependent=column: the dependent field is filled from the same text as that column. A value
// that names no column adds nothing and is not an error.
int AddDEPENDTagValueToFileDesc(FileImportDesc* fd, char* tag, char* value) {
    if (value == nullptr) return 0;
    const long column = GetFieldIdxInVector(fd->fields, fd->fieldsnelem, value);
    if (column < 0) return 0;
    if (AddField(fd, &fd->dependfields, &fd->dependfieldsnelem, tag, 0) == nullptr) return 1;
    // Growing dependfields does not move fields, so column is still valid here. The new dependent
    // is the last element, hence the count minus 1.
    return AddDependToField(fd, &fd->fields[column], fd->dependfieldsnelem - 1);
}

// A name that is both a column and a dependent gets the map on the column only, and an unknown
// name is ignored.
int AddDOMAINTagValueToFileDesc(FileImportDesc* fd, char* tag, char* value) {
    if (value == nullptr) return 0;
    long idx = GetFieldIdxInVector(fd->fields, fd->fieldsnelem, tag);
    if (idx >= 0) return AddDomainValueToField(fd, &fd->fields[idx], value);
    idx = GetFieldIdxInVector(fd->dependfields, fd->dependfieldsnelem, tag);
    if (idx >= 0) return AddDomainValueToField(fd, &fd->dependfields[idx], value);
    return 0;
}

// The constant is kept as a value list of which only the first element is used: for "7" it lies in
// domain[0].svalue.
int AddFIXEDTagValueToFileDesc(FileImportDesc* fd, char* tag, char* value) {
    FileImportFieldDescPtr field = AddField(fd, &fd->fixedfields, &fd->fixedfieldsnelem, tag, 0);
    if (field == nullptr) return 1;
    return value != nullptr ? AddDomainValueToField(fd, field, value) : 0;
}

int AddJOINTagValueToFileDesc(FileImportDesc* fd, char* tag, char* value) {
    FileImportFieldDescPtr field = AddField(fd, &fd->joinfields, &fd->joinfieldsnelem, tag, 0);
    if (field == nullptr) return 1;
    return value != nullptr ? AddJoinValueToField(fd, field, value) : 0;
}

// Each line appends an element of its own, even for a field that already has a rule, so several
// rules for one field are tried in file order.
int AddRULETagValueToFileDesc(FileImportDesc* fd, char* tag, char* value) {
    FileImportFieldDescPtr field = AddField(fd, &fd->rulefields, &fd->rulefieldsnelem, tag, 0);
    if (field == nullptr) return 1;
    return AddRuleValueToField(fd, field, value);
}

int AddTagValueToFileDesc(FileImportDesc* fd, char* tag, char* value, int* section, long* nsize, long* nfield) {
    for (int s = kFile; s < kSectionCount; s++) {
        if (strncasecmp(tag, kSectionNames[s], std::strlen(kSectionNames[s])) != 0) continue;
        // Sections may be left out, and the current one may be named again, but an earlier one
        // cannot be reopened. Lookups for dependents, maps, joins and rules see only what has been
        // added so far.
        if (s < *section) {
            return qvimport::Refuse(fd, "section %s must be specified before section %s", kSectionNames[s],
                                    kSectionNames[*section]);
        }
        *section = s;
        return 0;
    }
    switch (*section) {
        case kFile: return AddFILETagValueToFileDesc(fd, tag, value, nsize, nfield);
        case kDepend: return AddDEPENDTagValueToFileDesc(fd, tag, value);
        case kDomain: return AddDOMAINTagValueToFileDesc(fd, tag, value);
        case kFixed: return AddFIXEDTagValueToFileDesc(fd, tag, value);
        case kJoin: return AddJOINTagValueToFileDesc(fd, tag, value);
        case kRule: return AddRULETagValueToFileDesc(fd, tag, value);
        default: return 0;
    }
}

// Key and value point into fd->temp, which the next line overwrites, so the handlers must copy
// whatever they keep. The buffer stays with the descriptor and is freed by DestroyFDesc.
int ReadFileConfig(FileImportDesc* fd) {
    if (fd->configpathtoolong) {
        return qvimport::Refuse(fd, "fileconfig path longer than %d characters...exiting", QVIMPORT_PATH_MAX);
    }
    FILE* f;
    struct stat st;
    switch (qvimport::OpenRegular(fd->configname, &f, &st)) {
        case qvimport::OpenStatus::Missing:
            return qvimport::Refuse(fd, "fileconfig %s missing...exiting", fd->configname);
        case qvimport::OpenStatus::NotRegular:
            return qvimport::Refuse(fd, "fileconfig %s is not a regular file...exiting", fd->configname);
        case qvimport::OpenStatus::Opened: break;
    }
    if (fd->temp == nullptr) fd->temp = static_cast<char*>(qvimport::Alloc(QVIMPORT_LINE_BUF));
    if (fd->temp == nullptr) {
        QVIMPORT_CRITICAL("fileconfig %s read Failed...insufficent memory exiting", fd->configname);
        std::fclose(f);
        fd->errorfound = 1;
        return 1;
    }
    int section = kNoSection;
    long nsize = 0, nfield = 0, lineno = 0;
    for (;;) {
        const qvimport::LineStatus status = qvimport::ReadLine(f, fd->temp);
        if (status == qvimport::LineStatus::Eof) break;
        ++lineno;
        if (status != qvimport::LineStatus::Ok) {
            // Read in pieces, the rest of such a line would become a line of its own.
            QVIMPORT_CRITICAL("fileconfig %s line %ld is longer than %d characters or holds a zero byte...exiting",
                              fd->configname, lineno, QVIMPORT_LINE_MAX);
            std::fclose(f);
            fd->errorfound = 1;
            return 1;
        }
        CleanFileRow(fd->temp);
        char* key = fd->temp;
        char* value = std::strchr(key, '=');
        if (value != nullptr) {
            *value++ = '\0';
            if (char* further = std::strchr(value, '=')) *further = '\0';
        }
        if (key[0] == '\0') continue;
        if (AddTagValueToFileDesc(fd, key, value, &section, &nsize, &nfield) != 0) {
            std::fclose(f);
            // Keeps a more specific code such as the 3 from checkNotCompatibleConf.
            if (fd->errorfound == 0) fd->errorfound = 1;
            return 1;
        }
    }
    std::fclose(f);
    if (CheckFDescIntegrity(fd, nsize, nfield) != 0) {
        fd->errorfound = 1;
        return 1;
    }
    return 0;
}

int CheckFDescIntegrity(FileImportDesc* fd, long nsize, long nfield) {
    if (nfield == 0) {
        QVIMPORT_CRITICAL("tag field missing");
        return 1;
    }
    // Must stand before CheckFieldIntegrity, which reads fd->Obj without a test.
    if (fd->ClassID == 0 || fd->Obj == nullptr) {
        QVIMPORT_CRITICAL("tag class missing");
        return 1;
    }
    // Fixed-width rows are cut by widths alone, so each named column needs one; other rows need at
    // least one separator character.
    if (fd->isFixed) {
        if (nsize == 0) {
            QVIMPORT_CRITICAL("tag size missing");
            return 1;
        }
        if (nsize != nfield) {
            QVIMPORT_CRITICAL("field elem and size elem not compatible");
            return 1;
        }
    } else if (fd->sep[0] == '\0') {
        QVIMPORT_CRITICAL("tag sep missing");
        return 1;
    }
    // A name that cannot be made (pattern or name too long) is refused now, not at every tick.
    char name[QVIMPORT_PATH_MAX + 1];
    if (GetFileNameFromFileDesc(name, fd) != 0) return 1;
    return CheckFieldIntegrity(fd);
}

void SetFieldFound(FileImportFieldDescPtr field, int offset, int len, PrimitiveType type) {
    field->FType = type;
    field->offset = offset;
    field->fieldlen = len;
    field->fieldfound = 1;
}

int FieldIntegrityCheck(char* name, int offset, int len, PrimitiveType type, ObjPtr, void* userdata) {
    auto* state = static_cast<ScanState*>(userdata);
    FileImportDesc* fd = state->fd;
    // The bytes this field's value may use: to the end of its field for an array element, whose
    // reported length is the whole field's, and never past the record.
    long end = static_cast<long>(offset) + len;
    const size_t nameLen = std::strlen(name);
    const char* bracket = nameLen > 0 && name[nameLen - 1] == ']' ? std::strrchr(name, '[') : nullptr;
    if (bracket != nullptr) {
        const std::string base(name, static_cast<size_t>(bracket - name));
        // Index 0 marks where an array begins. If Q[0] lies at offset 100 and reports length 40,
        // arrayStart becomes 100; Q[3] at offset 112 also reports 40, so its end is 140 and its
        // room 28. An element whose base is not the remembered one gets no room.
        if (std::strtol(bracket + 1, nullptr, 10) == 0) {
            state->arrayName = base;
            state->arrayStart = offset;
        }
        end = state->arrayName == base && state->arrayStart >= 0 ? state->arrayStart + len : offset;
    }
    end = std::min(end, state->recordSize);
    // With room 0 the field still counts as found, but Place then returns null for it and its
    // value is not stored.
    const long room = offset >= 0 && end > offset ? end - offset : 0;
    for (int v = 0; v < kRuleArray; v++) {
        FileImportFieldDescPtr array = fd->*kArrays[v].array;
        // Only the first entry of a name is reached, so a name given twice in one of these lists
        // leaves the second unfound and CheckFieldFound refuses the configuration. The fieldfound
        // test keeps the position of the first class field reported under the name.
        const long idx = GetFieldIdxInVector(array, fd->*kArrays[v].count, name);
        if (idx >= 0 && !array[idx].fieldfound) SetFieldFound(&array[idx], offset, static_cast<int>(room), type);
    }
    // Every rule of the name (a field may have several), each on the first class field of it.
    for (long i = 0; i < fd->rulefieldsnelem; i++) {
        FileImportFieldDescPtr rule = &fd->rulefields[i];
        if (!rule->fieldfound && rule->fieldname != nullptr && QVSTRCMP(rule->fieldname, name) == 0)
            SetFieldFound(rule, offset, static_cast<int>(room), type);
    }
    return 0;
}

// Goes through all five lists before answering, so one run reports each problem rather than just
// the first. A column named * is exempt because its text is skipped on import.
int CheckFieldFound(FileImportDesc* fd) {
    int missing = 0;
    for (int v = 0; v <= kRuleArray; v++) {
        FileImportFieldDescPtr array = fd->*kArrays[v].array;
        for (long i = 0; i < fd->*kArrays[v].count; i++) {
            FileImportFieldDescPtr f = &array[i];
            if (f->fieldname == nullptr) {
                // A width without a name: the column would be read into nothing.
                QVIMPORT_CRITICAL("%s column %ld has a size but no field name", kArrays[v].name, i + 1);
                missing++;
            } else if (!f->fieldfound && !(v == 0 && std::strcmp(f->fieldname, "*") == 0)) {
                QVIMPORT_CRITICAL("%s field %s not found in class", kArrays[v].name, f->fieldname);
                missing++;
            }
        }
    }
    return missing > 0 ? 1 : 0;
}

int CheckFieldIntegrity(FileImportDesc* fd) {
    ScanState state{fd, static_cast<long>(fd->Obj->ObjSize), {}, -1};
    SKScanField(fd->Sk, fd->Obj->ObjName, nullptr, 0, FieldIntegrityCheck, &state);
    return CheckFieldFound(fd);
}

// Frees what the element owns but not the element, which is part of an array. Null pointers are
// fine for free, so a half-filled element may be passed, and clearing it makes a second call
// harmless.
void DestroyFieldDesc(FileImportFieldDescPtr field) {
    if (field == nullptr) return;
    std::free(field->fieldname);
    for (long i = 0; i < field->ndomainelem; i++) {
        std::free(field->domain[i].svalue);
        std::free(field->domain[i].value);
    }
    std::free(field->domain);
    std::free(field->dependidx);
    for (long i = 0; i < field->formulaelem; i++) std::free(field->formula[i].value);
    std::free(field->formula);
    std::free(field->Rulevalue);
    std::memset(field, 0, sizeof *field);
}

// Works at any stage of configuration, since pointers not yet set are null. The descriptor goes
// last because the lists are reached through it.
void DestroyFDesc(FileImportDesc* fd) {
    if (fd == nullptr) return;
    if (fd->cf != nullptr) std::fclose(fd->cf);
    std::free(fd->temp);
    std::free(fd->Entity);
    for (const ArrayRef& a : kArrays) FreeField(&(fd->*a.array), &(fd->*a.count));
    std::free(fd->recordtype);
    std::free(fd);
}

}  // extern "C"
