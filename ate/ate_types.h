/* Sizes and result codes shared by every part of the test agent. */
#ifndef ATE_TYPES_H
#define ATE_TYPES_H

enum {
    ATE_BUF_SIZE = 2096,        /* request area, reply text, handler output */
    ATE_CIPHER_BUF_SIZE = 2112, /* ciphertext of a reply */
    ATE_MAX_WORDS = 32,         /* words of one request */
    ATE_PORT = 7329,            /* UDP port of the test station protocol */
};

/* The reply to a handler's "success with text", and the longest output it
 * carries whole: reply texts are cut at ATE_BUF_SIZE - 1 characters, the
 * prefix included. */
#define ATE_REPLY_OK_TEXT "success:"
enum { ATE_OK_TEXT_MAX = ATE_BUF_SIZE - 1 - (int)(sizeof(ATE_REPLY_OK_TEXT) - 1) };

/* Handler results: turned into the reply text by the receive loop. Any value
 * other than the two successes is an error. */
enum {
    ATE_RESULT_OK = 0,       /* "success" */
    ATE_RESULT_OK_TEXT = -1, /* "success:" + output */
    ATE_RESULT_ERROR = 1,    /* "error:" + output */
};

/* Setter results (one value text in, 0 or 1 out). */
enum { ATE_SETTER_OK = 0, ATE_SETTER_FAILED = 1 };

/* Exit status of the agent when it does not get to serve. */
enum { ATE_EXIT_START_FAILED = 1, ATE_EXIT_ALREADY_RUNNING = 2 };

#endif
