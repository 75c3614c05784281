# Deployment settings: compiled-in defaults, each a cache variable so a deployment can set its own
# (cmake -DKELVRA_API_HOST=...). They are generated into one header, kelvra/deployment_settings.h.
# The README lists every default. Tests inject their own values through the classes that read them.

set(KELVRA_API_HOST "api.kelvravpn.com" CACHE STRING "Backend API host (also the bootstrap resolver host)")
set(KELVRA_DISCOVERY_NAMES
    "_relays.kelvravpn.com;_relays.kelvra.net;_edge.kelvravpn.com;_edge.kelvra.net"
    CACHE STRING "The four relay discovery names (TXT records)")
set(KELVRA_PUBLIC_DOH_RESOLVERS
    "https://cloudflare-dns.com/dns-query;https://dns.google/resolve;https://dns.quad9.net/dns-query;https://doh.opendns.com/dns-query;https://dns.adguard-dns.com/dns-query;https://dns.alidns.com/resolve;https://doh.cleanbrowsing.org/doh/security-filter/dns-query"
    CACHE STRING "The seven public DNS-over-HTTPS JSON resolvers, in order, after the backend's own")
set(KELVRA_EXIT_CHECK_IPV4_URL "https://1.1.1.1/cdn-cgi/trace" CACHE STRING "Exit-address page on an IPv4-only host")
set(KELVRA_EXIT_CHECK_IPV6_URL "https://[2606:4700:4700::1111]/cdn-cgi/trace" CACHE STRING "Exit-address page on an IPv6-only host")
set(KELVRA_SPEED_TEST_URL "https://speed.cloudflare.com/__down" CACHE STRING "Speed-test download (the query bytes=10000000 is added)")
set(KELVRA_REACHABILITY_RESOLVER_URL "https://one.one.one.one/" CACHE STRING "Post-connect probe: a public DNS resolver's home page")
set(KELVRA_REACHABILITY_CHECK_URL "https://connectivitycheck.gstatic.com/generate_204" CACHE STRING "Post-connect probe: connectivity-check page")
set(KELVRA_CONNECTIVITY_CHECK_URL "https://www.gstatic.com/generate_204" CACHE STRING "Extension start-up diagnostics and delay measurement")
set(KELVRA_TUNNEL_DNS_SERVERS "1.1.1.1;8.8.8.8" CACHE STRING "The packet tunnel's DNS servers, in order")
set(KELVRA_WATCHDOG_PROBE_TARGET "1.1.1.1" CACHE STRING "IPv4 address the extension's watchdog reaches on port 80 through the tunnel's proxy")
set(KELVRA_DIRECT_PROBE_HOST "connectivitycheck.gstatic.com" CACHE STRING "Host of the host's direct-network probe page /generate_204")
set(KELVRA_TERMS_OF_SERVICE_URL "https://www.debian.org/legal/licenses/" CACHE STRING "End-user licence terms page")
set(KELVRA_PRIVACY_POLICY_URL "https://kelvravpn.com/privacy" CACHE STRING "Privacy policy page")
set(KELVRA_TUNNEL_SERVICE_HELP_URL "" CACHE STRING "Page opened from the approval help; empty: the README's tunnel-service section beside the installed program")
set(KELVRA_REMOTE_CONFIG_URL "" CACHE STRING "Remote configuration JSON URL; empty keeps the built-in defaults")
set(KELVRA_AD_UNIT_CONNECT_INTERSTITIAL "kelvra-connect-interstitial" CACHE STRING "Ad unit: connectInterstitial")
set(KELVRA_AD_UNIT_SERVER_LIST_NATIVE "kelvra-server-list-native" CACHE STRING "Ad unit: serverListNative")
set(KELVRA_AD_UNIT_HOME_BANNER "kelvra-home-banner" CACHE STRING "Ad unit: homeBanner")
set(KELVRA_APP_VERSION "1.0.12" CACHE STRING "Application version")
set(KELVRA_APP_BUILD "40" CACHE STRING "Application build number")
set(KELVRA_XRAY_ENGINE "" CACHE STRING "Path of the proxy engine; empty: xray on PATH, else /usr/bin/v2ray")
set(KELVRA_NETEXT_SOCKET "/run/netextd/control.sock" CACHE STRING "The tunnel service's control socket")
set(KELVRA_NETEXT_STATE_DIR "/var/lib/netextd" CACHE STRING "The tunnel service's state directory")
set(KELVRA_NETEXT_GROUP "netdev" CACHE STRING "Group whose members may manage tunnels")
set(KELVRA_EXTENSION_USER "kelvra-tunnel" CACHE STRING "System user the tunnel extension runs as")
set(KELVRA_INSTALL_LIBEXECDIR "${CMAKE_INSTALL_PREFIX}/lib/kelvra" CACHE STRING "Where the extension executable is installed")

function(_kelvra_string_list out)
  set(items "")
  foreach(item IN LISTS ARGN)
    string(APPEND items "    \"${item}\",\n")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

_kelvra_string_list(KELVRA_DISCOVERY_NAMES_INIT ${KELVRA_DISCOVERY_NAMES})
_kelvra_string_list(KELVRA_PUBLIC_DOH_RESOLVERS_INIT ${KELVRA_PUBLIC_DOH_RESOLVERS})
_kelvra_string_list(KELVRA_TUNNEL_DNS_SERVERS_INIT ${KELVRA_TUNNEL_DNS_SERVERS})
list(LENGTH KELVRA_TUNNEL_DNS_SERVERS KELVRA_TUNNEL_DNS_SERVERS_COUNT)
list(LENGTH KELVRA_DISCOVERY_NAMES KELVRA_DISCOVERY_NAMES_COUNT)
list(LENGTH KELVRA_PUBLIC_DOH_RESOLVERS KELVRA_PUBLIC_DOH_RESOLVERS_COUNT)

configure_file(${PROJECT_SOURCE_DIR}/config/deployment_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/kelvra/deployment_settings.h @ONLY)
add_library(kelvra_deployment INTERFACE)
target_include_directories(kelvra_deployment INTERFACE ${PROJECT_BINARY_DIR}/generated)
