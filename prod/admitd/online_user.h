/* Users reported online or offline by other services, the re-application of
 * an online table copied from another mesh node, and the used-time count of
 * accounts with a time quota. Bus thread only. */
#ifndef ADMITD_ONLINE_USER_H
#define ADMITD_ONLINE_USER_H

#ifdef __cplusplus
extern "C" {
#endif

/* "auth.user.online": "type~username~IP~MAC". */
void user_online(char *type, void *data, unsigned int len);
/* "auth.user.offline": "type~username~MAC~IP" (MAC before IP). */
void user_offline(char *type, void *data, unsigned int len);
/* "auth.update.online.users": admits the whole online table again. */
void upd_online_users(char *type, void *data, unsigned int len);
/* Re-applies the online table again when the last re-application was not
 * taken (the table could not be read, the module refused the clear or the
 * batch); the maintenance run calls it at every tick. */
void upd_online_users_retry(void);
/* Adds the online time since the last count to every quota account. */
void upd_used_time(void);

#ifdef __cplusplus
}
#endif

#endif
