/* What the example hosts share around their login: the port argument checked, the library's
 * warnings shown while a conversation opens (a failed connection says there why), and the open
 * that says why it stopped when it fails. */
#ifndef QV_EXAMPLES_HOST_H
#define QV_EXAMPLES_HOST_H
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include "QVApi.h"

/* The port argument: 1 to 65535, else a message and 0. */
static inline unsigned short ParsePort(const char* text) {
    char* end = NULL;
    errno = 0;
    const long port = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || port < 1 || port > 65535) {
        fprintf(stderr, "port \"%s\": not a number from 1 to 65535\n", text);
        return 0;
    }
    return (unsigned short)port;
}

/* The library's trace lines that pass the threshold, on stderr. */
static inline void PrintTrace(long event, char* text) {
    (void)event;
    fprintf(stderr, "qvapi: %s\n", text);
}

/* QVOpenConversationExt as the examples call it, with the library's warnings shown during the
 * call: the conversation, or 0 after saying why there is none. */
static inline long OpenConversation(const char* host, unsigned short port, const char* user, const char* password,
                                    QVOpenConversResProc onOpen, QVNotifyBrokenProc onBroken) {
    QVSetTraceMode(PrintTrace, QVLevel_Warning, 0, 0, 0, 0);
    const long conv = QVOpenConversationExt(host, port, QVUserTrader, 1, user, password, NULL, 0, onOpen, onBroken, 1,
                                            NULL, NULL);
    QVSetTraceMode(PrintTrace, QVLevel_Error, 0, 0, 0, 0);
    if (conv <= 0) {
        fprintf(stderr, "open %s:%u: %s (%ld)\n", host, (unsigned)port, QVGetErrorString(conv), conv);
        return 0;
    }
    return conv;
}
#endif
