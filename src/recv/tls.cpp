// SPDX-License-Identifier: BSD-2-Clause
#include "recv/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock/clock.h"
#include "common/settings.h"
#include "log/log.h"

namespace {

// Warnings of the server certificate's end begin this long before it.
constexpr int64_t EXPIRY_WARNING_SEC = 30 * 86400;

// Room for a failure's text, and for the single peers-file entries: a name must be shorter than
// NAME_SIZE, and a fingerprint is exactly SHA256_SIZE bytes.
constexpr size_t REASON_SIZE = 512;
constexpr size_t NAME_SIZE = 256;
constexpr size_t SHA256_SIZE = 32;

// One line of the peers file: fingerprint selects whether sha256 or name is the entry's value, and
// the other field stays zeroed.
struct Peer {
    bool fingerprint;
    unsigned char sha256[SHA256_SIZE];
    char name[NAME_SIZE];  // lowercase; "*." first for one label of any name
};

// The files in force, shared by every connection that began with them: a
// reload makes a new one, and the old one goes with its last connection.
struct Config {
    SSL_CTX* ctx;
    Peer* peers;
    int npeers;
    bool ca;          // --tlsca: the chain must verify
    int64_t expires;  // the server certificate's notAfter
    int refs;         // the daemon's own and each connection's
};

// The configuration that new connections get in Tls_New; null until Tls_Init succeeds, and
// replaced only by a reload that loaded completely.
Config* Current;

// The reason of a load that failed.
struct Failure {
    char text[REASON_SIZE];
};

// Drops one reference, and frees the context, the peers and the record only when the count reaches
// zero. A connection still holding the old one keeps it alive after a reload.
void Release(Config* c) {
    if (c == nullptr || --c->refs > 0) return;
    SSL_CTX_free(c->ctx);
    free(c->peers);
    free(c);
}

// The library's last error as text, or fallback.
void LibraryReason(Failure* f, const char* path, const char* fallback) {
    // The last error is read before the queue is cleared, so the reason comes from the failing
    // call; when the queue is empty, fallback is used instead.
    unsigned long e = ERR_peek_last_error();
    const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
    snprintf(f->text, sizeof f->text, "%s: %s", path, r != nullptr ? r : fallback);
    ERR_clear_error();
}

// An unreadable file is told by its error, before the library's parse.
bool Readable(Failure* f, const char* path) {
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) {
        snprintf(f->text, sizeof f->text, "%s: %s", path, strerror(errno));
        return false;
    }
    fclose(fp);
    return true;
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex pairs, with colons skipped wherever they fall: "AB:CD:…" gives 0xAB, 0xCD. A colon between a
// pair's two digits fails, because Hex(':') is -1. A 33rd byte fails through n == SHA256_SIZE
// before anything is written past the array, and fewer than 32 bytes fail at the end.
bool ParseFingerprint(const char* text, Peer* p) {
    size_t n = 0;
    for (const char* s = text; *s != '\0'; s++) {
        if (*s == ':') continue;
        int hi = Hex(*s), lo = s[1] != '\0' ? Hex(s[1]) : -1;
        if (hi < 0 || lo < 0 || n == SHA256_SIZE) return false;
        p->sha256[n++] = static_cast<unsigned char>(hi * 16 + lo);
        s++;
    }
    return n == SHA256_SIZE;
}

// Letters, digits, '-', '.' and '_' are accepted, and '*' only as the first character before a
// dot, so "*" alone fails. Names are stored lowercased; a name of NAME_SIZE or more characters is
// refused, which leaves room for the NUL.
bool ParseName(const char* text, Peer* p) {
    size_t len = strlen(text);
    if (len == 0 || len >= NAME_SIZE) return false;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_' || (c == '*' && i == 0 && text[1] == '.');
        if (!ok) return false;
        p->name[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    p->name[len] = '\0';
    return true;
}

// One entry a line; blank lines and lines starting with # are skipped.
bool LoadPeers(Config* c, const char* path, Failure* f) {
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) {
        snprintf(f->text, sizeof f->text, "%s: %s", path, strerror(errno));
        return false;
    }
    // Leading blanks and trailing blanks, CR and LF are trimmed before the blank-line and comment
    // test. The loop stops at the first bad line, and that line's text stays in f.
    char line[1024];
    unsigned lineno = 0;
    int room = 0;
    bool ok = true;
    while (ok && fgets(line, sizeof line, fp) != nullptr) {
        lineno++;
        char* s = line;
        while (*s == ' ' || *s == '\t') s++;
        char* e = s + strlen(s);
        while (e > s && (e[-1] == '\n' || e[-1] == '\r' || e[-1] == ' ' || e[-1] == '\t')) *--e = '\0';
        if (*s == '\0' || *s == '#') continue;
        // The array grows 16, 32, 64… only when full. A failed allocation is fatal, so c->peers is
        // never lost.
        if (c->npeers == room) {
            room = room == 0 ? 16 : room * 2;
            auto* more = static_cast<Peer*>(realloc(c->peers, sizeof(Peer) * static_cast<size_t>(room)));
            if (more == nullptr) Fatal("out of memory reading the TLS peers");
            c->peers = more;
        }
        Peer* p = &c->peers[c->npeers];
        *p = Peer{};
        if (strncasecmp(s, "SHA256:", 7) == 0) {
            p->fingerprint = true;
            ok = ParseFingerprint(s + 7, p);
            if (!ok) snprintf(f->text, sizeof f->text, "%s: line %u: not a SHA-256 fingerprint", path, lineno);
        } else {
            ok = ParseName(s, p);
            if (!ok) snprintf(f->text, sizeof f->text, "%s: line %u: not a DNS name", path, lineno);
            // A name is only as good as the chain that vouches for it: without a CA, Verify
            // forgives chain errors, so any self-signed certificate could carry the name.
            if (ok && !c->ca) {
                snprintf(f->text, sizeof f->text, "%s line %u: a name needs '--tlsca'", path, lineno);
                ok = false;
            }
        }
        // The slot was filled but is counted only when its line parsed.
        c->npeers += ok;
    }
    fclose(fp);
    // A peers file with only blanks and comments is refused.
    if (ok && c->npeers == 0) {
        snprintf(f->text, sizeof f->text, "%s: no entry", path);
        ok = false;
    }
    return ok;
}

// Whether name (a certificate's) matches the entry.
bool NameMatches(const char* entry, const char* name, size_t len) {
    // A wildcard compares everything from the name's first dot on: "*.example.org" admits
    // "host.example.org" (the rest ".example.org" has length 12 on both sides), but not
    // "a.b.example.org" or ".example.org".
    if (entry[0] == '*') {
        const char* dot = static_cast<const char*>(memchr(name, '.', len));
        if (dot == nullptr || dot == name) return false;
        size_t rest = len - static_cast<size_t>(dot - name);
        return strlen(entry + 1) == rest && strncasecmp(entry + 1, dot, rest) == 0;
    }
    return strlen(entry) == len && strncasecmp(entry, name, len) == 0;
}

bool AnyName(const Config* c, const char* name, size_t len) {
    // A NUL inside a name is no name at all.
    if (memchr(name, '\0', len) != nullptr) return false;
    for (int i = 0; i < c->npeers; i++)
        if (!c->peers[i].fingerprint && NameMatches(c->peers[i].name, name, len)) return true;
    return false;
}

// The DNS names of the certificate's subjectAltName, or its subject CN
// when it has none, against the name entries; its SHA-256 against the
// fingerprint entries.
bool Permitted(const Config* c, X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    if (X509_digest(cert, EVP_sha256(), md, &mdlen) == 1 && mdlen == SHA256_SIZE)
        for (int i = 0; i < c->npeers; i++)
            if (c->peers[i].fingerprint && memcmp(c->peers[i].sha256, md, SHA256_SIZE) == 0) return true;
    bool dns = false, found = false;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !found; i++) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type != GEN_DNS) continue;
        dns = true;
        const ASN1_IA5STRING* s = g->d.dNSName;
        found = AnyName(c, reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                        static_cast<size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
    if (dns || found) return found;
    X509_NAME* subject = X509_get_subject_name(cert);
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0) return false;
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    return AnyName(c, reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                   static_cast<size_t>(ASN1_STRING_length(cn)));
}

// A chain that does not lead to a CA: all a fingerprint entry asks is the
// certificate itself, so without --tlsca only its dates count.
bool ChainOnly(int err) {
    return err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
           err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || err == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
           err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || err == X509_V_ERR_CERT_UNTRUSTED;
}

// Called by the library for each certificate of the chain, with ok being its own verdict.
// Returning 0 after setting an error makes that error the result Classify reads.
int Verify(int ok, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* c = static_cast<const Config*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    // Without --tlsca, the errors of a chain that reaches no CA are forgiven; other errors still
    // fail.
    if (!ok && !c->ca && ChainOnly(X509_STORE_CTX_get_error(store))) ok = 1;
    if (!ok) return 0;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    // Only the peer's own certificate, at depth 0, is matched. With no entries, a CA is in force,
    // because Load sets this callback only then, and any verified chain is admitted.
    if (X509_STORE_CTX_get_error_depth(store) != 0 || c->npeers == 0) return 1;
    // The dates of a certificate that only its fingerprint admits.
    if (!c->ca && X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_HAS_EXPIRED);
        return 0;
    }
    if (!Permitted(c, cert)) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

// Gives 0 when there is no certificate or its date cannot be read, and Tls_CheckExpiry takes 0 as
// nothing to warn about.
int64_t NotAfter(SSL_CTX* ctx) {
    X509* cert = SSL_CTX_get0_certificate(ctx);
    struct tm tm;
    if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return 0;
    return static_cast<int64_t>(timegm(&tm));
}

// The files as a new configuration, or null and why.
Config* Load(Failure* f) {
    const char* cert = Settings.tlscert;
    const char* key = Settings.tlskey;
    if (!Readable(f, cert) || !Readable(f, key) || (Settings.tlsca != nullptr && !Readable(f, Settings.tlsca)))
        return nullptr;
    // calloc leaves peers null and npeers zero, which LoadPeers grows from. refs starts at 1, the
    // daemon's own reference held through Current.
    auto* c = static_cast<Config*>(calloc(1, sizeof(Config)));
    if (c == nullptr) Fatal("out of memory loading TLS");
    c->refs = 1;
    c->ca = Settings.tlsca != nullptr;
    c->ctx = SSL_CTX_new(TLS_server_method());
    bool ok = c->ctx != nullptr;
    if (!ok) snprintf(f->text, sizeof f->text, "%s: %s", cert, "no TLS context");
    if (ok) {
        // Lets Verify and Tls_Free find this Config from any SSL made on the context.
        SSL_CTX_set_app_data(c->ctx, c);
        SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c->ctx, TLS1_3_VERSION);
        // Idle connections give their buffers back; no session is resumed,
        // so nothing is written after the handshake a sender could leave unread.
        SSL_CTX_set_mode(c->ctx, SSL_MODE_RELEASE_BUFFERS);
        SSL_CTX_set_session_cache_mode(c->ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(c->ctx, 0);
        SSL_CTX_set_options(c->ctx, SSL_OP_NO_TICKET);
    }
    if (ok && SSL_CTX_use_certificate_chain_file(c->ctx, cert) != 1) {
        LibraryReason(f, cert, "no certificate");
        ok = false;
    }
    if (ok && SSL_CTX_use_PrivateKey_file(c->ctx, key, SSL_FILETYPE_PEM) != 1) {
        unsigned long e = ERR_peek_last_error();
        // The library's mismatch error gets the same plain text as the explicit check below; any
        // other failure keeps the library's reason.
        if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
            snprintf(f->text, sizeof f->text, "%s: the key does not match the certificate", key);
            ERR_clear_error();
        } else {
            LibraryReason(f, key, "no private key");
        }
        ok = false;
    }
    if (ok && SSL_CTX_check_private_key(c->ctx) != 1) {
        snprintf(f->text, sizeof f->text, "%s: the key does not match the certificate", key);
        ERR_clear_error();
        ok = false;
    }
    if (ok && c->ca) {
        if (SSL_CTX_load_verify_locations(c->ctx, Settings.tlsca, nullptr) != 1) {
            LibraryReason(f, Settings.tlsca, "no CA certificate");
            ok = false;
        } else {
            // Extended key usage, where a client certificate names one, must allow client authentication.
            X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(c->ctx), X509_PURPOSE_SSL_CLIENT);
        }
    }
    if (ok && Settings.tlspeers != nullptr) ok = LoadPeers(c, Settings.tlspeers, f);
    // With neither a CA nor peers, no client certificate is asked for, and any client may connect.
    if (ok && (c->ca || c->npeers > 0))
        SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, Verify);
    // Release frees the partly built configuration, since refs is still 1.
    if (!ok) {
        Release(c);
        return nullptr;
    }
    c->expires = NotAfter(c->ctx);
    return c;
}

// The failure of a handshake, from the verification's result and the
// library's last error.
TlsFailure Classify(SSL* ssl) {
    // The error is peeked before the queue is cleared. A verification result set by Verify, or by
    // the library, takes precedence over the error.
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    long v = SSL_get_verify_result(ssl);
    if (v == X509_V_ERR_APPLICATION_VERIFICATION) return TLS_NOT_PERMITTED;
    if (v == X509_V_ERR_CERT_HAS_EXPIRED) return TLS_EXPIRED;
    if (v != X509_V_OK) return TLS_UNTRUSTED;
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
        return TLS_NO_CERTIFICATE;
    return TLS_PROTOCOL;
}

void FormatTime(int64_t sec, char* buf, size_t size) {
    time_t t = static_cast<time_t>(sec);
    struct tm tm;
    localtime_r(&t, &tm);
    // The offset is printed as ±HH:MM: -18000 gives "-05:00", and 19800 gives "+05:30" (19800 /
    // 3600 = 5, 330 % 60 = 30).
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(buf, size, "%s%c%02ld:%02ld", date, sign, off / 3600, off / 60 % 60);
}

}  // namespace

void Tls_Init() {
    Failure f;
    // Every later call assumes Current is set, so a failure here ends the daemon.
    Current = Load(&f);
    if (Current == nullptr) {
        char msg[REASON_SIZE + 16];
        snprintf(msg, sizeof msg, "TLS: %s", f.text);
        Fatal(msg);
    }
}

void Tls_Reload() {
    Failure f;
    // The new files are loaded completely before anything is replaced, so a bad reload leaves
    // Current untouched.
    Config* next = Load(&f);
    if (next == nullptr) {
        Log_Msg(LOGLEVEL_ERROR, "warning: TLS files not reloaded: %s", f.text);
        return;
    }
    // Only the daemon's reference goes. Connections begun under the old files keep it until their
    // Tls_Free.
    Release(Current);
    Current = next;
}

void Tls_CheckExpiry() {
    if (Current == nullptr || Current->expires == 0) return;
    // Compared against the receive clock's seconds: a certificate ending in 10 days leaves 864000,
    // which is within the 2592000 of the window, so a warning is logged; a negative left logs
    // "expired".
    int64_t left = Current->expires - Clock.sec;
    if (left > EXPIRY_WARNING_SEC) return;
    char when[64];
    FormatTime(Current->expires, when, sizeof when);
    Log_Msg(LOGLEVEL_FILE, left > 0 ? "warning: TLS certificate %s expires %s" : "warning: TLS certificate %s expired %s",
            Settings.tlscert, when);
}

int64_t Tls_ExpirySec() { return Current != nullptr ? Current->expires : 0; }

SSL* Tls_New(int fd) {
    // Current must be set, so Tls_Init must run first.
    SSL* ssl = SSL_new(Current->ctx);
    if (ssl == nullptr) return nullptr;
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    // The reference is taken only once the state is complete, so a failure above holds none.
    Current->refs++;
    return ssl;
}

TlsStep Tls_Handshake(SSL* ssl, TlsFailure* why) {
    // Non-blocking sockets make the handshake return whenever it needs I/O. The caller waits on
    // the readiness named and calls again.
    int r = SSL_do_handshake(ssl);
    if (r == 1) return TLS_STEP_DONE;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) return TLS_STEP_WANT_READ;
    if (e == SSL_ERROR_WANT_WRITE) return TLS_STEP_WANT_WRITE;
    *why = Classify(ssl);
    return TLS_STEP_FAILED;
}

TlsStep Tls_Read(SSL* ssl, char* buf, size_t n, size_t* got) {
    *got = 0;
    // Set by the socket's error only, for the caller's text.
    errno = 0;
    // SSL_read_ex's 1 or 0 is passed on as r, so SSL_get_error sees the failure value.
    int r = SSL_read_ex(ssl, buf, n, got) == 1 ? 1 : 0;
    if (r == 1) return TLS_STEP_DONE;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) return TLS_STEP_WANT_READ;
    if (e == SSL_ERROR_WANT_WRITE) return TLS_STEP_WANT_WRITE;
    unsigned long last = ERR_peek_last_error();
    ERR_clear_error();
    // A close_notify, or an end of the socket without one: the peer is gone either way.
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0) ||
        (ERR_GET_LIB(last) == ERR_LIB_SSL && ERR_GET_REASON(last) == SSL_R_UNEXPECTED_EOF_WHILE_READING))
        return TLS_STEP_CLOSED;
    return TLS_STEP_FAILED;
}

// epoll reports nothing for these bytes, so the caller must drain them before it waits on the
// socket again.
size_t Tls_Pending(SSL* ssl) { return static_cast<size_t>(SSL_pending(ssl)); }

void Tls_Free(SSL* ssl) {
    // The Config comes from the ssl's own context, so the release goes to the configuration the
    // connection began with, even after a reload.
    auto* c = static_cast<Config*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    // A close_notify is sent only once a handshake has finished.
    if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
    // Clears what the shutdown may have left in the thread's error queue, which the next
    // connection's Classify or LibraryReason would otherwise read.
    ERR_clear_error();
    SSL_free(ssl);
    Release(c);
}
