// Contexts: numbered text attributes that the host passes with a call. Entries keep the order in
// which they were first set; a deleted entry keeps its place and value under the number 0.
#include <cstdlib>
#include <cstring>

#include "QVApiInternal.h"

// Stores each attribute as a number and a text in two parallel arrays, of which the first num
// entries are valid. The context owns its texts: setting copies the host's text, and replacing or
// destroying wipes and frees the copy. QVGetContextAttribute lends the stored pointer, which holds
// only until that attribute is set again or the context is destroyed. Nothing here locks, so
// threads sharing a context must take turns themselves.
struct QVCTX {
    long* attr;
    char** val;
    int num;
};

namespace {

constexpr long kPasswordAttribute = 7;

// A null text is a valid value and is copied as null, so a lack of memory needs its own flag.
char* CopyText(const char* s, bool* failed) {
    *failed = false;
    if (s == nullptr) return nullptr;
    char* c = strdup(s);
    if (c == nullptr) *failed = true;
    return c;
}

// Grows both arrays by one entry; on failure the context keeps what it had.
bool GrowByOne(QVCTX* ctx) {
    auto* attr = static_cast<long*>(std::realloc(ctx->attr, sizeof(long) * (ctx->num + 1)));
    if (attr == nullptr) return false;
    // Stored at once, because realloc may already have freed the old block. If the second array
    // then fails to grow, this one merely has a spare slot: num is unchanged and the next attempt
    // asks for the same size.
    ctx->attr = attr;
    auto* val = static_cast<char**>(std::realloc(ctx->val, sizeof(char*) * (ctx->num + 1)));
    if (val == nullptr) return false;
    ctx->val = val;
    return true;
}

// The zeroed record is a complete empty context: realloc on its null arrays acts as a first
// allocation.
QVContext _QVCreateContext() {
    return static_cast<QVContext>(std::calloc(1, sizeof(QVCTX)));
}

long _QVSetContextAttribute(QVContext ctx, long attribute, char* value) {
    if (ctx == nullptr) return QVInvalidArgument;
    bool failed = false;
    // Copied before the old value is touched, so a failure keeps that value, and the caller may
    // even pass the pointer stored in this context.
    char* copy = CopyText(value, &failed);
    if (failed) return QVInternalError;
    long idx = QVGetContextAttribute(ctx, attribute, nullptr);
    if (idx < 0) {
        if (!GrowByOne(ctx)) {
            std::free(copy);
            return QVInternalError;
        }
        idx = ctx->num++;
        ctx->attr[idx] = attribute;
    } else {
        WipeAndFree(ctx->val[idx]);
    }
    ctx->val[idx] = copy;
    return 0;
}

// A value may be a password (attribute 7): wiped before it is freed.
void _QVDestroyContext(QVContext ctx) {
    if (ctx == nullptr) return;
    for (int i = 0; i < ctx->num; i++) WipeAndFree(ctx->val[i]);
    std::free(ctx->attr);
    std::free(ctx->val);
    std::free(ctx);
}

}  // namespace

extern "C" {

QVContext QVCreateContext(void) {
    QVFrameIn("--> %s()", "QVCreateContext");
    QVContext ctx = _QVCreateContext();
    QVFrameOutHandle("QVCreateContext", ctx);
    return ctx;
}

long QVSetContextAttribute(QVContext Context, long attribute, char* value) {
    // The entry line can reach the trace file and the host's callback, so a password is shown only
    // as a mask.
    const char* shown = attribute == kPasswordAttribute && value != nullptr ? "****" : QVTraceText(value);
    QVFrameIn("--> %s(%x, %d, %s)", "QVSetContextAttribute", Hex(Context), static_cast<int>(attribute), shown);
    const long rc = _QVSetContextAttribute(Context, attribute, value);
    QVFrameOut("QVSetContextAttribute", rc);
    return rc;
}

void QVDestroyContext(QVContext Context) {
    QVFrameIn("--> %s(%x)", "QVDestroyContext", Hex(Context));
    _QVDestroyContext(Context);
    QVFrameOutNone("QVDestroyContext");
}

}  // extern "C"

// Returns the index of the first match or -1, in which case *value is not written. An attribute
// set to null is found with a null *value, so a caller that needs a text must test both. The
// pointer value may be null when only the index is wanted.
long QVGetContextAttribute(QVContext Context, long attribute, char** value) {
    if (Context == nullptr) return -1;
    for (int i = 0; i < Context->num; i++) {
        if (Context->attr[i] != attribute) continue;
        if (value != nullptr) *value = Context->val[i];
        return i;
    }
    return -1;
}

void WipeAndFree(char* text) {
    if (text == nullptr) return;
    // Volatile keeps the compiler from dropping writes to memory that is about to be freed.
    volatile char* p = text;
    for (size_t i = 0, n = std::strlen(text); i < n; i++) p[i] = 0;
    std::free(text);
}

// A null result means either that there was nothing to copy or that memory ran out.
QVContext QVCopyContext(QVContext Context) {
    if (Context == nullptr) return nullptr;
    QVContext copy = _QVCreateContext();
    if (copy == nullptr) return nullptr;
    if (Context->num > 0) {
        copy->attr = static_cast<long*>(std::calloc(Context->num, sizeof(long)));
        copy->val = static_cast<char**>(std::calloc(Context->num, sizeof(char*)));
        if (copy->attr == nullptr || copy->val == nullptr) {
            _QVDestroyContext(copy);
            return nullptr;
        }
    }
    for (int i = 0; i < Context->num; i++) {
        bool failed = false;
        copy->val[i] = CopyText(Context->val[i], &failed);
        if (failed) {
            _QVDestroyContext(copy);
            return nullptr;
        }
        copy->attr[i] = Context->attr[i];
        // The count follows each finished entry, so _QVDestroyContext frees just what was copied:
        // if the third text fails, entries 0 and 1 are released.
        copy->num = i + 1;
    }
    return copy;
}

// The old text stays allocated until the context is destroyed, and setting the same number again
// appends a new entry. A null context is accepted, which MakePSave relies on.
int QVDeleteAttributeFromContext(QVContext Context, long attribute) {
    if (Context == nullptr) return 0;
    for (int i = 0; i < Context->num; i++)
        if (Context->attr[i] == attribute) Context->attr[i] = 0;
    return 0;
}
