/*
 * Turns a module id into a bus topic and publishes text on it. api_module_send has
 * api_module_topic build the name, which in turn takes the module's name from api_module_id2name,
 * puts "api." before it and lowers the case: id 1 is "LAN" in the table and becomes "api.lan".
 */
#include "netctrl_extern.h"

#include "bounded_str.h"
#include "ravmsg.h"
#include "sys.h"

#include <string.h>

namespace
{

/* Names by id, the enumerators' names without their first 15 characters. */
const char *const kModuleNames[NETCTRL_MODULE_NUM] = {
    "DBG",
    "LAN",
    "WAN",
    "DHCP_SERVER",
    "PPPOE_SERVER",
    "ADVANCE",
    "PORT_FILTER",
    "URL_FILTER",
    "WEB_CLASS_FILTER",
    "MAC_FILTER",
    "APP_FILTER",
    "IP_MAC_BIND",
    "PRIVILEGE_IP",
    "IP_GROUP",
    "TIME_GROUP",
    "QOS",
    "SAFE_ATTACK",
    "ONLINE_IP",
    "APP_IDENTIFY",
    "WIFI",
    "VPN_PPTP_SERVER",
    "VPN_L2TP_SERVER",
    "VPN_PPTP_CLIENT",
    "VPN_L2TP_CLIENT",
    "SNTP",
    "PORTAL",
    "IGMP",
    "PORT",
    "ROUTE",
    "ACCOUNT_FILTER",
    "AUTO_QOS",
    "BASE_INFO",
    "SYS_SCHED_REBOOT",
    "ARP_FENCE",
    "DDOS_IP_FENCE",
    "LAN_DHCPC",
    "SNMP",
    "LED_CONTROL",
    "QVLAN",
    "APMNG_SVR",
    "CLOUD_CLIENT",
    "URL_RECORD",
    "USB",
    "SAMBA_SERVER",
    "FTP_SERVER",
    "DLNA_SERVER",
    "IPPD",
    "VPN_IPSEC",
    "CONNECT_LIMIT",
    "WAN_ICMP_DROP",
    "WIFI_CONNECT",
    "PORT_VLAN",
    "TIMER",
    "MONITOR",
    "TC",
    "FASTNAT",
    "AC",
    "DNRD",
    "URL_AUDIT",
    "IP_FILTER",
    "WIFI_GUEST",
    "TELNET",
    "DEVICE_LIST",
    "SERVICE",
    nullptr, /* NETCTRL_MODULE_USBWEBD: no name */
    nullptr, /* NETCTRL_MODULE_AUTO_REMOTE: no name */
    "_PPPOE_USERPWD_AUTOSYNCHRO",
    "IPTV",
};

} // namespace

// Ids past the table, and those with a null entry, come back as decimal digits. That text sits in
// one static buffer which the next such call overwrites, so use or copy it before then.
const char *api_module_id2name(unsigned int module_id)
{
    static char number[21];
    // The range test must come first, since it guards the table read after it.
    if (module_id < NETCTRL_MODULE_NUM && kModuleNames[module_id])
        return kModuleNames[module_id];
    str_fmt(number, sizeof(number), "%d", (int)module_id);
    return number;
}

// A topic longer than size - 1 bytes is cut, and the caller is not told.
char *api_module_topic(unsigned int module_id, char *topic, unsigned int size)
{
    str_fmt(topic, size, "api.%s", api_module_id2name(module_id));
    return str_to_lower(topic);
}

void api_module_send(unsigned int module_id, const char *text)
{
    char topic[128];
    api_module_topic(module_id, topic, sizeof(topic));
    // The length includes the closing zero, so "ok" is sent as 3 bytes; text must not be null, as
    // strlen reads it.
    ravmsg_publish(topic, text, (unsigned int)strlen(text) + 1);
}
