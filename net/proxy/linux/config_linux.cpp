// The proxy settings of a Linux desktop: the environment first (http_proxy, https_proxy, ftp_proxy, all_proxy and
// no_proxy, lower case before upper case), then the desktop's settings in GSettings (org.gnome.system.proxy) when
// that schema is installed.
#include "net/proxy/config.h"

#include "core/platform.h"
#include "core/str.h"
#include "net/proxy/text.h"

#include <gio/gio.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace {

const char *const kProxySchema = "org.gnome.system.proxy";
const char *const kResolvConf = "/etc/resolv.conf";

struct SchemeVariable {
    const char *scheme;
    const char *variable; // lower-case name; the upper-case form is read too
};
constexpr SchemeVariable kSchemeVariables[] = {{"http", "http_proxy"}, {"https", "https_proxy"}, {"ftp", "ftp_proxy"}};
const char *const kAllVariable = "all_proxy";
const char *const kNoProxyVariable = "no_proxy";

// The variable in lower case, else in upper case; empty when neither is set.
std::string Environment(const char *lowerName) {
    std::string value = Platform_GetEnvironmentVariable(lowerName);
    if (value.empty())
        value = Platform_GetEnvironmentVariable(Str_ToUpperCopy(lowerName).c_str());
    return value;
}

// Whether the environment names any proxy; then it is the source and the desktop's settings are not read.
bool EnvironmentHasProxy() {
    for (const SchemeVariable &entry : kSchemeVariables)
        if (!Environment(entry.variable).empty())
            return true;
    return !Environment(kAllVariable).empty();
}

// One host rule of no_proxy or ignore-hosts in the bypass grammar: a domain name stands for itself and every
// host inside it (as both conventions read it), a bare IPv6 address gets its brackets.
void AppendBypassEntry(std::string &list, std::string_view entry) {
    entry = Str_Trim(entry);
    if (entry.empty())
        return;
    if (!list.empty())
        list += ',';
    const bool range = entry.find('/') != std::string_view::npos;
    const size_t colons = static_cast<size_t>(std::count(entry.begin(), entry.end(), ':'));
    if (entry == "*" || entry[0] == '<' || entry[0] == '[' || range) {
        list.append(entry);
    } else if (colons >= 2) {
        list.append("[").append(entry).append("]");
    } else {
        if (Str_StartsWith(std::string(entry).c_str(), "*."))
            entry.remove_prefix(2);
        else if (entry[0] == '.')
            entry.remove_prefix(1);
        list.append(entry).append(",*.").append(entry);
    }
}

// ---- GSettings ----

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

// The settings of the schema (or of one of its children), or null when the schema is not installed.
Settings OpenSettings(const char *child) {
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    if (source == nullptr)
        return nullptr;
    GSettingsSchema *schema = g_settings_schema_source_lookup(source, kProxySchema, TRUE);
    if (schema == nullptr)
        return nullptr;
    g_settings_schema_unref(schema);
    if (child == nullptr)
        return Settings(g_settings_new(kProxySchema));
    const std::string name = std::string(kProxySchema) + "." + child;
    return Settings(g_settings_new(name.c_str()));
}

std::string ReadString(GSettings *settings, const char *key) {
    gchar *value = g_settings_get_string(settings, key);
    std::string text = value != nullptr ? value : "";
    g_free(value);
    return text;
}

// The desktop's proxy mode: "none", "manual" or "auto"; empty without the schema.
std::string DesktopMode() {
    Settings settings = OpenSettings(nullptr);
    return settings != nullptr ? ReadString(settings.get(), "mode") : std::string();
}

// "host:port" of one child schema (http, https, ftp, socks); empty when it names no host.
std::string DesktopProxy(const char *child) {
    Settings settings = OpenSettings(child);
    if (settings == nullptr)
        return std::string();
    const std::string host = ReadString(settings.get(), "host");
    if (host.empty())
        return host;
    const int port = g_settings_get_int(settings.get(), "port");
    return port > 0 ? host + ":" + std::to_string(port) : host;
}

char *Copy(const std::string &text) {
    return text.empty() ? nullptr : strdup(text.c_str());
}

// ---- The interface ----

bool GetAutoDiscover() {
    if (EnvironmentHasProxy() || DesktopMode() != "auto")
        return false;
    Settings settings = OpenSettings(nullptr);
    return ReadString(settings.get(), "autoconfig-url").empty();
}

char *GetAutoConfigUrl() {
    if (EnvironmentHasProxy() || DesktopMode() != "auto")
        return nullptr;
    Settings settings = OpenSettings(nullptr);
    return Copy(ReadString(settings.get(), "autoconfig-url"));
}

char *GetProxy(const char *scheme) {
    if (scheme == nullptr)
        return nullptr;
    const std::string wanted =
        Str_ToLowerCopy(std::string_view(scheme).substr(0, std::string_view(scheme).find("://")));
    if (EnvironmentHasProxy()) {
        for (const SchemeVariable &entry : kSchemeVariables)
            if (wanted == entry.scheme && !Environment(entry.variable).empty())
                return Copy(Environment(entry.variable));
        return Copy(Environment(kAllVariable));
    }
    if (DesktopMode() != "manual")
        return nullptr;
    for (const SchemeVariable &entry : kSchemeVariables)
        if (wanted == entry.scheme) {
            const std::string proxy = DesktopProxy(entry.scheme);
            if (!proxy.empty())
                return Copy(proxy);
        }
    // The desktop's SOCKS host serves every scheme without a proxy of its own.
    const std::string socks = DesktopProxy("socks");
    return socks.empty() ? nullptr : Copy("socks://" + socks);
}

char *GetBypassList() {
    std::string list;
    const std::string noProxy = Environment(kNoProxyVariable);
    if (!noProxy.empty()) {
        for (std::string_view entry : Str_Split(noProxy, ','))
            AppendBypassEntry(list, entry);
        return Copy(list);
    }
    if (EnvironmentHasProxy() || DesktopMode() != "manual")
        return nullptr;
    Settings settings = OpenSettings(nullptr);
    gchar **hosts = g_settings_get_strv(settings.get(), "ignore-hosts");
    for (gchar **host = hosts; host != nullptr && *host != nullptr; host++)
        AppendBypassEntry(list, *host);
    g_strfreev(hosts);
    return Copy(list);
}

bool Nothing() {
    return true;
}

const QuilletConfigInterface kDesktopInterface = {GetAutoDiscover, GetAutoConfigUrl, GetProxy,
                                                  GetBypassList,   Nothing,          Nothing};

} // namespace

const QuilletConfigInterface *quillet_config_system_interface() {
    return &kDesktopInterface;
}

char *quillet_config_get_search_domain() {
    std::ifstream in(kResolvConf);
    std::string line;
    std::string domain;
    while (std::getline(in, line)) {
        std::string_view text = Str_Trim(line);
        std::string_view keyword = text.substr(0, text.find_first_of(" \t"));
        if (keyword != "search" && keyword != "domain")
            continue;
        std::string_view rest = Str_Trim(text.substr(keyword.size()));
        rest = rest.substr(0, rest.find_first_of(" \t"));
        // The last search or domain line wins, as the resolver reads the file.
        domain = std::string(rest);
    }
    while (!domain.empty() && domain.back() == '.')
        domain.pop_back();
    return Copy(domain);
}

// Changes arrive on a routing socket that listens for address and link messages; each call drains what came since the
// last, and any message counts as a change. The socket is opened by the first call and kept for the process's life.
uint64_t quillet_config_get_network_generation() {
    static std::mutex lock;
    static int watcher = -1;
    static bool opened = false;
    static uint64_t generation = 0;
    std::lock_guard hold(lock);
    if (!opened) {
        opened = true;
        watcher = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (watcher >= 0 && bind(watcher, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(watcher);
            watcher = -1;
        }
        return generation;
    }
    char buffer[8192];
    bool changed = false;
    // A full queue drops messages and reports ENOBUFS: a change all the same.
    for (;;) {
        const ssize_t got = watcher >= 0 ? recv(watcher, buffer, sizeof buffer, 0) : -1;
        if (got > 0 || (got < 0 && errno == ENOBUFS)) {
            changed = true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    if (changed)
        generation++;
    return generation;
}
