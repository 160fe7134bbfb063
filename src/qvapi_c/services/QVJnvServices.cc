// Stand-ins for the platform's name-service messaging: this library runs without the platform,
// so messages go nowhere and incoming ones never arrive. The remembered handlers and the send
// observer exist for the seam only.
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "QVJnvSeam.h"

TFHandle modulefilehandle = -1;

namespace {

std::atomic<JNVSendObserver> gObserver{nullptr};
std::mutex gHandlersLock;

std::unordered_map<int, JNVUsrHandler>& Handlers() {
    static std::unordered_map<int, JNVUsrHandler> handlers;
    return handlers;
}

}  // namespace

extern "C" int JNVUserMsg(int userid, void* data, int len) {
    if (JNVSendObserver observer = gObserver.load(std::memory_order_acquire)) observer(userid, data, len);
    return 0;
}

extern "C" int JNVSetUserHandler(int userid, JNVUsrHandler handler) {
    std::lock_guard<std::mutex> guard(gHandlersLock);
    Handlers()[userid] = handler;
    return 0;
}

void JNVSetSendObserver(JNVSendObserver observer) { gObserver.store(observer, std::memory_order_release); }

int JNVDeliverUserMsg(int userid, void* data, int len) {
    JNVUsrHandler handler = nullptr;
    {
        std::lock_guard<std::mutex> guard(gHandlersLock);
        auto it = Handlers().find(userid);
        if (it != Handlers().end()) handler = it->second;
    }
    if (handler == nullptr) return -1;
    handler(userid, data, len);
    return 0;
}
