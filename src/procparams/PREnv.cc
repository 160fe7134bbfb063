// The environment file: lines NAME="value" become environment entries "-NAME=value", and such
// entries become options of an argument vector.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PRArgs.h"
#include "QVPrivateFile.h"

extern char** environ;

namespace {

constexpr std::size_t kNameMax = 63;

// The entry text of one line, or empty when the line holds no pair of double quotes.
std::string EntryOf(char* line) {
    char* open = std::strchr(line, '"');
    char* close = open != nullptr ? std::strrchr(open + 1, '"') : nullptr;
    if (close == nullptr) return {};
    const std::string value(open + 1, close);
    *close = '\0';  // the name is looked for before the value's end
    char* start = line;
    while (*start == '=') start++;
    const std::size_t span = std::strcspn(start, "=");
    std::string name;
    for (std::size_t i = 0; i < span && name.size() < kNameMax; i++)
        if (start[i] != ' ') name += start[i];
    return "-" + name + "=" + value;
}

}  // namespace

extern "C" int PRBuildEnvironment(char* FName) {
    if (FName == nullptr) return -1;
    std::FILE* fp = qvfile::Open(FName, "r");
    if (fp == nullptr) return -1;
    char line[1024];
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        const std::size_t length = std::strlen(line);
        // Only a real new line goes: a last line without one keeps its closing quote.
        if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
        const std::string entry = EntryOf(line);
        if (entry.empty()) continue;
        // The environment keeps the text itself, for the life of the process.
        char* text = strdup(entry.c_str());
        if (text != nullptr && putenv(text) != 0) std::free(text);
    }
    std::fclose(fp);
    return 0;
}

extern "C" char** PRJoinEnvironment(char** argv, int* argc) {
    for (char** env = environ; env != nullptr && *env != nullptr; env++) {
        const char* entry = *env;
        const char* equals = std::strchr(entry, '=');
        if (entry[0] != '-' || equals == nullptr) continue;
        std::string name(entry, std::min<std::size_t>(static_cast<std::size_t>(equals - entry), kNameMax));
        std::string value(equals + 1);
        char** option = PRCreateArgvByString(name.data(), value.data());
        if (option == nullptr) continue;
        int appended = 0;
        while (option[appended] != nullptr) appended++;
        if (argv == nullptr) {
            argv = option;  // the new vector becomes the vector itself
        } else {
            char** merged = PRMergeArgv(argv, option);
            if (merged == nullptr) {
                PRDestroyArgv(option);
                continue;
            }
            argv = merged;
            std::free(option);  // its entries now belong to the vector
        }
        if (argc != nullptr) *argc += appended;
    }
    return argv;
}
