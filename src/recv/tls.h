// SPDX-License-Identifier: BSD-2-Clause
// TLS of the stream connections: the server's certificate chain and key,
// the CAs that client certificates must verify against and the permitted
// peers, loaded at start-up and again at a hangup; a connection's
// handshake and reads, never blocking.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/counters.h"

typedef struct ssl_st SSL;

// Why a handshake failed, in the order of the metrics' labels.
enum TlsFailure : int {
    TLS_NO_CERTIFICATE,
    TLS_UNTRUSTED,
    TLS_EXPIRED,
    TLS_NOT_PERMITTED,
    TLS_TIMEOUT,
    TLS_PROTOCOL,
};
static_assert(TLS_PROTOCOL + 1 == HANDSHAKE_FAILURE_KINDS);

inline constexpr const char* TLS_FAILURE_TEXT[] = {"no certificate",     "certificate not trusted",
                                                   "certificate expired", "peer not permitted",
                                                   "timeout",             "protocol error"};
inline constexpr const char* TLS_FAILURE_LABEL[] = {"no_certificate", "untrusted", "expired",
                                                    "not_permitted",  "timeout",   "protocol"};

// Loads the files the settings name. Fatal, "TLS: <path>: <reason>", when
// one cannot be read, the key does not match the certificate or the peers
// file is bad.
void Tls_Init();

// Reads the files again; when that fails the ones in force stay and
// "warning: TLS files not reloaded: <reason>" is logged. Connections that
// began before go on with the files they began with.
void Tls_Reload();

// Logs the server certificate's expiry when it is within 30 days or past.
void Tls_CheckExpiry();

// When the server certificate in force expires, seconds since the epoch.
int64_t Tls_ExpirySec();

// A server-side TLS state for the connection on fd, or null when the
// library cannot make one.
SSL* Tls_New(int fd);

// What a step of a connection came to.
enum TlsStep {
    TLS_STEP_DONE,        // the handshake is over, or bytes were read
    TLS_STEP_WANT_READ,   // wait until the socket is readable
    TLS_STEP_WANT_WRITE,  // wait until the socket is writable
    TLS_STEP_CLOSED,      // the peer ended the stream
    TLS_STEP_FAILED,      // the handshake failed (*why), or the connection broke
};

// Takes the handshake on; the peer is verified and matched against the
// permitted peers on the way.
TlsStep Tls_Handshake(SSL* ssl, TlsFailure* why);

// Reads up to n bytes of plain text into buf; *got the bytes read.
TlsStep Tls_Read(SSL* ssl, char* buf, size_t n, size_t* got);

// Bytes of plain text the library holds already, which no readiness of the
// socket announces.
size_t Tls_Pending(SSL* ssl);

// Sends a close_notify when the socket takes it at once, and frees ssl.
void Tls_Free(SSL* ssl);
