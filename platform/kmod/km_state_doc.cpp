/* The texts of the simulated module's state: the snapshot's JSON (read back
 * leniently, as a hand-edited file may hold anything; written by hand, one
 * entry a line, without a document tree) and the journal's records. Owns
 * the formats only: it touches no file and takes no lock. */
#include "km_state.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>

namespace kmod
{

namespace
{

struct JsonDoc {
    cJSON *doc;
    explicit JsonDoc(cJSON *d) : doc(d) {}
    ~JsonDoc() { cJSON_Delete(doc); }
    JsonDoc(const JsonDoc &) = delete;
    JsonDoc &operator=(const JsonDoc &) = delete;
};

long long get_int(const cJSON *obj, const char *key, long long fallback)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    // a hand-edited file may hold anything: only convert what fits
    if (!cJSON_IsNumber(v) || !(v->valuedouble >= -9.0e18 && v->valuedouble <= 9.0e18))
        return fallback;
    return (long long)v->valuedouble;
}

bool get_bool(const cJSON *obj, const char *key, bool fallback)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsBool(v) ? cJSON_IsTrue(v) : fallback;
}

std::string get_str(const cJSON *obj, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : "";
}

/* The snapshot's text, built by hand: the same JSON a formatting printer
 * would make for the scalars and the white lists, and one line per user and
 * per interface, so that a file of thousands of admissions is written in one
 * pass over the state, without a document tree. */
bool plain_text(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == '"' || c == '\\')
            return false;
    return true;
}

void put_text(std::string &out, const std::string &s)
{
    out += '"';
    if (plain_text(s)) {
        out += s;
        out += '"';
        return;
    }
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += (char)c;
            }
        }
    }
    out += '"';
}

void put_num(std::string &out, long long v)
{
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, (size_t)(r.ptr - buf));
}

void put_key(std::string &out, const char *indent, const char *key)
{
    out += indent;
    out += '"';
    out += key;
    out += "\":\t";
}

void put_strings(std::string &out, const std::vector<std::string> &list)
{
    out += '[';
    for (size_t i = 0; i < list.size(); i++) {
        if (i)
            out += ", ";
        put_text(out, list[i]);
    }
    out += ']';
}

/* One entry of a user list: { "Ip": ..., "Mac": ..., "Until": ... }. */
void put_user(std::string &out, const AuthUser &u, bool temp)
{
    out += "{ \"Ip\": ";
    put_text(out, u.ip);
    out += ", \"Mac\": ";
    put_text(out, u.mac);
    if (!temp) {
        out += ", \"ExpireTime\": ";
        put_num(out, u.expire_time);
    }
    out += ", \"Since\": ";
    put_num(out, u.since);
    out += ", \"Until\": ";
    put_num(out, u.until);
    if (!temp) {
        out += ", \"Active\": ";
        put_num(out, u.active);
    }
    out += " }";
}

/* [{ ... },\n\t\t{ ... }]: one entry a line. Each entry is formatted once,
 * when it is first written: a file of thousands of admissions is then
 * mostly a copy. */
void put_users(std::string &out, const std::vector<AuthUser> &users, bool temp)
{
    out += '[';
    for (size_t i = 0; i < users.size(); i++) {
        const AuthUser &u = users[i];
        if (u.text.empty())
            put_user(u.text, u, temp);
        if (i)
            out += ",\n\t\t";
        out += u.text;
    }
    out += ']';
}

void put_interfaces(std::string &out, const std::vector<Interface> &ifaces)
{
    out += '[';
    for (size_t n = 0; n < ifaces.size(); n++) {
        const Interface &i = ifaces[n];
        if (n)
            out += ",\n\t\t";
        out += "{ \"RedirectPort\": ";
        put_num(out, i.port);
        out += ", \"Interface\": ";
        put_text(out, i.name);
        out += ", \"Ip\": ";
        put_text(out, i.ip);
        out += ", \"Url\": ";
        put_text(out, i.url);
        out += " }";
    }
    out += ']';
}


AuthUser user_of(const cJSON *item)
{
    AuthUser u;
    u.ip = get_str(item, "Ip");
    u.mac = get_str(item, "Mac");
    u.expire_time = get_int(item, "ExpireTime", 0);
    u.since = get_int(item, "Since", 0);
    u.until = get_int(item, "Until", 0);
    u.active = get_int(item, "Active", u.since);
    return u;
}

void record_ip(ModuleState &st, char kind, const std::string &ip)
{
    st.pending.records += kind;
    st.pending.records += ' ';
    st.pending.records += ip;
    st.pending.records += '\n';
    st.pending.recorded = true;
}

bool all_digits(const std::string &s, size_t from)
{
    return s.size() > from &&
           std::all_of(s.begin() + (long)from, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void read_users(const cJSON *arr, std::vector<AuthUser> &out)
{
    const cJSON *item;
    cJSON_ArrayForEach(item, arr)
    {
        out.push_back(user_of(item));
    }
}

} // namespace

bool state_parse(const char *text, size_t len, ModuleState &st)
{
    JsonDoc d(cJSON_ParseWithLength(text, len));
    if (!cJSON_IsObject(d.doc))
        return false;
    st.serial = get_int(d.doc, "Serial", 0);
    st.present = get_bool(d.doc, "Present", true);
    st.generation = get_int(d.doc, "Generation", 1);
    st.file = get_str(d.doc, "File");
    st.enabled = get_bool(d.doc, "Enabled", false);
    st.ap_auth = get_bool(d.doc, "AccessPointAuth", false);
    st.expire_time = get_int(d.doc, "ExpireTime", 0);
    st.aging_time = get_int(d.doc, "AgingTime", 0);
    const cJSON *white = cJSON_GetObjectItemCaseSensitive(d.doc, "WhiteList");
    for (int k = 0; k < WHITE_KIND_NUM; k++) {
        const cJSON *item;
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(white, white_kind_name(k)))
        {
            if (cJSON_IsString(item))
                st.white[k].push_back(item->valuestring);
        }
    }
    read_users(cJSON_GetObjectItemCaseSensitive(d.doc, "AuthUsers"), st.users);
    read_users(cJSON_GetObjectItemCaseSensitive(d.doc, "TempUsers"), st.temps);
    const cJSON *item;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(d.doc, "Interfaces"))
    {
        Interface i;
        i.name = get_str(item, "Interface");
        i.ip = get_str(item, "Ip");
        i.url = get_str(item, "Url");
        i.port = (int)get_int(item, "RedirectPort", 0);
        st.ifaces.push_back(i);
    }
    st.listener = get_str(d.doc, "EventListener");
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(d.doc, "Faults"))
    {
        if (cJSON_IsString(item))
            st.faults.push_back(item->valuestring);
    }
    return true;
}

/* The whole state as the snapshot holds it, ending in a new line. */
void state_text(const ModuleState &st, std::string &out)
{
    out.clear();
    out.reserve(512 + st.users.size() * 72 + st.temps.size() * 56);
    out += "{\n";
    auto bool_text = [](bool b) { return b ? "true" : "false"; };
    put_key(out, "\t", "Serial");
    put_num(out, st.serial);
    out += ",\n";
    put_key(out, "\t", "Present");
    out += bool_text(st.present);
    out += ",\n";
    put_key(out, "\t", "Generation");
    put_num(out, st.generation);
    out += ",\n";
    put_key(out, "\t", "File");
    put_text(out, st.file);
    out += ",\n";
    put_key(out, "\t", "Enabled");
    out += bool_text(st.enabled);
    out += ",\n";
    put_key(out, "\t", "AccessPointAuth");
    out += bool_text(st.ap_auth);
    out += ",\n";
    put_key(out, "\t", "ExpireTime");
    put_num(out, st.expire_time);
    out += ",\n";
    put_key(out, "\t", "AgingTime");
    put_num(out, st.aging_time);
    out += ",\n";
    put_key(out, "\t", "WhiteList");
    out += "{\n";
    for (int k = 0; k < WHITE_KIND_NUM; k++) {
        put_key(out, "\t\t", white_kind_name(k));
        put_strings(out, st.white[k]);
        out += k + 1 < WHITE_KIND_NUM ? ",\n" : "\n";
    }
    out += "\t},\n";
    put_key(out, "\t", "AuthUsers");
    put_users(out, st.users, false);
    out += ",\n";
    put_key(out, "\t", "TempUsers");
    put_users(out, st.temps, true);
    out += ",\n";
    put_key(out, "\t", "Interfaces");
    put_interfaces(out, st.ifaces);
    out += ",\n";
    put_key(out, "\t", "EventListener");
    put_text(out, st.listener);
    out += ",\n";
    put_key(out, "\t", "Faults");
    put_strings(out, st.faults);
    out += "\n}\n";
}

/* Journal records, one a line: "A {entry}" an admission added or replaced,
 * "T {entry}" the same for a pass (the entry as the snapshot shows it), "D
 * IP" and "d IP" an admission or pass withdrawn, "C" the admissions
 * cleared, "E SECOND" what ran out by that second dropped. The line "=
 * SERIAL" that ends a change is the files' (km_state_files.cpp). */
void record_user(ModuleState &st, const AuthUser &u, bool temp)
{
    if (u.text.empty())
        put_user(u.text, u, temp);
    st.pending.records += temp ? "T " : "A ";
    st.pending.records += u.text;
    st.pending.records += '\n';
    st.pending.recorded = true;
}

void record_withdraw(ModuleState &st, const std::string &ip, bool temp)
{
    record_ip(st, temp ? 'd' : 'D', ip);
}

void record_clear(ModuleState &st)
{
    st.pending.records += "C\n";
    st.pending.recorded = true;
}

void record_nothing(ModuleState &st)
{
    st.pending.recorded = true;
}

void record_expiry(ModuleState &st, long long now)
{
    st.pending.records += "E ";
    put_num(st.pending.records, now);
    st.pending.records += '\n';
}

bool drop_expired(std::vector<AuthUser> &users, long long now)
{
    size_t before = users.size();
    std::erase_if(users, [now](const AuthUser &u) { return u.until != 0 && now >= u.until; });
    return users.size() != before;
}

bool record_apply(ModuleState &st, const char *line, size_t len)
{
    std::string l(line, len);
    if (l == "C") {
        st.users.clear();
        st.users_indexed = false;
        return true;
    }
    if (l.size() < 3 || l[1] != ' ')
        return false;
    std::string arg = l.substr(2);
    switch (l[0]) {
    case 'A':
    case 'T': {
        JsonDoc d(cJSON_ParseWithLength(arg.data(), arg.size()));
        if (!cJSON_IsObject(d.doc))
            return false;
        AuthUser u = user_of(d.doc);
        u.text = arg;
        if (l[0] == 'A') {
            if (AuthUser *held = find_user(st, u.ip)) {
                *held = std::move(u);
            } else {
                st.users.push_back(std::move(u));
                st.user_at[st.users.back().ip] = st.users.size() - 1;
            }
        } else {
            auto it = std::find_if(st.temps.begin(), st.temps.end(),
                                   [&](const AuthUser &x) { return x.ip == u.ip; });
            if (it != st.temps.end())
                *it = std::move(u);
            else
                st.temps.push_back(std::move(u));
        }
        return true;
    }
    case 'D':
        std::erase_if(st.users, [&](const AuthUser &x) { return x.ip == arg; });
        st.users_indexed = false;
        return true;
    case 'd':
        std::erase_if(st.temps, [&](const AuthUser &x) { return x.ip == arg; });
        return true;
    case 'E': {
        if (!all_digits(arg, 0))
            return false;
        long long now = strtoll(arg.c_str(), nullptr, 10);
        if (drop_expired(st.users, now))
            st.users_indexed = false;
        drop_expired(st.temps, now);
        return true;
    }
    default:
        return false;
    }
}

} // namespace kmod
