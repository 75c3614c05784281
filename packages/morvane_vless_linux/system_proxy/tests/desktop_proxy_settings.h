#pragma once

// The desktop's proxy settings in a private keyfile store for the tests: the machine's own
// settings are never touched.

#define G_SETTINGS_ENABLE_BACKEND
#include "gnome_system_proxy.h"

#include <cstdlib>
#include <filesystem>
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <memory>
#include <string>
#include <vector>

namespace morvane_vless_linux::proxy_test {

// GLib reads these once, before its first use of the settings.
inline const std::filesystem::path &privateConfigHome()
{
    static const std::filesystem::path home = [] {
        char pattern[] = "/tmp/kelvra-proxy-test-XXXXXX";
        std::filesystem::path made = ::mkdtemp(pattern);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", made.c_str(), 1);
        std::atexit([] { std::filesystem::remove_all(privateConfigHome()); });
        return made;
    }();
    return home;
}
inline const bool configuredBeforeGlib = !privateConfigHome().empty();

inline bool schemaInstalled()
{
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    GSettingsSchema *schema
        = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (schema) {
        g_settings_schema_unref(schema);
    }
    return schema != nullptr;
}

// Reads and writes the store the way another program (or the user) would.
class DesktopSettings {
public:
    // Through the process's own store, or through the backend given.
    explicit DesktopSettings(GSettingsBackend *backend = nullptr)
        : proxy_(backend ? g_settings_new_with_backend("org.gnome.system.proxy", backend)
                         : g_settings_new("org.gnome.system.proxy"))
        , http_(g_settings_get_child(proxy_, "http"))
        , https_(g_settings_get_child(proxy_, "https"))
        , socks_(g_settings_get_child(proxy_, "socks"))
    {
    }
    DesktopSettings(const DesktopSettings &) = delete;
    DesktopSettings &operator=(const DesktopSettings &) = delete;
    ~DesktopSettings()
    {
        for (GSettings *settings : {proxy_, http_, https_, socks_}) {
            g_object_unref(settings);
        }
    }

    ProxySettingsValues read() const
    {
        ProxySettingsValues values;
        values.mode = text(proxy_, "mode");
        values.httpHost = text(http_, "host");
        values.httpPort = g_settings_get_int(http_, "port");
        values.httpsHost = text(https_, "host");
        values.httpsPort = g_settings_get_int(https_, "port");
        values.socksHost = text(socks_, "host");
        values.socksPort = g_settings_get_int(socks_, "port");
        gchar **hosts = g_settings_get_strv(proxy_, "ignore-hosts");
        for (gchar **host = hosts; *host; ++host) {
            values.ignoreHosts.emplace_back(*host);
        }
        g_strfreev(hosts);
        return values;
    }
    void write(const ProxySettingsValues &values)
    {
        g_settings_set_string(http_, "host", values.httpHost.c_str());
        g_settings_set_int(http_, "port", values.httpPort);
        g_settings_set_string(https_, "host", values.httpsHost.c_str());
        g_settings_set_int(https_, "port", values.httpsPort);
        g_settings_set_string(socks_, "host", values.socksHost.c_str());
        g_settings_set_int(socks_, "port", values.socksPort);
        std::vector<const gchar *> hosts;
        for (const auto &host : values.ignoreHosts) {
            hosts.push_back(host.c_str());
        }
        hosts.push_back(nullptr);
        g_settings_set_strv(proxy_, "ignore-hosts", hosts.data());
        g_settings_set_string(proxy_, "mode", values.mode.c_str());
        g_settings_sync();
    }

private:
    static std::string text(GSettings *settings, const char *key)
    {
        gchar *value = g_settings_get_string(settings, key);
        std::string result = value;
        g_free(value);
        return result;
    }
    GSettings *proxy_;
    GSettings *http_;
    GSettings *https_;
    GSettings *socks_;
};

inline const ProxySettingsValues usersOwnSetup = {"manual", "proxy.corp.example", 3128, "proxy.corp.example", 3129,
    "socks.corp.example", 1080, {"corp.example", "localhost"}};

// The store as a program started now sees it: a keyfile backend of its own, read afresh (a
// process's own backend takes no notice of other processes' writes while no main loop runs).
// `configHome`: the XDG_CONFIG_HOME of the user whose store it is; this process's own when empty.
inline std::unique_ptr<DesktopSettings> freshStore(const std::filesystem::path &configHome = {})
{
    const auto file = (configHome.empty() ? privateConfigHome() : configHome) / "glib-2.0" / "settings" / "keyfile";
    GSettingsBackend *backend = g_keyfile_settings_backend_new(file.c_str(), "/", nullptr);
    auto settings = std::make_unique<DesktopSettings>(backend);
    g_object_unref(backend);
    return settings;
}

// The store as other programs (the desktop, the user's settings panel) read and write it: each
// reading and each change made afresh.
struct CurrentDesktop {
    ProxySettingsValues read() const { return freshStore()->read(); }
    void write(const ProxySettingsValues &values) const { freshStore()->write(values); }
};

} // namespace morvane_vless_linux::proxy_test
