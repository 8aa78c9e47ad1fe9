// Proxy configuration: overrides before the system's settings, the environment as a source, and the desktop's
// settings through GSettings (in memory), with the resolver's configuration answer on top.
#include "net/proxy/config.h"
#include "net/proxy/resolver.h"

#include "core/platform.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Both spellings are listed because the environment is consulted before the desktop: a proxy
// variable inherited from the shell that runs the tests would otherwise replace the expected
// answers.
const char *const kVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                                  "FTP_PROXY",  "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

// Takes ownership of a string the library allocated and frees it after copying. Null becomes
// "(null)", so a missing setting can be compared like any other answer and no std::string is built
// from a null pointer.
std::string Take(char *text) {
    std::string value = text != nullptr ? text : "(null)";
    free(text);
    return value;
}

// Overrides, environment variables and the in-memory desktop settings all outlive a single test,
// so they are cleared on both sides of it.
class ProxyConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The desktop's settings live in memory for the test; set before GSettings is first used.
        Platform_SetEnvironmentVariable("GSETTINGS_BACKEND", "memory");
        for (const char *name : kVariables)
            Platform_UnsetEnvironmentVariable(name);
        ASSERT_TRUE(quillet_config_init());
        ResetDesktop();
    }
    void TearDown() override {
        quillet_config_set_auto_config_url_override(nullptr);
        quillet_config_set_proxy_override(nullptr);
        ResetDesktop();
        // Gives back the one start made in SetUp. The count must return to zero here, or the count
        // test below, which expects its first uninit to fail, would find the library still
        // started.
        EXPECT_TRUE(quillet_config_uninit());
        for (const char *name : kVariables)
            Platform_UnsetEnvironmentVariable(name);
    }

    static void ResetDesktop() {
        // GLib ends the process when a schema is not installed, so these tests need the GNOME
        // proxy schemas on the machine. The caller owns the returned object, hence the unref in
        // each helper.
        GSettings *settings = g_settings_new("org.gnome.system.proxy");
        g_settings_reset(settings, "mode");
        g_settings_reset(settings, "autoconfig-url");
        g_settings_reset(settings, "ignore-hosts");
        g_object_unref(settings);
        // The per-scheme hosts are in schemas of their own, which resetting the parent's keys does
        // not touch.
        for (const char *child : {"http", "https", "ftp", "socks"})
            SetDesktopProxy(child, "", 0);
    }
    // Writes both keys on each call, so a script address from an earlier step cannot linger:
    // passing "" after a real address removes it.
    static void SetDesktop(const char *mode, const char *autoConfigUrl) {
        GSettings *settings = g_settings_new("org.gnome.system.proxy");
        g_settings_set_string(settings, "mode", mode);
        g_settings_set_string(settings, "autoconfig-url", autoConfigUrl);
        g_object_unref(settings);
    }
    static void SetDesktopProxy(const char *child, const char *host, int port) {
        GSettings *settings = g_settings_new((std::string("org.gnome.system.proxy.") + child).c_str());
        g_settings_set_string(settings, "host", host);
        g_settings_set_int(settings, "port", port);
        g_object_unref(settings);
    }
};

TEST_F(ProxyConfigTest, OverridesComeFirst) {
    SetDesktop("auto", "");
    EXPECT_TRUE(quillet_config_get_auto_discover());

    quillet_config_set_proxy_override("override.test:8080");
    for (const char *scheme : {"http", "https", "ftp", "socks"})
        EXPECT_EQ(Take(quillet_config_get_proxy(scheme)), "override.test:8080") << scheme;
    EXPECT_FALSE(quillet_config_get_auto_discover()); // the override flag hides the system's discovery

    // Clearing the auto-config override clears the flag; the proxy override stays in force.
    quillet_config_set_auto_config_url_override(nullptr);
    EXPECT_TRUE(quillet_config_get_auto_discover());
    EXPECT_EQ(Take(quillet_config_get_proxy("http")), "override.test:8080");

    // The proxy override is still in force at this point, so the null answer below also shows that
    // a script address outranks a fixed proxy.
    quillet_config_set_auto_config_url_override("http://127.0.0.1:1/p.pac");
    EXPECT_EQ(Take(quillet_config_get_auto_config_url()), "http://127.0.0.1:1/p.pac");
    EXPECT_EQ(quillet_resolver_resolve_from_config("http://a.test/"), nullptr); // the script decides
}

TEST_F(ProxyConfigTest, EnvironmentIsTheFirstSystemSource) {
    SetDesktop("manual", "");
    // A decoy: if the desktop were asked before the environment, the http answer would be
    // desktop.test:1.
    SetDesktopProxy("http", "desktop.test", 1);
    Platform_SetEnvironmentVariable("http_proxy", "http://proxy.test:3128");
    Platform_SetEnvironmentVariable("HTTPS_PROXY", "secure.test:443");
    Platform_SetEnvironmentVariable("no_proxy", "a.test,.b.test,10.0.0.0/8,::1");
    EXPECT_EQ(Take(quillet_config_get_proxy("http")), "http://proxy.test:3128");
    EXPECT_EQ(Take(quillet_config_get_proxy("https://")), "secure.test:443");
    EXPECT_EQ(Take(quillet_config_get_proxy("ftp")), "(null)");
    EXPECT_FALSE(quillet_config_get_auto_discover());
    // A name, with or without a leading dot, becomes two entries, since "*.a.test" alone would not
    // cover a.test itself. The range passes unchanged, and the IPv6 address gains the brackets it
    // has in a URL.
    EXPECT_EQ(Take(quillet_config_get_bypass_list()), "a.test,*.a.test,b.test,*.b.test,10.0.0.0/8,[::1]");

    Platform_SetEnvironmentVariable("ALL_PROXY", "socks://all.test:1080");
    EXPECT_EQ(Take(quillet_config_get_proxy("ftp")), "socks://all.test:1080");

    const struct {
        const char *url;
        const char *answer;
    } answers[] = {
        {"http://c.test/", "http://proxy.test:3128"},
        {"https://c.test/", "http://secure.test:443"},
        {"http://a.test/", "direct://"},
        {"http://x.a.test/", "direct://"},
        {"http://b.test/", "direct://"},
        {"http://10.9.8.7/", "direct://"},
        {"http://localhost:8080/", "direct://"},
        {"ftp://c.test/", "socks://all.test:1080"},
    };
    for (const auto &a : answers)
        EXPECT_EQ(Take(quillet_resolver_resolve_from_config(a.url)), a.answer) << a.url;
}

TEST_F(ProxyConfigTest, DesktopSettings) {
    // Nothing configured: a direct connection, at once.
    EXPECT_EQ(Take(quillet_resolver_resolve_from_config("http://a.test/")), "direct://");

    SetDesktop("manual", "");
    SetDesktopProxy("http", "web.test", 3128);
    SetDesktopProxy("https", "secure.test", 0);
    SetDesktopProxy("socks", "socks.test", 1080);
    GSettings *settings = g_settings_new("org.gnome.system.proxy");
    const char *ignore[] = {"localhost", "*.corp.test", "192.168.0.0/16", nullptr};
    g_settings_set_strv(settings, "ignore-hosts", ignore);
    g_object_unref(settings);
    EXPECT_EQ(Take(quillet_config_get_proxy("http")), "web.test:3128");
    EXPECT_EQ(Take(quillet_config_get_proxy("https")), "secure.test");
    // The desktop has no ftp host here, so the socks entry serves as the fallback; http and https
    // keep their own hosts.
    EXPECT_EQ(Take(quillet_config_get_proxy("ftp")), "socks://socks.test:1080");
    EXPECT_EQ(Take(quillet_config_get_bypass_list()), "localhost,*.localhost,corp.test,*.corp.test,192.168.0.0/16");
    EXPECT_EQ(Take(quillet_resolver_resolve_from_config("http://a.test/")), "http://web.test:3128");
    EXPECT_EQ(Take(quillet_resolver_resolve_from_config("https://a.test/")), "http://secure.test:80");
    EXPECT_EQ(Take(quillet_resolver_resolve_from_config("http://x.corp.test/")), "direct://");
    EXPECT_EQ(Take(quillet_resolver_resolve_from_config("http://192.168.4.4/")), "direct://");
    EXPECT_FALSE(quillet_config_get_auto_discover());

    SetDesktop("auto", "http://pac.test/proxy.pac");
    EXPECT_EQ(Take(quillet_config_get_auto_config_url()), "http://pac.test/proxy.pac");
    EXPECT_FALSE(quillet_config_get_auto_discover());
    // web.test is still stored from the manual step, but the stored hosts count for nothing in
    // auto mode.
    EXPECT_EQ(Take(quillet_config_get_proxy("http")), "(null)");

    SetDesktop("auto", "");
    EXPECT_TRUE(quillet_config_get_auto_discover());
    EXPECT_EQ(quillet_resolver_resolve_from_config("http://a.test/"), nullptr); // discovery must run

    SetDesktop("none", "");
    EXPECT_FALSE(quillet_config_get_auto_discover());
    EXPECT_EQ(Take(quillet_config_get_auto_config_url()), "(null)");
}

// Uses no fixture because it must begin with the count at zero. The count then runs 1, 2, 1, 0,
// and the override set before the first start survives until the last end.
TEST(ProxyConfigCountTest, CountedStartAndEnd) {
    EXPECT_FALSE(quillet_config_uninit()); // not started
    // Getters answer overrides whether or not the library is started.
    quillet_config_set_proxy_override("p.test:1");
    EXPECT_EQ(Take(quillet_config_get_proxy("http")), "p.test:1");
    EXPECT_TRUE(quillet_config_init());
    EXPECT_TRUE(quillet_config_init());
    EXPECT_TRUE(quillet_config_uninit());
    EXPECT_EQ(Take(quillet_config_get_proxy("http")), "p.test:1"); // one user remains
    EXPECT_TRUE(quillet_config_uninit());
    EXPECT_EQ(Take(quillet_config_get_proxy("http")), "(null)"); // the last end frees the overrides
}

} // namespace
