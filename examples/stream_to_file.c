/* Saves what a device sends to a file for a number of seconds.
 *
 *   stream_to_file SERIAL FILE SECONDS
 */
#include <errno.h>
#include <kest/kest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

/* Milliseconds of the monotonic clock, so wall-clock changes do not move the deadline: 12 s and
   345678901 ns give 12345. */
static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Copies from the socket to the file until the time is up or the server ends the stream. */
static int copy_for(kest_socket s, FILE* out, long long end) {
    char buffer[65536];
    /* Each pass recomputes the time left and gives it to poll as its timeout, so waiting never
       runs past end. */
    for (long long left; (left = end - now_ms()) > 0;) {
        struct pollfd p = {s, POLLIN, 0};
        const int ready = poll(&p, 1, (int)left);
        /* A signal interrupting poll only retries, with the time left recomputed. */
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return perror("poll"), 1;
        /* Timing out means the deadline came without data, and a read of 0 below means the server
           closed the stream. Both end the copy as a success. */
        if (ready == 0) break;
        const ssize_t n = read(s, buffer, sizeof buffer);
        if (n < 0) return perror("read"), 1;
        if (n == 0) break;
        if (fwrite(buffer, 1, (size_t)n, out) != (size_t)n) return perror("write"), 1;
    }
    return 0;
}

int main(int argc, char* argv[]) {
    /* atoi gives 0 for text that is no number, so such SECONDS is rejected like 0 or a negative
       value. */
    if (argc != 4 || atoi(argv[3]) <= 0) {
        fprintf(stderr, "usage: stream_to_file SERIAL FILE SECONDS\n");
        return 2;
    }
    kest_client* client = NULL;
    kest_device_list* list = NULL;
    kest_device device;
    kest_socket s = KEST_INVALID_SOCKET;
    int status = kest_client_new(&client);
    if (status == KEST_OK) status = kest_find(client, 2000, &list);
    if (status == KEST_OK) status = kest_device_list_lookup(list, argv[1], &device);
    if (status == KEST_OK) status = kest_open(client, &device, 10000, &s);
    if (status != KEST_OK) {
        /* For an unknown serial, the serial itself is the useful detail; other failures use the
           client's last error text. */
        const char* why = status == KEST_NO_SUCH_DEVICE ? argv[1] : kest_client_error(client);
        fprintf(stderr, "stream_to_file: %s: %s\n", kest_status_text(status), why);
        kest_device_list_free(list);
        kest_client_free(client);
        return 1;
    }
    FILE* out = fopen(argv[2], "wb");
    int failed = out == NULL;
    if (out) {
        failed = copy_for(s, out, now_ms() + 1000LL * atoi(argv[3]));
        /* fclose can report a write buffered until then, so its failure also fails the run. failed
           ends up 0 or 1 and is the exit status. */
        failed |= fclose(out) != 0;
    } else {
        perror(argv[2]);
    }
    kest_socket_close(s);
    kest_device_list_free(list);
    kest_client_free(client);
    return failed;
}
