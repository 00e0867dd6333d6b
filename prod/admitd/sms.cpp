/* SMS verification codes. The bus handler only queues; each worker handles
 * one request at a time from parsing to the report, so a slow gateway holds
 * back its own worker and nothing else. Workers meet the rest of admitd only
 * in the queue and the auth-smsuser table. */
#include "sms.h"

#include "events.h"
#include "admitd.h"
#include "bounded_str.h"
#include "cfm.h"
#include "https.h"
#include "ipc/msg_queue.h"
#include "portal_auth.h"
#include "prod_common_debug.h"
#include "smsuser.h"
#include "sys.h"
#include "verify_send.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <memory>

namespace
{

constexpr int kWorkers = 4;
/* A worker's request buffer: longer requests are refused when queued. */
constexpr size_t kRequestRoom = 1024;
constexpr int kCodeDigits = 4;
/* Seconds between two codes for one phone number (test requests excepted). */
constexpr int kInterval = 30;
constexpr const char *kResultMsg = "auth.sms.result";
constexpr const char *kNexmoDefaultHost = "rest.nexmo.com";

/* Workers started so far; only the bus thread touches it. */
int g_workers_started;

struct FreeText {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

/* A URL with no credentials, for a log line. */
struct LoggedUrl {
    char text[512];
    explicit LoggedUrl(const char *url) { url_for_log(url, text, sizeof(text)); }
};

void copy_col(char *out, size_t size, const db_row_t *row, int col)
{
    str_copy(out, size, row->values[col].s);
}

/* Settings from the test keys (policy id 0). */
void get_test_sms_info(sms_t *sms)
{
    sms->provider = prod_cfm_get_int_val("test.sms.provider");
    GetValue("test.sms.content", sms->content);
    if (sms->provider == SMS_PROVIDER_JXT) {
        GetValue("test.sms.username", sms->name);
        GetValue("test.sms.password", sms->pwd);
    } else if (sms->provider == SMS_PROVIDER_NEXMO) {
        GetValue("test.sms.api_key", sms->name);
        GetValue("test.sms.api_secret", sms->pwd);
    } else {
        GetValue("test.sms.api_url", sms->api_url);
        GetValue("test.sms.encoding", sms->encode);
        GetValue("test.sms.fail_feature", sms->fail_feature);
    }
}

/* Settings from the policy row; 0 when the row or its table is missing. */
int get_policy_sms_info(int auth_id, sms_t *sms)
{
    db_table_t *tb = get_portal_auth_table();
    db_row_t *row = tb ? tb->get(tb, auth_id) : nullptr;
    if (!row)
        return 0;
    sms->provider = row->values[PORTAL_COL_SMS_PROVIDER].i;
    copy_col(sms->content, sizeof(sms->content), row, PORTAL_COL_SMS_CONTENT);
    if (sms->provider == SMS_PROVIDER_JXT) {
        copy_col(sms->name, sizeof(sms->name), row, PORTAL_COL_SMS_NAME);
        copy_col(sms->pwd, sizeof(sms->pwd), row, PORTAL_COL_SMS_PWD);
    } else if (sms->provider == SMS_PROVIDER_NEXMO) {
        copy_col(sms->name, sizeof(sms->name), row, PORTAL_COL_SMS_KEY);
        copy_col(sms->pwd, sizeof(sms->pwd), row, PORTAL_COL_SMS_SECERCT);
    } else {
        copy_col(sms->api_url, sizeof(sms->api_url), row, PORTAL_COL_SMS_URL);
        copy_col(sms->encode, sizeof(sms->encode), row, PORTAL_COL_SMS_CODE_TYPE);
        copy_col(sms->fail_feature, sizeof(sms->fail_feature), row, PORTAL_COL_SMS_FAIL_CODE);
    }
    free(row);
    return 1;
}

/* The gateway settings of a request into sms (cleared first); 0 when a
 * policy's row cannot be had. */
int get_sms_info(int test, int auth_id, sms_t *sms)
{
    memset(sms, 0, sizeof(*sms));
    if (test)
        get_test_sms_info(sms);
    else if (!get_policy_sms_info(auth_id, sms))
        return 0;
    /* the built-in gateways' character sets; their templates and fail
     * features are built in too (get_api_url, get_fail_feature) */
    if (sms->provider == SMS_PROVIDER_JXT)
        str_copy(sms->encode, "gb2312");
    else if (sms->provider == SMS_PROVIDER_NEXMO)
        str_copy(sms->encode, "utf8");
    LoggedUrl url(sms->api_url);
    /* the Nexmo "name" is its API key, a credential like the secret */
    const char *name = sms->provider == SMS_PROVIDER_NEXMO && sms->name[0] ? "***" : sms->name;
    PROD_DBG_DBG(ADMITD_LOG, "provider:%d~name:%s~url:%s", sms->provider, name, url.text);
    PROD_DBG_DBG(ADMITD_LOG, "content:%s~encode:%s~fail_feature:%s", sms->content, sms->encode,
                 get_fail_feature(sms));
    return 1;
}

/* 1 when the phone got a code less than kInterval seconds ago. */
int check_interval(const char *phone)
{
    db_row_t *row = g_smsuser_tb->find(g_smsuser_tb, SMSUSER_COL_PHONE, db_str(phone));
    if (!row)
        return 0;
    int too_soon = get_sys_uptime() - row->values[SMSUSER_COL_START_TIME].i < kInterval;
    free(row);
    return too_soon;
}

int gen_rand_code(char *code, size_t size)
{
    return verify_gen_code(code, size, kCodeDigits);
}

/* Stores the code of the phone, replacing an earlier one; nonzero on
 * success. */
int save_code(const char *phone, const char *code)
{
    db_val_t v[SMSUSER_COL_NUM];
    memset(v, 0, sizeof(v));
    v[SMSUSER_COL_PHONE].s = const_cast<char *>(phone);
    v[SMSUSER_COL_CODE].s = const_cast<char *>(code);
    v[SMSUSER_COL_START_TIME].i = get_sys_uptime();
    return g_smsuser_tb->add_or_replace(g_smsuser_tb, v);
}

/* The message with the code, in the gateway's character set, percent-encoded;
 * null on failure. */
char *gen_sms_content(const sms_t *sms, const char *code)
{
    Text text(str_replace(sms->content, "$$CODE$$", code));
    if (!text) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to replace sms code");
        return nullptr;
    }
    if (strcasecmp(sms->encode, "gb2312") == 0 || strcasecmp(sms->encode, "gbk") == 0) {
        text.reset(encode_chinese("gb2312", text.get()));
        if (!text) {
            PROD_DBG_ERR(ADMITD_LOG, "Failed to encode chinese");
            return nullptr;
        }
    }
    return url_encode(text.get());
}

/* A credential percent-encoded, or as it is when encoding fails. */
std::string encoded_credential(const char *text)
{
    Text enc(url_encode(text));
    return enc ? enc.get() : text;
}

/* A host setting: a name or address with an optional port, nothing that
 * could end the host part of a URL. */
bool read_host(const char *key, const char *fallback, char (&host)[128])
{
    if (!GetValue(key, host) || !host[0])
        str_copy(host, fallback);
    if (!host[0]) {
        PROD_DBG_ERR(ADMITD_LOG, "%s is not set", key);
        return false;
    }
    if (strspn(host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") !=
        strlen(host)) {
        PROD_DBG_ERR(ADMITD_LOG, "%s is not a host: %s", key, host);
        return false;
    }
    return true;
}

/* The URL template of the request's gateway into tmpl (at most 255
 * characters); 0 when there is none. */
int get_api_url(const sms_t *sms, char (&tmpl)[256])
{
    tmpl[0] = '\0';
    if (sms->provider != SMS_PROVIDER_JXT && sms->provider != SMS_PROVIDER_NEXMO)
        return str_copy(tmpl, sms->api_url) == 0 && tmpl[0];
    if (!sms->name[0] || !sms->pwd[0])
        return 0;
    char host[128];
    std::string name = encoded_credential(sms->name);
    std::string pwd = encoded_credential(sms->pwd);
    int cut;
    if (sms->provider == SMS_PROVIDER_JXT) {
        if (!read_host("sms.jxt.host", "", host))
            return 0;
        cut = str_fmt(tmpl, sizeof(tmpl),
                      "http://%s:8009/sys_port/gateway/index.asp?id=%s&pwd=%s&to=%s&content=%s",
                      host, name.c_str(), pwd.c_str(), "$$PHONENUM$$", "$$MSG$$");
    } else {
        if (!read_host("sms.nexmo.host", kNexmoDefaultHost, host))
            return 0;
        cut = str_fmt(tmpl, sizeof(tmpl),
                      "https://%s/sms/json?type=unicode&api_key=%s&api_secret=%s&to=%s&from=X"
                      "&text=%s",
                      host, name.c_str(), pwd.c_str(), "$$PHONENUM$$", "$$MSG$$");
    }
    if (cut != 0) {
        /* a cut template would send cut credentials */
        PROD_DBG_ERR(ADMITD_LOG, "sms url template longer than %zu characters", sizeof(tmpl) - 1);
        tmpl[0] = '\0';
        return 0;
    }
    return 1;
}

/* The request URL with phone and message; null on failure. */
char *gen_sms_url(const sms_t *sms, const char *phone, const char *content)
{
    char tmpl[256];
    if (!get_api_url(sms, tmpl))
        return nullptr;
    Text phone_enc(url_encode(phone));
    if (!phone_enc)
        return nullptr;
    Text with_phone(str_replace(tmpl, "$$PHONENUM$$", phone_enc.get()));
    if (!with_phone)
        return nullptr;
    return str_replace(with_phone.get(), "$$MSG$$", content);
}

/* Sends the code of a parsed request; the result to report. */
int send_code(int test, int auth_id, const char *phone)
{
    sms_t sms;
    if (!get_sms_info(test, auth_id, &sms))
        return SMS_FAILED;
    event_code_gateway(sms.provider == SMS_PROVIDER_JXT     ? "jxt"
                       : sms.provider == SMS_PROVIDER_NEXMO ? "nexmo"
                                                            : "custom");
    if (!test && check_interval(phone)) {
        PROD_DBG_DBG(ADMITD_LOG, "Too soon: %s", phone);
        return SMS_SUCCESS;
    }
    char code[kCodeDigits + 1];
    if (!gen_rand_code(code, sizeof(code))) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to generate sms code for tel.%s", phone);
        return SMS_FAILED;
    }
    Text content(gen_sms_content(&sms, code));
    if (!content) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to generate sms content for tel.%s", phone);
        return SMS_FAILED;
    }
    Text url(gen_sms_url(&sms, phone, content.get()));
    if (!url) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to generate sms url for tel.%s", phone);
        return SMS_FAILED;
    }
    LoggedUrl shown(url.get());
    PROD_DBG_DBG(ADMITD_LOG, "url = %s", shown.text);
    Text rsp(https_post(url.get()));
    if (!rsp) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to req/rsp for url `%s`", shown.text);
        return SMS_TIMEOUT;
    }
    int result = check_sms_rsp(&sms, rsp.get());
    if (result == SMS_SUCCESS && !save_code(phone, code)) {
        PROD_DBG_ERR(ADMITD_LOG, "Failed to save sms code for tel.%s", phone);
        result = SMS_FAILED;
    }
    return result;
}

} // namespace

void send_sms(const char *info)
{
    sms_request_t req;
    int ok = sms_parse_request(info, &req);
    int result = SMS_FAILED;
    if (!info)
        PROD_DBG_ERR(ADMITD_LOG, "null info");
    else if (!ok)
        PROD_DBG_ERR(ADMITD_LOG, "Invalid info `%s`", info);
    else
        result = send_code(req.test, req.auth_id, req.phone);
    verify_report(kResultMsg, req.test, req.phone, result, req.extra);
}

namespace
{

void *thread_body(void *arg)
{
    int n = (int)(intptr_t)arg;
    set_thread_name("sms.%d", n);
    char buf[kRequestRoom];
    for (;;) {
        if (!verify_dequeue(MQ_PORTAL_SEND_SMS, buf, sizeof(buf))) {
            sleep(1);
            continue;
        }
        PROD_DBG_DBG(ADMITD_LOG, "[T.%02d] sms-request = %s", n, buf);
        send_sms(buf);
    }
    return nullptr;
}

/* Reports a request that never reached a worker, with what it names, so
 * that the login page does not wait for it; the report thread sends it, the
 * bus thread goes on at once. */
void report_refused(const char *data, unsigned int len)
{
    char info[kRequestRoom];
    size_t n = data ? strnlen(data, len) : 0;
    if (n >= sizeof(info))
        n = sizeof(info) - 1;
    if (n)
        memcpy(info, data, n);
    info[n] = '\0';
    sms_request_t req;
    sms_parse_request(info, &req);
    verify_report_later(kResultMsg, req.test, req.phone, SMS_FAILED, req.extra);
}

} // namespace

void async_send_sms(char *type, void *data, unsigned int len)
{
    (void)type;
    verify_start_workers(&g_workers_started, kWorkers, thread_body);
    const char *text = static_cast<const char *>(data);
    if (!verify_enqueue(MQ_PORTAL_SEND_SMS, text, len, kRequestRoom))
        report_refused(text, len);
}
