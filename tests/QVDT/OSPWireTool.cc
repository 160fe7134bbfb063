// Drives the library's PDU builders and parsers for the independent codec's test: one command per
// input line, one answer line each.
//   build <pdu> Field=value ...        -> hex of the block the library built
//   parse <pdu> <hex> [check=1 answer=N] -> rc=<result> Field=value ... (bytes in hex)
// Numbers are decimal; ProxyString, ProbeData and Hook (check-hook bytes) are hex.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "OSPFormat.h"

namespace {

using Args = std::map<std::string, std::string>;

// Takes two digits at a time, and the loop bound leaves out a last unpaired digit: "0A1" gives the
// single byte 0x0A. Empty text gives an empty vector.
std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The cast to unsigned char keeps bytes from 0x80 up at two digits, and b holds those two plus the
// terminator. With n at 0 the data pointer is not touched.
std::string ToHex(const void* data, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", static_cast<const unsigned char*>(data)[i]);
        s += b;
    }
    return s;
}

// A field left out of the command counts as 0, so a line need name only the fields that matter to
// it.
long Num(const Args& a, const char* name) {
    auto it = a.find(name);
    return it == a.end() ? 0 : std::strtol(it->second.c_str(), nullptr, 10);
}

// A missing field and one with an empty value look the same here; a caller that must tell them
// apart has to look in the map itself.
std::vector<unsigned char> Hex(const Args& a, const char* name) {
    auto it = a.find(name);
    return it == a.end() ? std::vector<unsigned char>{} : FromHex(it->second);
}

// Copies at most room bytes of src to dst.
void CopyInto(void* dst, size_t room, const std::vector<unsigned char>& src) {
    // An empty vector may hand out a null pointer, which memcpy must not get even for a length of
    // 0.
    if (!src.empty()) std::memcpy(dst, src.data(), src.size() < room ? src.size() : room);
}

// Check hook: mode 0 writes the bytes given; mode 1 records what it was shown.
std::vector<unsigned char> gHookOut;
// The hook is a plain function without a context argument, so what it sends, sees and answers
// passes through globals.
std::vector<unsigned char> gHookSeen;
bool gHookCalled = false;
long gHookAnswer = 0;

long Hook(char* buffer, long* count, int mode) {
    gHookCalled = true;
    if (mode == 0) {
        // On entry the count is the room in the buffer, so it has to be read here before the next
        // line replaces it with the size wanted.
        CopyInto(buffer, static_cast<size_t>(*count), gHookOut);
        *count = static_cast<long>(gHookOut.size());  // may claim more than the room: the library builds no request
        return 0;
    }
    // The bytes are copied so that Parse can print them after the library's call has returned.
    gHookSeen.assign(buffer, buffer + *count);
    return gHookAnswer;
}

// The record starts zeroed, so a short ProxyString is followed by zeros. One that fills the field
// has no terminator. Numbers too large for a field are cut down by the casts, not refused.
OSPSocketParamsRec Params(const Args& a) {
    OSPSocketParamsRec p{};
    p.MaxBlkLen = static_cast<DTUWORD>(Num(a, "MaxBlkLen"));
    p.MaxPckLen = static_cast<DTUWORD>(Num(a, "MaxPckLen"));
    p.MultiPlexed = static_cast<DTBYTE>(Num(a, "MultiPlexed"));
    p.Alive = static_cast<DTBYTE>(Num(a, "Alive"));
    p.AliveInterval = static_cast<DTUWORD>(Num(a, "AliveInterval"));
    CopyInto(p.ProxyString, sizeof p.ProxyString, Hex(a, "ProxyString"));
    return p;
}

// The block is turned into hex at once and is not released here. If a builder leaves len at 0, the
// answer is an empty line and block is not read.
std::string Build(const std::string& pdu, const Args& a) {
    DTDWORD len = 0;
    void* block = nullptr;
    if (pdu == "open_req") {
        OSPSocketParamsRec p = Params(a);
        gHookOut = Hex(a, "Hook");
        // Presence decides, not content: "Hook=" installs a hook that writes no bytes, while
        // leaving the field out builds with no hook.
        DTSetCheckParamNegotiation(a.count("Hook") != 0 ? Hook : nullptr);
        block = DTMakeOSPParamNegotiationReq(&p, static_cast<DTUDWORD>(Num(a, "ApplKey")), &len);
        // The hook is a process-wide setting, so it is taken out before the next command can meet
        // it.
        DTSetCheckParamNegotiation(nullptr);
    } else if (pdu == "open_res") {
        OSPSocketParamsRec p = Params(a);
        block = DTMakeOSPParamNegotiationRes(Num(a, "ResultCode"), &p, static_cast<DTUDWORD>(Num(a, "ApplKey")), &len);
    } else if (pdu == "alive") {
        OSPSocketAliveMsgRec m{static_cast<unsigned long>(Num(a, "AliveTime"))};
        block = DTMakeOSPSocketAliveMsg(&m, &len);
    } else if (pdu == "open_ch_req") {
        OSPOpenChannelReqRec m{static_cast<ChannelTypeEnum>(Num(a, "GChannel")), static_cast<FlowTypeEnum>(Num(a, "FlowSource"))};
        block = DTMakeOSPOpenChannelReq(&m, &len);
    } else if (pdu == "open_ch_res") {
        // The values are matched to the record's members by position, so this order must follow
        // the declaration.
        OSPOpenChannelResRec m{static_cast<OpenChannelRC>(Num(a, "ResultCode")), static_cast<DTUWORD>(Num(a, "ChannelID")),
                               static_cast<ChannelTypeEnum>(Num(a, "GChannel")), static_cast<DTUWORD>(Num(a, "GAckTimeOut")),
                               static_cast<FlowTypeEnum>(Num(a, "FlowSource"))};
        block = DTMakeOSPOpenChannelRes(&m, &len);
    } else if (pdu == "close_ch_req") {
        OSPCloseChannelReqRec m{static_cast<DTUWORD>(Num(a, "ChannelID")), static_cast<CloseChannelRC>(Num(a, "ReasonCode"))};
        block = DTMakeOSPCloseChannelReq(&m, &len);
    } else if (pdu == "close_ch_res") {
        OSPCloseChannelResRec m{static_cast<DTUWORD>(Num(a, "ChannelID"))};
        block = DTMakeOSPCloseChannelRes(&m, &len);
    } else if (pdu == "proto_err") {
        OSPProtocolErrorRec m{static_cast<DTUWORD>(Num(a, "ChannelID")), static_cast<ProtocolErrorCode>(Num(a, "ErrorCode"))};
        block = DTMakeOSPProtocolError(&m, &len);
    } else if (pdu == "probe") {
        // Zeroed first, so ProbeData shorter than the field goes out padded with zeros.
        OSPProbeRec m{};
        CopyInto(m.ProbeData, sizeof m.ProbeData, Hex(a, "ProbeData"));
        block = DTMakeOSPProbe(&m, &len);
    } else {
        return "unknown";
    }
    return ToHex(block, static_cast<size_t>(len));
}

// Starts with a space because it is appended to "rc=N". The int{} conversions print the byte
// fields as numbers, not characters, and strnlen stops at the first zero or at the field's end
// when there is none.
std::string Params2Text(const OSPSocketParamsRec& p, unsigned long key) {
    std::ostringstream o;
    o << " ApplKey=" << key << " MaxBlkLen=" << p.MaxBlkLen << " MaxPckLen=" << p.MaxPckLen
      << " MultiPlexed=" << int{p.MultiPlexed} << " Alive=" << int{p.Alive} << " AliveInterval=" << p.AliveInterval
      << " ProxyString=" << ToHex(p.ProxyString, strnlen(p.ProxyString, sizeof p.ProxyString));
    return o.str();
}

std::string Parse(const std::string& pdu, std::vector<unsigned char> wire, const Args& a) {
    // The block sits in a heap buffer of exactly its size, so any read past it is caught.
    auto* data = static_cast<unsigned char*>(std::malloc(wire.empty() ? 1 : wire.size()));
    CopyInto(data, wire.size(), wire);
    const auto len = static_cast<DTDWORD>(wire.size());
    // Packet-level parsers take the packet header inside the block.
    void* packet = wire.size() >= 8 ? data + 8 : data;
    // A 20-byte block gives the packet-level parsers 12 bytes starting at offset 8. A block under
    // 8 bytes is passed whole, so that the subtraction cannot go below 0 and short input still
    // reaches the parser.
    const DTDWORD packetLen = wire.size() >= 8 ? len - 8 : len;
    std::ostringstream o;
    DTDWORD rc = -99;
    if (pdu == "open_req" || pdu == "open_res") {
        OSPSocketParamsRec p;
        // The filler shows which fields the parser left alone: an untouched key prints as 23130,
        // where a zeroed one could pass for a parsed 0.
        std::memset(&p, 0x5A, sizeof p);
        unsigned long key = 0x5A5A;
        if (pdu == "open_req") {
            // Cleared for each request, since the globals keep their values from earlier commands.
            gHookSeen.clear();
            gHookCalled = false;
            gHookAnswer = Num(a, "answer");
            DTSetCheckParamNegotiation(Hook);
            rc = DTGetOSPParamNegotiationReq(&p, &key, data, len, static_cast<int>(Num(a, "check")));
            DTSetCheckParamNegotiation(nullptr);
        } else {
            rc = DTGetOSPParamNegotiationRes(&p, &key, data, len);
        }
        // The parser may leave the filler or a full field without a terminator; this bounds the
        // text, so an untouched string prints as 5A repeated for all but the last byte.
        p.ProxyString[sizeof p.ProxyString - 1] = '\0';
        o << "rc=" << rc << Params2Text(p, key);
        // An empty "Hook=" means the hook ran and was shown no bytes; no field means it did not
        // run. The pdu test is needed because an open_res does not reset the flag, which may still
        // be set from an earlier command.
        if (gHookCalled && pdu == "open_req") o << " Hook=" << ToHex(gHookSeen.data(), gHookSeen.size());
    } else if (pdu == "alive") {
        OSPSocketAliveMsgRec m{};
        rc = DTGetOSPOSPSocketAliveMsg(&m, data, len);
        o << "rc=" << rc << " AliveTime=" << m.AliveTime;
    } else if (pdu == "open_ch_req") {
        OSPOpenChannelReqRec m{};
        rc = DTGetOSPOpenChannelReq(&m, packet, packetLen);
        o << "rc=" << rc << " GChannel=" << m.GChannel << " FlowSource=" << m.FlowSource;
    } else if (pdu == "open_ch_res") {
        OSPOpenChannelResRec m{};
        rc = DTGetOSPOpenChannelRes(&m, data, len);
        o << "rc=" << rc << " ResultCode=" << m.ResultCode << " ChannelID=" << m.ChannelID << " GChannel=" << m.GChannel
          << " GAckTimeOut=" << m.GAckTimeOut << " FlowSource=" << m.FlowSource;
    } else if (pdu == "close_ch_req") {
        OSPCloseChannelReqRec m{};
        rc = DTGetOSPCloseChannelReq(&m, packet, packetLen);
        o << "rc=" << rc << " ChannelID=" << m.ChannelID << " ReasonCode=" << m.ReasonCode;
    } else if (pdu == "close_ch_res") {
        OSPCloseChannelResRec m{};
        rc = DTGetOSPCloseChannelRes(&m, data, len);
        o << "rc=" << rc << " ChannelID=" << m.ChannelID;
    } else if (pdu == "proto_err") {
        OSPProtocolErrorRec m{};
        rc = DTGetOSPProtocolError(&m, data, len);
        o << "rc=" << rc << " ChannelID=" << m.ChannelID << " ErrorCode=" << m.ErrorCode;
    } else if (pdu == "probe") {
        OSPProbeRec m{};
        rc = DTGetOSPProbe(&m, packet, packetLen);
        o << "rc=" << rc << " ProbeData=" << ToHex(m.ProbeData, sizeof m.ProbeData);
    } else {
        o << "unknown";
    }
    // Freed only after the branches, as packet points into the same buffer.
    std::free(data);
    return o.str();
}

}  // namespace

// Each input line gets one answer line, even a blank or unknown one, so that the reader can pair
// them by order.
int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb, pdu, word, hex;
        in >> verb >> pdu;
        if (verb == "parse") in >> hex;
        Args args;
        while (in >> word) {
            const auto eq = word.find('=');
            // Splits at the first '=' only, so later ones stay in the value. A repeated field
            // keeps its last value, and words without '=' are skipped.
            if (eq != std::string::npos) args[word.substr(0, eq)] = word.substr(eq + 1);
        }
        // For parse, "-" stands for a block of no bytes, because reading by words cannot yield an
        // empty one.
        if (verb == "build") std::cout << Build(pdu, args) << '\n';
        else if (verb == "parse") std::cout << Parse(pdu, FromHex(hex == "-" ? "" : hex), args) << '\n';
        else std::cout << "unknown\n";
        // A program driving this through a pipe may wait for the answer before it sends the next
        // command, and would hang if the line stayed in the buffer.
        std::cout.flush();
    }
    return 0;
}
