#include "host_startup.h"
#include "host_test_support.h"

#include <QLibrary>
#include <gtest/gtest.h>

namespace kelvra::host {
namespace {

using channels::Reply;

// What the stand-in UI layer saw when its entry point ran.
std::string observedByUiLayer()
{
    // An unresolved symbol yields a text that no expectation matches, so the test fails with that
    // text shown.
    QLibrary library(QStringLiteral(KELVRA_TEST_UI_LAYER));
    using Observed = const char *(*)();
    auto observed = reinterpret_cast<Observed>(library.resolve("kelvra_test_ui_layer_observed"));
    return observed != nullptr ? observed() : "stand-in UI layer not loaded";
}

class HostStartupTest : public ::testing::Test {
protected:
    void SetUp() override { testing::hostApplication(); }

    // A VPN bridge stand-in that registers what the real plug-in registers.
    PluginRegisterFunction bridge()
    {
        // Records each registrar's plug-in name so the test can check that the bridge was
        // registered exactly once.
        return [this](channels::PluginRegistrar &registrar) {
            bridgeRegistrars.push_back(registrar.pluginName());
            registrar.messenger().setMethodHandler("morvane_vless",
                [](const channels::MethodCall &, channels::Responder responder) { responder.success(); });
            registrar.messenger().setStreamHandler("morvane_vless/status",
                channels::StreamHandler {
                    [](const channels::Value &, channels::EventSink) { return std::optional<channels::ErrorReply>(); },
                    nullptr});
        };
    }

    channels::Messenger messenger;
    testing::FakeActivator activator;
    SystemExtensionInstaller installer {activator, "/usr/bin/kelvra"};
    MainWindow window {QRect(10, 20, 420, 760)};
    std::vector<std::string> bridgeRegistrars;
};

TEST_F(HostStartupTest, EveryHandlerExistsWhenTheEntryPointRuns)
{
    UiLayerLoader loader({QStringLiteral("/nonexistent/libkelvra_app.so"), QStringLiteral(KELVRA_TEST_UI_LAYER)});
    HostParts parts {testing::hostApplication(), window, messenger, installer, loader, hostPlugins(bridge())};
    app::HostContext context;
    ASSERT_TRUE(startHost(parts, context)) << loader.errorString().toStdString();

    // Each entry in the expected text, the last one included, is followed by a space.
    EXPECT_EQ(observedByUiLayer(),
        "engine=yes view=yes messenger=yes exceptionHook=yes kelvra/systemextension=yes "
        "morvane_vless=yes morvane_vless/status=yes ");
    EXPECT_EQ(bridgeRegistrars, std::vector<std::string> {"MorvaneVlessPlugin"});
    // The context points at the window's own view and engine.
    EXPECT_EQ(context.view, &window.view());
    EXPECT_EQ(context.engine, window.view().engine());
    EXPECT_EQ(context.messenger, &messenger);
    // Installing the engine kept the window's frame.
    EXPECT_EQ(window.view().geometry(), QRect(10, 20, 420, 760));
    // The installer answers on the channel the UI layer was handed.
    EXPECT_EQ(testing::callAndWait(*context.messenger, "kelvra/systemextension", "status"),
        Reply::success(channels::Value("unknown")));
    // Plug-ins served by platform/ services register no channels.
    for (const char *name : {"ads", "consent", "tracking"}) {
        EXPECT_EQ(testing::callAndWait(*context.messenger, name, "load"), Reply::noHandler()) << name;
    }
}

TEST_F(HostStartupTest, AMissingUiLayerStopsTheStartUp)
{
    // With no candidate left to try, loading fails and the error names the missing path.
    UiLayerLoader loader({QStringLiteral("/nonexistent/libkelvra_app.so")});
    HostParts parts {testing::hostApplication(), window, messenger, installer, loader, hostPlugins(bridge())};
    app::HostContext context;
    EXPECT_FALSE(startHost(parts, context));
    EXPECT_NE(loader.errorString().toStdString().find("/nonexistent/libkelvra_app.so"), std::string::npos)
        << loader.errorString().toStdString();
    // No messenger is handed to the context when start-up fails.
    EXPECT_EQ(context.messenger, nullptr);
}

} // namespace
} // namespace kelvra::host
