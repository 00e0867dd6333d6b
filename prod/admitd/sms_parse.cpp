/* What the SMS sender reads from outside: the request text of
 * "auth.send.sms" and the gateway's answer. Both readers depend on their
 * input and the gateway settings alone, so that they can be tested and
 * fuzzed on their own (fuzz/sms_request.cpp, fuzz/sms_answer.cpp). */
#include "sms.h"

#include "admitd.h"
#include "prod_common_debug.h"
#include "verify_send.h"

#include <stdio.h>
#include <string.h>

namespace
{

/* The status code of an answer's status line ("HTTP/1.1 200 OK"), -1 when
 * it has none: "HTTP/", the version up to the first blank, three digits,
 * then the end of the line or a blank before the reason phrase. */
int status_code(const char *rsp)
{
    if (strncmp(rsp, "HTTP/", 5) != 0)
        return -1;
    const char *sp = strchr(rsp, ' ');
    const char *eol = strstr(rsp, "\r\n");
    if (!sp || !eol || sp > eol || eol - sp < 4)
        return -1;
    for (int i = 1; i <= 3; i++)
        if (sp[i] < '0' || sp[i] > '9')
            return -1;
    if (sp[4] != ' ' && sp + 4 != eol)
        return -1;
    return (sp[1] - '0') * 100 + (sp[2] - '0') * 10 + (sp[3] - '0');
}

} // namespace

int sms_parse_request(const char *text, sms_request_t *req)
{
    memset(req, 0, sizeof(*req));
    if (!text)
        return 0;
    /* the texts as "%99[^~]~%16[^~]~" reads them, then the policy id */
    int at = -1;
    int n = sscanf(text, "%99[^~]~%16[^~]~%n", req->extra, req->phone, &at);
    if (n < 2 || at < 0 || !verify_read_policy_id(text + at, &req->auth_id)) {
        req->phone[0] = '\0';
        req->auth_id = 0;
        return 0;
    }
    req->test = req->auth_id == 0;
    return 1;
}

const char *get_fail_feature(const sms_t *sms)
{
    if (sms->provider == SMS_PROVIDER_JXT)
        return "-";
    if (sms->provider == SMS_PROVIDER_NEXMO)
        return "\"error-text\":";
    return sms->fail_feature;
}

/* The status is read from the status line rather than looked for as
 * " 200 OK" anywhere: the reason phrase is free text, and a body may hold
 * that text too. */
int check_sms_rsp(const sms_t *sms, const char *rsp)
{
    const char *feature = get_fail_feature(sms);
    if (!feature[0]) {
        PROD_DBG_ERR(ADMITD_LOG, "fail_feature is null");
        return SMS_FAILED;
    }
    if (status_code(rsp) != 200) {
        PROD_DBG_ERR(ADMITD_LOG, "not 200: %s", rsp);
        return SMS_TIMEOUT;
    }
    const char *body = strstr(rsp, "\r\n\r\n");
    if (!body || !body[4]) {
        PROD_DBG_ERR(ADMITD_LOG, "no content: %s", rsp);
        return SMS_FAILED;
    }
    body += 4;
    if (strstr(body, feature)) {
        PROD_DBG_DBG(ADMITD_LOG, "fail: %s", body);
        return SMS_FAILED;
    }
    return SMS_SUCCESS;
}
