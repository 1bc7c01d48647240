/* libkest: the client side of a local kestd, for C and any language that calls C.
 *
 * kestd answers on the loopback address only. A program finds devices at its landing
 * (127.0.0.1, UDP port 26741), then talks to each device's own RPC endpoint: it opens the
 * device and gets a TCP stream socket that carries the device's bytes, shares the device
 * with other programs through named locks and a small key/value store, and detaches data
 * connections.
 *
 * Conventions:
 * - Every function that can fail returns a status (KEST_OK or one of the KEST_* codes
 *   below). After a failure, kest_client_error() says what went wrong in words.
 * - Every call that asks kestd takes its own timeout in milliseconds (0 to 86400000).
 * - Strings returned through `const char**` belong to the handle they came from and stay
 *   valid until the next call on that handle; copy them to keep them.
 * - There is no global state: separate handles may be used from separate threads at once.
 *   One handle is used by one thread at a time, except for kest_watch_stop().
 * - Names, keys and values are byte strings without blanks (the protocol splits requests
 *   at blanks); a request must fit in 2048 bytes.
 */
#ifndef KEST_KEST_H
#define KEST_KEST_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(KEST_BUILDING)
#define KEST_API __declspec(dllexport)
#else
#define KEST_API __declspec(dllimport)
#endif
#else
#define KEST_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. The first four are the reasons the kest tool gives with its exit codes. */
#define KEST_OK 0
#define KEST_NO_ANSWER 1        /* kestd did not answer in time (is it running?) */
#define KEST_BAD_REPLY 2        /* kestd's reply does not fit the request */
#define KEST_NO_SUCH_DEVICE 3   /* the serial is not in the device list */
#define KEST_NOT_OPENED 4       /* the device refused the open, or its data connection failed */
#define KEST_INVALID_ARGUMENT 5 /* a null handle, a blank in a name, a timeout out of range... */
#define KEST_SYSTEM_ERROR 6     /* the system refused a socket, or memory ran out */
#define KEST_NOTHING_YET 7      /* kest_watch_next: nothing happened within the wait */
#define KEST_STOPPED 8          /* kest_watch_next: kest_watch_stop was called */

/* A short English text for a status, such as "no answer"; never null. */
KEST_API const char* kest_status_text(int status);

/* This library's version, "MAJOR.MINOR.PATCH". */
KEST_API const char* kest_library_version(void);

/* A stream socket the caller owns and closes: a file descriptor on POSIX systems, a SOCKET
 * on Windows. It is in blocking mode and belongs to no event loop yet. */
#if defined(_WIN32)
typedef uintptr_t kest_socket;
#define KEST_INVALID_SOCKET (~(kest_socket)0)
#else
typedef int kest_socket;
#define KEST_INVALID_SOCKET (-1)
#endif

/* A device as the landing lists it: its serial number and its RPC endpoint. A program may
 * fill one in itself; the strings are not copied. */
typedef struct kest_device {
    const char* serial;
    const char* address; /* IPv4 or IPv6 address in text form */
    uint16_t port;
} kest_device;

/* A connection to one kestd: which landing to ask, and the text of the last failure. */
typedef struct kest_client kest_client;

KEST_API int kest_client_new(kest_client** out);
KEST_API void kest_client_free(kest_client* client); /* null is allowed */

/* Ask another landing than 127.0.0.1 port 26741, such as a test's own. */
KEST_API int kest_client_set_landing(kest_client* client, const char* address, uint16_t port);

/* What the last failed call on this handle went wrong with; "" after a success. */
KEST_API const char* kest_client_error(const kest_client* client);

/* The API version the server speaks ("2"). */
KEST_API int kest_server_version(kest_client* client, int timeout_ms, const char** version);

/* The devices the server can reach now, in the server's order. */
typedef struct kest_device_list kest_device_list;
KEST_API int kest_find(kest_client* client, int timeout_ms, kest_device_list** out);
KEST_API size_t kest_device_list_count(const kest_device_list* list);
/* Entry `index`; its strings belong to the list. KEST_INVALID_ARGUMENT past the end. */
KEST_API int kest_device_list_get(const kest_device_list* list, size_t index, kest_device* out);
/* The first entry for `serial`; KEST_NO_SUCH_DEVICE when there is none. */
KEST_API int kest_device_list_lookup(const kest_device_list* list, const char* serial,
                                     kest_device* out);
KEST_API void kest_device_list_free(kest_device_list* list); /* null is allowed */

/* The find reply as it came, `length` bytes (not a C string when a serial holds a zero). */
KEST_API int kest_find_raw(kest_client* client, int timeout_ms, const char** reply, size_t* length);

/* Opens the device and connects to the data listener it names. The server may search for
 * the device first, so give it seconds (the kest tool waits 10000 ms). Every opened socket
 * receives the device's whole stream; what is written to it goes to the device. */
KEST_API int kest_open(kest_client* client, const kest_device* device, int timeout_ms,
                       kest_socket* out);

/* Closes a socket from kest_open: close() or closesocket(), for code that wants neither. */
KEST_API void kest_socket_close(kest_socket socket);

/* Detaches the data connection whose client end is address:port (as getsockname gives it);
 * `detached` is 1 when there was one, else 0. */
KEST_API int kest_detach(kest_client* client, const kest_device* device, const char* address,
                         uint16_t port, int timeout_ms, int* detached);

/* Takes the lock `name` for `hold_ms` milliseconds (at most 2147483647); `taken` is 0 when
 * it is held already. Any client may release any lock: the server records no owner. */
KEST_API int kest_lock(kest_client* client, const kest_device* device, const char* name,
                       uint32_t hold_ms, int timeout_ms, int* taken);
/* `released` is 0 when no lock of that name was held. */
KEST_API int kest_unlock(kest_client* client, const kest_device* device, const char* name,
                         int timeout_ms, int* released);

/* Keeps `value` (may be empty) under `key` until the device closes; `stored` is 0 when the
 * server had no room for it. */
KEST_API int kest_store(kest_client* client, const kest_device* device, const char* key,
                        const char* value, int timeout_ms, int* stored);
/* The value kept under `key`, `length` bytes; empty when none is. */
KEST_API int kest_load(kest_client* client, const kest_device* device, const char* key,
                       int timeout_ms, const char** value, size_t* length);

/* Any device command and its arguments, and the reply as it came: for commands this
 * library does not know yet. */
KEST_API int kest_request(kest_client* client, const kest_device* device, const char* command,
                          const char* const* arguments, size_t count, int timeout_ms,
                          const char** reply, size_t* length);

/* Watching the device list: asks the landing every interval and reports what changed. */
typedef struct kest_watch kest_watch;

#define KEST_WATCH_ARRIVED 1   /* a device appeared (or moved to another endpoint) */
#define KEST_WATCH_DEPARTED 2  /* a device left (or moved away from this endpoint) */
#define KEST_WATCH_SILENT 3    /* kestd stopped answering; reported once a spell */
#define KEST_WATCH_ANSWERING 4 /* kestd answers again after a silence */
#define KEST_WATCH_BAD_LIST 5  /* a list that does not parse; the last good one is kept */

typedef struct kest_watch_event {
    int kind;            /* KEST_WATCH_* */
    kest_device device;  /* for ARRIVED and DEPARTED; strings valid until the next call */
    const char* message; /* for BAD_LIST: what is wrong with the list; otherwise "" */
} kest_watch_event;

/* A watch that asks the client's landing every `interval_ms` (at least 1) and waits
 * `timeout_ms` for each reply. The client is not needed afterwards. The first list reports
 * every device as arrived. */
KEST_API int kest_watch_new(const kest_client* client, int interval_ms, int timeout_ms,
                            kest_watch** out);
/* Waits up to `wait_ms` (-1: without end) for the next event: KEST_OK with `event` filled in,
 * KEST_NOTHING_YET, or KEST_STOPPED once kest_watch_stop has been called. */
KEST_API int kest_watch_next(kest_watch* watch, int wait_ms, kest_watch_event* event);
/* Ends a wait in kest_watch_next, now and for good. Safe from any thread at any time before
 * kest_watch_free, but not from a signal handler. */
KEST_API void kest_watch_stop(kest_watch* watch);
KEST_API void kest_watch_free(kest_watch* watch); /* null is allowed */

#ifdef __cplusplus
}
#endif

#endif
