// The entity load file: a tab-separated text of blocks (LOADENTITY class, FIELDSEQ columns, value
// rows, ENDLOAD). SKLoadConfigFile hands every row to a callback as an entity; the writers produce
// the same format from a pair of scan procedures or from a registered record store.
#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Procbasedati.h"
#include "SKField.h"
#include "SKParse.h"
#include "QVPrivateFile.h"

namespace {

constexpr size_t kLineMax = 8190;   // characters of one line, line end excluded
constexpr size_t kTextBuf = 8192;   // text of one written value
constexpr size_t kPathBuf = 8192;   // a field path built from an offset

char globerr[256];
SkeletonPtr gskel;
ProcbasedatiPtr gBDPtr;

// A null or empty text clears the last error; otherwise only the first failure of a load stays.
void setLastErr(const char* text) {
    if (!text || !*text) {
        globerr[0] = 0;
        return;
    }
    if (globerr[0]) return;
    std::snprintf(globerr, sizeof globerr, "%s", text);
}

struct Column {
    PrimitiveType type = TypeNONE;
    long offset = 0;
    long len = 0;
    ObjPtr en = nullptr;
};

// A column must lie inside the entity whatever the dictionary says.
bool fits(const Column& c, ObjPtr obj) {
    return c.offset >= 0 && c.len > 0 && static_cast<unsigned long>(c.offset) <= obj->ObjSize &&
           static_cast<unsigned long>(c.len) <= obj->ObjSize - static_cast<unsigned long>(c.offset);
}

bool isByteArrayType(PrimitiveType t) { return t == TypeCHAR || t == TypeBYTE || t == TypeUCHAR; }

// Resolves a field path of the class (the path text is copied, the resolver writes into it). A
// CHAR or BYTE array named without an element index is one column over the whole field, as the
// writers write it: the resolver alone would give its first element.
bool resolvePath(const std::string& path, SkeletonPtr skel, ObjPtr obj, Column* c) {
    std::vector<char> work(path.begin(), path.end());
    work.push_back(0);
    FieldPtr f = SKParseFieldName(work.data(), skel, obj->ObjName, 0, &c->offset, &c->len, &c->type, &c->en);
    if (f == nullptr) return false;
    if (!f->Derived && isByteArrayType(f->PType) && f->NumElems > 1 && !path.empty() && path.back() != ']' &&
        f->Len <= static_cast<unsigned long>(LONG_MAX))
        c->len = static_cast<long>(f->Len);
    return fits(*c, obj);
}

// Splits a line into tokens at TABs (and the line feed), runs of separators counting as one.
void tokenize(const std::string& line, std::vector<std::string>* out) {
    out->clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == '\t' || line[i] == '\n')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != '\t' && line[i] != '\n') ++i;
        if (i > start) out->emplace_back(line, start, i - start);
    }
}

// The keywords of the file are compared without regard to case (ASCII letters).
bool isKeyword(const std::string& tok, const char* word) {
    size_t n = std::strlen(word);
    if (tok.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char a = tok[i], b = word[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (a != b) return false;
    }
    return true;
}

enum class ReadLine { Ok, TooLong, End, Error };

ReadLine readLine(FILE* f, std::string* line) {
    line->clear();
    int c;
    bool any = false, tooLong = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line->size() >= kLineMax) tooLong = true;
        else line->push_back(static_cast<char>(c));
    }
    if (c == EOF && std::ferror(f)) return ReadLine::Error;
    if (!any) return ReadLine::End;
    // A CR LF file reads like an LF file: otherwise the CR would join every line's last token.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return tooLong ? ReadLine::TooLong : ReadLine::Ok;
}

enum class State { Before, Fields, Rows, After, Failed };

int loadFile(FILE* f, SkeletonPtr skel, SKUserLoadProc funz, long usrd) {
    State state = State::Before;
    ObjPtr obj = nullptr;
    long keyId = -1;
    std::vector<char> entity;
    std::vector<Column> columns;
    std::string line;
    std::vector<std::string> tok;
    long lineNo = 0;
    for (;;) {
        ReadLine r = readLine(f, &line);
        if (r == ReadLine::End) break;
        ++lineNo;
        if (r == ReadLine::Error) {
            setLastErr("Error reading file");
            return 1;
        }
        if (r == ReadLine::TooLong) {
            if (state != State::Failed) {
                std::string msg = "Line " + std::to_string(lineNo) + " longer than " + std::to_string(kLineMax) +
                                  " characters";
                setLastErr(msg.c_str());
                state = State::Failed;
            }
            continue;
        }
        tokenize(line, &tok);
        if (tok.empty() || state == State::Failed) continue;
        switch (state) {
        case State::Before:
        case State::After:
            if (!isKeyword(tok[0], "LOADENTITY")) break;
            obj = tok.size() > 1 ? SKFindObj(skel, tok[1].data(), 0) : nullptr;
            if (!obj) {
                setLastErr(tok.size() > 1 ? tok[1].c_str() : "");
                state = State::Failed;
                break;
            }
            entity.assign(obj->ObjSize > 0 ? obj->ObjSize : 1, 0);
            keyId = SKGetFirstRealKey(obj);
            state = State::Fields;
            break;
        case State::Fields:
            if (!isKeyword(tok[0], "FIELDSEQ")) break;
            columns.clear();
            state = State::Rows;
            for (size_t i = 1; i < tok.size(); ++i) {
                Column c;
                if (!resolvePath(tok[i], skel, obj, &c)) {
                    setLastErr(tok[i].c_str());
                    state = State::Failed;
                    break;
                }
                columns.push_back(c);
            }
            break;
        case State::Rows: {
            if (isKeyword(tok[0], "ENDLOAD")) {
                obj = nullptr;
                columns.clear();
                state = State::After;
                break;
            }
            if (columns.empty()) return 1;
            std::fill(entity.begin(), entity.end(), 0);
            bool ok = true;
            for (size_t k = 0; k < tok.size() && k < columns.size() && ok; ++k) {
                if (tok[k] == "#") continue;
                const Column& c = columns[k];
                if (SKString2KeySeg(entity.data() + c.offset, static_cast<int>(c.len), tok[k].data(),
                                    static_cast<int>(tok[k].size()), c.type, c.en) != 0) {
                    setLastErr(tok[k].c_str());
                    state = State::Failed;
                    ok = false;
                }
            }
            if (ok) funz(usrd, obj->TypeID, keyId, entity.data());
            break;
        }
        case State::Failed:
            break;
        }
    }
    return state == State::After ? 0 : 1;
}

// ---- writers ----

// Where the records come from and how failures are numbered.
struct WriteJob {
    const char* name = nullptr;
    const char* entname = nullptr;
    long entid = 0;
    SkeletonPtr skel = nullptr;
    SKUserLoadProc filter = nullptr;
    long usrd = 0;
    SKUserScanProc getfirst = nullptr;  // scan procedures, or
    SKUserScanProc getnext = nullptr;
    ProcbasedatiPtr store = nullptr;    // the registered record store
    bool replace = false;
    bool codes = false;                 // numbered failure codes, else 1 for every failure
    // columns: a list of indexes and path texts, or byte offsets
    const std::vector<long>* list = nullptr;
    int numelem = 0;
    const long* offlist = nullptr;
};

bool badName(const char* name) { return !name || !*name; }

int failCode(const WriteJob& job, int code) { return job.codes ? code : 1; }

void addListColumn(long arg, SkeletonPtr skel, ObjPtr obj, std::vector<Column>* cols, std::string* names) {
    Column c;
    std::string name;
    if (arg >= 0 && static_cast<unsigned long>(arg) < obj->NumFields) {
        const FieldDesc& f = obj->Field[arg];
        name = f.FieldName ? f.FieldName : "";
        if (!f.Derived) {
            c.type = f.PType;
            c.offset = static_cast<long>(f.Offset);
            c.len = static_cast<long>(f.Len);
        } else {
            ObjPtr k = f.FieldType ? SKFindObj(skel, f.FieldType, 0) : nullptr;
            if (!k || k->NumFields == 0 || !k->Field) return;
            c.type = k->Field[0].PType;
            c.offset = static_cast<long>(f.Offset + k->Field[0].Offset);
            c.len = static_cast<long>(k->Field[0].Len);
            c.en = k;
        }
        if (!fits(c, obj)) return;
    } else {
        // No text lies next to address zero: such a value is a bad index, not an address.
        if (arg > -4096 && arg < 4096) return;
        const char* text = reinterpret_cast<const char*>(arg);
        name = text;
        if (!resolvePath(name, skel, obj, &c)) return;
    }
    cols->push_back(c);
    *names += '\t';
    *names += name;
}

void addOffsetColumn(long off, SkeletonPtr skel, ObjPtr obj, std::vector<Column>* cols, std::string* names) {
    std::vector<char> path(kPathBuf, 0);
    if (SKFieldOffset2Name(path.data(), skel, obj->ObjName, 0, off) != 0 || path[0] == 0) return;
    std::string name(path.data());
    Column c;
    if (!resolvePath(name, skel, obj, &c)) return;
    cols->push_back(c);
    *names += '\t';
    *names += name;
}

// The text of one value, or "#" when it has none that reads back as the same column.
const char* valueText(const Column& c, char* rec, char* text) {
    std::memset(text, 0, kTextBuf);
    if (SKKeySeg2String(text, static_cast<int>(kTextBuf - 1), rec + c.offset, static_cast<int>(c.len), c.type,
                        c.en) != 0)
        return "#";
    if (text[0] == 0 || std::strpbrk(text, "\t\n") != nullptr) return "#";
    return text;
}

int writeBlock(const WriteJob& job) {
    SkeletonPtr skel = job.skel;
    if (job.entid == 0 && badName(job.entname)) return failCode(job, 4);
    ObjPtr obj = SKFindObj(skel, const_cast<char*>(job.entname), job.entid);
    if (!obj || !obj->ObjName) return failCode(job, 4);
    long keyId = SKGetFirstRealKey(obj);
    if (keyId < 0) return failCode(job, 5);
    std::unique_ptr<FILE, int (*)(FILE*)> f(qvfile::Open(job.name, job.replace ? "w" : "a+"), std::fclose);
    if (!f) return failCode(job, 6);
    std::unique_ptr<char, void (*)(void*)> rec(static_cast<char*>(std::calloc(obj->ObjSize ? obj->ObjSize : 1, 1)),
                                               std::free);
    if (!rec) return failCode(job, 7);
    std::unique_ptr<char, void (*)(void*)> text(static_cast<char*>(std::malloc(kTextBuf)), std::free);
    if (!text) return failCode(job, 8);

    std::vector<Column> cols;
    std::string names;
    try {
        if (job.list) {
            for (long arg : *job.list) addListColumn(arg, skel, obj, &cols, &names);
        } else {
            for (int i = 0; i < job.numelem; ++i) addOffsetColumn(job.offlist[i], skel, obj, &cols, &names);
        }
    } catch (const std::bad_alloc&) {
        return failCode(job, 10);
    }
    std::fprintf(f.get(), "\nLOADENTITY\t%s\nFIELDSEQ%s\n", obj->ObjName, names.c_str());

    long TypeID = obj->TypeID;
    long found;
    if (job.store) found = job.store->GetFirstRecord(TypeID, keyId, rec.get());
    else found = job.getfirst(TypeID, keyId, rec.get());
    while (found == 0) {
        if (!job.filter || job.filter(job.usrd, TypeID, keyId, rec.get()) != 0) {
            std::fputs("\t\t", f.get());
            for (const Column& c : cols) {
                std::fputc('\t', f.get());
                std::fputs(valueText(c, rec.get(), text.get()), f.get());
            }
            std::fputc('\n', f.get());
        }
        if (job.store) found = job.store->GetGTRecord(TypeID, keyId, rec.get());
        else found = job.getnext(TypeID, keyId, rec.get());
    }
    std::fputs("ENDLOAD\n", f.get());
    // A block that did not reach the file is no success.
    bool bad = std::ferror(f.get()) != 0;
    if (std::fclose(f.release()) != 0) bad = true;
    return bad ? failCode(job, 6) : 0;
}

// The column arguments up to the -1 that ends them; false when they cannot be held.
bool columnList(va_list ap, std::vector<long>* list) {
    try {
        for (long a = va_arg(ap, long); a != -1; a = va_arg(ap, long)) list->push_back(a);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

WriteJob makeJob(char* name, char* entname, long entid, SkeletonPtr skel, SKUserLoadProc filter, long usrd) {
    WriteJob job;
    job.name = name;
    job.entname = entname;
    job.entid = entid;
    job.skel = skel;
    job.filter = filter;
    job.usrd = usrd;
    return job;
}

WriteJob scanJob(char* name, char* entname, long entid, SkeletonPtr skel, SKUserLoadProc filter,
                 SKUserScanProc getfirst, SKUserScanProc getnext, long usrd) {
    WriteJob job = makeJob(name, entname, entid, skel, filter, usrd);
    job.getfirst = getfirst;
    job.getnext = getnext;
    return job;
}

bool storeRegistered() { return gBDPtr && gBDPtr->GetFirstRecord && gBDPtr->GetGTRecord; }

// The record-store writers by offset: argument checks, then one block.
int saveByOffset(char* name, char* EntName, long EntID, SKUserLoadProc funz, long usrd, int numelem, long* offlist,
                 bool replace) {
    if (badName(name) || numelem <= 0 || !offlist) return 1;
    if (!storeRegistered()) return 2;
    if (!gskel) return 3;
    WriteJob job = makeJob(name, EntName, EntID, gskel, funz, usrd);
    job.store = gBDPtr;
    job.replace = replace;
    job.codes = true;
    job.numelem = numelem;
    job.offlist = offlist;
    return writeBlock(job);
}

}  // namespace

extern "C" {

int SKLoadConfigFile(char* name, SkeletonPtr skel, SKUserLoadProc funz, long usrd) {
    if (badName(name) || !skel || !funz) return 1;
    setLastErr(nullptr);
    std::unique_ptr<FILE, int (*)(FILE*)> f(qvfile::Open(name, "r"), std::fclose);
    if (!f) return 1;
    try {
        return loadFile(f.get(), skel, funz, usrd);
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

char* SKGetLoadLastErr(void) { return globerr; }

int SKSaveConfig50(char* name, char* entname, long entid, SkeletonPtr skel, SKUserLoadProc filterfunz,
                   SKUserScanProc getfirst, SKUserScanProc getnext, long usrd, ...) {
    std::vector<long> list;
    va_list ap;
    va_start(ap, usrd);
    bool held = columnList(ap, &list);
    va_end(ap);
    if (!held || badName(name) || !skel || !getfirst || !getnext) return 1;
    WriteJob job = scanJob(name, entname, entid, skel, filterfunz, getfirst, getnext, usrd);
    job.list = &list;
    return writeBlock(job);
}

int SKSaveConfig50ByOffset(char* name, char* entname, long entid, SkeletonPtr skel, SKUserLoadProc filterfunz,
                           SKUserScanProc getfirst, SKUserScanProc getnext, long usrd, int numelem, long* offlist) {
    if (badName(name) || !skel || !getfirst || !getnext || numelem <= 0 || !offlist) return 1;
    WriteJob job = scanJob(name, entname, entid, skel, filterfunz, getfirst, getnext, usrd);
    job.numelem = numelem;
    job.offlist = offlist;
    return writeBlock(job);
}

int SKSaveConfigInit(SkeletonPtr bdskel, void* bdptr) {
    gskel = bdskel;
    gBDPtr = static_cast<ProcbasedatiPtr>(bdptr);
    return bdskel && bdptr ? 0 : 1;
}

// BDModule names the record-store module and takes no part in the writing.
int SKSaveConfigFile(char* name, char* EntName, long EntID, long, SKUserLoadProc funz, long usrd, ...) {
    std::vector<long> list;
    va_list ap;
    va_start(ap, usrd);
    bool held = columnList(ap, &list);
    va_end(ap);
    if (!held || badName(name) || !storeRegistered() || !gskel) return 1;
    WriteJob job = makeJob(name, EntName, EntID, gskel, funz, usrd);
    job.store = gBDPtr;
    job.list = &list;
    return writeBlock(job);
}

int SKSaveConfigFileByOffset(char* name, char* EntName, long EntID, long, SKUserLoadProc funz, long usrd,
                             int numelem, long* offlist) {
    return saveByOffset(name, EntName, EntID, funz, usrd, numelem, offlist, false);
}

int SKSaveConfigNewFileByOffset(char* name, char* EntName, long EntID, long, SKUserLoadProc funz, long usrd,
                                int numelem, long* offlist) {
    return saveByOffset(name, EntName, EntID, funz, usrd, numelem, offlist, true);
}

}  // extern "C"
