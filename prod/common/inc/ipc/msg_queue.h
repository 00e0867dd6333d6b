/* Ids of the in-process keyed queues between the bus handlers and the
 * workers of admitd (mq_put / mq_get). */
#ifndef IPC_MSG_QUEUE_H
#define IPC_MSG_QUEUE_H

enum {
    MQ_BEGIN = 35072,
    MQ_PORTAL_SEND_SMS = 35073,      /* 0x8901: SMS code requests */
    MQ_PORTAL_SEND_EMAIL = 35074,    /* 0x8902: e-mail code requests */
    MQ_PORTAL_SEND_FACEBOOK = 35075, /* reserved, not used */
    MQ_ID_NUM = 35076,
};

#endif
