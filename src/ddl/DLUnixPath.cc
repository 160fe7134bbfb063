// Unix driver, path text: classification, normal form, joining and splitting. No system calls.
#include <cstring>
#include <string>
#include <vector>

#include "DLUnix.h"

namespace dlunix {

// Turns path text into one normal form and builds joining and splitting on it, by string work
// alone. _DLJoin and _DLSplit put "." in place of an empty input, run the text through Normalise
// and leave the writing of the caller's buffers to CopyText, so a result that does not fit becomes
// -1 and not a shortened path. _DLPath only measures the raw text and does not normalise it. No
// state is kept between calls.
bool CopyText(char* out, std::size_t cap, std::string_view text) {
    if (out == nullptr || cap == 0) return false;
    if (text.size() >= cap) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

namespace {

// Replaces every `from` by its first `keep` characters, searching again at the replacement.
void Fold(std::string& s, std::string_view from, std::size_t keep) {
    // p stays where the replacement begins, so "/a/././b/" folds in two rounds at the same place
    // to "/a/b/". keep must be smaller than the length of from, or the loop would not end.
    std::size_t p = 0;
    while ((p = s.find(from, p)) != std::string::npos) s.erase(p + keep, from.size() - keep);
}

void DropTrailingSeparators(std::string& s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
}

}  // namespace

bool Normalise(std::string_view path, char* out, std::size_t cap) {
    if (path.empty()) return CopyText(out, cap, path);
    std::string s(path);
    // The added separator ends every name, so a final "." is folded too ("a/." becomes "a/./",
    // then "a/") and the find in the loop below always succeeds.
    s += '/';
    Fold(s, "/./", 1);
    Fold(s, "//", 1);

    const bool absolute = s.front() == '/';
    std::vector<std::string_view> kept;
    // rest and the names in kept point into s, so s must not change until rebuilt is complete.
    std::string_view rest(s);
    if (absolute) rest.remove_prefix(1);
    bool first = true;
    bool resolved = true;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
        if (first || name != "..") {
            kept.push_back(name);
        } else if (kept.empty()) {
            resolved = false;  // climbs past what is known: keep the text as it is
            break;
        } else if (!absolute && kept.back() == "..") {
            kept.push_back(name);  // a relative path going further up
        } else if (!absolute && kept.back() == ".") {
            kept.back() = name;  // "./.." is ".."
        } else {
            kept.pop_back();
        }
        first = false;
    }
    // "a/b/../c" is rebuilt as "a/c"; "a/../.." stops at its second ".." and comes back whole.
    if (resolved) {
        std::string rebuilt = absolute ? "/" : "";
        for (std::string_view name : kept) {
            rebuilt += name;
            rebuilt += '/';
        }
        s = std::move(rebuilt);
    }
    DropTrailingSeparators(s);
    return CopyText(out, cap, s);
}

}  // namespace dlunix

using dlunix::CopyText;

extern "C" DLPathType _DLPath(const char* Path) {
    if (Path == nullptr || Path[0] == '\0') return DL_FILENAME;
    // Reads at most one character past the limit, enough to tell that a path is too long.
    const std::string_view p(Path, strnlen(Path, DL_MAX_PATH + 1));
    if (p.size() > DL_MAX_PATH) return DL_ERROR;
    if (p.find('/') == std::string_view::npos) return p.size() <= DL_MAX_NAME ? DL_FILENAME : DL_ERROR;
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        if (end - start > DL_MAX_NAME) return DL_ERROR;
        start = end + 1;
    }
    return p.front() == '/' ? DL_ABSOLUTE_PATH : DL_RELATIVE_PATH;
}

extern "C" int _DLJoin(const char* Directory, const char* FileName, char* Path) {
    if (Path == nullptr) return -1;
    std::string joined = (Directory == nullptr || Directory[0] == '\0') ? "." : Directory;
    if (FileName != nullptr && FileName[0] != '\0') {
        // Measured before normalising, so a long join is refused even where folding would have
        // shortened it.
        if (joined.size() + std::strlen(FileName) + 2 > DL_MAX_PATH) return -1;
        joined += '/';
        joined += FileName;
    }
    return dlunix::Normalise(joined, Path, DL_PATH_SIZE) ? 0 : -1;
}

extern "C" int _DLSplit(const char* Path, char* Directory, char* FileName) {
    if (Directory == nullptr || FileName == nullptr) return -1;
    char normal[DL_PATH_SIZE];
    const char* text = (Path == nullptr || Path[0] == '\0') ? "." : Path;
    if (!dlunix::Normalise(text, normal, sizeof normal)) return -1;
    const std::string_view n(normal);
    const std::size_t slash = n.rfind('/');
    bool ok;
    // "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and "a" gives an empty directory and "a".
    if (slash != std::string_view::npos && slash > 0) {
        ok = CopyText(Directory, DL_PATH_SIZE, n.substr(0, slash)) &&
             CopyText(FileName, DL_NAME_SIZE, n.substr(slash + 1));
    } else if (n.front() == '/') {
        ok = CopyText(Directory, DL_PATH_SIZE, "/") && CopyText(FileName, DL_NAME_SIZE, n.substr(1));
    } else {
        ok = CopyText(Directory, DL_PATH_SIZE, "") && CopyText(FileName, DL_NAME_SIZE, n);
    }
    return ok ? 0 : -1;
}
