/* Keys of the in-process queues between the bus handlers and the workers. */
#ifndef IPC_MSG_QUEUE_H
#define IPC_MSG_QUEUE_H

#define MSG_QUEUE_SMS_KEY 0x8901
#define MSG_QUEUE_EMAIL_KEY 0x8902

#endif
