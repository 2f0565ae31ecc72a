// The alarm endpoint's handling of a report body: CEventServer::OnEventAlarm
// parses the JSON, reads each alarm object, resolves it through a mapper and
// answers on the request's socket. The socket is one end of a socketpair whose
// other end is drained after every run; no publisher is set, so nothing is
// queued.
//
// Input: the request body.

#include <sys/socket.h>

#include <array>
#include <string>

#include "config/alarm_mapping_item.h"
#include "foundation/token.h"
#include "fuzz_support.h"
#include "intake/alarm_mapper.h"
#include "intake/event_server.h"
#include "net/sock.h"

namespace {

struct Endpoint {
    CEventServer server;
    CAlarmMapper mapper;
    sock::SocketHandle handlerEnd;
    sock::SocketHandle peerEnd;

    Endpoint() {
        CAlarmMappingItems rows;
        const std::array<std::pair<const char*, int>, 3> devices{
            {{"192.168.0.10", 1}, {"192.168.0.10", 2}, {"", 0}}};
        int id = 0;
        for (const auto& [address, channel] : devices) {
            CAlarmMappingItem row;
            row.SetID(++id);
            row.SetAlarmDeviceAddress(address);
            row.SetAlarmChannel(channel);
            row.SetDeviceKey("camera-" + std::to_string(id));
            rows.GetItems().push_back(row);
        }
        mapper.SetItems(rows);
        server.SetMapper(&mapper);

        int ends[2] = {sock::kInvalidSocket, sock::kInvalidSocket};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            __builtin_trap();
        }
        handlerEnd.Reset(ends[0]);
        peerEnd.Reset(ends[1]);
    }

    // Reads away the answers so that the handler's next send never blocks.
    void Drain() {
        std::array<char, 4096> buffer{};
        while (recv(peerEnd.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
        }
    }
};

Endpoint* g_endpoint = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLogs();
    static Endpoint endpoint;
    g_endpoint = &endpoint;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CHttpRequest request;
    request.socket = g_endpoint->handlerEnd.Get();
    request.clientAddress = "127.0.0.1";
    request.category = CEventServer::kAlarmCategory;
    request.script = CEventServer::kAlarmScript;
    request.body.assign(fuzz::AsText(data, size));
    g_endpoint->server.OnEventAlarm(request, CTokenList());
    g_endpoint->Drain();
    return 0;
}
