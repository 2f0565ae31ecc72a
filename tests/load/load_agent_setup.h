#pragma once
// What the load tests give the agent they start: one publish target on a
// local fake event server, one camera mapping, and room for many sockets.

#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "config/alarm_event_publisher_item.h"
#include "config/alarm_mapping_item.h"
#include "foundation/string_util.h"

namespace load_setup {

// Target 1 on 127.0.0.1:`port`, query credentials, TLS when `tls`.
inline CAlarmEventPublisherItem Target(uint16_t port, bool tls = false) {
    CAlarmEventPublisherItem target;
    target.SetID(1);
    target.SetTargetUrl(FormatString("%s://127.0.0.1:%u/", tls ? "https" : "http", port));
    target.SetTargetLoginID("operator");
    target.SetPlainPassword("s3cret");
    target.SetTargetAuthMethod(CAlarmEventPublisherItem::kAuthQuery);
    target.SetTargetUseSecureSession(tls);
    return target;
}

// 192.168.0.21, channel 2, to CAM-1.
inline std::vector<CAlarmMappingItem> OneCamera() {
    std::vector<CAlarmMappingItem> mappings(1);
    mappings[0].SetID(1);
    mappings[0].SetAlarmDeviceAddress("192.168.0.21");
    mappings[0].SetAlarmChannel(2);
    mappings[0].SetDeviceKey("CAM-1");
    return mappings;
}

// Room for this process and the agent it starts to hold a few thousand sockets.
inline bool RaiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= wanted) {
        return true;
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        return false;
    }
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace load_setup
