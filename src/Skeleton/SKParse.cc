// The class-definition language: reads definition text from memory or from files (with INCLUDE),
// runs DEFINE, ALIAS, PROC, DOC and the two families of conditional sections, builds ENUM, STRUCT,
// UNION and BAG classes with the host's layout and KEYs on them, and joins the result to the
// caller's dictionary. The first error stops the parse and is reported with its source and line.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "SKExprEval.h"
#include "SKInternal.h"
#include "SKParse.h"
#include "QVPrivateFile.h"

namespace {

// line_ is declared two bytes larger than this, so a line of exactly 1022 characters still has
// room for its terminator.
constexpr size_t kLineMax = 1022;        // characters of one line, line end excluded
// A source that is itself a file counts as the first, so nine includes can nest below it; a text
// in memory does not count, so ten can.
constexpr int kMaxOpenFiles = 10;
// Bounds the recursion between parseGlobal and doConditional. Sections nested inside a skipped one
// are counted in parseGlobal and do not use up this limit.
constexpr int kMaxConditionalNesting = 1000;
constexpr int kMaxAlignDepth = 64;       // class nesting followed when computing an alignment
// The length fields that fieldLine adds for the <= form count towards this as well.
constexpr size_t kMaxFields = 1023;
constexpr long kBagKeyMin = 1, kBagKeyMax = 30000;
constexpr long kBagSizeMin = 7, kBagSizeMax = 30000;
// Layout is computed in 64 bits and checked against this 32-bit limit. With at most 1023 fields,
// each no longer than this, the running sums cannot wrap before parseEnd compares them.
constexpr uint64_t kMaxLayout = UINT32_MAX;

// Compares against ASCII ranges directly, so the host's locale has no say in what a name may
// contain. An empty text is not an identifier, which is how a missing word gets reported.
bool isIdentifier(const std::string& s) {
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

// The size test rejects a lone quote, which would otherwise be its own front and back.
bool isString(const std::string& s) { return s.size() >= 2 && s.front() == '"' && s.back() == '"'; }

// "DEC", digits, "D", digits, nothing else.
bool isDecimalDerivate(const std::string& s) {
    if (s.compare(0, 3, "DEC") != 0) return false;
    size_t i = 3, start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // At least one digit must stand before the D: DEC10D2 passes, DECD2 does not.
    if (i == start || i >= s.size() || s[i] != 'D') return false;
    // The digits after D may be missing, as the loop then runs zero times: DEC10D is accepted.
    for (++i; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Smallest multiple of align not below v, for alignments that need not be powers of two. For v = 5
// and align = 4 it computes 8 / 4 * 4 = 8. Alignments 0 and 1 leave v as it is, which also avoids
// dividing by zero.
uint64_t roundUp(uint64_t v, uint64_t align) {
    if (align <= 1) return v;
    return (v + align - 1) / align * align;
}

// A field while its block is read; offsets are computed at the block's end.
struct PField {
    // parseEnd lends pointers into name and type to the class description, so a field must not be
    // moved or changed while that description is in use.
    std::string name;
    std::string type;
    PrimitiveType ptype = TypeNONE;
    bool derived = false;
    uint64_t align = 1;
    // Stays 0 outside a BAG; in a BAG it becomes the field's offset.
    long bagKey = 0;
    uint64_t numElems = 1;
    // Bytes of the whole field, all elements together, not of one element.
    uint64_t len = 0;
    uint64_t offset = 0;
};

struct PClass {
    DerivedType kind = NoType;
    // 0 means the class has no TypeID. Several classes may have 0, so it is kept out of the lookup
    // by TypeID.
    long typeId = 0;
    std::string name;
    std::vector<PField> fields;
};

// One parse of one source. Statement handlers share the current line, the defines and the error
// record, and return early once an error is set. An object serves a single call of run, which
// allocates the dictionary and symbol table without releasing earlier ones.
class Parser {
public:
    Parser(SKInitFilterProcPtr fp, SkeletonPtr org) : filter_(fp), org_(org) {
        std::strcpy(e_.fileName, "<memory>");
        // The process-wide table is filled once; parses on other threads only read it.
        static const bool filled = (setAS(), true);
        (void)filled;
        // Sizes, alignments and type names are read from this copy, taken after the static
        // initialiser above has filled the shared table.
        for (int i = 0; i < TypeLAST; ++i) as_[i] = AS[i];
    }
    // Frees the symbols that symbolIndex_ points to. The new dictionary is not released here,
    // because run decides whether it is returned, joined or destroyed.
    ~Parser() { freeSymbolTable(symbols_); }

    SkeletonPtr run(char* source, int sourceMemory);
    const ParseErrorRec& report() const { return e_; }

private:
    // ---- errors ----
    bool failed() const { return e_.error[0] != 0; }
    void setError(const char* msg, const std::string* arg = nullptr);
    void setError(const char* msg, const std::string& arg) { setError(msg, &arg); }

    // ---- lines and tokens ----
    bool readLine();
    bool nextLine();
    std::string eatToken();
    std::string resolve(const std::string& tok) const;
    bool expectEnd();
    bool eatIdentifier(std::string* out);

    // ---- statements ----
    const char* parseGlobal(bool work, const char* close1, const char* close2);
    void runStatement(const std::string& word);
    void readFile(const std::string& name);
    void doInclude();
    void doDefine();
    bool define(const std::string& name, const std::string& value);
    void doAlias();
    void skipBlock(const char* endWord, const char* what);
    void doConditional(bool ifdef, const char* openWord, const char* endWord, const char* elseWord);
    bool closingLine();

    // ---- classes and keys ----
    PrimitiveType findPrimitive(const std::string& name) const;
    ObjPtr findClass(SkeletonPtr skel, const std::string& name) const;
    ObjPtr findAnyClass(const std::string& name) const;
    ExprValue evaluate(const char* text);
    static SYMBOLPtr findSymbol(void* self, const char* name);
    bool evalInt(const std::string& text, long* out);
    void doClass(DerivedType kind, const char* word, const char* endWord);
    void enumeratorLine(const std::string& id, PClass* cls, long position, bool build);
    void fieldLine(const std::string& typeName, PClass* cls);
    bool addField(PClass* cls, PField f);
    uint64_t getAlign(ObjPtr cls, int depth);
    void parseEnd(PClass* cls);
    void doKey();
    bool segmentLine(ObjPtr obj, bool build, const std::string& path);
    bool segField(ObjPtr cls, const std::string& path, const std::string& fullPath, PrimitiveType* type,
                  unsigned long* off, unsigned long* len, int depth);
    bool segPrimitive(FieldPtr f, PrimitiveType type, const std::string& rest, const std::string& fullPath,
                      PrimitiveType* outType, unsigned long* off, unsigned long* len);
    bool segIndex(FieldPtr f, const std::string& rest, long* index, std::string* after);

    // An empty error text means no failure. The file name and line number are kept current during
    // the parse, so an error needs to store just its message.
    ParseErrorRec e_{};
    // May be null, and then each class is built.
    SKInitFilterProcPtr filter_;
    SkeletonPtr org_;
    SkeletonPtr sk_ = nullptr;
    // The parse's own index of the classes it has built: lookups in the new dictionary never go
    // through the process-wide lookup procedure or its caches, and its tables are put in order once.
    std::unordered_map<std::string, ObjPtr> newByName_;
    // Holds classes with a nonzero TypeID.
    std::unordered_map<long, ObjPtr> newById_;
    // the current source
    bool fromMemory_ = false;
    // Borrowed from the readFile call that opened it, which also closes it.
    FILE* file_ = nullptr;
    // Next unread character of the copy that run holds for the length of the parse.
    const char* mem_ = nullptr;
    // One buffer for all sources. Reading a line of an included file overwrites the line that
    // included it.
    char line_[kLineMax + 2] = {};
    // Points past leading blanks after nextLine and after eatToken, so a terminator here means
    // that nothing is left on the line.
    char* cp_ = line_;
    std::unordered_map<std::string, std::string> defines_;
    std::vector<std::pair<std::string, PrimitiveType>> aliases_;
    std::unordered_map<std::string, SYMBOLPtr> symbolIndex_;  // first symbol of each name
    int depth_ = 0;
    int conditionals_ = 0;
    AlignSizeDesc as_[TypeLAST] = {};
    SYMBOLSPtr symbols_ = nullptr;
};

void Parser::setError(const char* msg, const std::string* arg) {
    // The first message wins. Callers further up may report their own error while the parse
    // unwinds, and that must not hide the cause.
    if (failed()) return;
    if (!arg) {
        std::snprintf(e_.error, sizeof e_.error, "%s", msg);
        return;
    }
    // A word missing at the end of a line arrives here as an empty token, and the message says so.
    std::string text = arg->empty() ? std::string("an empty string") : *arg;
    if (std::strlen(msg) - 2 + text.size() > 255) text = "???";
    // msg serves as the format and must hold exactly one %s. The definition's text is passed as an
    // argument, so percent signs in it are not interpreted.
    std::snprintf(e_.error, sizeof e_.error, msg, text.c_str());
}

// One raw line of the current source into line_; false at the end or on an error.
bool Parser::readLine() {
    size_t n = 0;
    if (fromMemory_) {
        // Tested before a line is read, so a text that ends with a line end yields no extra empty
        // line.
        if (*mem_ == 0) return false;
        while (mem_[n] != 0 && mem_[n] != '\n' && mem_[n] != '\r') ++n;
        if (n > kLineMax) {
            setError("Line too long");
            return false;
        }
        std::memcpy(line_, mem_, n);
        line_[n] = 0;
        const char* p = mem_ + n;
        if (*p == '\n' || *p == '\r') {
            char first = *p++;
            // Two different line-end characters in a row count as one line end, two equal ones as
            // two. "\r\n" is therefore one line and "\n\n" is two, which keeps the line numbers
            // right.
            if ((*p == '\n' || *p == '\r') && *p != first) ++p;
        }
        mem_ = p;
        return true;
    }
    int c = 0;
    bool any = false;
    while ((c = std::getc(file_)) != EOF) {
        any = true;
        // In a file just the newline ends a line. A carriage return before it is stored, and
        // nextLine then turns it into a blank and trims it.
        if (c == '\n') break;
        if (n >= kLineMax) {
            setError("Line too long");
            return false;
        }
        line_[n++] = static_cast<char>(c);
    }
    line_[n] = 0;
    // getc returns EOF for the end of the file and for a failed read alike; ferror tells them
    // apart.
    if (c == EOF && std::ferror(file_)) {
        setError("Error reading file");
        return false;
    }
    // True for a blank line and for a last line without a newline, false when not one character
    // could be read.
    return any;
}

// The next line that holds something after comments and blanks, prepared for tokens.
bool Parser::nextLine() {
    for (;;) {
        // Counted before reading, so an error inside readLine names the line that failed. Blank
        // and comment lines count too, and an unexpected end is reported one past the last line.
        ++e_.lineNum;
        if (!readLine()) return false;
        if (char* semi = std::strchr(line_, ';')) {
            // A semicolon between the first and the last quote of the line belongs to the quoted
            // text. In A "x;y" ; note the line is cut right after the last quote, which removes
            // the comment as well.
            char* first = std::strchr(line_, '"');
            char* last = std::strrchr(line_, '"');
            if (first && first < semi && semi < last) last[1] = 0;
            else *semi = 0;
        }
        // Characters 9 to 13 include tab and carriage return. Once they are blanks, the code after
        // this needs to test for ' ' alone.
        for (char* p = line_; *p; ++p)
            if (*p >= 9 && *p <= 13) *p = ' ';
        // Must follow the step above, so that a tab before A( is recognised too, and precede the
        // trimming, which removes blanks left before the cut.
        if (char* a = std::strstr(line_, " A(")) *a = 0;
        size_t n = std::strlen(line_);
        while (n > 0 && line_[n - 1] == ' ') line_[--n] = 0;
        cp_ = line_;
        while (*cp_ == ' ') ++cp_;
        if (*cp_) return true;
    }
}

// Takes the next word and moves cp_ to the one after it. At the end of the line it returns an
// empty string, which callers treat as a missing word.
std::string Parser::eatToken() {
    char* p = cp_;
    if (*p == 0) return std::string();
    char* end;
    if (*p == '"') {
        // A quoted token runs to the last quote on the line, so it may hold blanks and further
        // quotes. If there is just one quote, strrchr finds the opening one and the token is that
        // single character, which isString rejects.
        end = std::strrchr(p, '"') + 1;
    } else {
        end = p;
        while (*end && *end != ' ') ++end;
    }
    std::string tok(p, end);
    cp_ = *end ? end + 1 : end;
    while (*cp_ == ' ') ++cp_;
    return tok;
}

// Replaces a whole token by its definition, one step deep: the resulting text is not looked up
// again here.
std::string Parser::resolve(const std::string& tok) const {
    auto it = defines_.find(tok);
    return it == defines_.end() ? tok : it->second;
}

// The result also reflects earlier errors, so callers can chain it after other reads and stop on a
// single test.
bool Parser::expectEnd() {
    if (*cp_) setError("garbage at end of line: %s", std::string(cp_));
    return !failed();
}

bool Parser::eatIdentifier(std::string* out) {
    *out = eatToken();
    if (!isIdentifier(*out)) setError("Bad identifier: %s", *out);
    return !failed();
}

// ---- the statement loop ----

const char* Parser::parseGlobal(bool work, const char* close1, const char* close2) {
    // Counts the conditionals opened inside a skipped section, so that their closing words are not
    // taken for the end of this one. While statements run it stays 0, because doConditional
    // consumes the nested sections itself.
    int nesting = 0;
    for (;;) {
        // Null stands for both the end of the source and an error; callers tell them apart with
        // failed().
        if (!nextLine()) return nullptr;
        std::string word = eatToken();
        if (!work && (word == "IFDEF" || word == "IFNDEF")) ++nesting;
        // This ELSE belongs to a conditional inside the skipped text.
        if (nesting > 0 && word == "ELSE") continue;
        const char* closing = nullptr;
        if (close1 && word == close1) closing = close1;
        else if (close2 && word == close2) closing = close2;
        if (closing) {
            // Returns the caller's own pointer, which lets doConditional see by a pointer
            // comparison which word closed the section.
            if (nesting == 0) return closing;
            --nesting;
        }
        // Skipped lines are not checked any further, so they may hold statements this parser does
        // not know.
        if (!work) continue;
        runStatement(word);
        if (failed()) return nullptr;
    }
}

// Each handler reads the rest of its line and, for blocks, the lines up to its end word. Closing
// words are not in this list, so a stray ENDIF ends as a bad token.
void Parser::runStatement(const std::string& w) {
    if (w == "#include" || w == "INCLUDE") doInclude();
    else if (w == "#define" || w == "DEFINE") doDefine();
    else if (w == "ALIAS") doAlias();
    else if (w == "ENUM") doClass(EnumType, "ENUM", "ENDENUM");
    else if (w == "STRUCT") doClass(StructType, "STRUCT", "ENDSTRUCT");
    else if (w == "UNION") doClass(UnionType, "UNION", "ENDUNION");
    else if (w == "BAG") doClass(BagType, "BAG", "ENDBAG");
    else if (w == "PROC") skipBlock("ENDPROC", "PROC");
    else if (w == "DOC") skipBlock("ENDDOC", "DOC");
    else if (w == "KEY") doKey();
    else if (w == "IFDEF") doConditional(true, "IFDEF", "ENDIF", "ELSE");
    else if (w == "IFNDEF") doConditional(false, "IFNDEF", "ENDIF", "ELSE");
    else if (w == "#ifdef") doConditional(true, "#ifdef", "#endif", "#else");
    else if (w == "#ifndef") doConditional(false, "#ifndef", "#endif", "#else");
    else setError("Bad token: %s", w);
}

void Parser::readFile(const std::string& name) {
    if (depth_ >= kMaxOpenFiles) {
        setError("Too much nested include");
        return;
    }
    // The file is closed on each way out of this function, including an exception from a string
    // running out of memory.
    std::unique_ptr<FILE, int (*)(FILE*)> f(qvfile::Open(name.c_str(), "r"), std::fclose);
    if (!f) {
        setError("Unable to open the file %s", name);
        return;
    }
    // The state of the including source is saved here and put back after the nested parse, so
    // reading resumes at the line after the INCLUDE.
    const bool savedMemory = fromMemory_;
    FILE* const savedFile = file_;
    const char* const savedMem = mem_;
    const int savedLine = e_.lineNum;
    std::string savedName = e_.fileName;

    fromMemory_ = false;
    file_ = f.get();
    e_.lineNum = 0;
    std::snprintf(e_.fileName, sizeof e_.fileName, "%s", name.size() > kLineMax ? "???" : name.c_str());
    ++depth_;
    // The result is null both at the end of the file and on an error. Since a section is read from
    // the current source, a conditional opened in a file has to be closed in that same file.
    parseGlobal(true, nullptr, nullptr);
    --depth_;
    fromMemory_ = savedMemory;
    file_ = savedFile;
    mem_ = savedMem;
    // After an error the name and line of the inner file stay in place, so the report points to
    // where the error occurred.
    if (!failed()) {
        e_.lineNum = savedLine;
        std::snprintf(e_.fileName, sizeof e_.fileName, "%s", savedName.c_str());
    }
}

void Parser::doInclude() {
    std::string tok = eatToken();
    if (!isString(tok)) {
        setError("Bad string: %s", tok);
        return;
    }
    // The line must be finished with before readFile runs, because the included file's lines
    // overwrite it.
    if (!expectEnd()) return;
    readFile(tok.substr(1, tok.size() - 2));
}

void Parser::doDefine() {
    // A parametric definition, NAME(...), is ignored whole.
    char* space = std::strchr(cp_, ' ');
    // A parenthesis counts as a parameter list when no blank stands before it. MAX(a,b) x is
    // ignored, while SIZE (4) defines SIZE as the text (4).
    char* paren = std::strchr(cp_, '(');
    if (paren && (!space || paren < space)) return;
    std::string name;
    if (!eatIdentifier(&name)) return;
    // The value is the whole rest of the line and may be empty, which is enough for IFDEF.
    define(name, std::string(cp_));
}

bool Parser::define(const std::string& name, const std::string& value) {
    auto it = defines_.find(name);
    if (it != defines_.end()) {
        // Texts are compared, not values: repeating the same text is accepted, but 4 and 2+2
        // clash.
        if (it->second != value) setError("define %s already defined with a different value", name);
        return !failed();
    }
    defines_.emplace(name, value);
    // Names or texts that do not fit a symbol stay defined for IFDEF and tokens; in expressions
    // they are unknown names and evaluate as undefined.
    SYMBOL s{};
    // Strictly smaller, to leave room for the terminators copied below.
    if (name.size() < sizeof s.name && value.size() < sizeof s.text) {
        std::memcpy(s.name, name.c_str(), name.size() + 1);
        std::memcpy(s.text, value.c_str(), value.size() + 1);
        // Evaluated at once, before the symbol itself is added, so its text can use symbols
        // defined earlier but not those that come later.
        s.value = evaluate(s.text);
        s.isEvaluated = 1;
        // The index takes the last array entry as the one just added, and emplace keeps an entry
        // that already exists for the name.
        if (setSYMBOLRec(symbols_, &s) == 0) symbolIndex_.emplace(name, &symbols_->SYarray[symbols_->n - 1]);
    }
    return true;
}

void Parser::doAlias() {
    std::string name, value;
    if (!eatIdentifier(&name) || !eatIdentifier(&value) || !expectEnd()) return;
    if (findClass(org_, name)) return setError("type %s already exist in old skeleton", name);
    if (findClass(sk_, name)) return setError("type %s already exist in new skeleton", name);
    PrimitiveType have = findPrimitive(name);
    // Both words go through the same lookup, so an alias may name an earlier alias. What gets
    // stored is the primitive type behind it.
    PrimitiveType want = findPrimitive(value);
    if (have != TypeNONE) {
        // Repeating an alias for the same type is accepted and adds nothing.
        if (have != want) setError("alias %s already defined with a different value", name);
        return;
    }
    if (want == TypeNONE) return setError("Bad value %s in ALIAS", value);
    // fieldLine recognises a STRING without brackets by the word itself, and an alias would pass
    // by that test.
    if (want == TypeSTRING) return setError("STRING not allowed in ALIAS definition");
    aliases_.emplace_back(name, want);
}

void Parser::skipBlock(const char* endWord, const char* what) {
    for (;;) {
        if (!nextLine()) {
            setError("Unexpected EOF inside %s", std::string(what));
            return;
        }
        // Just the first word of each line is looked at, so these blocks do not nest: the first
        // end word closes the block.
        if (eatToken() == endWord) {
            expectEnd();
            return;
        }
    }
}

void Parser::doConditional(bool ifdef, const char* openWord, const char* endWord, const char* elseWord) {
    std::string name;
    if (!eatIdentifier(&name) || !expectEnd()) return;
    if (conditionals_ >= kMaxConditionalNesting) return setError("Too much nested %s", std::string(openWord));
    // True when the first section is to run. For IFNDEF X with X undefined this is false == false,
    // which is true.
    bool test = (defines_.count(name) != 0) == ifdef;
    ++conditionals_;
    const char* word = parseGlobal(test, endWord, elseWord);
    if (!failed() && !word) setError("Missing final ELSE or ENDIF");
    if (!failed() && word == elseWord) {
        if (expectEnd()) {
            // The second section runs exactly when the first did not. No ELSE is passed as a
            // closing word, so in a running section a second ELSE is a bad token.
            word = parseGlobal(!test, endWord, nullptr);
            if (!failed() && !word) setError("Missing final ENDIF");
        }
    }
    --conditionals_;
    if (!failed()) closingLine();
}

// After ENDIF or #endif: an optional label, then nothing.
bool Parser::closingLine() {
    // The label is checked for form but not compared with the name that opened the section.
    std::string label = eatToken();
    if (!label.empty() && !isIdentifier(label)) setError("Bad identifier %s", label);
    else expectEnd();
    return !failed();
}

// ---- type names and values ----

PrimitiveType Parser::findPrimitive(const std::string& name) const {
    // Built-in names come first, then aliases in order of definition, then the DECnDm pattern. The
    // comparison is exact, including case.
    for (int i = 1; i < TypeLAST; ++i)
        if (as_[i].typeName && name == as_[i].typeName) return static_cast<PrimitiveType>(i);
    for (const auto& a : aliases_)
        if (a.first == name) return a.second;
    if (isDecimalDerivate(name)) return TypeDECNUM;
    return TypeNONE;
}

ObjPtr Parser::findClass(SkeletonPtr skel, const std::string& name) const {
    if (!skel) return nullptr;
    // Classes of this parse are visible through the index, which parseEnd fills when a block has
    // been completed.
    if (skel == sk_) {
        auto it = newByName_.find(name);
        return it == newByName_.end() ? nullptr : it->second;
    }
    return SKFindObj(skel, const_cast<char*>(name.c_str()), 0);
}

ObjPtr Parser::findAnyClass(const std::string& name) const {
    ObjPtr o = findClass(org_, name);
    return o ? o : findClass(sk_, name);
}

// Static with an explicit self, since the evaluator takes a plain function pointer and a context.
SYMBOLPtr Parser::findSymbol(void* self, const char* name) {
    const auto& index = static_cast<Parser*>(self)->symbolIndex_;
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

// An expression over the symbols defined so far; names are found through the parse's own index.
ExprValue Parser::evaluate(const char* text) {
    return skexpr::Evaluate(const_cast<char*>(text), symbols_, findSymbol, this);
}

// An integer expression that fits the 32-bit int the definition keeps.
bool Parser::evalInt(const std::string& text, long* out) {
    ExprValue v = evaluate(text.c_str());
    // Rejects results that are not integers as well as integers outside the range: 2147483648
    // fails. *out is left alone on failure.
    if (v.t != INT_EXPR || v.u.l < INT_MIN || v.u.l > INT_MAX) return false;
    *out = v.u.l;
    return true;
}

// ---- class blocks ----

void Parser::doClass(DerivedType kind, const char* word, const char* endWord) {
    std::string name, discriminant, idTok;
    if (!eatIdentifier(&name)) return;
    // A UNION header has one more word between its name and its TypeID.
    if (kind == UnionType && !eatIdentifier(&discriminant)) return;
    if (kind != EnumType) idTok = resolve(eatToken());
    if (!expectEnd()) return;
    // These name checks come before the filter is asked, so they apply to classes it would leave
    // out as well.
    if (findClass(org_, name)) return setError("type %s already exist in old skeleton", name);
    if (findClass(sk_, name)) return setError("type %s already exist in new skeleton", name);
    if (findPrimitive(name) != TypeNONE) return setError("%s already defined as ALIAS", name);
    PClass cls;
    cls.kind = kind;
    cls.name = name;
    // A missing TypeID is evaluated as "0".
    if (kind != EnumType && !evalInt(idTok.empty() ? std::string("0") : idTok, &cls.typeId))
        return setError("Expected a number instead of %s", idTok);
    std::string filterName = name;
    // A filter result of 0 leaves the class out. Its lines are still read up to the end word, and
    // the enumerators of an ENUM still become defines.
    bool build = !filter_ || filter_(0, filterName.data()) != 0;

    long position = 0;
    for (;;) {
        if (!nextLine()) {
            if (kind == EnumType) setError("Unexpected EOF inside ENUM");
            else setError("Unexpected EOF inside %s", std::string(word));
            return;
        }
        std::string first;
        if (!eatIdentifier(&first)) return;
        if (first == endWord) {
            if (!expectEnd()) return;
            break;
        }
        // The position advances for each enumerator, built or not, so the defined numbers do not
        // depend on the filter.
        if (kind == EnumType) enumeratorLine(first, &cls, position++, build);
        else if (build) fieldLine(first, &cls);
        if (failed()) return;
    }
    // The class enters the dictionary here, after its last line. A field naming its own class is
    // therefore refused as an unknown type, and a class cannot contain itself.
    if (build) parseEnd(&cls);
}

void Parser::enumeratorLine(const std::string& id, PClass* cls, long position, bool build) {
    // The identifier becomes a define with its position as value: RED and GREEN as the first two
    // give 0 and 1, usable in later expressions. The same identifier in two enumerations is
    // accepted if both give it the same position.
    if (!define(id, std::to_string(position))) return;
    std::string value = resolve(eatToken());
    if (!expectEnd()) return;
    if (!value.empty() && !isString(value)) return setError("Expected string value instead of %s", value);
    if (!build) return;
    PField f;
    // An enumerator without a value is named by its identifier.
    f.name = value.empty() ? id : value.substr(1, value.size() - 2);
    f.type = "INT";
    f.ptype = TypeINT;
    f.align = 4;
    f.len = 4;
    addField(cls, std::move(f));
}

bool Parser::addField(PClass* cls, PField f) {
    // fieldLine may add two fields for one line, and each is checked on its own.
    if (cls->fields.size() >= kMaxFields) {
        setError("Too much fields");
        return false;
    }
    // Names are not compared: enumerations often give several values one text, and a definition
    // may repeat a field name (a path or a lookup by name then finds the first).
    cls->fields.push_back(std::move(f));
    return true;
}

void Parser::fieldLine(const std::string& typeName, PClass* cls) {
    long bagKey = 0;
    // In a BAG the line reads type, key, name; elsewhere the key is absent.
    if (cls->kind == BagType) {
        std::string keyTok = resolve(eatToken());
        if (keyTok.empty() || !evalInt(keyTok, &bagKey)) return setError("Expected a number instead of %s", keyTok);
        if (bagKey < kBagKeyMin || bagKey > kBagKeyMax) return setError("BAG field keyID must be in range 1..30000");
        // The key later serves as the field's offset and sort order, so it has to be unique within
        // the class.
        for (const PField& f : cls->fields)
            if (f.bagKey == bagKey) return setError("BAG field index %s already exists", keyTok);
    }
    std::string nameTok = eatToken();
    if (!expectEnd()) return;
    if (typeName == "STRING" && nameTok.find_first_of("[]") == std::string::npos)
        return setError("STRING %s without []", nameTok);

    std::string fieldName = nameTok;
    long count = 1;
    bool var = false;
    if (!isIdentifier(nameTok)) {
        size_t lb = nameTok.find('['), rb = nameTok.find(']');
        // Accepts one pair of brackets with a name before it and nothing after it; nested or
        // repeated brackets fail.
        bool good = lb != std::string::npos && lb > 0 && rb == nameTok.size() - 1 && rb > lb &&
                    nameTok.find('[', lb + 1) == std::string::npos &&
                    nameTok.find(']') == nameTok.rfind(']');
        if (!good) return setError("Wrong field name %s", nameTok);
        fieldName = nameTok.substr(0, lb);
        std::string lenText = nameTok.substr(lb + 1, rb - lb - 1);
        if (lenText.compare(0, 2, "<=") == 0) {
            var = true;
            lenText.erase(0, 2);
        }
        // The bracket text may be a define or an expression; a define's text is put in first and
        // then evaluated.
        lenText = resolve(lenText);
        if (!evalInt(lenText, &count)) return setError("Expected a number instead of %s", lenText);
        if (count < 1) return setError("Array length must be positive instead of %s", lenText);
    }
    if (var) {
        if (cls->kind != StructType) return setError("Var length <= indicator only allowed inside a STRUCT");
        // DATA[<=100] in a STRUCT becomes two fields: DATA_Len, then DATA with room for all 100
        // elements. The length field comes first, so it takes the lower offset.
        PField lenField;
        lenField.name = fieldName + "_Len";
        lenField.type = "@ULONG";
        lenField.ptype = TypeULONG;
        lenField.align = as_[TypeULONG].align;
        lenField.len = as_[TypeULONG].size;
        if (!addField(cls, std::move(lenField))) return;
    }

    PField f;
    f.name = fieldName;
    f.type = typeName;
    f.bagKey = bagKey;
    uint64_t elemSize = 0;
    f.ptype = findPrimitive(typeName);
    if (f.ptype != TypeNONE) {
        f.align = as_[f.ptype].align;
        elemSize = as_[f.ptype].size;
        if (f.ptype == TypeSTRING) {
            if (var) return setError("STRING %s with a var length <= indicator", fieldName);
            // Room for the terminator: STRING NAME[20] gets 21 elements.
            ++count;
        }
    } else {
        // The type must already be complete, in the caller's dictionary or earlier in this parse.
        ObjPtr k = findAnyClass(typeName);
        if (!k) return setError("type %s does not exist", typeName);
        f.derived = true;
        if (k->Type == BagType) {
            if (var) return setError("BAG field %s with a var length <= indicator", fieldName);
            // For a BAG the number in brackets is a size in bytes, not a count. The field becomes
            // one element of that size, and without brackets the count of 1 falls below the
            // minimum.
            if (count < kBagSizeMin || count > kBagSizeMax)
                return setError("BAG field size must be in the range 7..30000 bytes");
            f.align = 1;
            elemSize = static_cast<uint64_t>(count);
            count = 1;
        } else {
            // Classes built by this parser carry their alignment; for one without it, the
            // alignment is worked out from its fields.
            f.align = k->Align > 0 ? static_cast<uint64_t>(k->Align) : getAlign(k, 0);
            if (failed()) return;
            elemSize = k->ObjSize;
        }
    }
    f.numElems = static_cast<uint64_t>(count);
    // Tested by division before multiplying. With 8-byte elements the quotient is 536870911, so
    // that many elements still fit and one more is refused.
    if (elemSize != 0 && f.numElems > kMaxLayout / elemSize) return setError("Class %s too large", cls->name);
    f.len = f.numElems * elemSize;
    addField(cls, std::move(f));
}

// Alignment of a class as the largest among its fields, following nested classes. A result of 0
// comes with an error set, so callers test failed() before using it.
uint64_t Parser::getAlign(ObjPtr cls, int depth) {
    if (cls->Type == EnumType) return 4;
    std::string clsName = cls->ObjName ? cls->ObjName : "";
    // The depth limit also ends the recursion for classes that name each other in a circle.
    if (cls->NumFields == 0 || !cls->Field || depth >= kMaxAlignDepth) {
        setError("Unable to compute align for %s", clsName);
        return 0;
    }
    uint64_t align = 1;
    for (unsigned long i = 0; i < cls->NumFields; ++i) {
        const FieldDesc& fd = cls->Field[i];
        uint64_t a = 1;
        if (!fd.Derived) {
            // A type outside the table leaves the alignment at 1 instead of reading past the
            // array.
            if (fd.PType >= TypeNONE && fd.PType < TypeLAST) a = as_[fd.PType].align;
        } else {
            std::string typeName = fd.FieldType ? fd.FieldType : "";
            ObjPtr k = findAnyClass(typeName);
            if (!k) {
                setError("Unable to compute align for %s", typeName);
                return 0;
            }
            a = getAlign(k, depth + 1);
            if (failed()) return 0;
        }
        if (a > align) align = a;
    }
    return align;
}

// Lays out the fields, describes the class, checks it against the classes built so far and adds it
// to the new dictionary. Nothing is added if a check fails.
void Parser::parseEnd(PClass* cls) {
    if (cls->fields.empty()) return setError("No fields found");
    uint64_t maxAlign = 1, maxLen = 0, size = 0;
    for (const PField& f : cls->fields) {
        if (f.align > maxAlign) maxAlign = f.align;
        if (f.len > maxLen) maxLen = f.len;
    }
    int align = static_cast<int>(maxAlign);
    switch (cls->kind) {
    case StructType: {
        uint64_t off = 0;
        for (PField& f : cls->fields) {
            // Fields of length 1, 4 and 2 with alignments 1, 4 and 2 get offsets 0, 4 and 8. The
            // end at 10 is then rounded up to a size of 12, so that the elements of an array stay
            // aligned.
            f.offset = roundUp(off, f.align);
            off = f.offset + f.len;
        }
        size = roundUp(off, maxAlign);
        break;
    }
    case UnionType: {
        // Members share one offset behind a leading slot of ULONG size. With a 4-byte slot and
        // alignment 8 the base is 8, and a longest member of 10 bytes gives 18, rounded up to 24.
        uint64_t base = roundUp(as_[TypeULONG].size, maxAlign);
        for (PField& f : cls->fields) f.offset = base;
        size = roundUp(base + maxLen, maxAlign);
        break;
    }
    case EnumType:
        // Enumerators take no space of their own; a value's position is its index in the field
        // list.
        for (PField& f : cls->fields) f.offset = 0;
        size = 4;
        align = 4;
        break;
    default:  // BagType: the offsets carry the key identifiers
        for (PField& f : cls->fields) f.offset = static_cast<uint64_t>(f.bagKey);
        size = 1;
        align = 1;
        break;
    }
    // Once this passes, the narrowing casts below lose nothing, even where unsigned long has 32
    // bits.
    if (size > kMaxLayout || maxAlign > kMaxLayout) return setError("Class %s too large", cls->name);

    std::vector<FieldDesc> fields(cls->fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        PField& p = cls->fields[i];
        fields[i].Derived = p.derived ? 1 : 0;
        // The description borrows its texts from cls, which doClass keeps alive during this call.
        fields[i].FieldName = p.name.data();
        fields[i].FieldType = p.type.data();
        fields[i].PType = p.ptype;
        fields[i].Offset = static_cast<unsigned long>(p.offset);
        fields[i].Len = static_cast<unsigned long>(p.len);
        fields[i].NumElems = static_cast<unsigned long>(p.numElems);
    }
    ObjDesc obj{};
    obj.Type = cls->kind;
    obj.TypeID = cls->typeId;
    obj.ObjName = cls->name.data();
    obj.ObjSize = static_cast<unsigned long>(size);
    obj.NumFields = fields.size();
    obj.Field = fields.data();
    obj.Align = align;
    if (cls->kind == BagType) _SKSortFieldsByOffset(&obj);
    // The presence test of the strict add: a class of this TypeID, then one of this name.
    ObjPtr present = nullptr;
    int clash = 0;
    // Classes without a TypeID skip the first test, since 0 does not identify one.
    if (auto it = cls->typeId != 0 ? newById_.find(cls->typeId) : newById_.end(); it != newById_.end()) {
        present = it->second;
        clash = std::strcmp(obj.ObjName, present->ObjName ? present->ObjName : "");
    } else if (ObjPtr named = findClass(sk_, cls->name)) {
        present = named;
        clash = named->TypeID != cls->typeId ? 1 : 0;
    }
    if (clash != 0) {
        // The add's own words first, as hosts may look for them; then what clashed.
        const std::string presentName = present->ObjName ? present->ObjName : "";
        if (present->TypeID == cls->typeId)
            return setError("AddObj2SkeletonExt failed: TypeID %s",
                            std::to_string(cls->typeId) + " held by both " + presentName + " and " + cls->name);
        return setError("AddObj2SkeletonExt failed: class %s",
                        cls->name + " defined with TypeID " + std::to_string(present->TypeID) + " and " +
                            std::to_string(cls->typeId));
    }
    if (!present) {
        present = qvsk::AppendClass(sk_, &obj);
        if (!present) return setError("Not enough memory");
        // Both indexes must follow each append, or later fields, keys and clash checks would not
        // find the class.
        newByName_.emplace(cls->name, present);
        if (cls->typeId != 0) newById_.emplace(cls->typeId, present);
    }
    // Spares fieldLine the walk through getAlign when this class is used as a field type.
    present->Align = align;
}

// ---- keys ----

void Parser::doKey() {
    std::string clsName, keyName, idTok, kind;
    if (!eatIdentifier(&clsName) || !eatIdentifier(&keyName)) return;
    idTok = resolve(eatToken());
    if (!eatIdentifier(&kind) || !expectEnd()) return;
    long keyId = 0;
    if (!evalInt(idTok, &keyId)) return setError("Expected a number instead of %s", idTok);
    if (kind != "KEYUNIQUE" && kind != "KEYDUPLIC")
        return setError("Expected KEYUNIQUE or KEYDUPLIC instead of %s", kind);
    std::string filterName = clsName;
    // The same question as for the class, so the keys of a class that was left out are left out
    // too. Their lines are still checked for form.
    bool build = !filter_ || filter_(0, filterName.data()) != 0;
    ObjPtr obj = nullptr;
    if (build) {
        if (findClass(org_, clsName)) return setError("it's not allowed to define a key on old skeleton");
        obj = findClass(sk_, clsName);
        if (!obj) return setError("type %s does not exist", clsName);
        if (obj->Type != StructType && obj->Type != UnionType)
            return setError("You can define a key only on STRUCT or UNION");
        if (obj->TypeID == 0) return setError("it's not allowed to define a key on classes without a TypeID");
        if (SKGetKeyByID(obj, keyId)) return setError("key with id %s already defined", idTok);
        if (SKGetKeyByName(obj, keyName.data(), nullptr)) return setError("key with name %s already defined", keyName);
        // Grows the array by one slot beyond NumKeys. The pointer is stored right away because the
        // old block may have moved. NumKeys stays as it is, so the slot is not yet a key of the
        // class.
        auto* keys = static_cast<KeyPtr>(std::realloc(obj->Keys, (obj->NumKeys + 1) * sizeof(KeyDesc)));
        if (!keys) return setError("Not enough memory");
        obj->Keys = keys;
        // realloc leaves the new slot unset; zeroing it gives the segment count and pointers a
        // defined start.
        std::memset(&keys[obj->NumKeys], 0, sizeof(KeyDesc));
        _SKBuildKey(obj, static_cast<unsigned long>(keyId), keyName.data(), kind == "KEYUNIQUE" ? 1 : 0);
        if (!keys[obj->NumKeys].KeyName) return setError("Not enough memory");
    }
    for (;;) {
        if (!nextLine()) {
            setError("Unexpected EOF inside KEY");
            break;
        }
        std::string word = eatToken();
        if (word == "ENDKEY") {
            if (expectEnd() && build) {
                // The key starts to count here, when its block has ended without error and holds
                // at least one segment.
                if (obj->Keys[obj->NumKeys].NumSegs == 0) setError("No segments found");
                else ++obj->NumKeys;
            }
            break;
        }
        if (!segmentLine(obj, build, word)) break;
    }
    // A key that was not counted is dropped with what it holds.
    if (build && failed()) {
        // NumKeys was not raised, so this is still the slot under construction; zeroing it leaves
        // no pointers to freed memory.
        KeyDesc& k = obj->Keys[obj->NumKeys];
        std::free(k.KeyName);
        std::free(k.Segs);
        std::memset(&k, 0, sizeof k);
    }
}

// Checks one segment line and adds the segment to the key under construction. False means that an
// error is set and doKey drops the key.
bool Parser::segmentLine(ObjPtr obj, bool build, const std::string& path) {
    std::string typeTok = eatToken();
    if (!expectEnd()) return false;
    static const std::string kPrefix = "KEYTYPE(";
    // Tokens end at a blank, so KEYTYPE(INT,KEYA) has to be written without blanks.
    size_t comma = typeTok.find(',', kPrefix.size());
    if (typeTok.size() < kPrefix.size() + 1 || typeTok.compare(0, kPrefix.size(), kPrefix) != 0 ||
        typeTok.back() != ')' || comma == std::string::npos || comma >= typeTok.size() - 1) {
        setError("Segment %s is not of type KEYTYPE(*,*)", typeTok);
        return false;
    }
    // In KEYTYPE(INT,KEYA) the comma is at 11 and the size is 17: three characters from 8 give
    // INT, and 17 - 11 - 2 = 4 characters from 12 give KEYA.
    std::string declared = typeTok.substr(kPrefix.size(), comma - kPrefix.size());
    std::string order = typeTok.substr(comma + 1, typeTok.size() - comma - 2);
    if (order != "KEYA" && order != "KEYD") {
        setError("Bad key ordering %s in KEYTYPE", order);
        return false;
    }
    if (!build) return true;
    PrimitiveType s = TypeNONE;
    unsigned long off = 0, len = 0;
    if (!segField(obj, path, path, &s, &off, &len, 0)) return false;
    PrimitiveType t = findPrimitive(declared);
    // Besides the field's own type, an INT field may be declared as LONG, ULONG or UINT, and a
    // LONG field as ULONG. The segment is built with the field's own type either way.
    bool fits = t == s || (s == TypeINT && (t == TypeLONG || t == TypeULONG || t == TypeUINT)) ||
                (s == TypeLONG && t == TypeULONG);
    if (!fits) {
        setError("Wrong segment type in KEYTYPE: %s expected", std::string(as_[s].typeName ? as_[s].typeName : ""));
        return false;
    }
    KeyDesc& k = obj->Keys[obj->NumKeys];
    unsigned long before = k.NumSegs;
    // The type goes in from bit 16 upwards and the order below it: 16 for KEYD, 0 for KEYA.
    _SKBuildKeySeg(obj, (static_cast<unsigned long>(s) << 16) + (order == "KEYD" ? 16 : 0), off, len);
    // An unchanged segment count is how a failed addition shows.
    if (k.NumSegs == before) {
        setError("Not enough memory");
        return false;
    }
    return true;
}

bool Parser::segField(ObjPtr cls, const std::string& path, const std::string& fullPath, PrimitiveType* type,
                      unsigned long* off, unsigned long* len, int depth) {
    // Splits off the first component: A.B[2].C gives A and .B[2].C. Each level adds its field's
    // offset to *off, so the caller has to start it at 0.
    size_t cut = path.find_first_of(".[");
    std::string name = path.substr(0, cut);
    std::string rest = cut == std::string::npos ? std::string() : path.substr(cut);
    if (!isIdentifier(name)) {
        setError("Segment name %s is not a good identifier", name);
        return false;
    }
    FieldPtr f = nullptr;
    // Field names may repeat in a class; the first one is used.
    for (unsigned long i = 0; i < cls->NumFields && cls->Field; ++i)
        if (cls->Field[i].FieldName && name == cls->Field[i].FieldName) {
            f = &cls->Field[i];
            break;
        }
    if (!f) {
        setError("field %s does not exist", name);
        return false;
    }
    *off += f->Offset;
    if (!f->Derived) return segPrimitive(f, f->PType, rest, fullPath, type, off, len);
    std::string typeName = f->FieldType ? f->FieldType : "";
    std::string fieldName = f->FieldName;
    ObjPtr k = findAnyClass(typeName);
    if (!k) {
        setError("type %s does not exist", typeName);
        return false;
    }
    switch (k->Type) {
    case EnumType:
        // An enumeration value is keyed as an INT.
        return segPrimitive(f, TypeINT, rest, fullPath, type, off, len);
    case BagType:
        setError("Keys not allowed on BAG field");
        return false;
    case StructType:
    case UnionType:
        break;
    default:
        setError("Internal Error");
        return false;
    }
    // Stops paths through classes that keep leading into one another.
    if (depth >= kMaxAlignDepth) {
        setError("Segment %s is not a primitive type", fieldName);
        return false;
    }
    if (!rest.empty() && rest[0] == '.') return segField(k, rest.substr(1), fullPath, type, off, len, depth + 1);
    if (rest.empty() || rest[0] != '[') {
        setError("Segment %s is not a primitive type", fieldName);
        return false;
    }
    long index = 0;
    std::string after;
    // For [2].C this yields index 2 and the rest .C; two element sizes are then added to the
    // offset before C is looked up in the element's class.
    if (!segIndex(f, rest, &index, &after)) return false;
    *off += static_cast<unsigned long>(index) * k->ObjSize;
    if (after.empty() || after[0] != '.') {
        setError("Component of vector %s is not a primitive type", fieldName);
        return false;
    }
    return segField(k, after.substr(1), fullPath, type, off, len, depth + 1);
}

bool Parser::segPrimitive(FieldPtr f, PrimitiveType type, const std::string& rest, const std::string& fullPath,
                          PrimitiveType* outType, unsigned long* off, unsigned long* len) {
    // An index into a STRING selects a single character, so the segment's type changes with it.
    if (type == TypeSTRING && !rest.empty() && rest[0] == '[') type = TypeCHAR;
    if (!rest.empty() && rest[0] == '.') {
        setError("Illegal dot notation for primitive types");
        return false;
    }
    *outType = type;
    if (rest.empty()) {
        // An array needs an index, whereas a STRING without one is taken whole, terminator
        // included.
        if (f->NumElems > 1 && f->PType != TypeSTRING) {
            setError("Missing [] in segment name %s", fullPath);
            return false;
        }
        *len = f->Len;
        return true;
    }
    long index = 0;
    std::string after;
    if (!segIndex(f, rest, &index, &after)) return false;
    if (!after.empty()) {
        setError("Garbage at the end of segment name: %s", after);
        return false;
    }
    // With an index the segment covers one element, so both the step and the length are the size
    // of the type.
    unsigned long size = type >= TypeNONE && type < TypeLAST ? as_[type].size : 0;
    *off += static_cast<unsigned long>(index) * size;
    *len = size;
    return true;
}

// rest begins with "["; reads the index up to "]" and leaves what follows in after.
bool Parser::segIndex(FieldPtr f, const std::string& rest, long* index, std::string* after) {
    // A field with one element takes no index, not even [0].
    if (f->NumElems <= 1) {
        setError("%s is not a vector", std::string(f->FieldName ? f->FieldName : ""));
        return false;
    }
    size_t rb = rest.find(']');
    if (rb == std::string::npos) {
        setError("Missing final ]");
        return false;
    }
    // The index may be an expression over defined names, such as [N-1].
    std::string text = rest.substr(1, rb - 1);
    if (!evalInt(text, index)) {
        setError("Expected a number instead of %s", text);
        return false;
    }
    // Indexes start at 0, so the last valid one is NumElems - 1. Negative values get the same
    // message.
    if (*index < 0 || static_cast<unsigned long>(*index) >= f->NumElems) {
        setError("Number %s is too big", text);
        return false;
    }
    *after = rest.substr(rb + 1);
    return true;
}

// ---- the parse call ----

SkeletonPtr Parser::run(char* source, int sourceMemory) {
    sk_ = qvsk::NewSkeleton();
    symbols_ = allocSymbolTable();
    // Owns the private copy of a text in memory; mem_ points into it, so it has to outlast the
    // parse.
    std::unique_ptr<char, void (*)(void*)> text(nullptr, std::free);
    if (!source) {
        setError("wrong parameter: source==nil");
    } else if (!sk_) {
        setError("not enough memory");
    } else if (!symbols_) {
        setError("Not enough memory");
    } else {
        try {
            if (sourceMemory) {
                size_t n = std::strlen(source) + 1;
                text.reset(static_cast<char*>(std::malloc(n)));
                if (text) std::memcpy(text.get(), source, n);
                if (!text) {
                    setError("Not enough memory");
                } else {
                    fromMemory_ = true;
                    mem_ = text.get();
                    parseGlobal(true, nullptr, nullptr);
                }
            } else {
                readFile(source);
            }
        } catch (const std::bad_alloc&) {
            // Strings and containers of the parse report lack of memory by exception. This form of
            // setError allocates nothing, so it works here.
            setError("Not enough memory");
        }
    }
    // Done once, after the last class has been added and before the dictionary is joined or
    // returned.
    if (!failed() && sk_ && !qvsk::FinishClassTables(sk_)) setError("Not enough memory");
    if (failed()) {
        _SKDestroySkeleton(sk_);
        return nullptr;
    }
    // Without a dictionary to join, the new one goes to the caller as it is.
    if (!org_) return sk_;
    SkeletonPtr joined = SKJoinSkeleton(org_, sk_);
    if (!joined) {
        // The caller's dictionary is not released on failure; just the one built here is.
        _SKDestroySkeleton(sk_);
        setError("Not enough memory");
    }
    return joined;
}

}  // namespace

// Returns the dictionary, or null on failure. The report is written in both cases if a place for
// it is given; on success its error text is empty.
extern "C" SkeletonPtr SKParseD(char* source, int sourceMemory, SKInitFilterProcPtr filterProc, SkeletonPtr SKorg,
                                ParseErrorPtr parseError) {
    SkeletonPtr result = nullptr;
    try {
        Parser p(filterProc, SKorg);
        result = p.run(source, sourceMemory);
        // Copied while the parser still exists, as the record is part of it.
        if (parseError) *parseError = p.report();
    } catch (const std::bad_alloc&) {
        // Reached when memory runs out beyond the handler in run, for example while the parser is
        // being constructed. The exception is turned into a report here, so it does not pass into
        // C callers.
        if (parseError) {
            *parseError = ParseErrorRec{};
            std::strcpy(parseError->error, "Not enough memory");
            std::strcpy(parseError->fileName, "<memory>");
        }
        result = nullptr;
    }
    return result;
}
