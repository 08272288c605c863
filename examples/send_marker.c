/* Markers from a C or C++ program to a running kqmon (kqmon --markers
 * ENDPOINT), with libzmq: a PUSH socket, one JSON object a frame.
 *
 *   send_marker ENDPOINT LABEL [TRIAL]
 *   send_marker tcp://127.0.0.1:5560 stim_on 12
 *
 * Build: cc send_marker.c -lzmq (Debian: libzmq3-dev).
 * Exits 0 once the marker is handed to a connected kqmon, 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zmq.h>

/* The sender's clock, UTC microseconds: kqmon keeps it beside the arrival
 * it stamps, so the delay between them shows. */
static long long utc_us(void)
{
    struct timespec ts;
    timespec_get(&ts, TIME_UTC);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* A label this example puts in JSON as it is: kqmon takes 1 to 64 bytes
 * of any text, but escaping is left out here. */
static int plain(const char *label)
{
    size_t n = strlen(label);
    if (n == 0 || n > 64)
        return 0;
    for (; *label; ++label)
        if (!strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.:", *label))
            return 0;
    return 1;
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4 || !plain(argv[2])) {
        fprintf(stderr, "usage: send_marker ENDPOINT LABEL [TRIAL] (LABEL: letters, digits, _ - . :)\n");
        return 2;
    }
    void *context = zmq_ctx_new();
    void *push = zmq_socket(context, ZMQ_PUSH);
    /* Queued only to a kqmon that is there, for a second at most; what is
     * queued goes within two seconds of closing. */
    int immediate = 1, wait_ms = 1000, linger_ms = 2000;
    zmq_setsockopt(push, ZMQ_IMMEDIATE, &immediate, sizeof immediate);
    zmq_setsockopt(push, ZMQ_SNDTIMEO, &wait_ms, sizeof wait_ms);
    zmq_setsockopt(push, ZMQ_LINGER, &linger_ms, sizeof linger_ms);
    if (zmq_connect(push, argv[1]) != 0) {
        fprintf(stderr, "send_marker: %s: %s\n", argv[1], zmq_strerror(zmq_errno()));
        return 1;
    }
    char text[1024];
    if (argc == 4)
        snprintf(text, sizeof text, "{\"label\":\"%s\",\"fields\":{\"trial\":%d},\"sent_us\":%lld}", argv[2],
                 atoi(argv[3]), utc_us());
    else
        snprintf(text, sizeof text, "{\"label\":\"%s\",\"sent_us\":%lld}", argv[2], utc_us());
    int status = 0;
    if (zmq_send(push, text, strlen(text), 0) < 0) {
        fprintf(stderr, "send_marker: no kqmon took the marker at %s: %s\n", argv[1], zmq_strerror(zmq_errno()));
        status = 1;
    }
    zmq_close(push);
    zmq_ctx_term(context);
    return status;
}
