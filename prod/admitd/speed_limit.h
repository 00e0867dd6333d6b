/* Rate and connection limits of online users: handed per user to the
 * traffic-control module (rates, by MAC) and the connection-limit module
 * (connections, by IP) as "api." messages, and the two handlers through
 * which the web interface changes the rates. Bus thread only. */
#ifndef ADMITD_SPEED_LIMIT_H
#define ADMITD_SPEED_LIMIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sends the rates of the MAC; the first call also switches traffic control
 * to per-MAC rates in the configuration ("qos.en" 1, "qos.auto.en" 0,
 * "qos.mac" 1, committed). */
void set_qos_by_mac(const char *mac, int up, int down);
void add_conn_limit(const char *ip, int limit);
void del_conn_limit(const char *ip);
/* Lifts every connection limit. */
void clr_conn_limit(void);

/* "auth.update.speed": "MAC~up~down"; a negative rate keeps that direction. */
void upd_speed(char *type, void *data, unsigned int len);
/* "auth.update.speed.all": "up~down", stored in the accounts of all online
 * users. */
void upd_all_speed(char *type, void *data, unsigned int len);

#ifdef __cplusplus
}
#endif

#endif
