/*
 * Builds a provider whose environment is wired to the rig's own scripted core and forwarder,
 * manual timer queues, clock and traffic check, then attaches a FakeService to it over the real
 * channel. The environment's lambdas read the rig's fields at call time, so a test may change now,
 * sleeps, trafficCheck or the packet-flow descriptors after construction and the provider sees the
 * change. Time moves only when a test advances the manual queues or the clock.
 */
#pragma once

// A provider driven the way the tunnel service drives it (provider_harness.h), with its clocks,
// queues and checks in the test's hands.

#include "kelvra/testing/temp_dir.h"
#include "provider_harness.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvane_vless_linux::testing {

using kelvra::netext::Bytes;
using kelvra::netext::Error;
using kelvra::netext::PropertyMap;

struct Rig {
    // tasks is passed to the provider as given, null by default. adjust runs after every default
    // is filled in, so it can override any of them before the provider is built.
    explicit Rig(dispatch::Queue *tasks = nullptr,
        const std::function<void(MorvaneVlessPacketTunnelProvider::Environment &)> &adjust = nullptr)
    {
        MorvaneVlessPacketTunnelProvider::Environment env;
        env.tasks = tasks;
        env.core = core.operations(log);
        env.forwarder = forwarder.operations(log);
        // Every lookup finds nothing, so no name is resolved beyond this machine.
        env.resolve = [](const std::string &) { return std::vector<std::string> {}; };
        env.readDescriptor = [this] { return packetFlowDescriptor; };
        env.readQueueDescriptors = [this] { return packetFlowQueues; };
        // With sleeps unset a pause returns at once and costs no real time.
        env.sleep = [this](std::chrono::milliseconds pause) {
            if (sleeps) {
                sleeps(pause);
            }
        };
        env.timers = &timers;
        env.watchdogQueue = watchdogQueue;
        env.probes = WatchdogProbes {[](int) { return std::string("ok"); }, [](int) { return std::string("ok"); },
            [](int) { return std::string("ok"); }};
        // Every path monitor asked for comes back null.
        env.pathMonitors = [](dispatch::Queue &, PathMonitor::Handler) { return std::unique_ptr<PathMonitor>(); };
        env.trafficCheck = [this](int port, std::chrono::milliseconds limit) { return trafficCheck(port, limit); };
        env.now = [this] { return now; };
        env.temporaryDirectory = dir.path();
        env.diagnostics = false;
        env.forwarderGracePeriod = 50ms;
        env.forwarderStopWait = 300ms;
        if (adjust) {
            adjust(env);
        }
        provider = std::make_unique<MorvaneVlessPacketTunnelProvider>(std::move(env));
        // The service comes after the provider, whose reference its serving thread takes at once.
        service = std::make_unique<FakeService>(*provider, log);
    }
    ~Rig()
    {
        // The helper is joined first so no thread advances the timers of a rig being taken apart.
        if (helper.joinable()) {
            helper.join();
        }
        // A forwarder stand-in still running ends with the test.
        {
            std::lock_guard lock(forwarder.mutex);
            forwarder.quitPending = true;
        }
        forwarder.changed.notify_all();
        // A running forwarder run, just released by the pending quit, gets up to 5 s to end.
        if (provider && provider->fwdLifecycle().isRunning()) {
            provider->fwdLifecycle().waitForExit(5s);
        }
        // The service goes before the provider, whose reference its thread holds.
        service.reset();
        provider.reset();
    }

    std::optional<Error> start(const PropertyMap &configuration)
    {
        service->start(configuration);
        // Up to 400 rounds of 25 ms, about 10 s in all; between rounds the due timers are run,
        // since the manual queue runs nothing by itself.
        for (int i = 0; i < 400; ++i) {
            if (auto done = service->waitStartDone(25ms)) {
                return *done;
            }
            timers.runReady();
        }
        ADD_FAILURE() << "the start never answered";
        // A default Error makes the caller's comparison fail as well.
        return Error {};
    }

    std::optional<Bytes> message(const std::string &text, bool withCompletion = true)
    {
        std::optional<Bytes> reply;
        bool replied = false;
        // The completion captures locals by reference, so it has to run before handleAppMessage
        // returns; the check expects a reply exactly when a completion was passed.
        provider->handleAppMessage(Bytes(text.begin(), text.end()),
            withCompletion ? kelvra::netext::PacketTunnelProvider::MessageCompletion([&](std::optional<Bytes> r) {
                reply = r;
                replied = true;
            })
                           : nullptr);
        EXPECT_EQ(replied, withCompletion);
        return reply;
    }

    kelvra::testing::TempDir dir {"tunnel-provider"};
    EventLog log;
    FakeCore core;
    FakeForwarder forwarder;
    dispatch::ManualQueue timers;
    std::shared_ptr<dispatch::ManualQueue> watchdogQueue = std::make_shared<dispatch::ManualQueue>();
    // Fixed at construction; only a test moves it.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // What a pause of the provider's does; nothing unless a test says.
    std::function<void(std::chrono::milliseconds)> sleeps;
    // The packet flow's descriptor; none unless a test hands one.
    std::optional<int> packetFlowDescriptor;
    std::vector<int> packetFlowQueues;
    // Traffic crosses at once unless a test scripts otherwise.
    std::function<std::string(int, std::chrono::milliseconds)> trafficCheck
        = [](int, std::chrono::milliseconds) { return std::string("ok 192.0.2.80/cdn-cgi/trace HTTP/1.1 200 OK"); };
    std::unique_ptr<MorvaneVlessPacketTunnelProvider> provider;
    std::unique_ptr<FakeService> service;
    std::thread helper; // moves the queue's time while the test waits for the start
};

} // namespace morvane_vless_linux::testing
