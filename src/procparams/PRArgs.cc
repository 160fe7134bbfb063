// The stored command line, option lookup with deciphered brace values, and argument vectors.
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "PRArgs.h"
#include "PRInternal.h"
#include "QVEncWorkers.h"

namespace {

// Looks up options in null-ended argument vectors and builds, extends and frees such vectors on
// the heap. A look-up by name saves the index it found, and a following look-up with a null name
// takes the entry after it as the option's value. GetArgument saves that index in one process-wide
// variable, GetArgumentRT in the caller's. A value in braces is replaced in the vector by its
// plain text and its address is remembered, so that DumpArgv masks it and KillArgv wipes it.
// Growing may move a vector, so callers must go on with the returned pointer.
int gArgc = 0;
char** gArgv = nullptr;
char** gEnvp = nullptr;
// Starts at -1, so asking for a value before any option was found fails.
long gPosition = -1;

// Entries whose text was deciphered from braces: masked when dumped, wiped when freed.
std::mutex gSecretsLock;
// Built on first use. Callers must hold gSecretsLock for as long as they use the reference.
std::unordered_set<const char*>& Secrets() {
    static std::unordered_set<const char*> secrets;
    return secrets;
}

// Matches by address, not by text: another copy of the same plain text does not count as secret.
bool IsSecret(const char* entry) {
    std::lock_guard<std::mutex> guard(gSecretsLock);
    return Secrets().count(entry) != 0;
}

std::atomic<void (*)(void*)> gRelease{nullptr};

void FreeEntry(char* entry) {
    {
        std::lock_guard<std::mutex> guard(gSecretsLock);
        // The address is forgotten before the memory is released; otherwise a later entry
        // allocated at the same place would be taken for a secret.
        if (Secrets().erase(entry) != 0) explicit_bzero(entry, std::strlen(entry));
    }
    void (*release)(void*) = gRelease.load(std::memory_order_acquire);
    (release != nullptr ? release : std::free)(entry);
}

bool SameName(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

// Replaces a {hex} entry by a new copy of its plain text.
void Decipher(char** entry) {
    const char* text = *entry;
    const std::size_t length = std::strlen(text);
    // The shortest text accepted is "{}", with 0 digits. The length test also keeps a lone "{" and
    // the empty text out.
    if (length < 2 || text[0] != '{' || text[length - 1] != '}') return;
    char hex[QVENC_HEX_SIZE + 1];
    const std::size_t digits = length - 2;
    char plain[QVENC_CLEAR_SIZE];
    // Equal is already too long, as hex needs one more place for its terminator.
    if (digits >= sizeof hex) {
        plain[0] = '\0';  // too long to be an encoded text: deciphers to nothing
    } else {
        std::memcpy(hex, text + 1, digits);
        hex[digits] = '\0';
        QVDecodeBounded(hex, plain, sizeof plain);  // on failure plain is the empty text
    }
    char* copy = strdup(plain);
    explicit_bzero(plain, sizeof plain);
    // Without memory for the copy, the entry keeps its braced text.
    if (copy == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(gSecretsLock);
        Secrets().insert(copy);
    }
    *entry = copy;
}

// Whether index is within the vector (at most its end marker): a start or a saved position
// past the end must not be read.
bool Within(char** argv, long index) {
    // Reads only entries before index. With two entries, index 2 (the end marker) is within and 3
    // is not.
    for (long i = 0; i < index; i++)
        if (argv[i] == nullptr) return false;
    return true;
}

// With a name, searches from StartIdx, that entry included. With null, takes the single entry
// after *position. A failed search stores -1, so a following value look-up fails as well. A null
// vector leaves *position as it was.
long Lookup(char** argv, const char* av, int StartIdx, long* position) {
    if (argv == nullptr) return -1;
    long pos;
    if (av != nullptr) {
        pos = StartIdx < 0 ? 0 : StartIdx;
        if (!Within(argv, pos)) return *position = -1;
    } else {
        // For {"prog", "-shared", "/opt"}, finding "-shared" saves 1 and this step then gives 2.
        // Asking once more meets the end marker and answers -1.
        if (*position < 0 || !Within(argv, *position) || argv[*position] == nullptr) return *position = -1;
        pos = *position + 1;
    }
    for (;; pos++) {
        if (argv[pos] == nullptr) return *position = -1;
        if (av == nullptr) break;
        // The name "*" stands for the next entry that begins with a dash. Other names match
        // without regard to case.
        if (SameName(argv[pos], av) || (std::strcmp(av, "*") == 0 && argv[pos][0] == '-')) return *position = pos;
    }
    // A dash here means that the next option follows and this one has no value. It is tested
    // before deciphering, so a deciphered value may itself begin with a dash.
    if (argv[pos][0] == '-') return *position = -1;
    Decipher(&argv[pos]);
    return *position = pos;
}

long Count(char** argv) {
    long n = 0;
    while (argv != nullptr && argv[n] != nullptr) n++;
    return n;
}

// Grows a heap vector of count entries by extra entries (null-ended); null when it cannot.
char** Grow(char** argv, long count, long extra) {
    // The extra place is for the end marker: 2 entries and 1 more need 4 pointers. A null argv
    // starts a new vector, and on failure the old one stays valid.
    return static_cast<char**>(std::realloc(argv, sizeof(char*) * static_cast<std::size_t>(count + extra + 1)));
}

const char kBlanks[] = " \t\n";

// Appends a copy of every word of line to the vector.
char** AppendWords(char** argv, long* count, const char* line) {
    if (line == nullptr) return argv;
    // strtok_r writes into the text it splits, so the caller's line is left untouched.
    char* copy = strdup(line);
    if (copy == nullptr) return argv;
    char* save = nullptr;
    for (char* word = strtok_r(copy, kBlanks, &save); word != nullptr; word = strtok_r(nullptr, kBlanks, &save)) {
        char* entry = strdup(word);
        char** grown = entry == nullptr ? nullptr : Grow(argv, *count, 1);
        if (grown == nullptr) {
            std::free(entry);
            break;
        }
        // Taken over at once, because realloc may have released the old block. The end marker is
        // renewed after each word, so running out of memory leaves a valid, shorter vector.
        argv = grown;
        argv[(*count)++] = entry;
        argv[*count] = nullptr;
    }
    std::free(copy);
    return argv;
}

}  // namespace

void PRSetReleaseProc(void (*release)(void*)) { gRelease.store(release, std::memory_order_release); }

extern "C" {

void SetArgs(int argc, char** argv) {
    gArgc = argc;
    // Only the pointer is kept, so the vector must outlive its use here.
    gArgv = argv;
}
char** GetArgv(void) { return gArgv; }
int GetArgc(void) { return gArgc; }
void SetEnvp(char** envp) { gEnvp = envp; }
char** GetEnvp(void) { return gEnvp; }

long GetArgument(char** argv, char* av, int StartIdx) { return Lookup(argv, av, StartIdx, &gPosition); }

long GetArgumentRT(char** argv, char* av, int StartIdx, long* SavedIndex) {
    long scratch = -1;
    long* position = SavedIndex != nullptr ? SavedIndex : &scratch;
    // Lookup would leave the position unchanged for a null vector; here the caller's index becomes
    // -1 too.
    if (argv == nullptr) return *position = -1;
    return Lookup(argv, av, StartIdx, position);
}

char** MakeArgv(char* argline, int* argc) {
    if (argc != nullptr) *argc = 0;
    long count = 0;
    char** argv = AppendWords(nullptr, &count, argline);
    // A null or blank line gives null, not an empty vector.
    if (count == 0) {
        std::free(argv);
        return nullptr;
    }
    if (argc != nullptr) *argc = static_cast<int>(count);
    return argv;
}

char** AddParam(int* argc, char** argv, char* param) {
    if (param == nullptr || param[0] == '\0') return argv;
    // The place comes from counting the vector, not from *argc, which is only raised on success.
    long count = Count(argv);
    char* entry = strdup(param);
    char** grown = entry == nullptr ? nullptr : Grow(argv, count, 1);
    if (grown == nullptr) {
        std::free(entry);
        return argv;
    }
    grown[count] = entry;
    grown[count + 1] = nullptr;
    if (argc != nullptr) (*argc)++;
    return grown;
}

char** AddArgvFromLine(int* argc, char** argv, char* argline) {
    int words = 0;
    char** line = MakeArgv(argline, &words);
    // The line counts only if its first word begins with a dash; otherwise none of it is added.
    // AddParam copies each word, so the temporary vector can be freed whole.
    if (line != nullptr && line[0][0] == '-') {
        for (int i = 0; i < words; i++) argv = AddParam(argc, argv, line[i]);
    }
    KillArgv(line);
    return argv;
}

char** JoinArgv(int* argc, char** argv, char** argv1) {
    if (argv1 == nullptr) return argv;
    // A given *argc decides where the new entries go, so it must equal the vector's real count.
    const long first = argc != nullptr ? *argc : Count(argv);
    const long second = Count(argv1);
    char** grown = Grow(argv, first, second);
    if (grown == nullptr) return argv;
    // Only pointers are copied, so both vectors now share these entries. Calling KillArgv on both
    // would free them twice.
    for (long i = 0; i < second; i++) grown[first + i] = argv1[i];
    grown[first + second] = nullptr;
    if (argc != nullptr) *argc += static_cast<int>(second);
    return grown;
}

int KillArgv(char** argv) {
    if (argv == nullptr) return 0;
    // Entries go through the installed release procedure, the vector itself through free. So both
    // must be heap memory, never the program's own arguments.
    for (long i = 0; argv[i] != nullptr; i++) FreeEntry(argv[i]);
    std::free(argv);
    return 0;
}

void DumpArgv(int argc, char** argv) {
    std::printf("argc . (%d)\n", argc);
    // The loop ends at the end marker; argc is only printed.
    for (long i = 0; argv != nullptr && argv[i] != nullptr; i++)
        std::printf("[%02ld] . (%s)\n", i, IsSecret(argv[i]) ? "********" : argv[i]);
}

char** PRCreateArgvByString(char* path, char* argline) {
    long count = 0;
    char** argv = nullptr;
    // The path becomes entry 0 whole, even if it contains blanks; only argline is split.
    if (path != nullptr) {
        char* entry = strdup(path);
        argv = entry == nullptr ? nullptr : Grow(nullptr, 0, 1);
        if (argv == nullptr) {
            std::free(entry);
            return nullptr;
        }
        argv[count++] = entry;
        argv[count] = nullptr;
    }
    argv = AppendWords(argv, &count, argline);
    // With no path and no words the result is a vector holding just the end marker, where MakeArgv
    // would give null.
    if (argv == nullptr) argv = Grow(nullptr, 0, 0);
    if (argv != nullptr) argv[count] = nullptr;
    return argv;
}

char** PRMergeArgv(char** argv, char** argv1) {
    if (argv1 == nullptr) return argv;
    const long first = Count(argv);
    const long second = Count(argv1);
    char** grown = Grow(argv, first, second);
    // Unlike JoinArgv, failure answers null; argv is still intact and the caller must keep its own
    // pointer to free it.
    if (grown == nullptr) return nullptr;
    for (long i = 0; i < second; i++) grown[first + i] = argv1[i];
    grown[first + second] = nullptr;
    return grown;
}

int PRDestroyArgv(char** argv) { return KillArgv(argv); }

}  // extern "C"
