/* An OSP echo server and its client in one process on loopback, through the installed headers
 * only: the server listens on a free port and sends back every message it receives; the client
 * connects (the two sides negotiate their block sizes), opens a channel, sends three messages
 * and waits for each echo. One pump (DTRun) serves both sides; a host with one side only runs
 * the same calls. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "DTOSPTCP.h"
#include "QVDT.h"

static DTDWORD clientChannel = -1;
static int echoes = 0;

/* Every event of the protocol comes here, from inside DTRun: the server side echoes what it
 * receives, the client side counts the echoes. */
static DTDWORD OnEvent(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD TProtocol, DTDWORD ConnID,
                       DTDWORD key) {
    (void)key;
    if (Type != DT_EVENT_DATA) {
        if (Type == DT_EVENT_BROKEN) printf("connection %ld broken\n", (long)ConnID);
        return 0;
    }
    if (ConnID == clientChannel) {
        printf("client got back %ld bytes: %.*s\n", (long)DataLen, (int)DataLen, (const char*)Data);
        ++echoes;
    } else {
        printf("server echoes %ld bytes on channel %ld\n", (long)DataLen, (long)ConnID);
        DTSendMessage(TProtocol, ConnID, (void*)Data, DataLen, NULL, 0, 0);
    }
    return 0;
}

/* Limits both sides ask for: 8 KB blocks, multiplexed channels, an alive block every 30 s. */
static OSPInfoConnRec Info(DTDWORD port) {
    OSPInfoConnRec info;
    memset(&info, 0, sizeof info);
    strcpy(info.Host, "127.0.0.1");
    info.remotePort = port;
    info.OSPP.MaxBlkLen = 8192;
    info.OSPP.MaxPckLen = 8192 - 12;
    info.OSPP.MultiPlexed = 1;
    info.OSPP.Alive = 1;
    info.OSPP.AliveInterval = 30;
    return info;
}

int main(void) {
    if (DTInit() != 0 || DTLoadProtocol(GetOSP()) != DT_PROT_OSP || DTInitProtocol(DT_PROT_OSP, 8192) != 0 ||
        DTOpenProtocol(DT_PROT_OSP) != 0 || DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, OnEvent) != 0) {
        fprintf(stderr, "the transport did not start\n");
        return 1;
    }

    /* Port 0: the system picks a free one, read back from the listening socket. */
    OSPInfoConnRec server = Info(0);
    const DTDWORD service = DTEnableConnections(DT_PROT_OSP, &server, CM_OSP);
    ConnPtr listener = service < 0 ? NULL : DTGetConnFromServiceID(DT_PROT_OSP, service, DT_CONN_LISTEN);
    struct sockaddr_in addr;
    socklen_t addrLen = sizeof addr;
    if (listener == NULL || getsockname((int)listener->SocketID, (struct sockaddr*)&addr, &addrLen) != 0) {
        fprintf(stderr, "the server did not listen\n");
        return 1;
    }
    printf("server listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));

    OSPInfoConnRec client = Info(ntohs(addr.sin_port));
    const DTDWORD socketID = DTOpenConnection(DT_PROT_OSP, &client, CM_OSP);
    if (socketID <= 0) {
        fprintf(stderr, "the client did not connect\n");
        return 1;
    }
    /* The connection is negotiated when DTOpenConnection returns: its block length is agreed. */
    printf("client connected: blocks of up to %lu bytes\n",
           (unsigned long)DTGetConnFromID(DT_PROT_OSP, socketID)->MaxPacketSize);
    clientChannel = DTOpenChannel(DT_PROT_OSP, socketID, CM_OSPNGSR, NULL);
    if (clientChannel <= 0) {
        fprintf(stderr, "no channel\n");
        return 1;
    }
    printf("client opened channel %ld\n", (long)clientChannel);

    const char* messages[] = {"BUY 100 ENI @ 14.02", "SELL 50 ENEL @ 6.81", "CANCEL 7"};
    for (int i = 0; i < 3; ++i) {
        DTSendMessage(DT_PROT_OSP, clientChannel, (void*)messages[i], (DTDWORD)strlen(messages[i]), NULL, 0, 0);
        /* The pump moves the message out, lets the server read and echo it, and reads the echo;
         * a host waiting for nothing else would poll its sockets instead of sleeping 1 ms. */
        for (int pass = 0; echoes <= i && pass < 5000; ++pass) {
            DTRun();
            if (echoes <= i) DTWait(1000);
        }
        if (echoes <= i) {
            fprintf(stderr, "no echo of message %d\n", i + 1);
            return 1;
        }
    }

    DTCloseConnection(DT_PROT_OSP, socketID);
    while (DT != NULL) DTShutDown();
    printf("%d messages echoed; transport shut down\n", echoes);
    return 0;
}
