// End-to-end latency: the time from the alarm endpoint's answer to the moment
// the event post reaches a local event server, for alarms sent one after
// another. Prints the median and the 99th percentile.
//
//   bench_end_to_end [alarms]      (default 500)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "delivery/alarm_event_publisher.h"
#include "foundation/string_util.h"
#include "intake/alarm_mapper.h"
#include "intake/event_server.h"
#include "local_event_server.h"
#include "net/my_http.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts a copy and picks the entry at fraction times the count, rounded down and clamped to the
// last entry. For 500 values, 0.50 gives index 250 and 0.99 gives index 495. With one value, every
// fraction gives index 0. The vector must not be empty.
double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric or zero argument becomes 1, so at least one latency is always recorded before
    // Percentile runs.
    const int alarms = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const std::string data =
        (std::filesystem::temp_directory_path() / "sentinex-bench-data").string();

    LocalEventServer vms;
    CAlarmEventPublisherItem target;
    target.SetID(1);
    target.SetTargetUrl(FormatString("http://127.0.0.1:%u/", vms.Port()));
    target.SetTargetLoginID("bench");
    target.SetPlainPassword("bench");
    CAlarmEventPublisherItems targets;
    targets.SetItems({target});
    // The publisher reads the targets through this reference on each call, so `targets` must
    // outlive the publisher.
    CAlarmEventPublisher publisher([&] { return targets; }, data);

    CAlarmMappingItem row;
    row.SetID(1);
    row.SetAlarmDeviceAddress("10.0.0.1");
    row.SetAlarmChannel(1);
    row.SetDeviceKey("CAM-1");
    CAlarmMappingItems rows;
    rows.SetItems({row});
    CAlarmMapper mapper;
    mapper.SetItems(rows);

    CEventServer endpoint;
    endpoint.SetMapper(&mapper);
    endpoint.SetPublisher(&publisher);
    // The port actually bound is read back from the HTTP server on the next line instead of being
    // fixed here.
    endpoint.Start(0);
    const uint16_t port = endpoint.GetHttpServer().GetPort();
    publisher.Start();

    const std::string alarm =
        R"([{"Address":"10.0.0.1","Channel":"1","Status":"1","EventTime":"2024-03-07 09:05:00"}])";
    std::vector<double> latencies;
    for (int i = 0; i < alarms; ++i) {
        // A new client and connection for each alarm, as in one request per connection.
        CMyHttp client;
        std::string answer;
        if (!client.Connect("127.0.0.1", port, 5, false) ||
            !client.PostUri("/event/alarm.cgi", alarm, answer)) {
            std::fprintf(stderr, "alarm %d was not answered\n", i);
            return 1;
        }
        // The clock starts after the answer arrives, so the intake's own round trip is not
        // counted.
        const Clock::time_point answered = Clock::now();
        Clock::time_point arrived;
        // Alarms are sent one at a time, so each arrival pairs with the alarm just answered.
        if (!vms.NextArrival(arrived, std::chrono::seconds(5))) {
            std::fprintf(stderr, "event %d did not arrive\n", i);
            return 1;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(arrived - answered).count());
    }
    // The publisher stops first, then the endpoint, and only then is its data folder deleted.
    publisher.Stop();
    endpoint.UnregisterAll();
    endpoint.GetHttpServer().Shutdown();
    std::filesystem::remove_all(data);

    std::printf("end-to-end latency over %d alarms: p50 %.2f ms, p99 %.2f ms (target p50 < 5 ms)\n",
                alarms, Percentile(latencies, 0.50), Percentile(latencies, 0.99));
    return 0;
}
