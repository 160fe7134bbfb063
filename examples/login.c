/* The smallest host that logs in: initialise, start, open a conversation, pump until the open
 * callback answers, close, shut down. Usage: login host port user password */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include "QVApi.h"

static int answered = 0; /* set by the open callback */
static long login = 0;   /* its result: 0, or the code of the refusal */

/* Runs inside QVRun; res and its UserName are valid only during the call. */
static void OnOpen(long conv, long result, QVOpenResStruct* res) {
    answered = 1;
    login = result;
    if (result == 0)
        printf("logged in as %s, conversation %ld, request %lu\n", res->UserName, conv, res->ReqID);
    else
        printf("login failed: %s (%ld)\n", QVGetErrorString(result), result);
}

/* Runs once when a logged-in conversation ends: inside QVCloseConversation, or inside QVRun. */
static void OnBroken(long conv, QVBrokenTypeEnum type) {
    printf("conversation %ld %s\n", conv, type == QVConnectionClosed ? "closed" : "lost");
}

/* The library's trace lines at or above the threshold: a failed connection says here why. */
static void OnTrace(long event, char* text) {
    (void)event;
    fprintf(stderr, "qvapi: %s\n", text);
}

int main(int argc, char** argv) {
    if (argc < 5) { fprintf(stderr, "usage: login host port user password\n"); return 2; }
    char* end = NULL;
    errno = 0;
    const long port = strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || errno != 0 || port < 1 || port > 65535) {
        fprintf(stderr, "port \"%s\": not a number from 1 to 65535\n", argv[2]);
        return 2;
    }
    if (QVInitExt(OnTrace, NULL) != 0 || QVStart() != 0) return 1;
    QVSetTraceMode(OnTrace, QVLevel_Warning, 0, 0, 0, 0); /* warnings too, not only errors */
    const long conv = QVOpenConversationExt(argv[1], (unsigned short)port,
                                            QVUserTrader, /* UserType: the kind of user the server logs in */
                                            1,            /* ClientID: this client's number there, 1..65535 */
                                            argv[3], argv[4],
                                            NULL,         /* ApplRevision: may be null */
                                            0,            /* ApplSignature: the application's, sent in the login */
                                            OnOpen, OnBroken,
                                            42,           /* ReqID: the host's tag, back in res->ReqID */
                                            NULL, NULL);  /* Service (none: a direct open), Context */
    if (conv <= 0) {
        fprintf(stderr, "open: %s (%ld)\n", QVGetErrorString(conv), conv);
        QVShutdown();
        return 1;
    }
    /* The loop: one pass, then a wait of at most 1 ms on the conversation's socket. */
    for (int pass = 0; pass < 10000 && !answered; pass++) {
        if (QVRun() == QVInitError) break;
        QVSelect(0, 1000);
    }
    if (!answered) fprintf(stderr, "open: no answer from the gateway\n");
    /* A refused login is closed by the library; a conversation still open is closed here, and
     * QVShutdown closes whatever is left (an open still pending gets -16 in its callback). */
    if (answered && login == 0) QVCloseConversation(conv);
    QVShutdown();
    return answered && login == 0 ? 0 : 1;
}
