/* The VORN client library's C interface: what the shared library (libvornclient.so,
   vornclient.dll) exports, and all it exports. A C interface, because a C++ one ties
   an application to the compiler and standard library the library was built with: a
   vornclient.dll built with mingw-w64 serves programs of any Windows compiler through
   these functions. <vorn/client.h> is the C++ interface, written over this one in the
   header alone; C++ programs use that.

   Rules of the interface:
   - Texts are NUL-terminated byte strings. A text passed in is read during the call
     only. A text handed out lives as long as the object that holds it.
   - Answers come back as a vorn_reply, an opaque object the caller frees with
     vorn_reply_free. A function that returns NULL could not allocate its answer.
   - No C++ exception leaves a function of this interface.
   - Threads: every function may be called from any thread at the same time, except on
     one vorn_lease_holder, which belongs to the thread that started it.

   Installed, this header is <vorn/client_c.h>. */
#ifndef VORN_CLIENT_C_H
#define VORN_CLIENT_C_H

#include <stdint.h>

#if defined(_WIN32) && defined(VORN_CLIENT_EXPORTS)
#define VORN_CLIENT_API __declspec(dllexport)
#else
#define VORN_CLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What became of a request; the meanings are those of vorn::client::Outcome. */
enum {
  VORN_OK = 0,
  VORN_NO_TOKEN_FREE = 1,
  VORN_REFUSED = 2,
  VORN_NO_REPLY = 3,
  VORN_UNREACHABLE = 4,
  VORN_NOT_UNDERSTOOD = 5,
  VORN_BAD_REQUEST = 6
};

/* Where the servers are: one "http://HOST:PORT" or several separated by commas, and
   how long to wait for each (see vorn::client::Server). */
typedef struct vorn_server {
  const char* url;
  int64_t connect_timeout_ms;
  int64_t total_timeout_ms;
} vorn_server;

/* What to ask for (see vorn::client::GrantRequest). */
typedef struct vorn_grant_request {
  const char* token_id;
  const char* login;
  const char* computer;
  const char* app_version;
  int protocol_version;
  int has_day_number; /* nonzero when day_number holds the server's date setting */
  int32_t day_number;
} vorn_grant_request;

/* A token held (see vorn::client::Grant). */
typedef struct vorn_grant {
  const char* tag;
  const char* grant_code;
  const char* server_version;
  const char* server_id;
  const char* issued_at;
  const char* token_id;
  int protocol_version;
  const char* encoded;
} vorn_grant;

/* An answer: its outcome, the detail for people, and for an acquire or a decoded grant
   that is ok, the grant. */
typedef struct vorn_reply vorn_reply;

VORN_CLIENT_API int vorn_reply_outcome(const vorn_reply* reply);
VORN_CLIENT_API const char* vorn_reply_detail(const vorn_reply* reply);
/* Nonzero for a return that the server closed without a reply: the token then comes
   back when its lease runs out. */
VORN_CLIENT_API int vorn_reply_left_to_expire(const vorn_reply* reply);
/* The grant of an ok acquire or decode, or NULL. Its texts live as long as the reply. */
VORN_CLIENT_API const vorn_grant* vorn_reply_grant(const vorn_reply* reply);
VORN_CLIENT_API void vorn_reply_free(vorn_reply* reply);

/* A short lower-case description of an outcome ("no token free", ...), a text that
   lives as long as the program. */
VORN_CLIENT_API const char* vorn_describe(int outcome);

/* The requests, as acquire(), renew(), returnToken() and probe() of <vorn/client.h>. */
VORN_CLIENT_API vorn_reply* vorn_acquire(const vorn_server* server,
                                         const vorn_grant_request* request);
VORN_CLIENT_API vorn_reply* vorn_renew(const vorn_server* server, const vorn_grant* grant);
VORN_CLIENT_API vorn_reply* vorn_return_token(const vorn_server* server,
                                              const vorn_grant* grant);
VORN_CLIENT_API vorn_reply* vorn_probe(const vorn_server* server);

/* Rebuilds a grant from its encoded text, as decodeGrant(): ok with the grant, or
   not understood with the reason in the detail. */
VORN_CLIENT_API vorn_reply* vorn_decode_grant(const char* encoded, const char* token_id,
                                              int protocol_version);

/* The lease holder: renews a grant on a thread of its own until it is stopped, then
   returns the token (see vorn::client::LeaseHolder). */
typedef struct vorn_lease_holder vorn_lease_holder;

/* Called on the holder's thread after every renewal attempt. Returns NULL, or a text
   saying why the listener failed, which the holder counts (listener_failures) and
   copies at once. */
typedef const char* (*vorn_renewal_listener)(void* context, const vorn_reply* result);
/* Called once with the result of the return, on the thread that stops the holder. */
typedef void (*vorn_return_listener)(void* context, const vorn_reply* result);

typedef struct vorn_lease_settings {
  int64_t renew_every_ms; /* zero or below: the default, 300000 */
  int renew_at_once;      /* nonzero: the first renewal goes out at once */
  vorn_renewal_listener on_renewal; /* may be NULL */
  vorn_return_listener on_return;   /* may be NULL */
  void* context;                    /* passed to both listeners */
} vorn_lease_settings;

typedef struct vorn_lease_stats {
  uint64_t attempts;
  uint64_t failures;
  uint64_t failures_in_a_row;
  int last_failure; /* VORN_OK while none failed */
  uint64_t listener_failures;
  /* Texts that belong to the stats: freed by vorn_lease_stats_clear. */
  char* last_failure_detail;
  char* last_listener_failure;
} vorn_lease_stats;

/* Starts renewing `grant`. NULL when the holder could not be made (no memory, no
   thread). */
VORN_CLIENT_API vorn_lease_holder* vorn_lease_holder_start(const vorn_server* server,
                                                           const vorn_grant* grant,
                                                           const vorn_lease_settings* settings);
/* The period between renewals in use. */
VORN_CLIENT_API int64_t vorn_lease_holder_renew_every_ms(const vorn_lease_holder* holder);
/* Fills `stats`; returns zero when its texts could not be allocated. */
VORN_CLIENT_API int vorn_lease_holder_stats(const vorn_lease_holder* holder,
                                            vorn_lease_stats* stats);
VORN_CLIENT_API void vorn_lease_stats_clear(vorn_lease_stats* stats);
/* Stops the renewals, returns the token (the return listener hears how), and frees the
   holder. */
VORN_CLIENT_API void vorn_lease_holder_stop(vorn_lease_holder* holder);

#ifdef __cplusplus
}
#endif

#endif
