// The routing of a dual conversation: the two service names of the host's Service string, the
// routing file named after them (read from the current directory only) and the half each class
// goes to.
#include <cstdlib>
#include <cstring>
#include <string>

#include "QVDual.h"
#include "QVPrivateFile.h"

namespace {

// Splits the host's Service string into two names, builds the routing file's name from them and
// reads a class-to-half map out of that file, which each later lookup uses to pick a conversation.
// The order matters: the names must be in the descriptor before the file is loaded, because they
// form its name and each line's service is compared with the first of them. With Service "a|b",
// the line "157=b" stores 1 for class 157, and class 157 then goes to sndConvId. Half 0 is the
// first service and half 1 the second.
constexpr int kLineChunk = 81;

void TraceError(const char* format, const char* text = nullptr) {
    QVTrace(QVSource_API, QVLevel_Error, format, text);
}

// A name that could lead the routing file's name out of the current directory.
bool LeavesDirectory(const char* name) {
    // Refusing a leading dot covers ".." as well as hidden names; both separators are refused
    // whatever the platform.
    return name[0] == '.' || std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr;
}

// One name of the Service string: 1 to max characters, kept in the directory.
bool NameValid(const char* name, size_t max) {
    const size_t n = std::strlen(name);
    return n >= 1 && n <= max && !LeavesDirectory(name);
}

}  // namespace

// Looks for the bar only. A lone "|" gives 1 here and is refused later, when the names are split.
int isVoskConnectionAttempt(const char* Service) {
    return Service != nullptr && std::strchr(Service, '|') != nullptr ? 1 : 0;
}

// Splits and checks the names; the maps are made by the descriptor's owner (see QVDualPairs.cc).
bool VoskSplitServiceNames(const char* Service, char (&first)[21], char (&second)[21]) {
    if (Service == nullptr || std::strlen(Service) > kVoskMaxServiceString) {
        QVTrace(QVSource_API, QVLevel_Error, "getNewQVVoskConvDescriptorStruct: servname too long (max is: %d chars)",
                static_cast<int>(kVoskMaxServiceString));
        return false;
    }
    // strtok_r writes terminators into its text, so the split works on a copy. The length check
    // above guarantees that it fits.
    char copy[kVoskMaxServiceString + 1];
    std::strcpy(copy, Service);
    char* save = nullptr;
    // strtok_r skips empty parts: "|b" yields "b" as the first name and then fails for want of a
    // second.
    const char* one = strtok_r(copy, "|", &save);
    if (one == nullptr) {
        TraceError("getNewQVVoskConvDescriptorStruct: 1# [strtok failure]");
        return false;
    }
    if (!NameValid(one, kVoskMaxFirstName)) {
        TraceError("getNewQVVoskConvDescriptorStruct: 1# servname invalid: %s", one);
        return false;
    }
    const char* two = strtok_r(nullptr, "|", &save);
    if (two == nullptr) {
        TraceError("getNewQVVoskConvDescriptorStruct: 2# [strtok failure]");
        return false;
    }
    if (!NameValid(two, kVoskMaxSecondName)) {
        TraceError("getNewQVVoskConvDescriptorStruct: 2# servname invalid: %s", two);
        return false;
    }
    // Written only once both names have passed, so a false return leaves the caller's arrays as
    // they were.
    std::strcpy(first, one);
    std::strcpy(second, two);
    return true;
}

int commentLine(const char* line) {
    while (*line == ' ') line++;
    return *line == '#' ? 1 : 0;
}

int blankLine(const char* line) {
    while (*line == ' ') line++;
    return *line == '\n' ? 1 : 0;
}

long parseLine(QVVoskConvDescStruct* d, const char* line) {
    char copy[kLineChunk + 1];
    // strncpy adds no terminator when it fills the buffer, hence the explicit one below.
    std::strncpy(copy, line, kLineChunk);
    copy[kLineChunk] = '\0';
    char* save = nullptr;
    const char* key = strtok_r(copy, "=", &save);
    if (key == nullptr) {
        TraceError("parseLine: invalid classId [strtok failure]");
        return QVInvalidArgument;
    }
    if (std::strlen(key) > kVoskMaxToken) {
        TraceError("parseLine: invalid classId: %s", key);
        return QVInvalidArgument;
    }
    // 0 is reserved for the default route and never enters the map.
    const unsigned long classID =
        std::strcmp(key, "default.routing") == 0 ? 0 : static_cast<unsigned long>(std::strtol(key, nullptr, 10));
    // The space in the delimiter set drops blanks around the name, and the newline drops the line
    // end kept by fgets.
    const char* service = strtok_r(nullptr, " \n", &save);
    if (service == nullptr) {
        TraceError("parseLine: invalid service [strtok failure]");
        return QVInvalidArgument;
    }
    if (std::strlen(service) > kVoskMaxToken) {
        TraceError("parseLine: invalid service: %s", service);
        return QVInvalidArgument;
    }
    // Only an exact match with the first name gives half 0; every other name gives half 1.
    const int half = std::strcmp(service, d->fstSrvName) == 0 ? 0 : 1;
    if (classID == 0) {
        d->defRouting = half;
        return 0;
    }
    // The map holds a pointer to its own heap cell for each class. If the add fails, the cell is
    // still owned here and is freed.
    int* value = static_cast<int*>(std::malloc(sizeof(int)));
    if (value != nullptr) *value = half;
    unsigned long k = classID;
    if (value == nullptr || QVHashAdd(d->ClassIdDispMap, &k, value) != 0) {
        std::free(value);
        TraceError("parseLine: internal error [QVHashAdd failure]");
        return QVInternalError;
    }
    return 0;
}

long parsePropertyFile(QVVoskConvDescStruct* d, FILE* file) {
    char line[kLineChunk + 1];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (blankLine(line) || commentLine(line)) continue;
        // The first bad line ends the load with its code; entries added before it stay in the map.
        if (const long rc = parseLine(d, line); rc != 0) return rc;
    }
    return 0;
}

long _loadVoskDispatcherMap(QVVoskConvDescStruct* d, const char* fileName) {
    FILE* file = qvfile::Open(fileName, "r");
    if (file == nullptr) {
        TraceError("_loadVoskDispatcherMap: loading dispatcher file");
        return QVInternalError;
    }
    // The result is held so that the file is closed on failure too.
    const long rc = parsePropertyFile(d, file);
    std::fclose(file);
    return rc;
}

long loadVoskDispatcherMap(QVVoskConvDescStruct* d) {
    const std::string name = std::string(d->fstSrvName) + "-" + d->sndSrvName + kVoskRoutingSuffix;
    return _loadVoskDispatcherMap(d, name.c_str());
}

long routeClassIdToConvId(unsigned long ClassID, const QVVoskConvDescStruct* d) {
    unsigned long k = ClassID;
    const int* half = static_cast<const int*>(QVHashFind(d->ClassIdDispMap, &k));
    // A class without an entry takes the default half.
    const int to = half != nullptr ? *half : d->defRouting;
    return to == 0 ? d->fstConvId : d->sndConvId;
}
