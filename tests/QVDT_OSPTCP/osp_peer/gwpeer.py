#!/usr/bin/env python3
"""Scriptable gateway peer for the engine's end-to-end tests: a separate process on loopback that
speaks the gateway protocol over OSP, as the gateway server (--listen, for the client road) or as a
client (--connect, for the serving side), written from the messages' field tables alone.

Channels. Layer 2 uses the one send-and-receive channel that the client opens. Layer 1 uses a
guaranteed send channel (each data request is acknowledged with an empty data answer) and a
non-guaranteed receive channel. As a client the peer opens the layer-2 channel after the
negotiation, and the command 'layer1' closes it and opens the layer-1 pair. As a server the peer
sends on the newest channel the client receives on.

Commands arrive one per line on stdin; events leave one per line on stdout, flushed. Arguments are
name=value words; texts are %-escaped (%20 a blank, %09 a tab); objects are typed value lists (see
gwwire.py: e.g. u32:5,i32:-1,dbl:2.5,str9:ABC,op4:00ff00ff,enum:2,key:u32:7,[i16:1,i16:2]).
Answers echo the request they answer: the newest request received of the class answered.

Events:
  READY <port>, NEGOTIATED ..., CHOPEN, CHCLOSE, OPENED, CLOSED, EOF, BROKEN, TIMEOUT, ERROR
                                   the OSP events of osp_peer.py
  RECV <class> field=value ...     a gateway message arrived: every field of its record; an object
                                   as objclass=<id> (when it travels with its class id) and obj=<hex>;
                                   a masked object as zmask=<hex> obj=<hex>
  BADMSG <why>                     a message that breaks the format arrived (nothing else is done)
  ACK <ch>                         a data request of ours was acknowledged
  SENT <class> <hex> [x<count>]    a message left (count: the same message sent count times)
Server commands (the answer goes to the newest request of its class):
  login ok [revision= osid= serviceid= cid= date= time= env= qvid= user=]
  login result=<n> | login invalidrev | login layer1     (layer1: Revision 1, Result 0; later
                                   class actions, idles and resets take their layer-1 form)
  auto <class> <command...>        run the command when the next request of that class arrives
  tx result= reason= [resclass= obj= objclass=] [first]
                                   113 for the newest 112 or 98, TID and ReqID echoed; first: for
                                   the oldest 112 or 98 that no tx first has answered yet
  txstatus result= reason= [resclass= obj= objclass=] 96 for the newest 95
                                   (objclass: the class the object names, when not resclass)
  sub ok key= [reset=] | sub no    103 for a 102, or 121 for a 120, whichever came last
  stopres key= result=             123 for the newest 122
  stop103 key= [class= result=]    a layer-1 stop answer (103, SType 1) whatever the layer: the
                                   class of the newest subscription unless given
  image key= n= obj= | update key= ca= obj= [count=] | idle key= | reset key=
                                   124/125/126 (104/106/108 at layer 1) on the newest subscription
                                   (image and update take class= for another subscribed class)
  masked key= form=masked|inc [ca=] [mask=<hex>] [whole] [ts= prog=] [class=] obj= [prev=]
                                   92 (prev: the earlier image; without it every value is sent);
                                   whole sets bit 31 of the key and applies no field mask
  image and update also take mask=<hex>: the object then carries only the positions the field
                                   mask does not exclude, as on a masked subscription
  query ok key= rows= [follows=] | query bad   136 for the newest 135
  rowsres key= result=             148
  row key= seq= class= obj= | rowext key= seq= class= obj= [delete= ts= prog=] | row0 key= seq=
                                   (both rows take objclass=: the class the object names)
  row124 key= seq= action= obj= [class= keyid= ts= prog=]   a row carrying a class action
  eoq key= | destroyres key= result=          139, 141
  filtercreate id= result= | filterset result= | filterdestroy result= | reply cid= text=
  mrkstatus [status= type= env= abi=] | mrkprefs [date= abi=]
                                   a MRK_SERVER_STATUS (705) or MRK_PREFS (707) image on the newest
                                   subscription (104 at layer 1, 124 at layer 2)
  lookup type= proxy= info= [protocol= cos=]
                                   the access point's answer (113 with a class-4217 object) to the
                                   newest 98; protocol and class of service default to ZUB and
                                   ACCESS_POINT
Client commands:
  layer1                           close the layer-2 channel, open the layer-1 pair
  login100 [revision= user= pwd= cid= reqid= usertype= sig= softrev=]
  login90 [the same, newpwd= encpwd= newencpwd= service= token= authtype=]
  sub102 class= [stype= qtype= ftype= skey= reqid= channel= keyno=]
  sub120 class= [qtype= ftype= filter= reqid= mask=<hex> keyno=]
  stop122 class= key= [reqid=]
  trans98 class= ca= obj= [keyid= resclass= reqid= masked=]   trans112 class= ca= obj= [keyid=]
                                   (both take the transaction id as osid= serviceid= cid= upd0= upd1=)
  statusreq [resclass= reqid= and the transaction id]          95
  queryreq id= class= [reqid=] | rowsreq key= first= n= | destroyreq key= [reqid=]
  filterreq create class= type= def= [reqid=] | filterreq set id= val=<hex> [len=] | filterreq destroy id=
  actionreq147 class= keyid= skey= objclass= obj=
  ack idle|reset [class=]          the subscriber's acknowledgement (107 or 109) of the newest class
                                   idle (106/125) or reset (108/126) received, naming its class
  connect [key= source=]           one more socket to the same server, asking for that
                                   application key, from that local address; later commands go
                                   to it (see below)
  each <command...>                the command on every live socket of the process
Both roles:
  disconnect                       orderly close of the socket
  hardreset                        the socket closed with a reset: the other side's next write fails
  vanish                           half a block, then the socket disappears
  chclose                          a close-channel request for the channel messages leave on
                                   (the answer is not awaited)
  protoerr [code=]                 a protocol-error PDU naming that channel (code 1 unless given)
  badlen                           a block header announcing more than any block may hold, and
                                   100 bytes after it
  mark <text>                      MARK <text>: everything the peer printed before came first
  together <command> ; <command>...
                                   runs the commands but joins the packets of every block they
                                   write (messages and OSP requests alike) into one block, written
                                   at once: TOGETHER <packets>
  hostile truncated | envelope <id> | enumclass | unknownclass | action <n> | bodyclass [<cls>] | rowclass [<cls>]
        | zeromask <n> | fullstring | keylen <n>     one malformed message each, of a fixed form
  raw <class> <hex>                the class id, then the bytes as given
  msg <class> [full] Name=value... any record of the field tables, its other fields 0 or empty:
                                   words in decimal or 0x hex, texts %-escaped, opaque fields in
                                   hex; full lets a text fill its whole field (no room for the zero)
  stats                            STATS blocks= compressed= packets= ... of the connection
  quit
"""
import asyncio
import os
import struct
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwwire as g  # noqa: E402
import ospsession  # noqa: E402
import ospwire as w  # noqa: E402
from ospsession import Endpoint, Session, emit  # noqa: E402

REQUESTS = (100, 90, 102, 120, 122, 112, 98, 95, 135, 137, 140, 127, 129, 131, 147, 110, 91, 117)
# What a subscriber acknowledges: class idle and class reset, both generations.
NOTICES = {106: "idle", 125: "idle", 108: "reset", 126: "reset"}
ACKS = {"idle": 107, "reset": 109}


def args_of(words):
    """name=value words as a dict; bare words map to True."""
    out = {}
    for a in words:
        k, eq, v = a.partition("=")
        out[k] = v if eq else True
    return out


def num(a, name, default=0):
    v = a.get(name, default)
    return int(v, 0) if isinstance(v, str) else int(v)


def text(a, name, default=""):
    return urllib.parse.unquote(a.get(name, default))


def obj_bytes(a, name="obj"):
    return g.encode_plain(g.parse_object(a[name])) if name in a else b""


class GwSession(Session):
    """One socket of the gateway peer: gateway messages on its data channels."""

    def __init__(self, *args, peer=None):
        super().__init__(*args)
        self.last = {}        # class -> fields of the newest request of that class
        self.order = {}       # class -> arrival number of that request
        self.arrivals = 0
        self.auto = {}        # class -> command line to run when the next request arrives
        self.peer = peer
        self.layer = 2
        self.sub = dict(cls=0, ver=0, kind=120)
        self.notices = {}     # "idle" or "reset" -> fields of the newest one received
        self.unanswered = []  # fields of the transaction requests (112, 98) no tx first answered

    async def data(self, ptype, ch, data):
        if ptype == w.DATA_REQ:
            await self.write_block([w.packet(w.DATA_RES, ch, b"")])
        elif ptype == w.DATA_RES and not data:
            emit("ACK", ch)
            return
        try:
            cls, fields, objc, obj = g.decode_message(data)
        except g.WireError as e:
            emit("BADMSG", str(e).replace(" ", "_"))
            return
        parts = ["%s=%s" % (k, g.show(v)) for k, v in fields.items()]
        if objc is not None:
            parts.append("objclass=%d" % objc)
        if obj or cls in g.OBJECT_BEHIND:
            parts.append("obj=" + obj.hex())
        emit("RECV", cls, *parts)
        if cls in NOTICES:
            self.notices[NOTICES[cls]] = fields
        if cls in REQUESTS:
            self.last[cls] = fields
            if cls in (112, 98):
                self.unanswered.append(fields)
            self.arrivals += 1
            self.order[cls] = self.arrivals
            line = self.auto.pop(cls, None)
            if line and self.peer:
                await self.peer.command(line)

    def out_channel(self):
        """(channel, packet type) that gateway messages leave on."""
        mine = (w.SEND_FLOW, w.SR_FLOW) if not self.server else (w.RECV_FLOW, w.SR_FLOW)
        for ch in sorted(self.channels, reverse=True):
            gch, flow = self.channels[ch]
            if flow in mine:
                guaranteed = gch == w.G_CHANNEL and flow != w.SR_FLOW
                return ch, w.DATA_REQ if guaranteed else w.DATA_MSG
        raise g.WireError("no channel to send on")

    async def send(self, msg, count=1):
        ch, ptype = self.out_channel()
        pk = w.packet(ptype, ch, msg)
        await self.send_blocks([pk] * count)
        emit("SENT", struct.unpack_from(">I", msg)[0] if len(msg) >= 4 else "-", msg.hex(),
             *(["x%d" % count] if count != 1 else []))


class GwPeer(Endpoint):
    session_class = GwSession

    async def connect(self):
        await super().connect()
        s = self.current()
        if s is not None:
            await self.open_channel(s, w.NG_CHANNEL, w.SR_FLOW)

    def __init__(self, opt):
        super().__init__(opt)
        self.session_class = lambda *args: GwSession(*args, peer=self)

    async def open_channel(self, s, gch, flow):
        body = await s.request(w.open_channel_req(gch, flow), w.OPEN_CHANNEL_RES)
        if body is not None:
            rc, ch, gch2, ackto, flow2 = w.fields(body, 5)
            if rc == 0:
                s.channels[ch] = (gch2, flow2)
            emit("OPENED", rc, ch, gch2, ackto, flow2)

    async def command(self, line, on=None):
        words = line.split()
        if words and words[0] == "mark":  # needs no connection
            emit("MARK", *words[1:])
            return True
        if words and words[0] == "connect" and self.current() is None:  # the next after the last closed
            await self.c_connect(None, args_of(words[1:]), words[1:])
            return True
        parsed = self.parse_command(line)
        if parsed is None or parsed == "quit":
            return parsed is None
        s, cmd, rest = parsed
        s = on or s
        a = args_of(rest)
        handler = getattr(self, "c_" + cmd, None)
        if handler is None:
            emit("ERROR", "unknown_command_" + cmd)
        else:
            try:
                await handler(s, a, rest)
            except KeyError as e:
                emit("ERROR", "missing_argument_%s" % e.args[0])
            except (g.WireError, ValueError, IndexError) as e:
                emit("ERROR", str(e).replace(" ", "_") or "bad_arguments")
        return True

    # --- server: logins -----------------------------------------------------------------------------
    async def c_login(self, s, a, rest):
        r, _ = self.newest(s, 100, 90)
        v = {"Revision": num(a, "revision", 2), "SoftwareRevision": num(a, "softrev"), "Result": num(a, "result"),
             "UserName": text(a, "user", r["UserName"]), "OSID": num(a, "osid"), "ServiceID": num(a, "serviceid"),
             "CID": num(a, "cid", r["CID"]), "SystemDate": num(a, "date"), "SystemTime": num(a, "time"),
             "QVID": num(a, "qvid"), "Environment": num(a, "env"), "ReqID": r["ReqID"]}
        if "invalidrev" in a:
            v["Result"] = 3
        if "layer1" in a:
            v["Revision"], v["Result"] = num(a, "revision", 1), 0
            s.layer = 1
        await s.send(g.message(101, v))

    @staticmethod
    def newest(s, *classes):
        """The request received last among the classes."""
        seen = [(s.order.get(c, -1), c) for c in classes if c in s.last]
        if not seen:
            raise g.WireError("no request of class %s received" % "/".join(map(str, classes)))
        c = max(seen)[1]
        return s.last[c], c

    async def c_auto(self, s, a, rest):
        s.auto[int(rest[0])] = " ".join(rest[1:])

    # --- server: transactions -------------------------------------------------------------------------
    async def trans_answer(self, s, a, cls, r):
        v = {"Result": num(a, "result"), "ReasonCode": num(a, "reason"), "ReqID": r.get("ReqID", 0)}
        for k in ("ClassID", "KeyID", "CA"):
            v[k] = r.get(k, 0)
        for k, _, _ in g.TID:
            v[k] = r[k]
        objc = None
        if "resclass" in a:
            v["ResClassID"] = objc = num(a, "resclass")
            objc = num(a, "objclass", objc)
        await s.send(g.message(cls, v, obj_bytes(a), objc))

    async def c_tx(self, s, a, rest):
        if "first" in a:
            if not s.unanswered:
                raise g.WireError("no transaction request left to answer")
            r = s.unanswered.pop(0)
        else:
            r, _ = self.newest(s, 112, 98)
        await self.trans_answer(s, a, 113, r)

    async def c_txstatus(self, s, a, rest):
        r, _ = self.newest(s, 95)
        await self.trans_answer(s, a, 96, r)

    # --- server: subscriptions ------------------------------------------------------------------------
    async def c_sub(self, s, a, rest):
        r, cls = self.newest(s, 102, 120)
        result = 1 if "no" in a else num(a, "result")
        reset = bytes([num(a, "reset")])
        s.sub = dict(cls=r["ClassID"], ver=r["ClassVER"], kind=cls)
        if cls == 102:
            v = {k: r[k] for k in ("SType", "QType", "FType", "ClassID", "ClassVER", "SessionID", "ReqID")}
            v.update(Result=result, ResetClass=reset, SubscribeKey=num(a, "key", r["SubscribeKey"]))
            await s.send(g.message(103, v))
        else:
            await s.send(g.message(121, {"ClassID": r["ClassID"], "ClassVER": r["ClassVER"], "Result": result,
                                         "ResetClass": reset, "SubscribeKey": num(a, "key"), "ReqID": r["ReqID"]}))

    async def c_stopres(self, s, a, rest):
        r, _ = self.newest(s, 122)
        await s.send(g.message(123, {"ClassID": r["ClassID"], "Result": num(a, "result"),
                                     "SubscribeKey": num(a, "key", r["SubscribeKey"]), "ReqID": r["ReqID"]}))

    async def c_stop103(self, s, a, rest):
        cls = num(a, "class", s.sub["cls"])
        await s.send(g.message(103, {"SType": 1, "ClassID": cls, "Result": num(a, "result"),
                                     "SubscribeKey": num(a, "key")}))

    def action(self, s, a, ca, obj, cls=None):
        """A class action of the newest subscription: 124, or 104 at layer 1."""
        v = {"ClassID": num(a, "class", s.sub["cls"]) if cls is None else cls, "KeyID": num(a, "keyid"), "CA": ca,
             "TS.DateTime": num(a, "ts"), "TS.Prog": num(a, "prog")}
        if s.layer == 1:
            return g.message(104, v, obj)
        v.update(ClassVER=s.sub["ver"], SubscribeKey=num(a, "key"))
        return g.message(124, v, obj)

    @staticmethod
    def action_object(a):
        mask = bytes.fromhex(a["mask"]) if "mask" in a else None
        return g.encode_plain(g.parse_object(a["obj"]), mask) if "obj" in a else b""

    async def c_image(self, s, a, rest):
        await s.send(self.action(s, a, 0, self.action_object(a)), num(a, "n", 1))

    async def c_update(self, s, a, rest):
        await s.send(self.action(s, a, num(a, "ca", 2), self.action_object(a)), num(a, "count", 1))

    async def c_idle(self, s, a, rest):
        if s.layer == 1:
            await s.send(g.message(106, {"ClassID": s.sub["cls"]}))
        else:
            await s.send(g.message(125, {"ClassID": s.sub["cls"], "ClassVER": s.sub["ver"],
                                         "SubscribeKey": num(a, "key")}))

    async def c_reset(self, s, a, rest):
        if s.layer == 1:
            await s.send(g.message(108, {"ClassID": s.sub["cls"], "ClassVER": s.sub["ver"]}))
        else:
            await s.send(g.message(126, {"ClassID": s.sub["cls"], "ClassVER": s.sub["ver"],
                                         "SubscribeKey": num(a, "key")}))

    async def c_masked(self, s, a, rest):
        values = g.parse_object(a["obj"])
        mask = bytes.fromhex(a["mask"]) if "mask" in a else None
        ca = num(a, "ca", 2)
        key = num(a, "key")
        if "whole" in a:
            # the whole object: the receiver applies no field mask, but the zero-mask header stays
            key |= g.WHOLE_OBJECT
            mask = None
        if a.get("form", "masked") == "inc":
            prev = g.parse_object(a["prev"]) if "prev" in a else None
            obj = g.encode_incremental(values, prev, ca, mask)
        else:
            obj = g.encode_masked(values, mask)
        v = {"ClassID": num(a, "class", s.sub["cls"]), "KeyID": num(a, "keyid"), "CA": ca, "ClassVER": s.sub["ver"],
             "SubscribeKey": key, "TS.DateTime": num(a, "ts"), "TS.Prog": num(a, "prog")}
        await s.send(g.message(92, v, obj), num(a, "count", 1))

    # --- server: queries ------------------------------------------------------------------------------
    async def c_query(self, s, a, rest):
        r, _ = self.newest(s, 135)
        v = {"QueryKey": num(a, "key"), "Result": 1 if "bad" in a else 0, "CanComputeRowNumber": 0,
             "RowNumber": num(a, "rows"), "TimeToLive": num(a, "ttl"), "ReqID": r["ReqID"],
             "ResultSetFollows": num(a, "follows", 1)}
        await s.send(g.message(136, v))

    async def c_rowsres(self, s, a, rest):
        await s.send(g.message(148, {"Result": num(a, "result"), "QueryKey": num(a, "key")}))

    async def c_row(self, s, a, rest):
        c = num(a, "class")
        await s.send(g.message(138, {"QueryKey": num(a, "key"), "SequenceNumber": num(a, "seq"), "ClassID": c},
                               obj_bytes(a), num(a, "objclass", c)))

    async def c_rowext(self, s, a, rest):
        c = num(a, "class")
        v = {"QueryKey": num(a, "key"), "SequenceNumber": num(a, "seq"), "ClassID": c, "Delete": num(a, "delete"),
             "TS.DateTime": num(a, "ts"), "TS.Prog": num(a, "prog")}
        await s.send(g.message(115, v, obj_bytes(a), num(a, "objclass", c)))

    async def c_row0(self, s, a, rest):
        await s.send(g.message(138, {"QueryKey": num(a, "key"), "SequenceNumber": num(a, "seq"), "ClassID": 0}))

    async def c_row124(self, s, a, rest):
        c = num(a, "class", s.sub["cls"])
        inner = g.encode_record(124, {"ClassID": c, "KeyID": num(a, "keyid"), "CA": num(a, "action"),
                                      "TS.DateTime": num(a, "ts"), "TS.Prog": num(a, "prog"), "ClassVER": s.sub["ver"]})
        obj = inner + struct.pack(">I", c) + obj_bytes(a)
        await s.send(g.message(138, {"QueryKey": num(a, "key"), "SequenceNumber": num(a, "seq"), "ClassID": 124},
                               obj, 124))

    async def c_eoq(self, s, a, rest):
        await s.send(g.message(139, {"QueryKey": num(a, "key")}))

    async def c_destroyres(self, s, a, rest):
        r, _ = self.newest(s, 140)
        await s.send(g.message(141, {"QueryKey": num(a, "key", r["QueryKey"]), "ReqID": r["ReqID"],
                                     "Result": num(a, "result")}))

    # --- server: filters and replies ------------------------------------------------------------------
    async def c_filtercreate(self, s, a, rest):
        r, _ = self.newest(s, 127)
        await s.send(g.message(128, {"FilterID": num(a, "id"), "Result": num(a, "result"), "ReqID": r["ReqID"]}))

    async def c_filterset(self, s, a, rest):
        r, _ = self.newest(s, 129)
        await s.send(g.message(130, {"FilterID": r["FilterID"], "Result": num(a, "result"), "ReqID": r["ReqID"]}))

    async def c_filterdestroy(self, s, a, rest):
        r, _ = self.newest(s, 131)
        await s.send(g.message(132, {"FilterID": r["FilterID"], "Result": num(a, "result"), "ReqID": r["ReqID"]}))

    async def c_reply(self, s, a, rest):
        await s.send(g.message(114, {"CID": num(a, "cid"), "EString": text(a, "text")}))

    # --- server: market information and the access point's lookup -------------------------------------
    # MRK_SERVER_STATUS (705): ServerStatus, MarketStatus, TradeStatus, three logon states, MarketType,
    # ABICode[11], MemberProfile, Environment, MasterConfig, MasterStatus. MRK_PREFS (707): DummyKey,
    # MarketDate, ABICode[11], Password[33], Environment, ApplRevision, LogonStartTime, LogonStopTime,
    # AutoLogonON. VUN_JNV_NAME (4217): Protocol[65], ClassOfService[257], TypeOfService[65],
    # ServiceName[1025], Info[1025].
    async def c_mrkstatus(self, s, a, rest):
        obj = "enum:%d,enum:0,enum:0,enum:0,enum:0,enum:0,enum:%d,str11:%s,enum:0,enum:%d,enum:0,enum:0" % (
            num(a, "status", 4), num(a, "type"), a.get("abi", ""), num(a, "env"))
        await s.send(self.action(s, a, 0, g.encode_plain(g.parse_object(obj)), 705))

    async def c_mrkprefs(self, s, a, rest):
        obj = "i32:0,ulong:%d,str11:%s,str33:,enum:0,long:0,ulong:0,ulong:0,i32:0" % (num(a, "date"), a.get("abi", ""))
        await s.send(self.action(s, a, 0, g.encode_plain(g.parse_object(obj)), 707))

    async def c_lookup(self, s, a, rest):
        """113 for the newest 98, with the answer object of class 4217 (texts %-escaped)."""
        obj = "str65:%s,str257:%s,str65:%s,str1025:%s,str1025:%s" % (
            a.get("protocol", "ZUB"), a.get("cos", "ACCESS_POINT"), a.get("type", ""), a.get("proxy", ""),
            a.get("info", ""))
        r, _ = self.newest(s, 98)
        await self.trans_answer(s, dict(result="0", reason="0", resclass="4217", obj=obj), 113, r)

    # --- client ---------------------------------------------------------------------------------------
    async def c_layer1(self, s, a, rest):
        for ch in list(s.channels):
            body = await s.request(w.close_channel_req(ch), w.CLOSE_CHANNEL_RES)
            if body is not None:
                s.channels.pop(ch, None)
                emit("CLOSED", ch)
        await self.open_channel(s, w.G_CHANNEL, w.SEND_FLOW)
        await self.open_channel(s, w.NG_CHANNEL, w.RECV_FLOW)

    def login_fields(self, a):
        return {"Revision": num(a, "revision", 2), "SoftwareRevision": num(a, "softrev"),
                "UserType": num(a, "usertype", 1), "CID": num(a, "cid"), "Signature": num(a, "sig"),
                "UserName": text(a, "user"), "Password": text(a, "pwd"), "ReqID": num(a, "reqid")}

    async def c_login100(self, s, a, rest):
        await s.send(g.message(100, self.login_fields(a)))

    async def c_login90(self, s, a, rest):
        v = self.login_fields(a)
        v.update(NewPassword=text(a, "newpwd"), Service=num(a, "service"), EncryptedPassword=text(a, "encpwd"),
                 NewEncryptedPassword=text(a, "newencpwd"), SendTokenToResetPassword=num(a, "resettoken"),
                 AuthToken=text(a, "token"), AuthType=text(a, "authtype"))
        await s.send(g.message(90, v))

    async def c_sub102(self, s, a, rest):
        v = {"SType": num(a, "stype"), "QType": num(a, "qtype"), "FType": num(a, "ftype"), "ClassID": num(a, "class"),
             "ClassVER": num(a, "ver"), "ChannelID": num(a, "channel"), "SubscribeKey": num(a, "skey"),
             "KeyNo": num(a, "keyno"), "SessionID": num(a, "session"), "ReqID": num(a, "reqid")}
        await s.send(g.message(102, v))

    async def c_sub120(self, s, a, rest):
        v = {"QType": num(a, "qtype"), "FType": num(a, "ftype"), "ClassID": num(a, "class"),
             "ClassVER": num(a, "ver"), "ChannelID": num(a, "channel"), "FilterID": num(a, "filter"),
             "KeyNo": num(a, "keyno"), "SessionID": num(a, "session"), "ReqID": num(a, "reqid"),
             "SubMask": bytes.fromhex(a.get("mask", ""))}
        await s.send(g.message(120, v))

    async def c_stop122(self, s, a, rest):
        await s.send(g.message(122, {"ClassID": num(a, "class"), "SubscribeKey": num(a, "key"),
                                     "SessionID": num(a, "session"), "ReqID": num(a, "reqid")}))

    def tid(self, a):
        return {"TID.OSID": num(a, "osid"), "TID.ServiceID": num(a, "serviceid"), "TID.CID": num(a, "cid"),
                "TID.UPD0": num(a, "upd0"), "TID.UPD1": num(a, "upd1")}

    async def c_trans98(self, s, a, rest):
        v = {"ClassID": num(a, "class"), "KeyID": num(a, "keyid"), "CA": num(a, "ca"),
             "ResClassRequired": num(a, "resclass"), "MaskedRequest": num(a, "masked"),
             "SessionID": num(a, "session"), "ReqID": num(a, "reqid")}
        v.update(self.tid(a))
        await s.send(g.message(98, v, obj_bytes(a)))

    async def c_trans112(self, s, a, rest):
        v = {"ClassID": num(a, "class"), "KeyID": num(a, "keyid"), "CA": num(a, "ca")}
        v.update(self.tid(a))
        await s.send(g.message(112, v, obj_bytes(a)))

    async def c_statusreq(self, s, a, rest):
        v = {"ResClassRequired": num(a, "resclass"), "SessionID": num(a, "session"), "ReqID": num(a, "reqid")}
        v.update(self.tid(a))
        await s.send(g.message(95, v))

    async def c_queryreq(self, s, a, rest):
        v = {"QueryID": num(a, "id"), "ReqID": num(a, "reqid"), "ClassID": num(a, "class"),
             "SessionID": num(a, "session")}
        await s.send(g.message(135, v, obj_bytes(a), num(a, "objclass") if "obj" in a else None))

    async def c_rowsreq(self, s, a, rest):
        await s.send(g.message(137, {"QueryKey": num(a, "key"), "FirstRow": num(a, "first"),
                                     "RowNumber": num(a, "n")}))

    async def c_destroyreq(self, s, a, rest):
        await s.send(g.message(140, {"QueryKey": num(a, "key"), "ReqID": num(a, "reqid")}))

    async def c_filterreq(self, s, a, rest):
        kind = rest[0] if rest else ""
        if kind == "create":
            d = text(a, "def")
            v = {"ClassID": num(a, "class"), "FilterType": num(a, "type"), "FilterDefinitionLen": len(d),
                 "FilterDefinition": d, "SessionID": num(a, "session"), "ReqID": num(a, "reqid")}
            await s.send(g.message(127, v))
        elif kind == "set":
            val = bytes.fromhex(a.get("val", ""))
            v = {"FilterID": num(a, "id"), "FilterLen": num(a, "len", len(val)), "FilterVal": val,
                 "SessionID": num(a, "session"), "ReqID": num(a, "reqid")}
            await s.send(g.message(129, v))
        elif kind == "destroy":
            await s.send(g.message(131, {"FilterID": num(a, "id"), "SessionID": num(a, "session"),
                                         "ReqID": num(a, "reqid")}))
        else:
            raise g.WireError("filterreq create|set|destroy")

    async def c_actionreq147(self, s, a, rest):
        v = {"ClassID": num(a, "class"), "KeyID": num(a, "keyid"), "SubscribeKey": num(a, "skey"),
             "SessionID": num(a, "session")}
        await s.send(g.message(147, v, obj_bytes(a), num(a, "objclass", num(a, "class"))))

    async def c_ack(self, s, a, rest):
        kind = rest[0] if rest else ""
        if kind not in ACKS:
            raise g.WireError("ack idle|reset")
        if "class" in a:
            cls = num(a, "class")
        elif kind in s.notices:
            cls = s.notices[kind]["ClassID"]
        else:
            raise g.WireError("no class %s received" % kind)
        await s.send(g.message(ACKS[kind], {"ClassID": cls}))

    # --- both -----------------------------------------------------------------------------------------
    async def c_disconnect(self, s, a, rest):
        s.close()
        emit("DISCONNECTED")

    async def c_hardreset(self, s, a, rest):
        s.reset()
        emit("HARDRESET")

    async def c_vanish(self, s, a, rest):
        ch, ptype = s.out_channel()
        blk = w.block([w.packet(ptype, ch, g.message(114, {"EString": "x" * 64}))])
        await s.write(blk[:len(blk) // 2])
        s.w.transport.abort()
        s.closed = True
        emit("VANISHED")

    async def c_chclose(self, s, a, rest):
        ch, _ = s.out_channel()
        s.channels.pop(ch, None)
        await s.write(w.close_channel_req(ch))
        emit("CHCLOSING", ch)

    async def c_protoerr(self, s, a, rest):
        ch, _ = s.out_channel()
        await s.write(w.protocol_error(ch, num(a, "code", 1)))
        emit("PROTOERR_SENT", ch)

    async def c_badlen(self, s, a, rest):
        await s.write(w.block_header(0xFFFF, 1) + b"\0" * 100)
        emit("BADLEN_SENT")

    async def c_stats(self, s, a, rest):
        emit("STATS", *("%s=%d" % kv for kv in s.stats.items()))

    async def c_raw(self, s, a, rest):
        await s.send(struct.pack(">I", int(rest[0], 0)) + bytes.fromhex(rest[1] if len(rest) > 1 else ""))

    async def c_msg(self, s, a, rest):
        cls = int(rest[0], 0) if rest else -1
        if cls not in g.RECORDS:
            raise g.WireError("msg: class %s is no wire record" % (rest[0] if rest else "missing"))
        v = {}
        for name, kind, _ in g.RECORDS[cls][1]:
            if name in a:
                v[name] = num(a, name) if kind in "ui" else text(a, name) if kind == "s" else bytes.fromhex(a[name])
        unknown = set(a) - set(v) - {rest[0], "full"}
        if unknown:
            raise g.WireError("class %d has no field %s" % (cls, ",".join(sorted(unknown))))
        await s.send(struct.pack(">I", cls) + g.encode_record(cls, v, full_strings="full" in a))

    async def c_hostile(self, s, a, rest):
        await s.send(hostile(rest[0], [int(x, 0) for x in rest[1:]], s.sub))

    # --- scale and fault soak: sequenced update batches and stalls --------------------------------
    #   seqfeed keys=<k> n=<n> [class= ver=]   on every live session, for subscription keys 1..k,
    #       n updates each (124, CA 2) whose object is u32 key, u32 sequence 1..n; every message is
    #       one pre-encoded packet with its sequence patched in, the sessions fed at once and the
    #       keys interleaved; FED <messages> when all have left
    #   stall ms=<ms>                          sends nothing and runs no further command meanwhile
    #   cut bytes=<b> <command...>             runs the command but writes only the first b bytes of
    #       what it sends (at least one byte short of the whole), then the socket disappears
    #   txqueue                                from now on queues every transaction (98) as it
    #       arrives (ARMED; QUEUED <queued> at each arrival)
    #   txanswer n=<k> [result= reason=]       answers the k oldest queued transactions (113)
    #   subeach                                answers every later subscription (120) of this
    #       connection as it arrives, accepted with the keys 1, 2, ... in the order they came
    #   repeat n=<count> <command...>          runs the command but sends each message it sends
    #       count times at once (a client's flood of one request)
    async def c_seqfeed(self, s, a, rest):
        keys, n = num(a, "keys"), num(a, "n")
        live = [x for x in self.sessions if not x.closed]

        async def feed(x):
            cls = num(a, "class", x.sub["cls"])
            ch, ptype = x.out_channel()
            heads = []
            for key in range(1, keys + 1):
                v = {"ClassID": cls, "KeyID": 0, "CA": 2, "ClassVER": num(a, "ver", x.sub["ver"]), "SubscribeKey": key}
                msg = g.message(124, v, struct.pack(">II", key, 0))
                heads.append(w.packet(ptype, ch, msg)[:-4])  # the sequence is the last word
            chunk = max(1, 4096 // max(keys, 1))
            for first in range(1, n + 1, chunk):
                seqs = [q.to_bytes(4, "big") for q in range(first, min(first + chunk, n + 1))]
                await x.send_blocks([h + q for q in seqs for h in heads])
                if x.closed:
                    return

        await asyncio.gather(*(feed(x) for x in live))
        emit("FED", keys * n * len(live))

    async def c_stall(self, s, a, rest):
        await asyncio.sleep(num(a, "ms") / 1000.0)
        emit("STALLED", num(a, "ms"))

    async def capturing(self, s, slot, line):
        """What the command line passed to the session's slot ('write' or 'send'), which sent nothing."""
        captured = []

        async def capture(data, *more):
            captured.append(data)

        setattr(s, slot, capture)
        try:
            await self.command(line, on=s)
        finally:
            delattr(s, slot)
        return captured

    async def c_cut(self, s, a, rest):
        data = b"".join(await self.capturing(s, "write", " ".join(rest[1:])))
        keep = min(num(a, "bytes"), len(data) - 1)
        if keep > 0:
            await s.write(data[:keep])
        s.w.transport.abort()
        s.closed = True
        emit("CUT", keep, len(data))

    async def c_together(self, s, a, rest):
        packets = []
        for line in " ".join(rest).split(";"):
            for blk in await self.capturing(s, "write", line.strip()):
                packets += [w.packet(*pk) for pk in w.split_block(w.expand_block(blk))]
        if packets:
            await s.write_block(packets)
        emit("TOGETHER", len(packets))

    async def c_txqueue(self, s, a, rest):
        queue = s.__dict__.setdefault("txq", [])
        if "arrived" in a:
            queue.append(s.last[98])
            emit("QUEUED", len(queue))
        else:
            emit("ARMED")
        s.auto[98] = "txqueue arrived"

    async def c_txanswer(self, s, a, rest):
        queue = s.__dict__.setdefault("txq", [])
        for _ in range(min(num(a, "n"), len(queue))):
            await self.trans_answer(s, a, 113, queue.pop(0))

    async def c_subeach(self, s, a, rest):
        if "arrived" in a:
            s.subkeys = getattr(s, "subkeys", 0) + 1
            await self.c_sub(s, {"key": str(s.subkeys)}, [])
        s.auto[120] = "subeach arrived"

    async def c_repeat(self, s, a, rest):
        for msg in await self.capturing(s, "send", " ".join(rest[1:])):
            await s.send(msg, num(a, "n"))

    # --- client: many connections from one process -------------------------------------------------
    #   connect [key=<k>] [source=<a>]         one more socket to the same server (asking for key k,
    #       0 unless given; from local address a, another loopback one, when given), its channel
    #       opened (NEGOTIATED, OPENED as for the first); later commands go to it, the newest live
    #       socket
    #   each <command...>                      runs the command on every live socket, oldest first
    async def c_connect(self, s, a, rest):
        saved = self.opt.key, getattr(self.opt, "source", "")
        self.opt.key = num(a, "key")
        self.opt.source = text(a, "source", saved[1])
        try:
            await self.connect()
        finally:
            self.opt.key, self.opt.source = saved

    async def c_each(self, s, a, rest):
        for x in [x for x in self.sessions if not x.closed]:
            await self.command(" ".join(rest), on=x)

    # --- both: a slow reader (the serving side's pacing) ----------------------------------------------
    # pauseread: the socket is no longer read, so the other side's writes pile up in its queue
    # (rcvbuf=<bytes> also shrinks the receive buffer first; on an open socket that may stall the
    # peer's own sends for the server's retransmission time: "--rcvbuf" sets it before the connect);
    # resumeread: reading starts again.
    async def c_pauseread(self, s, a, rest):
        if "rcvbuf" in a:
            import socket
            s.w.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, num(a, "rcvbuf"))
        s.w.transport.pause_reading()
        emit("PAUSED")

    async def c_resumeread(self, s, a, rest):
        s.w.transport.resume_reading()
        emit("RESUMED")

def hostile(kind, n, sub):
    """The bytes of one malformed message, each of a fixed form (sub: the newest subscription's
    class, taken by the forms that act on a subscribed class)."""
    cls = n[0] if n and kind in ("bodyclass", "rowclass") else sub["cls"]
    if kind == "truncated":  # a login answer cut after its class id
        return struct.pack(">I", 101)
    if kind == "envelope":  # an in-process class laid out as its own record, naming socket 0x7777
        eid = n[0]
        if eid == 155:  # GC_SOCKET: SType, SocketID, Address, PortNo
            return struct.pack(">IIII", eid, 0, 0x7777, 0) + struct.pack(">I", 0)
        if eid == 156:  # GC_CHANNEL: SocketID, ChannelID, SType, ChType
            return struct.pack(">IIIII", eid, 0x7777, 1, 0, 4)
        carried = {158: 101, 163: 113, 160: 103, 165: 104, 171: 114}.get(eid, 101)
        return struct.pack(">IIIII", eid, 0x7777, 0, 0, 0) + g.encode_record(carried)
    if kind == "enumclass":  # class id 0, which only enumerations and sub-records have
        return struct.pack(">II", 0, 1)
    if kind == "unknownclass":
        return struct.pack(">II", 9999, 0)
    if kind == "action":  # an extended class action whose action code is n
        return g.message(124, {"ClassID": cls, "CA": n[0], "ClassVER": sub["ver"]}, struct.pack(">I", 1))
    if kind == "bodyclass":  # a transaction answer whose object names a class above ResClassID
        return g.message(113, {"ClassID": cls, "ResClassID": cls}, struct.pack(">I", 1), cls + 1)
    if kind == "rowclass":  # a query row whose object names another class than its header
        return g.message(138, {"QueryKey": 1, "ClassID": cls}, struct.pack(">I", 1), cls + 1)
    if kind == "zeromask":  # a masked class action announcing n bytes of zero mask, with 4 bytes after
        return g.message(92, {"ClassID": cls, "ClassVER": sub["ver"]}, struct.pack(">iI", n[0], 0))
    if kind == "fullstring":  # a reply whose text fills all 1025 bytes of its field, no room for the zero
        return struct.pack(">I", 114) + g.encode_record(114, {"CID": 1, "EString": "A" * 1025}, full_strings=True)
    if kind == "keylen":  # an extended subscription whose first key length says n over 128 bytes of key
        return g.message(120, {"ClassID": cls, "Key1Len": n[0], "Key1Value": b"A" * 128})
    raise g.WireError("unknown hostile form " + kind)


def main(argv):
    import osp_peer
    opts = osp_peer.options(argv)
    ospsession.ANSWER_WAIT = opts.wait
    asyncio.run(GwPeer(opts).main())


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except KeyboardInterrupt:
        pass
